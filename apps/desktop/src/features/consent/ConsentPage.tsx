import { useEffect, useRef, useState } from 'react';
import { ApiError } from '../../shared/api/errors';
import { useBusy } from '../../shared/lib/busy';
import { useStore, type Store } from '../../shared/lib/store';
import { plural } from '../../shared/lib/text';
import { Banner } from '../../shared/ui/Banner';
import { Button } from '../../shared/ui/Button';
import { ExternalLink } from '../../shared/ui/ExternalLink';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';
import type { ConsentService } from './consent-service';
import './consent.css';

// The parts of the organisation's configuration the notice describes.
export interface NoticeConfiguration {
  captureIntervalMinMinutes: number;
  captureIntervalMaxMinutes: number;
  captureAllMonitors: boolean;
  blurScreenshots: boolean;
  selfDeleteWindowDays: number | null;
}

export interface ConsentPageProps {
  consent: ConsentService;
  configuration: Store<NoticeConfiguration | null>;
  organisationName: string;
  onSignOut: () => Promise<void>;
  privacyPolicyUrl: string;
  openExternal: (url: string) => void;
}

export function intervalText(config: NoticeConfiguration | null): string {
  if (!config) return 'in each capture interval';
  const { captureIntervalMinMinutes: min, captureIntervalMaxMinutes: max } = config;
  return min === max ? `every ${min} minutes` : `every ${min} to ${max} minutes`;
}

function acceptErrorText(error: unknown): string {
  const code = error instanceof ApiError ? error.code : '';
  if (code === 'CONSENT_VERSION_OUTDATED') return 'What Quorvel records has changed. Read it again, then agree.';
  if (code === 'NETWORK_ERROR') {
    return "Quorvel couldn't record your agreement because it can't reach the server. Check your connection and try again.";
  }
  return "Quorvel couldn't record your agreement. Try again.";
}

export default function ConsentPage({
  consent,
  configuration,
  organisationName,
  onSignOut,
  privacyPolicyUrl,
  openExternal,
}: ConsentPageProps) {
  useStore(consent.store);
  const config = useStore(configuration);
  const [busy, run] = useBusy();
  const [saveError, setSaveError] = useState<string | null>(null);
  const errorRef = useRef<HTMLDivElement>(null);
  const version = consent.noticeVersion;

  // A refusal is shown in the page's flow, below the privacy link and the notice
  // version, and scrolled into view together with them.
  useEffect(() => {
    if (saveError) errorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [saveError]);

  useEffect(() => {
    if (consent.store.get().answer === null && !consent.store.get().loading) consent.load().catch(() => undefined);
  }, [consent]);

  function agree() {
    setSaveError(null);
    void run(
      () => consent.accept(),
      (failure) => setSaveError(acceptErrorText(failure)),
    );
  }

  function signOut() {
    void run(onSignOut, () => undefined);
  }

  const days = config?.selfDeleteWindowDays ?? 0;
  const everyScreen = !config || config.captureAllMonitors;

  return (
    <Page labelledBy="consent-heading">
      <div className="qv-brand">
        <Logo />
      </div>
      <section className="qv-panel qv-consent">
        <h1 id="consent-heading">Before you start</h1>
        <p className="qv-lead">
          While you track time for <strong>{organisationName}</strong>, Quorvel records your work so you and your
          organisation can see where the hours went.
        </p>
        <section className="qv-card" aria-labelledby="consent-records">
          <h2 id="consent-records">What Quorvel records while you track</h2>
          <ul className="qv-list">
            <li>
              Screenshots of {everyScreen ? 'every screen' : 'your main screen'} at a random moment {intervalText(config)}
              {config?.blurScreenshots ? ', blurred before they leave your computer' : ''}.
            </li>
            <li>How many keys you press and how many times you click the mouse in each interval, never which keys.</li>
            <li>The title of the active window and the app's name.</li>
            <li>Idle time, and the project and task you chose.</li>
          </ul>
        </section>
        <section className="qv-card qv-card--quiet" aria-labelledby="consent-never">
          <h2 id="consent-never">What it never records</h2>
          <ul className="qv-list qv-list--never">
            <li>Anything while tracking is stopped, or after you sign out or quit.</li>
            <li>What you type, your passwords or your clipboard.</li>
            <li>Your camera, microphone or files.</li>
          </ul>
        </section>
        <p>You and the people in your organisation who may view work diaries can see your captures.</p>
        {days > 0 ? (
          <p>
            You can delete your own captures for {days} {plural(days, 'day', 'days')} after they're taken.
          </p>
        ) : null}
        <p>Tracking is always visible in this window and in the tray.</p>
        <p className="qv-small">
          <ExternalLink href={privacyPolicyUrl} onOpen={openExternal}>
            Read the privacy policy
          </ExternalLink>
          {version ? <span> · Notice version {version}</span> : null}
        </p>
        {saveError ? (
          <div ref={errorRef} className="qv-consent__error">
            <Banner tone="error" title="Not recorded yet">
              {saveError}
            </Banner>
          </div>
        ) : null}
        {/* The answer stays in view; it holds only the buttons, so it never hides the notice. */}
        <div className="qv-sticky-bar">
          <div className="qv-actions">
            <Button variant="secondary" onClick={signOut} disabled={busy}>
              Sign out
            </Button>
            <Button onClick={agree} disabled={busy} aria-busy={busy || undefined}>
              I agree, continue
            </Button>
          </div>
        </div>
      </section>
    </Page>
  );
}
