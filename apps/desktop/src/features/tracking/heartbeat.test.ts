import { describe, expect, it } from 'vitest';
import { PreferencesService } from '../../shared/api/preferences';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import { WebApiClient, type SessionAccess } from '../../shared/api/web-api-client';
import { ConfigurationService } from './configuration';
import { Heartbeat } from './heartbeat';
import { TrackerService } from './tracker-service';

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

function setup(beat: { minSupportedVersion: string; updateRequired: boolean; configVersion: number }, running: boolean) {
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
    const path = new URL(url).pathname.replace('/api/v1/organisations/o1', '');
    requests.push(`${init.method} ${path}`);
    const data = path === '/desktop/heartbeat' ? beat : config;
    return new Response(JSON.stringify({ data }), { status: 200 });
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
  const tracker = new TrackerService({
    bridge,
    preferences: new PreferencesService(bridge),
    configuration,
    identity: () => ({ userId: 'u1', organisationId: 'o1' }),
    consentGiven: () => true,
    consentRecord: () => null,
    permissions: () => null,
    refreshPermissions: async () => undefined,
  });
  tracker.snapshot.set({ state: running ? 'tracking' : 'stopped', target: null, startedAt: 1, nextCaptureAt: null, lastCaptureAt: null });
  const heartbeat = new Heartbeat(api, tracker, configuration, () => ({ appVersion: '2.0.4', platform: 'LINUX', osVersion: 'Debian' }));
  return { heartbeat, configuration, commands, requests };
}

describe('heartbeat', () => {
  it('hands the configuration to the core with its version as text', async () => {
    const { configuration, commands } = setup({ minSupportedVersion: '2.0.0', updateRequired: false, configVersion: 1 }, false);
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

  it('stops a running tracker when the organisation requires an update', async () => {
    const { heartbeat, configuration, commands } = setup({ minSupportedVersion: '2.0.10', updateRequired: true, configVersion: 2 }, true);
    await heartbeat.beat();
    expect(commands.map((c) => [c.cmd, c.args.reason])).toEqual([['tracker_stop', 'update-required']]);
    expect(configuration.updateRequired).toBe(true);
  });

  it('reloads the configuration when its version changed', async () => {
    const { heartbeat, configuration, requests } = setup({ minSupportedVersion: '2.0.0', updateRequired: false, configVersion: 2 }, false);
    await configuration.load();
    requests.length = 0;
    await heartbeat.beat();
    expect(requests).toEqual(['POST /desktop/heartbeat', 'GET /desktop/config']);
  });
});
