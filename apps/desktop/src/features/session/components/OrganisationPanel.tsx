import { useBusy } from '../../../shared/lib/busy';
import { useStore } from '../../../shared/lib/store';
import { Button } from '../../../shared/ui/Button';
import type { SessionService } from '../session-service';
import { asApiError, SignInError, type PanelErrorProps } from './SignInError';

// The organisation step of a member of several.
export function OrganisationPanel({ session, error, onError }: { session: SessionService } & PanelErrorProps) {
  const state = useStore(session.store);
  const [busy, run] = useBusy();

  function choose(id: string) {
    onError(null);
    void run(
      () => session.chooseOrganisation(id),
      (failure) => onError(asApiError(failure)),
    );
  }

  return (
    <section className="qv-panel" aria-labelledby="sign-in-heading">
      <h1 id="sign-in-heading">Choose an organisation</h1>
      <p className="qv-lead">You're a member of several organisations. Quorvel tracks for one at a time.</p>
      <SignInError error={error} />
      <ul className="qv-choices" aria-label="Organisations">
        {state.choices.map((org) => (
          <li key={org.id}>
            <Button variant="secondary" className="qv-choice" onClick={() => choose(org.id)} disabled={busy}>
              {org.name}
            </Button>
          </li>
        ))}
      </ul>
      <div className="qv-panel__footer">
        <Button
          variant="secondary"
          onClick={() => {
            onError(null);
            session.cancel();
          }}
          disabled={busy}
        >
          Back
        </Button>
      </div>
    </section>
  );
}
