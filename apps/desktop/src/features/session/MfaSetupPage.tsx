import { useState } from 'react';
import { ApiError } from '../../shared/api/errors';
import { useBusy } from '../../shared/lib/busy';
import { useStore } from '../../shared/lib/store';
import { Banner } from '../../shared/ui/Banner';
import { Button } from '../../shared/ui/Button';
import { ExternalLink } from '../../shared/ui/ExternalLink';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';
import type { SessionService } from './session-service';
import './session.css';

export interface MfaSetupPageProps {
  session: SessionService;
  webAppUrl: string;
  openExternal: (url: string) => void;
}

export default function MfaSetupPage({ session, webAppUrl, openExternal }: MfaSetupPageProps) {
  const state = useStore(session.store);
  const [busy, run] = useBusy();
  const [message, setMessage] = useState<string | null>(null);
  const role = state.user?.systemRole === 'SYSTEM_ADMIN' ? 'a Quorvel administrator' : 'an owner or admin';

  function checkAgain() {
    setMessage(null);
    void run(
      async () => {
        await session.checkEnrolment();
        if (session.state.enrolmentRequired) {
          setMessage("Two-factor authentication isn't set up yet. Finish it in the web app, then try again.");
        }
      },
      (failure) => {
        if (session.state.status !== 'signed-in') return;
        setMessage(
          failure instanceof ApiError && failure.code === 'NETWORK_ERROR'
            ? "Quorvel can't reach the server. Check your connection and try again."
            : "Quorvel couldn't check. Try again.",
        );
      },
    );
  }

  return (
    <Page labelledBy="mfa-setup-heading">
      <div className="qv-brand">
        <Logo />
      </div>
      <section className="qv-panel">
        <h1 id="mfa-setup-heading">Set up two-factor authentication first</h1>
        <p className="qv-lead">
          As {role}, you need two-factor authentication before you can track time for{' '}
          <strong>{state.organisation?.name}</strong>. It takes a minute in the Quorvel web app.
        </p>
        <ol className="qv-steps">
          <li>Open the Quorvel web app and sign in.</li>
          <li>Follow the steps to set up two-factor authentication with your authenticator app.</li>
          <li>Come back here and choose “I've set it up”.</li>
        </ol>
        <p>
          <ExternalLink href={webAppUrl} onOpen={openExternal}>
            Open the web app
          </ExternalLink>
        </p>
        {message ? <Banner tone="error">{message}</Banner> : null}
        <div className="qv-actions">
          <Button variant="secondary" onClick={() => void session.signOut()} disabled={busy}>
            Sign out
          </Button>
          <Button onClick={checkAgain} disabled={busy} aria-busy={busy || undefined}>
            I've set it up
          </Button>
        </div>
      </section>
    </Page>
  );
}
