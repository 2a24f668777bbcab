// Lenient version comparison used for the organisation's minimum version and for
// updates. Returns a negative number when a < b, 0 when equal, positive when a > b.

interface ParsedVersion {
  numbers: number[];
  prerelease: string[];
}

function parse(text: string): ParsedVersion {
  let t = text.trim();
  if (t.startsWith('v') || t.startsWith('V')) t = t.slice(1);
  const plus = t.indexOf('+');
  if (plus >= 0) t = t.slice(0, plus);
  const dash = t.indexOf('-');
  const core = dash >= 0 ? t.slice(0, dash) : t;
  const pre = dash >= 0 ? t.slice(dash + 1) : '';
  const numbers = core.split('.').map((part) => (/^\d+$/.test(part) ? Number(part) : 0));
  return { numbers, prerelease: pre === '' ? [] : pre.split('.') };
}

const isNumeric = (id: string) => /^\d+$/.test(id);

function compareIdentifiers(a: string, b: string): number {
  const an = isNumeric(a);
  const bn = isNumeric(b);
  if (an && bn) return Math.sign(Number(a) - Number(b));
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export function compareVersions(a: string, b: string): number {
  const va = parse(a);
  const vb = parse(b);
  const length = Math.max(va.numbers.length, vb.numbers.length);
  for (let i = 0; i < length; i++) {
    const diff = (va.numbers[i] ?? 0) - (vb.numbers[i] ?? 0);
    if (diff !== 0) return Math.sign(diff);
  }
  const pa = va.prerelease;
  const pb = vb.prerelease;
  if (pa.length === 0 || pb.length === 0) {
    // A release ranks above its pre-releases.
    return pa.length === pb.length ? 0 : pa.length === 0 ? 1 : -1;
  }
  const shared = Math.min(pa.length, pb.length);
  for (let i = 0; i < shared; i++) {
    const c = compareIdentifiers(pa[i]!, pb[i]!);
    if (c !== 0) return c;
  }
  return Math.sign(pa.length - pb.length);
}

export function isVersionLower(version: string, minimum: string): boolean {
  return compareVersions(version, minimum) < 0;
}
