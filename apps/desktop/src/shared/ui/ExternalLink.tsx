import type { MouseEvent, ReactNode } from 'react';

// A link that opens in the user's browser through the core instead of navigating
// the window.
export function ExternalLink({ href, onOpen, children }: { href: string; onOpen: (url: string) => void; children: ReactNode }) {
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    onOpen(href);
  };
  return (
    <a className="qv-link" href={href} onClick={open} rel="noopener noreferrer" target="_blank">
      {children}
    </a>
  );
}
