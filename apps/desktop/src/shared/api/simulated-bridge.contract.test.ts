// The shared table of commands (tests/contract/commands.json), answered by the simulated core:
// the headless bridge answers the same table (tests/suites/bridge-contract.sh), so the two
// cannot drift apart.
import { beforeEach, describe, expect, it } from 'vitest';
import text from '../../../../../tests/contract/commands.json?raw';
import { APP_VERSION } from './environment';
import { SimulatedCore } from './simulated-bridge';

interface Step {
  why?: string;
  cmd: string;
  args: Record<string, unknown>;
  ok?: unknown;
  err?: unknown;
}

const table = JSON.parse(text) as {
  runs: { name: string; steps: Step[] }[];
};

async function answer(core: SimulatedCore, step: Step): Promise<{ ok?: unknown; err?: unknown }> {
  try {
    // the bridge's answers are JSON: what the simulated core answers is compared as JSON too
    return { ok: JSON.parse(JSON.stringify((await core.invoke(step.cmd, step.args)) ?? null)) as unknown };
  } catch (e) {
    return { err: typeof e === 'string' ? e : { code: (e as { code: unknown }).code, message: (e as { message: unknown }).message } };
  }
}

describe('the simulated core answers the shared table of commands', () => {
  beforeEach(() => sessionStorage.clear());

  it.each(table.runs.map((run) => [run.name, run.steps] as const))('%s', async (_name, steps) => {
    const core = new SimulatedCore({
      platform: 'linux-x11',
      permissionsDenied: false,
      timeScale: 1,
      version: APP_VERSION,
      update: null,
      apiOrigin: null,
      managedBySystem: false,
    });
    const got = [];
    for (const step of steps) got.push({ cmd: step.cmd, args: step.args, ...(await answer(core, step)) });
    expect(got).toEqual(steps.map(({ cmd, args, ok, err }) => ({ cmd, args, ...(err === undefined ? { ok } : { err }) })));
  });
});
