import type { CaptureStatus, CaptureSummary } from '../../../shared/api/types';
import { Button } from '../../../shared/ui/Button';
import { barPercent, shortTime } from '../format';

const STATUS_LABELS: Record<CaptureStatus, string> = {
  pending: 'Waiting to upload',
  uploading: 'Uploading',
  uploaded: 'Uploaded',
  failed: 'Upload failed',
};

export const windowText = (c: CaptureSummary) => c.windowTitle || c.appName || null;

// Today's captures of the current task, or with `allOfToday` every task's (each entry then
// names its task).
export function TodaysCaptures({
  captures,
  running,
  onOpen,
  allOfToday,
  onAllOfToday,
  taskOf,
}: {
  captures: CaptureSummary[];
  running: boolean;
  onOpen: (index: number) => void;
  allOfToday: boolean;
  onAllOfToday: (all: boolean) => void;
  taskOf: (capture: CaptureSummary) => string | null;
}) {
  const empty = allOfToday
    ? 'Nothing captured today.'
    : running
      ? 'No captures yet for this task today. The first one is taken during the first interval.'
      : 'Nothing captured for this task today.';
  return (
    <section className="qv-captures" aria-labelledby="captures-heading">
      <div className="qv-captures__head">
        <h2 id="captures-heading">{allOfToday ? 'All of today' : "Today's captures"}</h2>
        <Button variant="link" onClick={() => onAllOfToday(!allOfToday)} data-testid="all-of-today">
          {allOfToday ? 'This task' : 'All of today'}
        </Button>
      </div>
      {captures.length === 0 ? (
        <p className="qv-muted" data-testid="captures-empty">
          {empty}
        </p>
      ) : (
        <ul className="qv-captures__list">
          {captures.map((c, index) => {
            const time = shortTime(c.capturedAt);
            const keyboard = c.keyboardCount;
            const mouse = c.mouseCount;
            return (
              <li key={c.id} className="qv-capture" data-testid="capture">
                <button
                  type="button"
                  className="qv-capture__thumb"
                  aria-label={`View the capture of ${time} full size`}
                  onClick={() => onOpen(index)}
                >
                  {c.thumbnailDataUrl ? <img src={c.thumbnailDataUrl} alt="" /> : <span className="qv-capture__nothumb" />}
                </button>
                <div className="qv-capture__body">
                  <div className="qv-capture__line">
                    <span className="qv-capture__time">{time}</span>
                    <span
                      className={`qv-badge qv-badge--${c.status}`}
                      title={c.lastError ?? undefined}
                      data-testid="capture-status"
                    >
                      {STATUS_LABELS[c.status] ?? c.status}
                    </span>
                  </div>
                  {allOfToday ? (
                    <p className="qv-capture__task" data-testid="capture-task" title={taskOf(c) ?? undefined}>
                      {taskOf(c) ?? 'Another task'}
                    </p>
                  ) : null}
                  <p className="qv-capture__window" title={c.windowTitle ?? undefined}>
                    {windowText(c) ?? 'Unknown window'}
                  </p>
                  <div
                    className="qv-bars"
                    role="img"
                    aria-label={`Keyboard ${keyboard}, mouse ${mouse}`}
                    title={`Keyboard: ${keyboard} · Mouse: ${mouse}`}
                  >
                    <span className="qv-bar qv-bar--keyboard" style={{ width: `${barPercent(keyboard)}%` }} />
                    <span className="qv-bar qv-bar--mouse" style={{ width: `${barPercent(mouse)}%` }} />
                  </div>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
