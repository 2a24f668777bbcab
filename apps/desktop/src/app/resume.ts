import type { TrayAction } from '../shared/api/types';
import { navigate } from './router';
import type { AppServices } from './services';
import { onTrayAction } from './tray';

// The program lets the page go while the window stays hidden, and builds it again when the
// window is shown: at the screen it was on ("#/settings"), with what a tray item or the task
// reminder asked for while no page could hear it ("?action=change-task").
export interface ResumeRequest {
  screen: string;
  action: string | null;
}

const SCREENS_TO_KEEP = new Set(['settings', 'about']);
const TRAY_ACTIONS = new Set<string>(['start', 'stop', 'change-task', 'settings', 'check-updates', 'sign-out']);

// Reads the request from the address once, and drops the action from it so that a reload
// does not carry it out again.
export function takeResumeRequest(location: Pick<Location, 'search' | 'hash'> | null): ResumeRequest {
  if (!location) return { screen: '', action: null };
  const action = new URLSearchParams(location.search).get('action');
  const screen = location.hash.replace(/^#\/?/, '');
  if (action !== null && typeof history !== 'undefined' && typeof window !== 'undefined') {
    history.replaceState(history.state, '', window.location.pathname + window.location.hash);
  }
  return { screen, action };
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
