import type { ReactNode } from 'react';

// The frame of a full-window screen: a scrolling column with an optional footer.
export function Page({ children, footer, labelledBy }: { children: ReactNode; footer?: ReactNode; labelledBy?: string }) {
  return (
    <main className="qv-page" aria-labelledby={labelledBy}>
      <div className="qv-page__body">{children}</div>
      {footer ? <footer className="qv-page__footer">{footer}</footer> : null}
    </main>
  );
}
