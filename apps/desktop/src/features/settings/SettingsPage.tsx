import { Button } from '../../shared/ui/Button';
import { Page } from '../../shared/ui/Page';

// Placeholder until the settings screen is built.
export default function SettingsPage() {
  return (
    <Page labelledBy="settings-heading">
      <section className="hv-panel">
        <h1 id="settings-heading">Settings</h1>
        <Button variant="secondary" onClick={() => (window.location.hash = '#/main')}>
          Back
        </Button>
      </section>
    </Page>
  );
}
