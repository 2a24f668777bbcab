import { useEffect, useState } from 'react';
import { useStore } from '../../../shared/lib/store';
import type { QueueStatus } from '../../../shared/api/types';
import { Button } from '../../../shared/ui/Button';
import { countdownAnnouncement, countdownText, durationText, shortTime } from '../format';
import type { TrackingScreenServices } from '../screen-services';
import { START_BLOCK_TEXTS } from '../tracker-service';

// The current time, refreshed every `every` ms (counted from `from`, so that a minute's text
// turns when its minute does) while `active` and the page is visible.
function useNow(active: boolean, every: number, from = 0): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (document.visibilityState === 'hidden') return;
      const at = Date.now();
      setNow(at);
      timer = setTimeout(arm, every - ((((at - from) % every) + every) % every) + 5);
    };
    arm();
    document.addEventListener('visibilitychange', arm);
    return () => {
      document.removeEventListener('visibilitychange', arm);
      if (timer !== null) clearTimeout(timer);
    };
  }, [active, every, from]);
  return now;
}

// The only text that changes every second: a component of its own, so that a tick re-renders
// this one text and nothing around it.
function Countdown({ at }: { at: number }) {
  const now = useNow(true, 1000, at);
  return (
    <>
      <span className="qv-countdown" data-testid="countdown">
        {countdownText(at, now)}
      </span>
      {/* announced politely, once a minute: the seconds above are not */}
      <span className="qv-visually-hidden" role="status" data-testid="countdown-announcement">
        {countdownAnnouncement(at, now)}
      </span>
    </>
  );
}

// "Tracking for …" changes once a minute.
function Elapsed({ since }: { since: number }) {
  const now = useNow(true, 60_000, since);
  return (
    <p className="qv-current__elapsed" data-testid="elapsed">
      Tracking for {durationText((now - since) / 60_000)}
    </p>
  );
}

// What the queue holds. The connection is a fact of its own, on its own line.
export function queueLine(queue: QueueStatus): string {
  const parts: string[] = [];
  if (queue.pending > 0 || queue.uploading > 0) parts.push(`${queue.pending} waiting · ${queue.uploading} uploading`);
  if (queue.failed > 0) parts.push(`${queue.failed} couldn't be uploaded`);
  return parts.length === 0 ? 'All captures uploaded' : parts.join(' · ');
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
  const network = useStore(services.tracker.network);
  const today = useStore(services.tracker.today);
  const block = useStore(services.startBlock);
  useStore(services.preferences.store);
  const running = snapshot.state === 'tracking' || snapshot.state === 'offline';
  const target = snapshot.target ?? services.tracker.lastTarget();
  const countdownShown = running && snapshot.nextCaptureAt !== null;

  return (
    <section className="qv-card qv-current" aria-labelledby="current-task-heading">
      <h2 id="current-task-heading">Current task</h2>
      {target ? (
        <dl className="qv-current__target">
          <div>
            <dt>Project</dt>
            <dd data-testid="current-project" title={target.projectName}>
              {target.projectName}
            </dd>
          </div>
          <div>
            <dt>Task</dt>
            <dd data-testid="current-task" title={target.taskLabel || undefined}>
              {target.taskLabel || 'No task'}
            </dd>
          </div>
        </dl>
      ) : (
        <p className="qv-muted">Choose a project and task, then start tracking.</p>
      )}
      {running && snapshot.startedAt !== null ? <Elapsed since={snapshot.startedAt} /> : null}
      {running && snapshot.startedAt !== null ? (
        <p className="qv-current__times" data-testid="tracking-times">
          Started {shortTime(snapshot.startedAt)}
          {countdownShown ? (
            <>
              {' · Next capture in '}
              <Countdown at={snapshot.nextCaptureAt!} />
            </>
          ) : null}
        </p>
      ) : null}
      <p className="qv-current__today" data-testid="today">
        Today {durationText(today.minutes)} · {today.captures} {today.captures === 1 ? 'capture' : 'captures'}
      </p>
      {network.online ? null : (
        <p className="qv-current__connection" data-testid="connection-line">
          Offline — captures wait on this computer
        </p>
      )}
      <p className="qv-current__queue" data-testid="queue-line">
        {queueLine(queue)}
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
