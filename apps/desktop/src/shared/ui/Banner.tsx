import type { ReactNode } from 'react';

type Tone = 'error' | 'warning' | 'info';

// A message box; errors are announced to screen readers as they appear.
export function Banner({ tone, title, children }: { tone: Tone; title?: string; children?: ReactNode }) {
  return (
    <div className={`qv-banner qv-banner--${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {title ? <p className="qv-banner__title">{title}</p> : null}
      {children ? <div className="qv-banner__text">{children}</div> : null}
    </div>
  );
}
