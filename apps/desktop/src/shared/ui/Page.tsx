import type { ReactNode } from 'react';

// The frame of a full-window screen: a scrolling column with an optional footer.
export function Page({ children, footer, labelledBy }: { children: ReactNode; footer?: ReactNode; labelledBy?: string }) {
  return (
    <main className="hv-page" aria-labelledby={labelledBy}>
      <div className="hv-page__body">{children}</div>
      {footer ? <footer className="hv-page__footer">{footer}</footer> : null}
    </main>
  );
}
