import { useStore, type Store } from '../../shared/lib/store';
import type { PermissionKind, PermissionsReport } from '../../shared/api/types';
import { Button } from '../../shared/ui/Button';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';

const NAMES: Record<PermissionKind, string> = {
  'screen-recording': 'Screen Recording',
  accessibility: 'Accessibility',
  'input-monitoring': 'Input Monitoring',
};

export interface PermissionsPageProps {
  services: {
    permissions: { report: Store<PermissionsReport | null>; refresh(): Promise<PermissionsReport> };
    preferences: { update(patch: { permissionsOnboarded: boolean }): Promise<unknown> };
    bridge: { requestPermission(kind: PermissionKind): Promise<PermissionsReport> };
  };
}

// A short form of the permissions introduction; the full screen arrives with the settings screens.
export default function PermissionsPage({ services }: PermissionsPageProps) {
  const report = useStore(services.permissions.report);
  return (
    <Page labelledBy="permissions-heading">
      <div className="hv-brand">
        <Logo size={30} />
      </div>
      <section className="hv-panel">
        <h1 id="permissions-heading">Permissions</h1>
        <ul className="hv-list">
          {report?.items.map((item) => (
            <li key={item.kind}>
              {NAMES[item.kind]}: {item.state}{' '}
              {item.state !== 'granted' ? (
                <Button variant="link" onClick={() => void services.bridge.requestPermission(item.kind).then(() => services.permissions.refresh())}>
                  Allow
                </Button>
              ) : null}
            </li>
          ))}
          {report?.limitations.map((l) => <li key={l}>{l}</li>)}
        </ul>
        <div className="hv-actions">
          <Button disabled={!report?.ready} onClick={() => void services.preferences.update({ permissionsOnboarded: true })}>
            Continue
          </Button>
        </div>
      </section>
    </Page>
  );
}
