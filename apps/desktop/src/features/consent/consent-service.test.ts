import { describe, expect, it } from 'vitest';
import { PreferencesService } from '../../shared/api/preferences';
import { readSimulationOptions, SimulatedCore } from '../../shared/api/simulated-bridge';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import { WebApiClient } from '../../shared/api/web-api-client';
import { ConsentService, type ConsentAnswer } from './consent-service';

const KEY = 'u1:o1';

async function setup(answer: ConsentAnswer, stored: boolean) {
  const bridge = new TrackerBridge(new SimulatedCore(readSimulationOptions('')));
  const preferences = new PreferencesService(bridge);
  if (stored) await preferences.update({ consents: { [KEY]: { version: 'v0', acceptedAt: '2024-01-01T00:00:00.000Z' } } });
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  const api = new WebApiClient('http://127.0.0.1:1/api/v1', async () => {
    await held;
    return new Response(JSON.stringify({ data: answer }), { status: 200 });
  });
  api.attachSession({
    validToken: async () => 't',
    refresh: async () => 't',
    endSession: async () => undefined,
    markEnrolmentRequired: () => undefined,
    organisationId: () => 'o1',
  });
  const consent = new ConsentService(api, preferences, () => ({ userId: 'u1', organisationId: 'o1' }));
  return { consent, preferences, release };
}

const accepted: ConsentAnswer = { version: 'v1', accepted: true, acceptedAt: '2024-06-01T10:00:00.000Z' };
const notAccepted: ConsentAnswer = { version: 'v2', accepted: false, acceptedAt: null };

describe('consent service', () => {
  it.each([
    ['accepted, nothing stored', accepted, false, { pendingWhileLoading: true, given: true, stored: accepted.acceptedAt }],
    ['accepted, an older record stored', accepted, true, { pendingWhileLoading: false, given: true, stored: accepted.acceptedAt }],
    ['not accepted, a record stored', notAccepted, true, { pendingWhileLoading: false, given: false, stored: undefined }],
    ['not accepted, nothing stored', notAccepted, false, { pendingWhileLoading: true, given: false, stored: undefined }],
  ])('%s', async (_name, answer, stored, expected) => {
    const { consent, preferences, release } = await setup(answer, stored);
    const loading = consent.load();
    expect(consent.pending).toBe(expected.pendingWhileLoading);
    // While loading, a stored record counts as given.
    expect(consent.given).toBe(stored);
    release();
    await loading;
    await new Promise((r) => setTimeout(r, 0));
    expect(consent.pending).toBe(false);
    expect(consent.given).toBe(expected.given);
    expect(preferences.current.consents[KEY]?.acceptedAt).toBe(expected.stored);
  });
});
