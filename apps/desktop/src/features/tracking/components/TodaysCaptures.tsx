import type { CaptureStatus, CaptureSummary } from '../../../shared/api/types';
import { barPercent, shortTime } from '../format';

const STATUS_LABELS: Record<CaptureStatus, string> = {
  pending: 'Waiting to upload',
  uploading: 'Uploading',
  uploaded: 'Uploaded',
  failed: 'Upload failed',
};

export const windowText = (c: CaptureSummary) => c.windowTitle || c.appName || null;

export function TodaysCaptures({
  captures,
  running,
  onOpen,
}: {
  captures: CaptureSummary[];
  running: boolean;
  onOpen: (index: number) => void;
}) {
  return (
    <section className="qv-captures" aria-labelledby="captures-heading">
      <h2 id="captures-heading">Today's captures</h2>
      {captures.length === 0 ? (
        <p className="qv-muted" data-testid="captures-empty">
          {running
            ? 'No captures yet for this task today. The first one is taken during the first interval.'
            : 'Nothing captured for this task today.'}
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
