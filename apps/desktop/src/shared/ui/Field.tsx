import { useId, type ComponentPropsWithRef, type InputHTMLAttributes, type ReactNode } from 'react';

export function Field({
  label,
  error,
  trailing,
  ...input
}: ComponentPropsWithRef<'input'> & { label: string; error?: string | null; trailing?: ReactNode }) {
  const id = useId();
  const errorId = `${id}-error`;
  return (
    <div className={`qv-field${error ? ' qv-field--invalid' : ''}`}>
      <label htmlFor={id}>{label}</label>
      <div className="qv-field__control">
        <input
          id={id}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? errorId : undefined}
          {...input}
        />
        {trailing}
      </div>
      {error ? (
        <p id={errorId} className="qv-field__error">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function Checkbox({
  label,
  ...input
}: Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> & { label: string }) {
  const id = useId();
  return (
    <div className="qv-check">
      <input id={id} type="checkbox" {...input} />
      <label htmlFor={id}>{label}</label>
    </div>
  );
}
