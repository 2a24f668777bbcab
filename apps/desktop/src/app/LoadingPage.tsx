import { Logo } from '../shared/ui/Logo';

export function LoadingPage() {
  return (
    <main className="qv-loading" aria-busy="true">
      <Logo />
      <p role="status">Starting Quorvel…</p>
    </main>
  );
}
