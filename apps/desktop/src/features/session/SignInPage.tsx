import { useState } from 'react';
import type { ApiError } from '../../shared/api/errors';
import type { PreferencesService } from '../../shared/api/preferences';
import { useStore } from '../../shared/lib/store';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';
import { CredentialsPanel } from './components/CredentialsPanel';
import { MfaPanel } from './components/MfaPanel';
import { OrganisationPanel } from './components/OrganisationPanel';
import type { SessionService } from './session-service';
import './session.css';

export interface SignInPageProps {
  session: SessionService;
  preferences: PreferencesService;
  version: string;
  environmentName: string | null;
  forgotPasswordUrl: string;
  openExternal: (url: string) => void;
}

export default function SignInPage({
  session,
  preferences,
  version,
  environmentName,
  forgotPasswordUrl,
  openExternal,
}: SignInPageProps) {
  const state = useStore(session.store);
  // The last failure of any panel; shown on the panel that is open.
  const [lastError, setLastError] = useState<ApiError | null>(null);

  const panel =
    state.status === 'mfa' ? (
      <MfaPanel session={session} error={lastError} onError={setLastError} />
    ) : state.status === 'choose-organisation' ? (
      <OrganisationPanel session={session} error={lastError} onError={setLastError} />
    ) : (
      <CredentialsPanel
        session={session}
        preferences={preferences}
        forgotPasswordUrl={forgotPasswordUrl}
        openExternal={openExternal}
        error={lastError}
        onError={setLastError}
      />
    );

  return (
    <Page
      labelledBy="sign-in-heading"
      footer={
        <p className="qv-version">
          Version {version}
          {environmentName ? ` · ${environmentName}` : ''}
        </p>
      }
    >
      <div className="qv-brand">
        <Logo />
      </div>
      {panel}
    </Page>
  );
}
