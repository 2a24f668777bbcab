import { describe, expect, it } from 'vitest';
import type { UpdateProgress } from '../../shared/api/types';
import { progressText } from './progress';

describe('progressText', () => {
  it.each<[UpdateProgress, string]>([
    [{ phase: 'downloading', downloadedBytes: 1536, totalBytes: null }, 'Downloading… 2 KB'],
    [{ phase: 'downloading', downloadedBytes: 512, totalBytes: 1000 }, 'Downloading… 51%'],
    [{ phase: 'downloading', downloadedBytes: 0, totalBytes: 4_000_000 }, 'Downloading… 0%'],
    [{ phase: 'downloading', downloadedBytes: 0, totalBytes: 0 }, 'Downloading… 0 KB'],
    [{ phase: 'verifying', downloadedBytes: 9, totalBytes: 9 }, 'Checking the signature…'],
    [{ phase: 'installing', downloadedBytes: 9, totalBytes: 9 }, 'Installing… Quorvel restarts when it is done.'],
  ])('%j → %s', (progress, text) => {
    expect(progressText(progress)).toBe(text);
  });
});
