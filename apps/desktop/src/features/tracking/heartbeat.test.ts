import { describe, expect, it } from 'vitest';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { HeartbeatAnswer } from '../../shared/api/types';
import { WebApiClient, type SessionAccess } from '../../shared/api/web-api-client';
import { ConfigurationService } from './configuration';
import { HeartbeatWatcher } from './heartbeat';

const config = {
  captureIntervalMinMinutes: 1,
  captureIntervalMaxMinutes: 2,
  minActivityThreshold: 0,
  captureAllMonitors: true,
  blurScreenshots: false,
  minSupportedVersion: '2.0.0',
  configVersion: 1,
  taskReminderMinutes: 15,
  selfDeleteWindowDays: 7,
};

function setup(signedIn = true) {
  const commands: { cmd: string; args: Record<string, unknown> }[] = [];
  const requests: string[] = [];
  const bridge = new TrackerBridge({
    kind: 'simulated',
    invoke: async (cmd, args) => {
      commands.push({ cmd, args });
      return { state: 'stopped', target: null, startedAt: null, nextCaptureAt: null, lastCaptureAt: null };
    },
    listen: async () => () => undefined,
  });
  const api = new WebApiClient('http://127.0.0.1:1/api/v1', async (url, init) => {
    requests.push(`${init.method} ${new URL(url).pathname.replace('/api/v1/organisations/o1', '')}`);
    return new Response(JSON.stringify({ data: config }), { status: 200 });
  });
  const session: SessionAccess = {
    validToken: async () => 'token',
    refresh: async () => 'token',
    endSession: async () => undefined,
    markEnrolmentRequired: () => undefined,
    organisationId: () => 'o1',
  };
  api.attachSession(session);
  const configuration = new ConfigurationService(api, bridge, () => '2.0.4');
  const watcher = new HeartbeatWatcher(bridge, configuration, () => signedIn);
  return { watcher, configuration, commands, requests };
}

const answer = (change: Partial<HeartbeatAnswer>): HeartbeatAnswer => ({
  minSupportedVersion: '2.0.0',
  updateRequired: false,
  configVersion: '1',
  ...change,
});

describe('the core heartbeat as the page hears it', () => {
  it('hands the configuration to the core with its version as text', async () => {
    const { configuration, commands } = setup();
    await configuration.load();
    expect(commands).toEqual([
      {
        cmd: 'tracker_update_settings',
        args: {
          settings: {
            captureIntervalMinMinutes: 1,
            captureIntervalMaxMinutes: 2,
            minActivityThreshold: 0,
            captureAllMonitors: true,
            blurScreenshots: false,
            minSupportedVersion: '2.0.0',
            configVersion: '1',
          },
        },
      },
    ]);
  });

  it('keeps the minimum for the banners and reloads the configuration only when its version moved', async () => {
    const { watcher, configuration, requests, commands } = setup();
    await configuration.load();
    requests.length = 0;
    await watcher.apply(answer({ minSupportedVersion: '2.0.10', updateRequired: true }));
    expect(configuration.updateRequired).toBe(true);
    expect(requests).toEqual([]);
    await watcher.apply(answer({ configVersion: '2' }));
    expect(requests).toEqual(['GET /desktop/config']);
    // the core stops a run itself: the page never does
    expect(commands.filter((c) => c.cmd === 'tracker_stop')).toEqual([]);
  });

  it('ignores an answer that comes after signing out', async () => {
    const { watcher, configuration, requests } = setup(false);
    await watcher.apply(answer({ minSupportedVersion: '9.0.0', configVersion: '5' }));
    expect(configuration.minSupportedVersion.get()).not.toBe('9.0.0');
    expect(requests).toEqual([]);
  });
});
