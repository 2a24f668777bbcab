import { useState } from 'react';
import { useStore } from '../../../shared/lib/store';
import { Button } from '../../../shared/ui/Button';
import { Dialog } from '../../../shared/ui/Dialog';
import type { TrackerState } from '../../../shared/api/types';
import { initialsOf } from '../format';
import type { TrackingScreenServices } from '../screen-services';
import { Menu } from './Menu';

const STATUS: Record<TrackerState, { label: string; tone: string }> = {
  tracking: { label: 'Tracking', tone: 'tracking' },
  // the connection is a separate fact, shown beside the tracker's state
  offline: { label: 'Tracking', tone: 'tracking' },
  stopped: { label: 'Stopped', tone: 'stopped' },
  'blocked-permissions': { label: 'Blocked', tone: 'blocked' },
  'update-required': { label: 'Update required', tone: 'blocked' },
};

export function Header({ services }: { services: TrackingScreenServices }) {
  const session = useStore(services.session.store);
  const snapshot = useStore(services.tracker.snapshot);
  const network = useStore(services.tracker.network);
  const user = session.user;
  const name = typeof user?.name === 'string' && user.name.trim() !== '' ? user.name : (user?.email ?? '');
  const picture = typeof user?.avatarUrl === 'string' && user.avatarUrl !== '' ? user.avatarUrl : null;
  const status = STATUS[snapshot.state] ?? STATUS.stopped;
  // Signing out and quitting stop tracking: while it runs, they ask first.
  const [asking, setAsking] = useState<'sign-out' | 'quit' | null>(null);
  const running = snapshot.state === 'tracking' || snapshot.state === 'offline';
  const signOut = () => void services.session.signOut();
  const quit = () => void services.bridge.quit().catch(() => undefined);
  const confirmed = () => {
    const what = asking;
    setAsking(null);
    if (what === 'sign-out') signOut();
    if (what === 'quit') quit();
  };

  return (
    <header className="qv-header">
      <div className="qv-avatar" aria-hidden="true">
        {picture ? <img src={picture} alt="" /> : initialsOf(typeof user?.name === 'string' ? user.name : null)}
      </div>
      <div className="qv-header__who">
        <span className="qv-header__name" data-testid="user-name">
          {name}
        </span>
        <span className="qv-header__org">{session.organisation?.name}</span>
      </div>
      <div className="qv-header__status" role="status">
        <span className={`qv-status qv-status--${status.tone}`} data-testid="tracker-status">
          <span className="qv-status__dot" aria-hidden="true" />
          {status.label}
        </span>
        {network.online ? (
          <span className="qv-net qv-net--online" title="Connected to Quorvel" tabIndex={0}>
            Online
          </span>
        ) : (
          <span className="qv-net qv-net--offline" title="No connection: captures wait on this computer" tabIndex={0}>
            Offline
          </span>
        )}
      </div>
      <Menu
        label="Menu"
        items={[
          { label: 'Settings', onSelect: () => services.navigate('settings') },
          { label: 'Check for updates', onSelect: () => services.checkForUpdates() },
          { label: 'About Quorvel', onSelect: () => services.navigate('about') },
          { label: 'Sign out', onSelect: () => (running ? setAsking('sign-out') : signOut()) },
          { label: 'Quit', onSelect: () => (running ? setAsking('quit') : quit()) },
        ]}
      />
      <Dialog
        open={asking !== null}
        title={asking === 'quit' ? 'Tracking stops. Quit Quorvel?' : 'Tracking stops. Sign out?'}
        onClose={() => setAsking(null)}
      >
        <div className="qv-actions">
          <Button variant="secondary" onClick={() => setAsking(null)} data-autofocus>
            Keep tracking
          </Button>
          <Button onClick={confirmed}>{asking === 'quit' ? 'Stop and quit' : 'Stop and sign out'}</Button>
        </div>
      </Dialog>
    </header>
  );
}
