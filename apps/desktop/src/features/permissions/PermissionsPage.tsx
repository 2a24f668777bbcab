import type {
  CapabilityName,
  CapabilityReport,
  PermissionItem,
  PermissionKind,
  PermissionsReport,
  PermissionState,
} from '../../shared/api/types';
import { useBusy } from '../../shared/lib/busy';
import { useStore, type Store } from '../../shared/lib/store';
import { Badge } from '../../shared/ui/Badge';
import { Banner } from '../../shared/ui/Banner';
import { Button } from '../../shared/ui/Button';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';
import './permissions.css';

const KINDS: Record<PermissionKind, { name: string; why: string }> = {
  'screen-recording': { name: 'Screen Recording', why: 'so Quorvel can take screenshots while you track' },
  accessibility: { name: 'Accessibility', why: 'so Quorvel can count keyboard and mouse activity (never which keys)' },
  'input-monitoring': { name: 'Input Monitoring', why: 'so Quorvel can count key presses' },
};

const STATES: Record<PermissionState, { label: string; tone: 'success' | 'warning' | 'neutral' }> = {
  granted: { label: 'Allowed', tone: 'success' },
  denied: { label: 'Not allowed', tone: 'warning' },
  'not-determined': { label: 'Not allowed yet', tone: 'warning' },
  unsupported: { label: 'Not needed', tone: 'neutral' },
};

// On Wayland the screen permission is the desktop's screen sharing, asked through its own dialog.
const WAYLAND_KINDS: Partial<Record<PermissionKind, { name: string; why: string }>> = {
  'screen-recording': { name: 'Screen sharing', why: 'so Quorvel can take screenshots while you track' },
};

const CAPABILITIES: Record<CapabilityName, string> = {
  screenshots: 'Screenshots',
  'input-counts': 'Keyboard and mouse counts',
  'idle-time': 'Idle time',
  'active-window': 'Active window',
  tray: 'Tray icon',
};

const CAPABILITY_STATES: Record<CapabilityReport['status'], { label: string; tone: 'success' | 'warning' | 'neutral' }> = {
  available: { label: 'Works', tone: 'success' },
  'needs-permission': { label: 'Needs your permission', tone: 'warning' },
  impossible: { label: 'Not available', tone: 'neutral' },
};

const LIMITATIONS: Record<string, string> = {
  'input-counts': "Keyboard and mouse activity can't be counted.",
  'active-window': "The active window's title and app can't be read.",
  'screenshot-portal': 'Your system asks you to choose which screen to share for screenshots.',
  'idle-time': "Idle time can't be read.",
  tray: "The tray icon can't be shown.",
};

export interface PermissionsPageProps {
  services: {
    permissions: { report: Store<PermissionsReport | null>; refresh(): Promise<PermissionsReport> };
    preferences: { update(patch: { permissionsOnboarded: boolean }): Promise<unknown> };
    bridge: {
      requestPermission(kind: PermissionKind): Promise<PermissionsReport>;
      openPermissionSettings(kind: PermissionKind): Promise<unknown>;
    };
    session: { signOut(): Promise<void> };
  };
}

export default function PermissionsPage({ services }: PermissionsPageProps) {
  const report = useStore(services.permissions.report);
  const [busy, run] = useBusy();
  // Failures leave the report as it was; "Check again" reads it anew.
  const act = (work: () => Promise<unknown>) => void run(work, () => undefined);
  const allow = (item: PermissionItem) =>
    act(async () => services.permissions.report.set(await services.bridge.requestPermission(item.kind)));
  const openSettings = (item: PermissionItem) => act(() => services.bridge.openPermissionSettings(item.kind));

  const wayland = report?.displayServer === 'wayland';
  const capabilities = wayland ? (report?.capabilities ?? null) : null;
  // On Wayland only the required items are asked for here; the rest are capabilities below.
  const items = report ? report.items.filter((item) => !wayland || item.required) : [];

  return (
    <Page labelledBy="permissions-heading">
      <div className="qv-brand">
        <Logo />
      </div>
      <section className="qv-panel">
        <h1 id="permissions-heading">Permissions</h1>
        {!report ? (
          <p className="qv-muted" role="status">
            Checking permissions…
          </p>
        ) : null}
        {report && items.length > 0 ? (
          <>
            <p className="qv-lead">Your system needs to allow Quorvel to record while you track.</p>
            <ul className="qv-choices" aria-label="Permissions">
              {items.map((item) => {
                const kind = (wayland ? WAYLAND_KINDS[item.kind] : undefined) ?? KINDS[item.kind] ?? { name: item.kind, why: '' };
                const state = STATES[item.state] ?? STATES.denied;
                return (
                  <li key={item.kind} className="qv-card qv-permission" data-testid={`permission-${item.kind}`}>
                    <div className="qv-permission__head">
                      <strong>{kind.name}</strong>
                      <Badge tone={state.tone}>{state.label}</Badge>
                    </div>
                    <p className="qv-permission__why">{kind.why}</p>
                    {item.state === 'not-determined' || (wayland && item.state === 'denied') ? (
                      <Button variant="secondary" onClick={() => allow(item)} disabled={busy} aria-label={`Allow ${kind.name}`}>
                        Allow…
                      </Button>
                    ) : item.state === 'denied' ? (
                      <Button
                        variant="secondary"
                        onClick={() => openSettings(item)}
                        disabled={busy}
                        aria-label={`Open System Settings for ${kind.name}`}
                      >
                        {/* the visible words begin the spoken name, so speech input finds the button */}
                        Open System Settings
                      </Button>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          </>
        ) : null}
        {report && !report.ready ? (
          <Banner tone="warning" title="Tracking is blocked">
            Quorvel won't track until every permission above is allowed, so it never records only part of your work.
          </Banner>
        ) : null}
        {report?.restartRequired ? (
          <Banner tone="info" title="Restart Quorvel">
            macOS applies Screen Recording after the app restarts. Quit Quorvel and open it again.
          </Banner>
        ) : null}
        {capabilities ? (
          <section aria-labelledby="wayland-heading">
            <h2 id="wayland-heading" className="qv-subheading">
              On {report?.desktop && report.desktop !== 'unknown' ? report.desktop : 'this desktop'} (Wayland)
            </h2>
            <ul className="qv-choices" aria-label="What works here">
              {capabilities.map((c) => {
                const state = CAPABILITY_STATES[c.status] ?? CAPABILITY_STATES.impossible;
                return (
                  <li key={c.capability} className="qv-card qv-permission" data-testid={`capability-${c.capability}`}>
                    <div className="qv-permission__head">
                      <strong>{CAPABILITIES[c.capability] ?? c.capability}</strong>
                      <Badge tone={state.tone}>{state.label}</Badge>
                    </div>
                    {c.nextStep ? <p className="qv-permission__why">{c.nextStep}</p> : null}
                  </li>
                );
              })}
            </ul>
          </section>
        ) : wayland ? (
          <Banner tone="info" title="You're using Wayland">
            <p>Wayland limits what apps can see, so some features are off:</p>
            <ul className="qv-list">
              {report.limitations.map((l) => (
                <li key={l}>{LIMITATIONS[l] ?? l}</li>
              ))}
            </ul>
            <p>For full tracking, choose an X11 (Xorg) session on your computer's sign-in screen.</p>
          </Banner>
        ) : null}
        <div className="qv-actions">
          <Button variant="secondary" onClick={() => void services.session.signOut()} disabled={busy}>
            Sign out
          </Button>
          <Button variant="secondary" onClick={() => act(() => services.permissions.refresh())} disabled={busy}>
            Check again
          </Button>
          <Button
            onClick={() => act(() => services.preferences.update({ permissionsOnboarded: true }))}
            disabled={busy || !report?.ready}
          >
            Continue
          </Button>
        </div>
      </section>
    </Page>
  );
}
