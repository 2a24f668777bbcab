import { Logo } from '../shared/ui/Logo';

export function LoadingPage() {
  return (
    <main className="hv-loading" aria-busy="true">
      <Logo size={32} />
      <p role="status">Starting Quorvel…</p>
    </main>
  );
}
