import type { ComponentPropsWithRef } from 'react';

type Variant = 'primary' | 'secondary' | 'ghost' | 'link';

export function Button({
  variant = 'primary',
  className,
  type = 'button',
  ...rest
}: ComponentPropsWithRef<'button'> & { variant?: Variant }) {
  return <button type={type} className={`qv-button qv-button--${variant}${className ? ` ${className}` : ''}`} {...rest} />;
}
