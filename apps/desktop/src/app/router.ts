import { Store } from '../shared/lib/store';
import type { RoutePath } from './routes';

// Hash routes: the page is served from the program's own scheme, so the path
// lives after "#/".
const readPath = () => window.location.hash.replace(/^#\/?/, '');

export const currentPath = new Store<string>(typeof window === 'undefined' ? '' : readPath());

export function startRouter(): () => void {
  const sync = () => currentPath.set(readPath());
  window.addEventListener('hashchange', sync);
  sync();
  return () => window.removeEventListener('hashchange', sync);
}

export function navigate(path: RoutePath): void {
  if (readPath() === path) return;
  window.location.hash = `#/${path}`;
  currentPath.set(path);
}
