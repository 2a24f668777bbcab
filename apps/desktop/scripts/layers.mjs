#!/usr/bin/env node
// The front end's layer rule: src/app may use features and shared; a feature may use
// shared and itself, never another feature; shared uses only shared. Type-only
// imports, lazy import() and style sheets (a module's CSS import, a sheet's @import)
// count too. The simulated core is loaded only by main.tsx, through import(), so the
// program's bundle doesn't carry it. Run as `npm run lint`; exits 1 on a breach.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, posix, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const IMPORT =
  /(?:^|[\s;])(?:import|export)\s+(?:type\s+)?(?:[^'"]*?\sfrom\s+)?['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)|@import\s+(?:url\(\s*)?['"]([^'"]+)['"]/g;
const SIMULATION = 'shared/api/simulated-bridge';
const isTest = (path) => /\.test\.tsx?$/.test(path) || path.startsWith('test/');

// The layer of a path relative to src: "app", "shared", "feature:<name>", or "root".
export function layerOf(path) {
  const parts = path.split('/');
  if (parts[0] === 'app') return 'app';
  if (parts[0] === 'shared') return 'shared';
  if (parts[0] === 'features' && parts.length > 2) return `feature:${parts[1]}`;
  if (parts[0] === 'test') return 'test';
  return 'root';
}

function allowed(from, to) {
  if (from === to) return true;
  if (to === 'shared') return true;
  if (from === 'app' || from === 'root' || from === 'test') return to !== 'test' || from === 'test';
  return false;
}

// Breaches in a set of files ({ path relative to src, text }).
export function layerViolations(files) {
  const out = [];
  for (const { path, text } of files) {
    const from = layerOf(path);
    for (const match of text.matchAll(IMPORT)) {
      const specifier = match[1] ?? match[2] ?? match[3];
      if (!specifier.startsWith('.')) continue;
      const target = posix.normalize(posix.join(posix.dirname(path), specifier));
      if (target.startsWith('..')) continue;
      const to = layerOf(target);
      if (!allowed(from, to)) out.push(`${path}: imports ${specifier} (${from} may not use ${to})`);
      const lazy = match[2] !== undefined;
      if (target.replace(/\.tsx?$/, '') === SIMULATION && !isTest(path) && !(path === 'main.tsx' && lazy)) {
        out.push(`${path}: imports ${specifier} (only main.tsx loads the simulated core, with import())`);
      }
    }
  }
  return out;
}

function sourceFiles(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(ts|tsx|mts|js|mjs|css)$/.test(entry.name)) {
        out.push({ path: relative(root, full).split(sep).join('/'), text: readFileSync(full, 'utf8') });
      }
    }
  };
  walk(root);
  return out;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = resolve(dirname(fileURLToPath(import.meta.url)), '../src');
  const problems = layerViolations(sourceFiles(src));
  for (const p of problems) console.error(`layers: ${p}`);
  if (problems.length > 0) process.exit(1);
  console.log('layers: app → features → shared holds');
}
