import { Suspense, useEffect } from 'react';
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
    </Suspense>
  );
}
