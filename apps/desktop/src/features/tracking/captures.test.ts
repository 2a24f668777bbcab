import { describe, expect, it } from 'vitest';
import type { CaptureSummary, TrackingTarget } from '../../shared/api/types';
import { mergeCapture, startOfToday } from './captures';

const now = new Date(2026, 11, 13, 15, 0, 0).getTime();
const target: TrackingTarget = { projectId: 'p1', projectName: 'P', taskId: 't1', customTaskName: null, taskLabel: 'T' };
const custom: TrackingTarget = { projectId: 'p1', projectName: 'P', taskId: null, customTaskName: 'Writing', taskLabel: 'Writing' };

function capture(id: string, minutesAgo: number, change: Partial<CaptureSummary> = {}): CaptureSummary {
  return {
    id,
    userId: 'u1',
    organisationId: 'o1',
    projectId: 'p1',
    taskId: 't1',
    customTaskName: null,
    capturedAt: now - minutesAgo * 60_000,
    intervalMinutes: 10,
    keyboardCount: 1,
    mouseCount: 1,
    idleSeconds: 0,
    windowTitle: null,
    appName: null,
    monitorCount: 1,
    status: 'pending',
    lastError: null,
    thumbnailDataUrl: null,
    ...change,
  };
}

const ids = (list: CaptureSummary[]) => list.map((c) => c.id);
const ctx = { target, userId: 'u1', now };

describe('mergeCapture', () => {
  it('puts a new capture in front and keeps newest first', () => {
    const list = [capture('b', 10), capture('a', 20)];
    expect(ids(mergeCapture(list, capture('c', 1), ctx))).toEqual(['c', 'b', 'a']);
    // An event that arrives late still lands in its place.
    expect(ids(mergeCapture(list, capture('x', 15), ctx))).toEqual(['b', 'x', 'a']);
  });

  it('replaces the entry with the same id', () => {
    const list = [capture('b', 10), capture('a', 20)];
    const merged = mergeCapture(list, capture('a', 20, { status: 'uploaded' }), ctx);
    expect(ids(merged)).toEqual(['b', 'a']);
    expect(merged[1]!.status).toBe('uploaded');
  });

  it('keeps at most ten', () => {
    const list = Array.from({ length: 10 }, (_, i) => capture(`c${i}`, i + 1));
    const merged = mergeCapture(list, capture('new', 0), ctx);
    expect(merged).toHaveLength(10);
    expect(ids(merged)[0]).toBe('new');
    expect(ids(merged)).not.toContain('c9');
  });

  it.each([
    ['another task of the same project', capture('n', 1, { taskId: 't2' }), ctx],
    ['another project', capture('n', 1, { projectId: 'p2' }), ctx],
    ['another user', capture('n', 1, { userId: 'u2' }), ctx],
    ['yesterday', capture('n', 0, { capturedAt: startOfToday(now) - 1 }), ctx],
    ['no target', capture('n', 1), { ...ctx, target: null }],
    ['nobody signed in', capture('n', 1), { ...ctx, userId: null }],
    ['a custom task of another name', capture('n', 1, { taskId: null, customTaskName: 'Reading' }), { ...ctx, target: custom }],
    ['a listed task while a custom task runs', capture('n', 1), { ...ctx, target: custom }],
  ])('leaves out a capture of %s', (_, incoming, context) => {
    const list = [capture('a', 20)];
    expect(mergeCapture(list, incoming, context)).toBe(list);
  });

  it('takes a capture of the same custom task, a missing name counting as null', () => {
    const merged = mergeCapture([], capture('n', 1, { taskId: null, customTaskName: 'Writing' }), { ...ctx, target: custom });
    expect(ids(merged)).toEqual(['n']);
    const noName = { ...custom, customTaskName: null };
    const loose = capture('m', 1, { taskId: null, customTaskName: undefined as unknown as null });
    expect(ids(mergeCapture([], loose, { ...ctx, target: noName }))).toEqual(['m']);
  });
});
