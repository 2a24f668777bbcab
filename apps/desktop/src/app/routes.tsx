import { lazy, type ComponentType } from 'react';
import { useStore } from '../shared/lib/store';
import type { Gate } from './gate';
import { LoadingPage } from './LoadingPage';
import type { AppServices } from './services';

// The window's screens by their path (after "#/"); ROUTES holds one entry for each.
export type RoutePath = 'loading' | 'sign-in' | 'mfa-setup' | 'consent' | 'permissions' | 'main' | 'settings' | 'about';

// A screen as written in the table below. `P` is what the page declares as its props;
// `useProps` must hand over exactly that, so a page and the services can't drift apart.
interface ScreenDefinition<P> {
  // The gate the screen belongs to; null: the screens of a user who passed every gate.
  gate: Gate;
  title: string;
  page: ComponentType<P>;
  // Runs while the screen renders, so it may read stores.
  useProps: (services: AppServices) => NoInfer<P>;
}

export interface Route {
  gate: Gate;
  title: string;
  Screen: ComponentType<{ services: AppServices }>;
}

function screen<P extends object>({ page: Page, useProps, gate, title }: ScreenDefinition<P>): Route {
  const Screen = ({ services }: { services: AppServices }) => <Page {...useProps(services)} />;
  return { gate, title, Screen };
}

const environmentName = ({ environment }: AppServices) => (environment.name === 'production' ? null : environment.name);
const opener = (services: AppServices) => (url: string) => services.openExternal(url);

// Every screen of the window; pages other than the loading one load on first use.
export const ROUTES: { readonly [Path in RoutePath]: Route } = {
  loading: screen({ gate: 'loading', title: '', page: LoadingPage, useProps: () => ({}) }),
  'sign-in': screen({
    gate: 'sign-in',
    title: 'Sign in',
    page: lazy(() => import('../features/session/SignInPage')),
    useProps: (services) => ({
      session: services.session,
      preferences: services.preferences,
      version: useStore(services.appInfo)?.version ?? '',
      environmentName: environmentName(services),
      forgotPasswordUrl: useStore(services.addresses).forgotPassword,
      openExternal: opener(services),
    }),
  }),
  'mfa-setup': screen({
    gate: 'mfa-setup',
    title: 'Set up two-factor authentication',
    page: lazy(() => import('../features/session/MfaSetupPage')),
    useProps: (services) => ({
      session: services.session,
      webAppUrl: useStore(services.addresses).twoFactorSettings,
      openExternal: opener(services),
    }),
  }),
  consent: screen({
    gate: 'consent',
    title: 'Before you start',
    page: lazy(() => import('../features/consent/ConsentPage')),
    useProps: (services) => ({
      consent: services.consent,
      configuration: services.configuration.config,
      organisationName: useStore(services.session.store).organisation?.name ?? '',
      onSignOut: () => services.session.signOut(),
      privacyPolicyUrl: useStore(services.addresses).privacyPolicy,
      openExternal: opener(services),
    }),
  }),
  permissions: screen({
    gate: 'permissions',
    title: 'Permissions',
    page: lazy(() => import('../features/permissions/PermissionsPage')),
    useProps: (services) => ({ services }),
  }),
  main: screen({
    gate: null,
    title: '',
    page: lazy(() => import('../features/tracking/MainPage')),
    useProps: (services) => ({ services }),
  }),
  settings: screen({
    gate: null,
    title: 'Settings',
    page: lazy(() => import('../features/settings/SettingsPage')),
    useProps: (services) => ({ services }),
  }),
  about: screen({
    gate: null,
    title: 'About',
    page: lazy(() => import('../features/about/AboutPage')),
    useProps: (services) => ({ services }),
  }),
};

export const findRoute = (path: string): Route | null =>
  Object.hasOwn(ROUTES, path) ? ROUTES[path as RoutePath] : null;

// Where a guard that fails sends the window.
export const guardRedirect = (gate: Gate): RoutePath => gate ?? 'main';

// Where the window must go for a gate, or null to stay. Past every gate, the gated
// screens (and the empty path) lead to the tracking screen.
export function gateTarget(gate: Gate, path: string): RoutePath | null {
  if (gate !== null) return gate !== path ? gate : null;
  const gated = path === '' || (findRoute(path)?.gate ?? null) !== null;
  return gated ? 'main' : null;
}
