import { useStore, type Store } from '../../shared/lib/store';
import type { TrackerSnapshot } from '../../shared/api/types';
import { Badge } from '../../shared/ui/Badge';
import { Button } from '../../shared/ui/Button';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';

// The tracking screen's frame; project and task selection arrive with the tracking screen itself.
export interface MainPageProps {
  services: {
    session: {
      store: Store<{ user: { email: string } | null; organisation: { name: string } | null }>;
      signOut(): Promise<void>;
    };
    tracker: { snapshot: Store<TrackerSnapshot | null> };
  };
}

export default function MainPage({ services }: MainPageProps) {
  const session = useStore(services.session.store);
  const snapshot = useStore(services.tracker.snapshot);
  return (
    <Page labelledBy="main-heading">
      <div className="hv-brand hv-brand--row">
        <Logo size={28} />
        <Badge tone={snapshot?.state === 'tracking' ? 'success' : 'neutral'}>{snapshot?.state ?? 'stopped'}</Badge>
      </div>
      <section className="hv-panel">
        <h1 id="main-heading">{session.organisation?.name}</h1>
        <p className="hv-muted" data-testid="signed-in-as">
          {session.user?.email}
        </p>
        <div className="hv-actions">
          <Button variant="secondary" onClick={() => void services.session.signOut()}>
            Sign out
          </Button>
        </div>
      </section>
    </Page>
  );
}
