import { useEffect, useState } from 'react';
import { useStore } from '../../../shared/lib/store';
import { Button } from '../../../shared/ui/Button';
import { countdownText, shortTime } from '../format';
import type { TrackingScreenServices } from '../screen-services';
import { START_BLOCK_TEXTS } from '../tracker-service';

// The current time, refreshed every second while `active` and the page is visible.
function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const arm = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (document.visibilityState === 'hidden') return;
      setNow(Date.now());
      timer = setInterval(() => setNow(Date.now()), 1000);
    };
    arm();
    document.addEventListener('visibilitychange', arm);
    return () => {
      document.removeEventListener('visibilitychange', arm);
      if (timer !== null) clearInterval(timer);
    };
  }, [active]);
  return now;
}

export function CurrentTask({
  services,
  busy,
  onStart,
  onStop,
  onChangeTask,
  onResume,
}: {
  services: TrackingScreenServices;
  busy: boolean;
  onStart: () => void;
  onStop: () => void;
  onChangeTask: () => void;
  onResume: () => void;
}) {
  const snapshot = useStore(services.tracker.snapshot);
  const queue = useStore(services.tracker.queue);
  const block = useStore(services.startBlock);
  useStore(services.preferences.store);
  const running = snapshot.state === 'tracking' || snapshot.state === 'offline';
  const target = snapshot.target ?? services.tracker.lastTarget();
  const countdownShown = running && snapshot.nextCaptureAt !== null;
  const now = useNow(countdownShown);

  return (
    <section className="qv-card qv-current" aria-labelledby="current-task-heading">
      <h2 id="current-task-heading">Current task</h2>
      {target ? (
        <dl className="qv-current__target">
          <div>
            <dt>Project</dt>
            <dd data-testid="current-project">{target.projectName}</dd>
          </div>
          <div>
            <dt>Task</dt>
            <dd data-testid="current-task">{target.taskLabel || 'No task'}</dd>
          </div>
        </dl>
      ) : (
        <p className="qv-muted">Choose a project and task, then start tracking.</p>
      )}
      {running && snapshot.startedAt !== null ? (
        <p className="qv-current__times" data-testid="tracking-times">
          Started {shortTime(snapshot.startedAt)}
          {countdownShown ? (
            <>
              {' · Next capture in '}
              <span className="qv-countdown" data-testid="countdown">
                {countdownText(snapshot.nextCaptureAt!, now)}
              </span>
            </>
          ) : null}
        </p>
      ) : null}
      <p className="qv-current__queue" data-testid="queue-line">
        {queue.pending > 0 || queue.uploading > 0
          ? `${queue.pending} waiting · ${queue.uploading} uploading`
          : 'All captures uploaded'}
      </p>
      <div className="qv-current__actions">
        {running ? (
          <>
            <Button onClick={onStop} disabled={busy} aria-busy={busy || undefined}>
              Stop
            </Button>
            <Button variant="secondary" onClick={onChangeTask} disabled={busy}>
              Change task
            </Button>
          </>
        ) : (
          <>
            <Button onClick={onStart} disabled={busy || block !== null}>
              Start
            </Button>
            {target ? (
              <Button variant="secondary" onClick={onResume} disabled={busy || block !== null}>
                Resume task
              </Button>
            ) : null}
          </>
        )}
      </div>
      {!running && block ? (
        <p className="qv-current__block" data-testid="start-block">
          {START_BLOCK_TEXTS[block]}
        </p>
      ) : null}
    </section>
  );
}
