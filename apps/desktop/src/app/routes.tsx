import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { Gate } from './gate';

export interface RouteDef {
  path: string;
  title: string;
  // The gate this page requires; null means "no gate" (the signed-in pages).
  gate: Gate;
}

export const ROUTES: RouteDef[] = [
  { path: 'loading', title: '', gate: 'loading' },
  { path: 'sign-in', title: 'Sign in', gate: 'sign-in' },
  { path: 'mfa-setup', title: 'Set up two-factor authentication', gate: 'mfa-setup' },
  { path: 'consent', title: 'Before you start', gate: 'consent' },
  { path: 'permissions', title: 'Permissions', gate: 'permissions' },
  { path: 'main', title: '', gate: null },
  { path: 'settings', title: 'Settings', gate: null },
  { path: 'about', title: 'About', gate: null },
];

export const findRoute = (path: string) => ROUTES.find((r) => r.path === path) ?? null;

// Where a guard that fails sends the window.
export const guardRedirect = (gate: Gate) => gate ?? 'main';

// Pages are loaded on first use.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Lazy = LazyExoticComponent<ComponentType<any>>;
export const pages: Record<string, Lazy> = {
  'sign-in': lazy(() => import('../features/session/SignInPage')),
  'mfa-setup': lazy(() => import('../features/session/MfaSetupPage')),
  consent: lazy(() => import('../features/consent/ConsentPage')),
  permissions: lazy(() => import('../features/permissions/PermissionsPage')),
  main: lazy(() => import('../features/tracking/MainPage')),
  settings: lazy(() => import('../features/settings/SettingsPage')),
  about: lazy(() => import('../features/about/AboutPage')),
};
