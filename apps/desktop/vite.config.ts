import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The page's content security policy, written into the built page. Connections go
// only to the program itself, the shell's channel, the web app and local servers.
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "img-src 'self' data: blob: https:",
  "connect-src 'self' ipc: https://app.quorvel.com https://staging-app.quorvel.com http://localhost:* http://127.0.0.1:*",
].join('; ');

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
