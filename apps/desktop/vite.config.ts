import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The page's content security policy, from its one source (security-policy.json), which the
// desktop shell's build composes the same way for the header it sends with the page. Each
// directive lists its sources; a development build (channel "beta" or "staging") adds the
// development sources (a development server on this machine). A release's page reaches the
// program, its channel and the web app only.
interface PolicySource {
  directives: string[][];
  development: Record<string, string[]>;
}
const policySource = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'security-policy.json'), 'utf8'),
) as PolicySource;

export function securityPolicy(channel: string): string {
  const development = channel === 'beta' || channel === 'staging';
  return policySource.directives
    .map(([name, ...sources]) =>
      [name, ...sources, ...(development ? (policySource.development[name] ?? []) : [])].join(' '),
    )
    .join('; ');
}

// The build's channel, as the page's environment reads it: a build without one is a release.
const CSP = securityPolicy(process.env.VITE_CHANNEL ?? 'stable');

const contentSecurityPolicy = (): Plugin => ({
  name: 'quorvel-csp',
  apply: 'build',
  transformIndexHtml: (html) =>
    html.replace('<meta charset="UTF-8" />', `<meta charset="UTF-8" />\n    <meta http-equiv="Content-Security-Policy" content="${CSP}" />`),
});

// `scripts/run` writes the origin of the development server it started here; the
// development server of the front end then talks to it (an explicit VITE_API_ORIGIN wins).
function runningDevServerOrigin(): string | undefined {
  try {
    const file = fileURLToPath(new URL('../../build/devserver-origin', import.meta.url));
    const origin = readFileSync(file, 'utf8').trim();
    return /^http:\/\/127\.0\.0\.1:\d+$/.test(origin) ? origin : undefined;
  } catch {
    return undefined;
  }
}

// The build output is loaded by the desktop shell from its own scheme, so every
// asset reference stays relative and the bundle stays self-contained.
export default defineConfig(({ command }) => {
  if (command === 'serve' && !process.env.VITE_API_ORIGIN) {
    const origin = runningDevServerOrigin();
    if (origin) {
      process.env.VITE_API_ORIGIN = origin;
      process.env.VITE_WEB_APP_ORIGIN ??= origin;
    }
  }
  return {
    base: './',
    plugins: [react(), contentSecurityPolicy()],
    build: {
      outDir: 'dist',
      assetsInlineLimit: 0,
      sourcemap: false,
      target: 'es2022',
    },
    server: { host: '127.0.0.1', strictPort: false },
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.{ts,tsx}', 'scripts/**/*.test.ts'],
      setupFiles: ['src/test/setup.ts'],
      pool: 'threads',
      maxWorkers: 1,
    },
  };
});
