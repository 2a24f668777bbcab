import { Button } from '../../shared/ui/Button';
import { Page } from '../../shared/ui/Page';

// Placeholder until the about screen is built.
export default function AboutPage() {
  return (
    <Page labelledBy="about-heading">
      <section className="hv-panel">
        <h1 id="about-heading">About</h1>
        <Button variant="secondary" onClick={() => (window.location.hash = '#/main')}>
          Back
        </Button>
      </section>
    </Page>
  );
}
