import { useEffect, useRef, useState, type FormEvent } from 'react';
import type { PreferencesService } from '../../../shared/api/preferences';
import { useBusy } from '../../../shared/lib/busy';
import { useFocusRequest } from '../../../shared/lib/focus';
import { useStore } from '../../../shared/lib/store';
import { Banner } from '../../../shared/ui/Banner';
import { Button } from '../../../shared/ui/Button';
import { ExternalLink } from '../../../shared/ui/ExternalLink';
import { Checkbox, Field } from '../../../shared/ui/Field';
import { EMAIL_EXAMPLE_TEXT, EMAIL_PATTERN, endedReasonText, signInErrorText } from '../messages';
import type { SessionService } from '../session-service';
import { asApiError, SignInError, type PanelErrorProps } from './SignInError';

export interface CredentialsPanelProps {
  session: SessionService;
  preferences: PreferencesService;
  forgotPasswordUrl: string;
  openExternal: (url: string) => void;
}

// Email and password, or the kept session's "Continue".
export function CredentialsPanel({
  session,
  preferences,
  forgotPasswordUrl,
  openExternal,
  error,
  onError,
}: CredentialsPanelProps & PanelErrorProps) {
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
      <SignInError error={error} />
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
