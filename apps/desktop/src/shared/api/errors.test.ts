import { describe, expect, it } from 'vitest';
import { BridgeError, toBridgeError } from './errors';
import { WebApiClient } from './web-api-client';

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    statusText: status === 429 ? 'Too Many Requests' : '',
    headers: { 'Content-Type': 'application/json', ...headers },
  });

async function failureOf(answer: () => Promise<Response>) {
  const client = new WebApiClient('http://127.0.0.1:1/api/v1', () => answer());
  return client.request('GET', '/x').then(
    () => {
      throw new Error('expected a failure');
    },
    (error: unknown) => error,
  );
}

describe('ApiError mapping', () => {
  it.each([
    {
      name: 'error body with request id in the body',
      answer: () =>
        json(401, { error: { code: 'INVALID_CREDENTIALS', message: 'bad', details: [{ field: 'email' }], requestId: 'body-id' } }, { 'X-Request-Id': 'header-id' }),
      expected: { status: 401, code: 'INVALID_CREDENTIALS', message: 'bad', details: [{ field: 'email' }], requestId: 'body-id', retryAfterSeconds: null },
    },
    {
      name: 'request id from the header, Retry-After in seconds',
      answer: () => json(429, { error: { code: 'RATE_LIMITED', message: 'slow down' } }, { 'X-Request-Id': 'r-1', 'Retry-After': '42' }),
      expected: { status: 429, code: 'RATE_LIMITED', message: 'slow down', details: [], requestId: 'r-1', retryAfterSeconds: 42 },
    },
    {
      name: 'no body: UNKNOWN with the status text; a Retry-After that is no positive number is dropped',
      answer: () => new Response('oops', { status: 429, statusText: 'Too Many Requests', headers: { 'Retry-After': '0' } }),
      expected: { status: 429, code: 'UNKNOWN', message: 'Too Many Requests', requestId: null, retryAfterSeconds: null },
    },
    {
      name: 'no body and no status text',
      answer: () => new Response(null, { status: 503, headers: { 'Retry-After': 'soon' } }),
      expected: { status: 503, code: 'UNKNOWN', message: 'Request failed', retryAfterSeconds: null },
    },
    {
      name: 'no answer at all',
      answer: () => Promise.reject(new TypeError('Failed to fetch')),
      expected: { status: 0, code: 'NETWORK_ERROR', message: "Can't reach Quorvel. Check your connection." },
    },
    {
      name: 'a success whose body is not JSON',
      answer: () => new Response('<html>', { status: 200 }),
      expected: { status: 0, code: 'UNKNOWN' },
    },
  ])('$name', async ({ answer, expected }) => {
    const error = await failureOf(async () => answer());
    expect(error).toMatchObject({ name: 'ApiError', ...expected });
  });

  it('returns the data member and sends the token, query and body', async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    const client = new WebApiClient('http://127.0.0.1:1/api/v1/', async (url, init) => {
      seen.push({ url, init });
      return json(200, { data: { ok: true } });
    });
    const data = await client.request('POST', 'things', { token: 't0k', query: { a: '1', b: null, c: '' }, body: { x: 1 } });
    expect(data).toEqual({ ok: true });
    expect(seen[0]!.url).toBe('http://127.0.0.1:1/api/v1/things?a=1');
    expect(seen[0]!.init.headers).toMatchObject({ Authorization: 'Bearer t0k', 'Content-Type': 'application/json' });
    expect(seen[0]!.init.credentials).toBe('omit');
    expect(seen[0]!.init.body).toBe('{"x":1}');
  });
});

describe('toBridgeError', () => {
  it.each<[string, unknown, string, string]>([
    ['core error object', { code: 'ALREADY_TRACKING', message: 'already tracking: stop first' }, 'ALREADY_TRACKING', 'already tracking: stop first'],
    ['core error as JSON text', '{"code":"NOT_FOUND","message":"capture not in the queue"}', 'NOT_FOUND', 'capture not in the queue'],
    ['error reply carrying JSON', new Error('{"code":"INVALID_ARGUMENT","message":"`request` is required"}'), 'INVALID_ARGUMENT', '`request` is required'],
    ['known code without message', { code: 'UPDATE_FAILED' }, 'UPDATE_FAILED', 'UPDATE_FAILED'],
    ['shell refusal in plain text', 'Unknown command: nope', 'INTERNAL', 'Unknown command: nope'],
    ['unknown code', { code: 'WHATEVER', message: 'x' }, 'INTERNAL', 'x'],
    ['plain error', new Error('boom'), 'INTERNAL', 'boom'],
    ['nothing', undefined, 'INTERNAL', 'Bridge error'],
  ])('%s', (_name, rejection, code, message) => {
    const error = toBridgeError(rejection);
    expect(error).toBeInstanceOf(BridgeError);
    expect({ code: error.code, message: error.message }).toEqual({ code, message });
  });
});
