import type { TrayAction } from '../shared/api/types';
import { navigate } from './router';
import type { AppServices } from './services';

// The tray menu. Each entry shows the window first; the screens behind the gate
// (tracking, settings, about) open only once the gate is passed.
export async function onTrayAction(app: AppServices, action: TrayAction): Promise<void> {
  const { bridge, tracker } = app;
  const showWindow = () => bridge.showWindow().catch(() => undefined);
  const open = app.gate.get() === null;
  switch (action) {
    case 'start': {
      if (tracker.running) return;
      if (open && (await startFromLastSelection(app))) return;
      await showWindow();
      if (app.gate.get() === null) tracker.openStart();
      return;
    }
    case 'stop':
      if (tracker.running) await tracker.stop('user').catch(() => undefined);
      return;
    case 'change-task':
      await showWindow();
      if (open) {
        if (tracker.running) tracker.openPrompt(null, null);
        else tracker.openStart();
      }
      return;
    case 'settings':
      await showWindow();
      if (open) navigate('settings');
      return;
    case 'check-updates':
      await showWindow();
      if (open) app.checkForUpdates();
      return;
    case 'sign-out':
      await app.session.signOut();
      return;
  }
}

// "Start" resumes the signed-in user's last selection without showing the window.
async function startFromLastSelection(app: AppServices): Promise<boolean> {
  const who = app.identity();
  const selection = app.preferences.current.lastSelection;
  if (!who || !selection || selection.userId !== who.userId || selection.organisationId !== who.organisationId) {
    return false;
  }
  const { userId: _user, organisationId: _organisation, ...target } = selection;
  try {
    await app.tracker.start(target);
    return true;
  } catch {
    return false;
  }
}
