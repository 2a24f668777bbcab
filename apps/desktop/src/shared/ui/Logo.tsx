// The product mark: a white glyph on an orange square with soft corners. One size
// on every screen, so the mark doesn't jump as the screens change.
export const LOGO_SIZE = 30;

export function Logo({ size = LOGO_SIZE, title = 'Quorvel' }: { size?: number; title?: string | null }) {
  return (
    <svg
      className="qv-logo"
      width={size}
      height={size}
      viewBox="0 0 64 64"
      role={title ? 'img' : undefined}
      aria-label={title ?? undefined}
      aria-hidden={title ? undefined : true}
      focusable="false"
    >
      <rect className="qv-logo__tile" width="64" height="64" rx="15" fill="#C2410C" />
      <circle cx="30" cy="30" r="15" fill="none" stroke="#fff" strokeWidth="6.5" />
      <path d="M30 21.5V30l5.5 4" fill="none" stroke="#fff" strokeWidth="4" strokeLinecap="round" strokeLinejoin="round" />
      <path d="M40.5 40.5 49 49" stroke="#fff" strokeWidth="6.5" strokeLinecap="round" />
    </svg>
  );
}
