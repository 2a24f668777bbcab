import { Suspense, useEffect, useLayoutEffect } from 'react';
import { useStore } from '../shared/lib/store';
import { LoadingPage } from './LoadingPage';
import { currentPath, navigate } from './router';
import { findRoute, gateTarget, guardRedirect } from './routes';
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

  if (!route || route.gate !== gate) return <LoadingPage />;
  return (
    <Suspense fallback={<LoadingPage />}>
      <route.Screen services={services} />
      <FocusOnArrival key={path} />
    </Suspense>
  );
}

// A new screen takes the focus the old one had, so a keyboard user never lands on the page's
// body: its title, or (where the title is for screen readers only) its first control. A screen
// that focuses a field of its own keeps it.
function FocusOnArrival() {
  useLayoutEffect(() => {
    const main = document.querySelector('main');
    if (!main || main.contains(document.activeElement)) return;
    const heading = main.querySelector<HTMLElement>('h1');
    const target =
      heading && heading.getBoundingClientRect().width > 1
        ? heading
        : main.querySelector<HTMLElement>('button:not(:disabled), [href], input:not(:disabled), select, [tabindex="0"]');
    if (!target) return;
    if (target === heading && !heading.hasAttribute('tabindex')) heading.tabIndex = -1;
    target.focus({ preventScroll: true });
  }, []);
  return null;
}
