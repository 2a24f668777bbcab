import type { ReactNode } from 'react';

type Tone = 'error' | 'warning' | 'info';

// A message box, announced to screen readers as it appears, politely (errors too: what is
// being read is never cut off). With `onDismiss` it has a close button.
export function Banner({
  tone,
  title,
  children,
  onDismiss,
}: {
  tone: Tone;
  title?: string;
  children?: ReactNode;
  onDismiss?: () => void;
}) {
  return (
    <div className={`qv-banner qv-banner--${tone}`} role="status">
      {onDismiss ? (
        <button type="button" className="qv-banner__close" aria-label="Dismiss" onClick={onDismiss}>
          ×
        </button>
      ) : null}
      {title ? <p className="qv-banner__title">{title}</p> : null}
      {children ? <div className="qv-banner__text">{children}</div> : null}
    </div>
  );
}
