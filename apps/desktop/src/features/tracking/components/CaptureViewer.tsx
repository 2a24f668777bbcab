import { useEffect, useRef, useState } from 'react';
import type { CaptureSummary } from '../../../shared/api/types';
import { Button } from '../../../shared/ui/Button';
import { Dialog } from '../../../shared/ui/Dialog';
import { shortTime } from '../format';
import { windowText } from './TodaysCaptures';

type Image = { id: string; state: 'loading' } | { id: string; state: 'ready'; src: string } | { id: string; state: 'missing' };

// One capture full size, with Newer/Older (and the arrow keys) through today's list.
export function CaptureViewer({
  captures,
  index,
  onIndex,
  onClose,
  imageOf,
}: {
  captures: CaptureSummary[];
  index: number;
  onIndex: (index: number) => void;
  onClose: () => void;
  imageOf: (id: string) => Promise<string>;
}) {
  const capture = captures[index] ?? null;
  const [image, setImage] = useState<Image | null>(null);
  // The loader may be a new function on every render; only a new capture loads again.
  const loader = useRef(imageOf);
  loader.current = imageOf;

  useEffect(() => {
    if (!capture) return;
    const id = capture.id;
    setImage({ id, state: 'loading' });
    loader.current(id).then(
      // An image that arrives after the viewer moved on is dropped.
      (src) => setImage((shown) => (shown?.id === id ? { id, state: 'ready', src } : shown)),
      () => setImage((shown) => (shown?.id === id ? { id, state: 'missing' } : shown)),
    );
  }, [capture?.id]);

  const newer = () => index > 0 && onIndex(index - 1);
  const older = () => index < captures.length - 1 && onIndex(index + 1);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'ArrowLeft') {
        event.preventDefault();
        newer();
      } else if (event.key === 'ArrowRight') {
        event.preventDefault();
        older();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  if (!capture) return null;
  const title = `${shortTime(capture.capturedAt)} · ${windowText(capture) ?? 'Capture'}`;
  const shown = image?.id === capture.id ? image : { id: capture.id, state: 'loading' as const };
  return (
    <Dialog open title={title} onClose={onClose} className="qv-dialog--viewer">
      <div className="qv-viewer__image" data-testid="viewer-image">
        {shown.state === 'ready' ? (
          <img src={shown.src} alt={`Screenshot: ${capture.windowTitle || 'capture'}`} />
        ) : shown.state === 'missing' ? (
          <p className="qv-muted">This image is no longer on this computer.</p>
        ) : (
          <p className="qv-muted" role="status">
            Loading…
          </p>
        )}
      </div>
      <div className="qv-viewer__nav">
        <Button variant="secondary" onClick={newer} disabled={index === 0}>
          Newer
        </Button>
        <span data-testid="viewer-position">
          {index + 1} of {captures.length}
        </span>
        <Button variant="secondary" onClick={older} disabled={index >= captures.length - 1}>
          Older
        </Button>
      </div>
      <div className="qv-actions">
        <Button variant="secondary" onClick={onClose} data-autofocus>
          Close
        </Button>
      </div>
    </Dialog>
  );
}
