import { useEffect, useState } from 'react';
import { BridgeError } from '../../shared/api/errors';
import type { Addresses } from '../../shared/api/environment';
import type { AppInfo, BridgeEvents, UpdateCheckResult } from '../../shared/api/types';
import { useBusy } from '../../shared/lib/busy';
import { useStore, type Store } from '../../shared/lib/store';
import { Banner } from '../../shared/ui/Banner';
import { Button } from '../../shared/ui/Button';
import { ExternalLink } from '../../shared/ui/ExternalLink';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';
import { SubHeader } from '../../shared/ui/SubHeader';
import { progressText } from './progress';
import './about.css';

export interface AboutPageProps {
  services: {
    bridge: {
      checkForUpdate(): Promise<UpdateCheckResult>;
      installUpdate(): Promise<unknown>;
      on(name: 'update-progress', handler: (payload: BridgeEvents['update-progress']) => void): () => void;
    };
    appInfo: Store<AppInfo | null>;
    aboutCheckOnOpen: Store<boolean>;
    configuration: { minSupportedVersion: Store<string | null>; updateRequired: boolean };
    environment: { name: string };
    addresses: Store<Addresses>;
    openExternal(url: string): void;
  };
}

export default function AboutPage({ services }: AboutPageProps) {
  const info = useStore(services.appInfo);
  const minimum = useStore(services.configuration.minSupportedVersion);
  const addresses = useStore(services.addresses);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [checking, runCheck] = useBusy();
  const [installing, runInstall] = useBusy();

  useEffect(() => services.bridge.on('update-progress', (p) => setProgress(progressText(p))), [services.bridge]);

  const check = () => {
    setError(null);
    void runCheck(
      async () => setResult(await services.bridge.checkForUpdate()),
      () => setError("Couldn't check for updates. Check your connection and try again."),
    );
  };

  useEffect(() => {
    if (services.aboutCheckOnOpen.get()) {
      services.aboutCheckOnOpen.set(false);
      // the system's package manager brings this copy's updates
      if (!services.appInfo.get()?.managedBySystem) check();
    }
  }, []);

  const install = () => {
    setError(null);
    void runInstall(
      async () => {
        try {
          await services.bridge.installUpdate();
        } finally {
          setProgress(null);
        }
      },
      (failure) => {
        const host = new URL(addresses.help).host;
        setError(
          failure instanceof BridgeError && failure.code === 'UPDATE_FAILED'
            ? `The update couldn't be installed. Try again, or download Quorvel from ${host}.`
            : 'Something went wrong. Try again.',
        );
      },
    );
  };

  const environmentName = services.environment.name === 'production' ? null : services.environment.name;

  return (
    <Page labelledBy="about-heading">
      <SubHeader title="About" id="about-heading" />
      <div className="qv-panel">
        <div className="qv-about__brand">
          <Logo />
          <div>
            <p className="qv-about__version" data-testid="about-version">
              <strong>Version {info?.version}</strong>
              {environmentName ? ` · ${environmentName}` : ''}
            </p>
            {info ? (
              <p className="qv-muted qv-small" data-testid="about-system">
                {[info.osVersion, info.arch, info.channel].join(' · ')}
              </p>
            ) : null}
          </div>
        </div>
        {info?.updateRolledBack ? (
          <Banner tone="warning" title="The last update was undone">
            Version {info.updateRolledBack} didn't start on this computer, so version {info.version} was put back.
          </Banner>
        ) : null}
        {services.configuration.updateRequired && minimum ? (
          <Banner tone="warning" title="Update required">
            Tracking is blocked until you update to version {minimum} or later.
          </Banner>
        ) : null}
        <section className="qv-card qv-panel" aria-labelledby="updates-heading">
          <h2 id="updates-heading">Updates</h2>
          {info?.managedBySystem ? (
            <p data-testid="updates-by-system">Updates come from your system's software centre.</p>
          ) : null}
          {checking ? (
            <p className="qv-muted" role="status">
              Checking for updates…
            </p>
          ) : null}
          {error ? <Banner tone="error">{error}</Banner> : null}
          {!checking && result ? (
            result.available ? (
              <div data-testid="update-available">
                <p>
                  <strong>Version {result.version}</strong> is available.
                </p>
                {result.notes ? <p className="qv-notes">{result.notes}</p> : null}
              </div>
            ) : (
              <p data-testid="up-to-date">Quorvel is up to date.</p>
            )
          ) : null}
          {progress ? (
            <p className="qv-progress" role="status" data-testid="update-progress">
              {progress}
            </p>
          ) : null}
          {info?.managedBySystem ? null : (
            <div className="qv-actions qv-actions--start">
              <Button variant="secondary" onClick={check} disabled={checking || installing}>
                Check for updates
              </Button>
              {result?.available ? (
                <Button onClick={install} disabled={installing || checking} aria-busy={installing || undefined}>
                  {installing ? 'Installing…' : 'Install and restart'}
                </Button>
              ) : null}
            </div>
          )}
        </section>
        <nav className="qv-links" aria-label="Quorvel on the web">
          <ExternalLink href={addresses.help} onOpen={services.openExternal}>
            Help
          </ExternalLink>
          <ExternalLink href={addresses.privacyPolicy} onOpen={services.openExternal}>
            Privacy
          </ExternalLink>
          <ExternalLink href={addresses.terms} onOpen={services.openExternal}>
            Terms
          </ExternalLink>
        </nav>
      </div>
    </Page>
  );
}
