import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useBusy } from '../../../shared/lib/busy';
import { useFocusRequest } from '../../../shared/lib/focus';
import { Button } from '../../../shared/ui/Button';
import { Field } from '../../../shared/ui/Field';
import type { SessionService } from '../session-service';
import { asApiError, SignInError, type PanelErrorProps } from './SignInError';

// What is wrong with a typed code before it is sent, or null: an authenticator code is six
// digits (spaces allowed between them); a recovery code is letters and digits, dashes and
// spaces between them allowed, 8 to 64 of them.
export function mfaCodeProblem(recovery: boolean, value: string): string | null {
  if (recovery) {
    const code = value.trim();
    if (code === '') return 'Enter a recovery code.';
    const bare = code.replace(/[\s-]+/g, '');
    if (!/^[A-Za-z0-9]{8,64}$/.test(bare)) return 'A recovery code has letters and digits, like 1a2b3c4d-5e6f7a8b.';
    return null;
  }
  const code = value.replace(/\s+/g, '');
  if (code === '') return 'Enter the 6-digit code.';
  if (!/^\d{6}$/.test(code)) return 'The code has 6 digits.';
  return null;
}

// The two-factor step: the authenticator's code, or a recovery code.
export function MfaPanel({ session, error, onError }: { session: SessionService } & PanelErrorProps) {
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
    const problem = mfaCodeProblem(recovery, value);
    if (problem) {
      setFieldError(problem);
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
      <SignInError error={error} />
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
