import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from 'react';

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// A modal dialog on the native <dialog> element: focus is trapped (Tab and Shift+Tab go round
// its controls), Escape closes, and closing gives focus back to what had it before.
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
  const opener = useRef<HTMLElement | null>(null);
  const titleId = useId();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      // a dialog that follows another one (the start dialog's "Next") gives the focus back to
      // where the first one would have
      const active = document.activeElement;
      opener.current = active instanceof HTMLElement && active !== document.body ? active : returning;
      dialog.showModal?.();
      // Focus goes to the field the dialog is about (marked data-autofocus), not to
      // the first control in it.
      dialog.querySelector<HTMLElement>('[data-autofocus]:not(:disabled)')?.focus();
    }
    if (!open && dialog.open) dialog.close?.();
    // Closed, or taken off the page: the control that opened it has the focus again.
    return () => {
      const back = opener.current;
      opener.current = null;
      if (back) returnFocus(back);
    };
  }, [open]);
  const trap = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== 'Tab' || !ref.current) return;
    const controls = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
      (el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
    );
    if (controls.length === 0) return;
    const first = controls[0]!;
    const last = controls[controls.length - 1]!;
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !ref.current.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !ref.current.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <dialog
      ref={ref}
      className={`qv-dialog${className ? ` ${className}` : ''}`}
      aria-labelledby={titleId}
      onClose={onClose}
      onKeyDown={trap}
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

// Focus back on `target` when it is still on the page; a disabled one is tried again for a
// short while, until it is enabled again.
let returning: HTMLElement | null = null;

function returnFocus(target: HTMLElement, tries = 20) {
  returning = target;
  // after the dialog has closed: while it is open the rest of the page takes no focus
  setTimeout(() => focusWhenEnabled(target, tries), 0);
}

function focusWhenEnabled(target: HTMLElement, tries: number) {
  if (returning !== target) return;
  // another dialog opened meanwhile: it has the focus, and gives it back when it closes
  if (!target.isConnected || document.querySelector('dialog[open]')) {
    returning = null;
    return;
  }
  if (!(target as HTMLButtonElement).disabled) {
    returning = null;
    target.focus();
    return;
  }
  if (tries > 0) setTimeout(() => focusWhenEnabled(target, tries - 1), 50);
  else returning = null;
}
