import { useEffect, useId, useRef, type ReactNode } from 'react';

// A modal dialog on the native <dialog> element: focus is trapped and Escape closes.
// Mark the control that should have focus when it opens with data-autofocus.
export function Dialog({
  open,
  title,
  onClose,
  children,
  className,
}: {
  open: boolean;
  title: string;
  onClose: () => void;
  children: ReactNode;
  className?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      dialog.showModal?.();
      // Focus goes to the field the dialog is about (marked data-autofocus), not to
      // the first control in it.
      dialog.querySelector<HTMLElement>('[data-autofocus]:not(:disabled)')?.focus();
    }
    if (!open && dialog.open) dialog.close?.();
  }, [open]);
  return (
    <dialog
      ref={ref}
      className={`qv-dialog${className ? ` ${className}` : ''}`}
      aria-labelledby={titleId}
      onClose={onClose}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
    >
      <h2 id={titleId}>{title}</h2>
      {children}
    </dialog>
  );
}
