import type { UpdateProgress } from '../../shared/api/types';

// The about screen's progress line for an update-progress event.
export function progressText(progress: UpdateProgress): string {
  switch (progress.phase) {
    case 'verifying':
      return 'Checking the signature…';
    case 'installing':
      return 'Installing… Quorvel restarts when it is done.';
    case 'downloading': {
      const total = progress.totalBytes;
      return total !== null && total > 0
        ? `Downloading… ${Math.round((progress.downloadedBytes / total) * 100)}%`
        : `Downloading… ${Math.round(progress.downloadedBytes / 1024)} KB`;
    }
    default:
      return '';
  }
}
