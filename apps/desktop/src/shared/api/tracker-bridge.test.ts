import { describe, expect, it } from 'vitest';
import { TrackerBridge } from './tracker-bridge';
import type { EventListener } from './transport';

describe('TrackerBridge.on', () => {
  it('drops a subscription that completes after it was cancelled', async () => {
    const listeners = new Set<EventListener>();
    let complete!: () => void;
    const subscribed = new Promise<void>((resolve) => (complete = resolve));
    const bridge = new TrackerBridge({
      kind: 'simulated',
      invoke: async () => null,
      async listen(_name, listener) {
        listeners.add(listener);
        await subscribed;
        return () => listeners.delete(listener);
      },
    });
    const seen: unknown[] = [];
    const stop = bridge.on('network', (payload) => seen.push(payload));
    stop();
    complete();
    await subscribed;
    await Promise.resolve();
    expect(listeners.size).toBe(0);
  });

  it('passes arguments under their keys and turns rejections into BridgeErrors', async () => {
    const sent: unknown[] = [];
    const bridge = new TrackerBridge({
      kind: 'native',
      invoke: async (cmd, args) => {
        sent.push({ cmd, args });
        throw '{"code":"ALREADY_TRACKING","message":"already tracking: stop first"}';
      },
      listen: async () => () => undefined,
    });
    await expect(bridge.stopTracking('user')).rejects.toMatchObject({ name: 'BridgeError', code: 'ALREADY_TRACKING' });
    expect(sent).toEqual([{ cmd: 'tracker_stop', args: { reason: 'user' } }]);
  });
});
