import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import { AutoUpdate } from './auto-update';

const MIN = 60_000;

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe('automatic update', () => {
  it('checks after a minute, waits while tracking runs, installs once tracking stops', async () => {
    const calls: string[] = [];
    const bridge = new TrackerBridge({
      kind: 'simulated',
      invoke: async (cmd) => {
        calls.push(cmd);
        if (cmd === 'update_check') {
          return { available: true, currentVersion: '2.0.4', version: '2.1.0', notes: null, publishedAt: null };
        }
        return null;
      },
      listen: async () => () => undefined,
    });
    let tracking = true;
    const updates = new AutoUpdate(bridge, () => tracking);
    updates.start();
    await vi.advanceTimersByTimeAsync(60_000 - 1);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['update_check']);
    tracking = false;
    await updates.installIfIdle();
    expect(calls).toEqual(['update_check', 'update_install']);
    await vi.advanceTimersByTimeAsync(4 * 60 * MIN);
    expect(calls).toEqual(['update_check', 'update_install', 'update_check', 'update_install']);
    updates.stop();
  });
});
