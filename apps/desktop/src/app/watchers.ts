import type { Project } from '../features/tracking/projects';
import type { Store } from '../shared/lib/store';
import { computeGate } from './gate';
import { currentPath, navigate } from './router';
import type { AppServices } from './services';

// The stores the app derives from its services, and the reactions between services,
// each kept in step by subscriptions made once at start-up.

// Which screen must be passed before the rest.
export function watchGate(app: AppServices): void {
  const { session, consent, permissions, preferences } = app;
  const update = () =>
    app.gate.set(
      computeGate({
        sessionStatus: session.state.status,
        enrolmentRequired: session.state.enrolmentRequired,
        consentPending: consent.pending,
        consentGiven: consent.given,
        permissions: permissions.report.get(),
        permissionsOnboarded: preferences.current.permissionsOnboarded,
      }),
    );
  for (const store of [session.store, consent.store, permissions.report, preferences.store]) {
    store.subscribe(update);
  }
  update();
}

// Why tracking can't start now, if it can't.
export function watchStartBlock(app: AppServices): void {
  const update = () => app.startBlock.set(app.tracker.startBlock());
  for (const store of [
    app.session.store,
    app.consent.store,
    app.permissions.report,
    app.preferences.store,
    app.configuration.minSupportedVersion,
    app.appInfo,
  ] as Store<unknown>[]) {
    store.subscribe(update);
  }
  update();
}

// The dialogs live on the tracking screen; the tray and the reminder may open
// them from elsewhere. A task dialog without a project takes the current one.
export function watchDialogs(app: AppServices): void {
  const { tracker, projects } = app;
  tracker.dialog.subscribe(() => {
    const dialog = tracker.dialog.get();
    if (dialog === 'none') return;
    if (app.gate.get() === null && currentPath.get() !== 'main') navigate('main');
    const target = tracker.snapshot.get().target;
    if (dialog !== 'task' || tracker.prompt.get().project !== null || !target) return;
    const fallback: Project = { id: target.projectId, name: target.projectName, openTasks: [] };
    tracker.prompt.set({ project: projects.find(target.projectId) ?? fallback, taskId: target.taskId });
    projects
      .ensure()
      .then(() => {
        const prompt = tracker.prompt.get();
        const found = projects.find(target.projectId);
        if (found && prompt.project === fallback) tracker.prompt.set({ ...prompt, project: found });
      })
      .catch(() => undefined);
  });
}
