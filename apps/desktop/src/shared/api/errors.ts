// The two error values of the interface: failures of core commands (BridgeError)
// and failures of the organisation's web API (ApiError).

export const BRIDGE_ERROR_CODES = [
  'NOT_SIGNED_IN',
  'ALREADY_TRACKING',
  'PERMISSION_DENIED',
  'UPDATE_REQUIRED',
  'CONSENT_REQUIRED',
  'INVALID_ARGUMENT',
  'KEYCHAIN_UNAVAILABLE',
  'NOT_FOUND',
  'UNSUPPORTED',
  'URL_NOT_ALLOWED',
  'UPDATE_FAILED',
  'INTERNAL',
] as const;

export type BridgeErrorCode = (typeof BRIDGE_ERROR_CODES)[number];

const isBridgeCode = (value: unknown): value is BridgeErrorCode =>
  typeof value === 'string' && (BRIDGE_ERROR_CODES as readonly string[]).includes(value);

export class BridgeError extends Error {
  override readonly name = 'BridgeError';
  constructor(
    readonly code: BridgeErrorCode,
    message: string,
  ) {
    super(message);
  }
}

// A command's rejection is either the core's {"code","message"} object or, when the
// shell refused the invocation before it reached a command, a plain text.
export function toBridgeError(rejection: unknown): BridgeError {
  if (rejection instanceof BridgeError) return rejection;
  // WebKit hands an error reply over as an Error whose message is the reply text.
  let value: unknown = rejection instanceof Error && !(rejection instanceof BridgeError) ? rejection.message : rejection;
  if (typeof value === 'string') {
    const text = value.trim();
    if (text.startsWith('{')) {
      try {
        value = JSON.parse(text) as unknown;
      } catch {
        // not JSON: a plain-text refusal
      }
    }
  }
  if (value !== null && typeof value === 'object') {
    const record = value as { code?: unknown; message?: unknown };
    if (isBridgeCode(record.code)) {
      const message = typeof record.message === 'string' && record.message !== '' ? record.message : record.code;
      return new BridgeError(record.code, message);
    }
    if (typeof record.message === 'string' && record.message !== '') return new BridgeError('INTERNAL', record.message);
  }
  if (typeof value === 'string' && value !== '') return new BridgeError('INTERNAL', value);
  return new BridgeError('INTERNAL', 'Bridge error');
}

export const NETWORK_ERROR_MESSAGE = "Can't reach Quorvel. Check your connection.";

export class ApiError extends Error {
  override readonly name = 'ApiError';
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details: unknown[] = [],
    readonly requestId: string | null = null,
    readonly retryAfterSeconds: number | null = null,
  ) {
    super(message);
  }
}

export const SESSION_ENDING_CODES = [
  'AUTH_REFRESH_INVALID',
  'AUTH_REFRESH_REUSED',
  'DEVICE_REVOKED',
  'AUTH_SESSION_REVOKED',
] as const;

export const TOKEN_REFRESH_CODES = ['AUTH_TOKEN_EXPIRED', 'AUTH_TOKEN_INVALID', 'AUTH_TOKEN_MISSING'] as const;

export const isSessionEnding = (code: string) => (SESSION_ENDING_CODES as readonly string[]).includes(code);

function positiveSeconds(header: string | null): number | null {
  if (header === null || header.trim() === '') return null;
  const value = Number(header.trim());
  return Number.isFinite(value) && value > 0 ? value : null;
}

// Builds the ApiError of an HTTP answer that is not a success.
export async function apiErrorFromResponse(response: Response): Promise<ApiError> {
  let body: unknown = null;
  try {
    body = await response.json();
  } catch {
    // no JSON body
  }
  const error =
    body !== null && typeof body === 'object' && 'error' in body && typeof body.error === 'object' && body.error !== null
      ? (body.error as Record<string, unknown>)
      : {};
  const code = typeof error.code === 'string' && error.code !== '' ? error.code : 'UNKNOWN';
  const message =
    typeof error.message === 'string' && error.message !== ''
      ? error.message
      : response.statusText !== ''
        ? response.statusText
        : 'Request failed';
  const details = Array.isArray(error.details) ? (error.details as unknown[]) : [];
  const requestId =
    typeof error.requestId === 'string' && error.requestId !== ''
      ? error.requestId
      : response.headers.get('X-Request-Id');
  return new ApiError(
    response.status,
    code,
    message,
    details,
    requestId,
    positiveSeconds(response.headers.get('Retry-After')),
  );
}

// A failure without any answer from the server.
export function apiErrorFromFailure(failure: unknown): ApiError {
  if (failure instanceof ApiError) return failure;
  if (failure instanceof TypeError) return new ApiError(0, 'NETWORK_ERROR', NETWORK_ERROR_MESSAGE);
  const message = failure instanceof Error && failure.message !== '' ? failure.message : 'Unknown error';
  return new ApiError(0, 'UNKNOWN', message);
}
