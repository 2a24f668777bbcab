import { useEffect, useRef, useState, type FormEvent } from 'react';
import { ApiError } from '../../shared/api/errors';
import type { PreferencesService } from '../../shared/api/preferences';
import { useBusy } from '../../shared/lib/busy';
import { useFocusRequest } from '../../shared/lib/focus';
import { useStore } from '../../shared/lib/store';
import { Banner } from '../../shared/ui/Banner';
import { Button } from '../../shared/ui/Button';
import { ExternalLink } from '../../shared/ui/ExternalLink';
import { Checkbox, Field } from '../../shared/ui/Field';
import { Logo } from '../../shared/ui/Logo';
import { Page } from '../../shared/ui/Page';
import { EMAIL_EXAMPLE_TEXT, EMAIL_PATTERN, endedReasonText, signInErrorText } from './messages';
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

const asApiError = (error: unknown) =>
  error instanceof ApiError ? error : new ApiError(0, 'UNKNOWN', error instanceof Error ? error.message : 'Unknown error');

export default function SignInPage(props: SignInPageProps) {
  const { session, version, environmentName } = props;
  const state = useStore(session.store);
  // The last failure of any panel; shown on the panel that is open.
  const [lastError, setLastError] = useState<ApiError | null>(null);

  const panel =
    state.status === 'mfa' ? (
      <MfaPanel session={session} error={lastError} onError={setLastError} />
    ) : state.status === 'choose-organisation' ? (
      <OrganisationPanel session={session} error={lastError} onError={setLastError} />
    ) : (
      <CredentialsPanel {...props} error={lastError} onError={setLastError} />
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

interface PanelProps {
  error: ApiError | null;
  onError: (error: ApiError | null) => void;
}

function CredentialsPanel({ session, preferences, forgotPasswordUrl, openExternal, error, onError }: SignInPageProps & PanelProps) {
  const state = useStore(session.store);
  const prefs = preferences.current;
  const [email, setEmail] = useState(prefs.lastEmail ?? '');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [remember, setRemember] = useState(prefs.rememberMe);
  const [busy, run] = useBusy();
  const [emailError, setEmailError] = useState<string | null>(null);
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const continueRef = useRef<HTMLButtonElement>(null);
  const requestFocus = useFocusRequest();
  const ended = endedReasonText(state.endedReason);

  // The page opens with focus where the user starts: the kept session's
  // "Continue", else the first empty field.
  useEffect(() => {
    if (state.resumable) requestFocus(continueRef);
    else requestFocus(prefs.lastEmail ? passwordRef : emailRef);
  }, []);

  function submit(event: FormEvent) {
    event.preventDefault();
    const address = email.trim();
    const badEmail = address === '' ? 'Enter your email address.' : !EMAIL_PATTERN.test(address) ? EMAIL_EXAMPLE_TEXT : null;
    const badPassword = password === '' ? 'Enter your password.' : null;
    setEmailError(badEmail);
    setPasswordError(badPassword);
    if (badEmail) return requestFocus(emailRef);
    if (badPassword) return requestFocus(passwordRef);
    onError(null);
    void run(
      () => session.login(address, password, remember),
      (failure) => {
        const apiError = asApiError(failure);
        onError(apiError);
        if (apiError.code === 'INVALID_CREDENTIALS') setPassword('');
        requestFocus(passwordRef);
      },
    );
  }

  function resume() {
    onError(null);
    void run(
      () => session.resume(),
      (failure) => onError(asApiError(failure)),
    );
  }

  return (
    <section className="qv-panel" aria-labelledby="sign-in-heading">
      <h1 id="sign-in-heading">Sign in</h1>
      {ended ? (
        <Banner tone="warning" title="You were signed out">
          {ended}
        </Banner>
      ) : null}
      {state.startupError ? (
        <Banner tone="error" title="Couldn't sign you in automatically">
          {signInErrorText(state.startupError)}
        </Banner>
      ) : null}
      {state.resumable ? (
        <div className="qv-card qv-resume" aria-label="Kept session">
          <div className="qv-resume__who">
            <span className="qv-resume__email">{state.resumable.email}</span>
            <span className="qv-resume__org">{state.resumable.organisationName}</span>
          </div>
          <Button ref={continueRef} onClick={resume} disabled={busy} aria-busy={busy || undefined}>
            Continue
          </Button>
        </div>
      ) : null}
      {state.resumable ? <p className="qv-muted">Or sign in with another account:</p> : null}
      {error ? (
        <Banner tone="error" title="Couldn't sign you in">
          {signInErrorText(error)}
        </Banner>
      ) : null}
      <form className="qv-form" onSubmit={submit} noValidate>
        <Field
          ref={emailRef}
          label="Email"
          type="email"
          name="email"
          autoComplete="username"
          inputMode="email"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          error={emailError}
          disabled={busy}
        />
        <Field
          ref={passwordRef}
          label="Password"
          type={showPassword ? 'text' : 'password'}
          name="password"
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          error={passwordError}
          disabled={busy}
          trailing={
            <button
              type="button"
              className="qv-field__toggle"
              aria-pressed={showPassword}
              aria-label={showPassword ? 'Hide password' : 'Show password'}
              onClick={() => setShowPassword((v) => !v)}
            >
              {showPassword ? 'Hide' : 'Show'}
            </button>
          }
        />
        <Checkbox label="Remember me" checked={remember} onChange={(e) => setRemember(e.target.checked)} disabled={busy} />
        <Button type="submit" disabled={busy} aria-busy={busy || undefined} className="qv-button--block">
          {busy ? 'Signing in…' : 'Sign in'}
        </Button>
        <p className="qv-forgot">
          <ExternalLink href={forgotPasswordUrl} onOpen={openExternal}>
            Forgot password?
          </ExternalLink>
        </p>
      </form>
    </section>
  );
}

function MfaPanel({ session, error, onError }: { session: SessionService } & PanelProps) {
  const [recovery, setRecovery] = useState(false);
  const [value, setValue] = useState('');
  const [fieldError, setFieldError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const inputRef = useRef<HTMLInputElement>(null);
  const requestFocus = useFocusRequest();

  useEffect(() => requestFocus(inputRef), [recovery, requestFocus]);

  function submit(event: FormEvent) {
    event.preventDefault();
    const input = recovery ? { recoveryCode: value.trim() } : { code: value.replace(/\s+/g, '') };
    const empty = recovery ? input.recoveryCode === '' : input.code === '';
    if (empty) {
      setFieldError(recovery ? 'Enter a recovery code.' : 'Enter the 6-digit code.');
      requestFocus(inputRef);
      return;
    }
    setFieldError(null);
    onError(null);
    void run(
      () => session.submitMfa(input as { code: string } | { recoveryCode: string }),
      (failure) => onError(asApiError(failure)),
    ).finally(() => {
      // Every attempt clears the field; focus returns once it is enabled again.
      setValue('');
      requestFocus(inputRef);
    });
  }

  // A new mode starts clean: the other mode's field, message and refusal go.
  function switchMode() {
    setRecovery((r) => !r);
    setValue('');
    setFieldError(null);
    onError(null);
  }

  function back() {
    setValue('');
    setFieldError(null);
    onError(null);
    session.cancel();
  }

  return (
    <section className="qv-panel" aria-labelledby="sign-in-heading">
      <h1 id="sign-in-heading">Two-step verification</h1>
      <p className="qv-lead">
        {recovery
          ? 'Enter one of your recovery codes. Each code works once.'
          : 'Enter the 6-digit code from your authenticator app.'}
      </p>
      {error ? (
        <Banner tone="error" title="Couldn't sign you in">
          {signInErrorText(error)}
        </Banner>
      ) : null}
      <form className="qv-form" onSubmit={submit} noValidate>
        {recovery ? (
          <Field
            key="recovery"
            ref={inputRef}
            label="Recovery code"
            name="recoveryCode"
            autoComplete="off"
            spellCheck={false}
            maxLength={24}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            error={fieldError}
            disabled={busy}
          />
        ) : (
          <Field
            key="code"
            ref={inputRef}
            label="Authentication code"
            name="code"
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={7}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            error={fieldError}
            disabled={busy}
          />
        )}
        <Button type="submit" disabled={busy} aria-busy={busy || undefined} className="qv-button--block">
          {busy ? 'Checking…' : 'Verify'}
        </Button>
        <div className="qv-panel__footer">
          <Button variant="secondary" onClick={back} disabled={busy}>
            Back
          </Button>
          <Button variant="link" onClick={switchMode} disabled={busy}>
            {recovery ? 'Use the authenticator code' : 'Use a recovery code'}
          </Button>
        </div>
      </form>
    </section>
  );
}

function OrganisationPanel({ session, error, onError }: { session: SessionService } & PanelProps) {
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
      {error ? (
        <Banner tone="error" title="Couldn't sign you in">
          {signInErrorText(error)}
        </Banner>
      ) : null}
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
