// Build-time configuration. Release builds carry the production origins; a
// development build (channel "beta" or "staging") points at the development server.

export const APP_VERSION: string = import.meta.env.VITE_APP_VERSION ?? '2.0.4';
export const BUILD_CHANNEL: string =
  import.meta.env.VITE_CHANNEL ?? (import.meta.env.DEV ? 'beta' : 'stable');

export const isDevelopmentBuild = BUILD_CHANNEL === 'beta' || BUILD_CHANNEL === 'staging';

const production = {
  name: 'production',
  apiOrigin: 'https://app.quorvel.com',
  webAppOrigin: 'https://app.quorvel.com',
  siteOrigin: 'https://quorvel.com',
};

const development = {
  name: 'development',
  apiOrigin: import.meta.env.VITE_API_ORIGIN ?? 'http://127.0.0.1:8787',
  webAppOrigin: import.meta.env.VITE_WEB_APP_ORIGIN ?? 'http://127.0.0.1:8787',
  siteOrigin: import.meta.env.VITE_SITE_ORIGIN ?? 'https://quorvel.com',
};

export interface Environment {
  name: string;
  apiOrigin: string;
  webAppOrigin: string;
  siteOrigin: string;
}

export const buildEnvironment: Environment = isDevelopmentBuild ? development : production;

export interface Addresses {
  apiBase: string;
  forgotPassword: string;
  twoFactorSettings: string;
  privacyPolicy: string;
  help: string;
  terms: string;
}

const trimSlash = (origin: string) => origin.replace(/\/+$/, '');

// The override comes from the core's application information and wins over the
// built-in API origin.
export function deriveAddresses(env: Environment, apiOriginOverride: string | null): Addresses {
  const apiOrigin = trimSlash(apiOriginOverride ?? env.apiOrigin);
  // In development the development server behind the override stands in for the web app too
  // (its two-factor page); links leave the program for localhost only there.
  const web =
    env.name === 'development' && apiOriginOverride
      ? apiOrigin.replace(/^http:\/\/127\.0\.0\.1(?=[:/]|$)/, 'http://localhost')
      : trimSlash(env.webAppOrigin);
  const site = trimSlash(env.siteOrigin);
  return {
    apiBase: new URL(`${apiOrigin}/api/v1`).toString().replace(/\/+$/, ''),
    forgotPassword: `${web}/forgot-password`,
    twoFactorSettings: `${web}/profile/security`,
    privacyPolicy: `${site}/privacy/`,
    help: `${site}/help/start-tracking/`,
    terms: `${site}/terms/`,
  };
}
