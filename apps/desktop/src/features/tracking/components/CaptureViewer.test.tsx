import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { CaptureSummary } from '../../../shared/api/types';
import { CaptureViewer } from './CaptureViewer';

const capture = (id: string, minutesAgo: number): CaptureSummary => ({
  id,
  userId: 'u1',
  organisationId: 'o1',
  projectId: 'p1',
  taskId: 't1',
  customTaskName: null,
  capturedAt: Date.now() - minutesAgo * 60_000,
  intervalMinutes: 10,
  keyboardCount: 1,
  mouseCount: 1,
  idleSeconds: 0,
  windowTitle: `Window ${id}`,
  appName: null,
  monitorCount: 1,
  status: 'uploaded',
  lastError: null,
  thumbnailDataUrl: null,
});

describe('capture viewer', () => {
  it('drops an image that arrives after the viewer moved on, and shows a missing one', async () => {
    const captures = [capture('a', 1), capture('b', 2)];
    const pending = new Map<string, { resolve: (src: string) => void; reject: (e: unknown) => void }>();
    const imageOf = (id: string) => new Promise<string>((resolve, reject) => pending.set(id, { resolve, reject }));
    let index = 0;
    const view = () => (
      <CaptureViewer captures={captures} index={index} onIndex={(i) => (index = i)} onClose={() => {}} imageOf={imageOf} />
    );
    const { rerender } = render(view());
    expect(screen.getByText('Loading…')).toBeTruthy();
    fireEvent.keyDown(document, { key: 'ArrowRight' });
    expect(index).toBe(1);
    rerender(view());
    await act(async () => pending.get('a')!.resolve('data:image/png;base64,AAAA'));
    expect(screen.queryByRole('img')).toBeNull();
    expect(screen.getByText('Loading…')).toBeTruthy();
    await act(async () => pending.get('b')!.reject(new Error('gone')));
    expect(screen.getByText('This image is no longer on this computer.')).toBeTruthy();
    expect(screen.getByText('2 of 2')).toBeTruthy();
  });
});
