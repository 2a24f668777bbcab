import type { ApiError } from '../../shared/api/errors';

const SIGN_IN_TEXTS: Record<string, string> = {
  INVALID_CREDENTIALS: 'Email or password is incorrect.',
  EMAIL_NOT_VERIFIED: 'Confirm your email address first: open the link we emailed you, then sign in.',
  ACCOUNT_DISABLED: 'This account is disabled. Contact Quorvel support.',
  MEMBERSHIP_INACTIVE: 'Your access to this organisation is turned off. Ask your admin to turn it back on.',
  NO_ORGANISATION: "Your account isn't part of any organisation. Ask your admin for an invitation.",
  ORGANISATION_NOT_FOUND: "That organisation isn't available to you any more. Sign in again.",
  ORGANISATION_PENDING_DELETION: 'This organisation is being deleted, so tracking is no longer available.',
  MFA_CHALLENGE_INVALID: 'The sign-in took too long. Enter your email and password again.',
  MFA_CODE_INVALID: "That code isn't right. Check your authenticator app and try again.",
  DESKTOP_SELECTION_INVALID: 'Choosing the organisation took too long. Sign in again.',
  SERVICE_UNAVAILABLE: "Desktop sign-in isn't available right now. Try again later.",
  NETWORK_ERROR: "Can't reach Quorvel. Check your internet connection.",
  VALIDATION_FAILED: 'Check your email address and password.',
};

export function signInErrorText(error: Pick<ApiError, 'code' | 'retryAfterSeconds'>): string {
  if (error.code === 'TOO_MANY_ATTEMPTS' || error.code === 'RATE_LIMITED') {
    return error.retryAfterSeconds
      ? `Too many attempts. Try again in ${Math.ceil(error.retryAfterSeconds)} seconds.`
      : 'Too many attempts. Wait a few minutes and try again.';
  }
  return SIGN_IN_TEXTS[error.code] ?? 'Something went wrong. Try again.';
}

export function endedReasonText(code: string | null): string | null {
  switch (code) {
    case 'DEVICE_REVOKED':
      return 'This computer was signed out by an admin, or your access to the organisation was turned off.';
    case 'AUTH_REFRESH_REUSED':
      return 'You were signed out to keep your account safe. Sign in again.';
    case 'AUTH_SESSION_REVOKED':
    case 'AUTH_REFRESH_INVALID':
      return 'Your session ended. Sign in again.';
    default:
      return null;
  }
}

// One run of non-blank characters other than "@", "@", another such run, ".", and
// another such run.
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const EMAIL_EXAMPLE_TEXT = 'Enter a valid email address, like name@example.com.';
