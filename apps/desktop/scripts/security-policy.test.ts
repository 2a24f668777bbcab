import { describe, expect, it } from 'vitest';
import { securityPolicy } from '../vite.config';

const connectSources = (policy: string): string[] =>
  (policy.split('; ').find((d) => d.startsWith('connect-src ')) ?? '').split(' ').slice(1);

describe('the page security policy', () => {
  it.each([
    ['stable', false],
    ['beta', true],
    ['staging', true],
  ])('for the %s channel reaches a server on this machine: %s', (channel, local) => {
    const sources = connectSources(securityPolicy(channel));
    expect(sources).toEqual(
      expect.arrayContaining(["'self'", 'ipc:', 'http://ipc.localhost', 'https://app.quorvel.com']),
    );
    const plain = sources.filter((s) => s.startsWith('http:') && s !== 'http://ipc.localhost');
    expect(plain).toEqual(local ? ['http://localhost:*', 'http://127.0.0.1:*'] : []);
  });

  it('differs between channels only in those connections', () => {
    const release = securityPolicy('stable');
    expect(release).toMatch(/^default-src 'self'; script-src 'self'; /);
    expect(securityPolicy('beta').replace(' http://localhost:* http://127.0.0.1:*', '')).toBe(release);
  });
});
