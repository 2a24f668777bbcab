import type { ReactNode } from 'react';

export function Badge({ tone = 'neutral', children }: { tone?: 'neutral' | 'accent' | 'success' | 'warning'; children: ReactNode }) {
  return <span className={`hv-badge hv-badge--${tone}`}>{children}</span>;
}
