// Starts the development server on a free loopback port and reads what it prints:
// a first line, KEY=VALUE lines, then READY.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startDevserver(binary) {
  const data = await mkdtemp(join(tmpdir(), 'quorvel-ui-e2e-'));
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--data', data, '--seed', 'demo'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const values = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the development server did not start\n${stderr}`)), 20_000);
    child.on('exit', (code) => reject(new Error(`the development server exited with ${code}\n${stderr}`)));
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (/^READY$/m.test(text)) {
        clearTimeout(timer);
        const found = {};
        for (const line of text.split('\n')) {
          const eq = line.indexOf('=');
          if (eq > 0) found[line.slice(0, eq)] = line.slice(eq + 1).trim();
        }
        resolve(found);
      }
    });
  });
  child.stdout.resume();

  const control = async (method, path, body) => {
    const response = await fetch(`${values.API_ORIGIN}/__control${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', 'X-Control-Token': values.CONTROL_TOKEN },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json().catch(() => null);
    if (!response.ok) throw new Error(`control ${method} ${path}: ${response.status} ${JSON.stringify(answer)}`);
    return answer?.data;
  };

  return {
    values,
    origin: values.API_ORIGIN,
    control,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      await rm(data, { recursive: true, force: true });
    },
  };
}
