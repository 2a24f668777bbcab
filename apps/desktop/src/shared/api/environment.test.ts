import { describe, expect, it } from 'vitest';
import { deriveAddresses, type Environment } from './environment';

const development: Environment = {
  name: 'development',
  apiOrigin: 'http://127.0.0.1:8787',
  webAppOrigin: 'http://127.0.0.1:8787',
  siteOrigin: 'https://quorvel.com',
};
const production: Environment = { ...development, name: 'production', webAppOrigin: 'https://app.quorvel.com' };

describe('the two-factor page', () => {
  it.each([
    ['development, the server the program was pointed at', development, 'http://127.0.0.1:41234', 'http://localhost:41234/profile/security'],
    ['development, no override', development, null, 'http://127.0.0.1:8787/profile/security'],
    ['production keeps its web app', production, 'https://api.example.com', 'https://app.quorvel.com/profile/security'],
  ])('%s', (_case, env, override, page) => {
    expect(deriveAddresses(env, override).twoFactorSettings).toBe(page);
  });
});
