// The routed pages take the app's services as a prop through lazily loaded modules,
// which the compiler can't follow; these checks keep each page's declared needs
// and the services in step.
import type { AboutPageProps } from '../features/about/AboutPage';
import type { PermissionsPageProps } from '../features/permissions/PermissionsPage';
import type { SettingsPageProps } from '../features/settings/SettingsPage';
import type { TrackingScreenServices } from '../features/tracking/screen-services';
import type { AppServices } from './services';

type Provides<T extends Needed, Needed> = T;

export type PageContracts = [
  Provides<AppServices, TrackingScreenServices>,
  Provides<AppServices, SettingsPageProps['services']>,
  Provides<AppServices, AboutPageProps['services']>,
  Provides<AppServices, PermissionsPageProps['services']>,
];
