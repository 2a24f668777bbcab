import { useState } from 'react';
import { useBusy } from '../../shared/lib/busy';
import { useStore } from '../../shared/lib/store';
import { plural } from '../../shared/lib/text';
import { Banner } from '../../shared/ui/Banner';
import { Button } from '../../shared/ui/Button';
import type { CaptureSummary } from '../../shared/api/types';
import { matchesTarget } from './captures';
import { CaptureViewer } from './components/CaptureViewer';
import { CurrentTask } from './components/CurrentTask';
import { Header } from './components/Header';
import { StartDialog } from './components/StartDialog';
import { startFailureText, TaskPrompt } from './components/TaskPrompt';
import { TodaysCaptures } from './components/TodaysCaptures';
import { lastStopText } from './format';
import type { TrackingScreenServices } from './screen-services';
import './tracking.css';

export type { TrackingScreenServices } from './screen-services';

export default function MainPage({ services }: { services: TrackingScreenServices }) {
  const { tracker, projects } = services;
  const snapshot = useStore(tracker.snapshot);
  const queue = useStore(tracker.queue);
  const taskCaptures = useStore(tracker.captures);
  const allOfToday = useStore(tracker.allOfToday);
  const lastStop = useStore(tracker.lastStop);
  // the list on show: the current task's, or every task's of today
  const captures = allOfToday ?? taskCaptures;
  const lastFailure = useStore(tracker.lastFailure);
  const stoppedBecause = useStore(tracker.stoppedBecause);
  const queueProblem = useStore(tracker.queueProblem);
  // A dismissed failure banner comes back when another capture fails.
  const [failuresSeen, setFailuresSeen] = useState(0);
  const dialog = useStore(tracker.dialog);
  const prompt = useStore(tracker.prompt);
  const info = useStore(services.appInfo);
  const minimum = useStore(services.configuration.minSupportedVersion);
  useStore(services.startBlock);
  const [startFailure, setStartFailure] = useState<string | null>(null);
  // The viewer follows a capture, not a place in the list: new captures go in front.
  const [viewing, setViewing] = useState<string | null>(null);
  const viewingIndex = viewing === null ? -1 : captures.findIndex((c) => c.id === viewing);
  const [busy, run] = useBusy();
  const running = snapshot.state === 'tracking' || snapshot.state === 'offline';
  const updateRequired = services.configuration.updateRequired;

  const onStart = () => {
    setStartFailure(null);
    tracker.openStart();
  };

  const onStop = () => void run(() => tracker.stop('user'), () => undefined);

  const onChangeTask = () => {
    setStartFailure(null);
    const target = snapshot.target;
    if (!target) return onStart();
    void run(
      async () => {
        await projects.ensure();
        const project = projects.find(target.projectId);
        if (!project) tracker.openStart();
        else tracker.openPrompt(project, target.taskId);
      },
      () => tracker.openStart(),
    );
  };

  const onResume = () => {
    const target = tracker.lastTarget();
    if (!target) return;
    setStartFailure(null);
    void run(() => tracker.start(target), (error) => setStartFailure(startFailureText(error)));
  };

  const onAllOfToday = (all: boolean) => {
    setViewing(null);
    if (all) void tracker.loadAllOfToday().catch(() => undefined);
    else tracker.allOfToday.set(null);
  };

  // An entry of "All of today" names its task: the current one's label, a typed task's name,
  // else the project's and the task's names from the project list when it holds them.
  const taskOf = (c: CaptureSummary): string | null => {
    const target = snapshot.target ?? tracker.lastTarget();
    if (target && matchesTarget(c, target)) return target.taskLabel || target.projectName;
    if (c.customTaskName) return c.customTaskName;
    const project = projects.find(c.projectId);
    const task = project?.openTasks.find((t) => t.id === c.taskId);
    if (project && task) return `${task.description} · ${project.name}`;
    return project?.name ?? null;
  };

  const failed = queue.failed;
  return (
    <main className="qv-page qv-page--main" aria-labelledby="main-heading">
      <h1 id="main-heading" className="qv-visually-hidden">
        Tracking
      </h1>
      <Header services={services} />
      <div className="qv-main__body">
        {updateRequired ? (
          <Banner tone="warning" title="Update required">
            This version ({info?.version}) is no longer supported. Update to version {minimum} or later to track time.{' '}
            <Button variant="link" onClick={() => services.checkForUpdates()}>
              Check for updates
            </Button>
          </Banner>
        ) : null}
        {tracker.queueStale() ? (
          <Banner tone="warning" title="Captures are waiting to upload">
            Some captures have waited more than 7 days. Check your internet connection.
          </Banner>
        ) : null}
        {queueProblem ? (
          <Banner tone="error" title="Captures can't be kept on this computer">
            <span data-testid="queue-problem">{queueProblem}</span>
          </Banner>
        ) : null}
        {lastStop && !running ? (
          <Banner
            tone="info"
            title={lastStopText(lastStop, Date.now()).title}
            onDismiss={() => tracker.lastStop.set(null)}
          >
            <span data-testid="last-stop">{lastStopText(lastStop, Date.now()).text}</span>
          </Banner>
        ) : null}
        {stoppedBecause && !running ? (
          <Banner tone="error" title="Tracking stopped" onDismiss={() => tracker.stoppedBecause.set(null)}>
            Quorvel refused this task's captures: <span data-testid="stopped-reason">{stoppedBecause}</span>. Choose
            another task to go on tracking.
          </Banner>
        ) : null}
        {failed > 0 && failed > failuresSeen ? (
          <Banner
            tone="error"
            title={`${failed} ${plural(failed, "capture couldn't", "captures couldn't")} be uploaded`}
            onDismiss={() => setFailuresSeen(failed)}
          >
            {failed} {plural(failed, 'capture was', 'captures were')} refused by Quorvel and won't be uploaded.
            {lastFailure ? (
              <>
                {' '}
                Reason: <span data-testid="failure-reason">{lastFailure}</span>
              </>
            ) : null}
          </Banner>
        ) : null}
        {startFailure ? (
          <Banner tone="error" title="Can't start tracking">
            {startFailure}
          </Banner>
        ) : null}
        <CurrentTask
          services={services}
          busy={busy}
          onStart={onStart}
          onStop={onStop}
          onChangeTask={onChangeTask}
          onResume={onResume}
        />
        <TodaysCaptures
          captures={captures}
          running={running}
          onOpen={(i) => setViewing(captures[i]?.id ?? null)}
          allOfToday={allOfToday !== null}
          onAllOfToday={onAllOfToday}
          taskOf={taskOf}
        />
      </div>
      {dialog === 'start' ? <StartDialog key={`start-${prompt.project?.id ?? ''}`} services={services} /> : null}
      {dialog === 'task' && prompt.project ? (
        <TaskPrompt key={`task-${prompt.project.id}-${prompt.taskId ?? ''}`} services={services} project={prompt.project} />
      ) : null}
      {viewingIndex >= 0 ? (
        <CaptureViewer
          captures={captures}
          index={viewingIndex}
          onIndex={(i) => setViewing(captures[i]?.id ?? null)}
          onClose={() => setViewing(null)}
          imageOf={(id) => tracker.imageOf(id)}
        />
      ) : null}
    </main>
  );
}
