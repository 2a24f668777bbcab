import { Suspense, useEffect } from 'react';
import { useStore } from '../shared/lib/store';
import { gateTarget } from './gate';
import { LoadingPage } from './LoadingPage';
import { currentPath, navigate } from './router';
import { findRoute, guardRedirect, pages } from './routes';
import type { AppServices } from './services';

export function App({ services }: { services: AppServices }) {
  const gate = useStore(services.gate);
  const path = useStore(currentPath);
  const route = findRoute(path);

  // Follow the gate: pages never navigate to a gated screen themselves.
  useEffect(() => {
    const target = route ? gateTarget(gate, path) : (gate ?? 'loading');
    if (target !== null) navigate(target);
    else if (route && route.gate !== gate) navigate(guardRedirect(gate));
  }, [gate, path, route]);

  useEffect(() => {
    document.title = route?.title || 'Quorvel';
  }, [route]);

  if (!route || route.gate !== gate || route.path === 'loading') return <LoadingPage />;
  return (
    <Suspense fallback={<LoadingPage />}>
      <RoutedPage path={route.path} services={services} />
    </Suspense>
  );
}

function RoutedPage({ path, services }: { path: string; services: AppServices }) {
  const session = useStore(services.session.store);
  const info = useStore(services.appInfo);
  const addresses = useStore(services.addresses);
  const Page = pages[path];
  if (!Page) return <LoadingPage />;
  const open = (url: string) => services.openExternal(url);
  const environmentName = services.environment.name === 'production' ? null : services.environment.name;
  switch (path) {
    case 'sign-in':
      return (
        <Page
          session={services.session}
          preferences={services.preferences}
          version={info?.version ?? ''}
          environmentName={environmentName}
          forgotPasswordUrl={addresses.forgotPassword}
          openExternal={open}
        />
      );
    case 'mfa-setup':
      return <Page session={services.session} webAppUrl={addresses.twoFactorSettings} openExternal={open} />;
    case 'consent':
      return (
        <Page
          consent={services.consent}
          configuration={services.configuration.config}
          organisationName={session.organisation?.name ?? ''}
          onSignOut={() => services.session.signOut()}
          privacyPolicyUrl={addresses.privacyPolicy}
          openExternal={open}
        />
      );
    default:
      return <Page services={services} />;
  }
}
