import type { TrayAction } from '../shared/api/types';
import { navigate } from './router';
import type { AppServices } from './services';
import { onTrayAction } from './tray';

// The program lets the page go while the window stays hidden, and builds it again when the
// window is shown: at the screen it was on ("#/settings"), with what a tray item or the task
// reminder asked for while no page could hear it ("?resume&action=change-task").
export interface ResumeRequest {
  screen: string;
  action: string | null;
}

const SCREENS_TO_KEEP = new Set(['settings', 'about']);
const TRAY_ACTIONS = new Set<string>(['start', 'stop', 'change-task', 'settings', 'check-updates', 'sign-out']);

// Reads the request from the address once ("?resume" marks a page built again; any other
// load starts afresh), and drops it from the address so that a reload does not repeat it.
export function takeResumeRequest(location: Pick<Location, 'search' | 'hash'> | null): ResumeRequest {
  if (!location) return { screen: '', action: null };
  const params = new URLSearchParams(location.search);
  if (!params.has('resume')) return { screen: '', action: null };
  if (typeof history !== 'undefined' && typeof window !== 'undefined') {
    history.replaceState(history.state, '', window.location.pathname + window.location.hash);
  }
  return { screen: location.hash.replace(/^#\/?/, ''), action: params.get('action') };
}

// Once the gate has decided: back to the screen the page was on, then the action.
export async function resume(app: AppServices, request: ResumeRequest): Promise<void> {
  if (!request.action && !SCREENS_TO_KEEP.has(request.screen)) return;
  await new Promise<void>((settled) => {
    const check = () => {
      if (app.gate.get() === 'loading') return false;
      unsubscribe?.();
      settled();
      return true;
    };
    let unsubscribe: (() => void) | null = null;
    if (!check()) unsubscribe = app.gate.subscribe(() => void check());
  });
  if (app.gate.get() === null && SCREENS_TO_KEEP.has(request.screen)) navigate(request.screen as 'settings' | 'about');
  const { action } = request;
  if (action === 'reminder') {
    const { tracker } = app;
    if (app.gate.get() === null && tracker.running) {
      tracker.reminderDue.set(true);
      tracker.dialog.set('task');
    }
    return;
  }
  if (action && TRAY_ACTIONS.has(action)) await onTrayAction(app, action as TrayAction);
}
