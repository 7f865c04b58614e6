// Debian's Chromium and playwright-core, for the tests and benchmarks that
// drive a real browser: the browser found on PATH (or KESTU_CHROMIUM), and
// playwright-core from node/node_modules (npm ci in node/).
import { createRequire } from 'node:module';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

// {chromium, playwright}, or {missing: why} when either is not there.
export function browserTools(source) {
  const chromium = process.env.KESTU_CHROMIUM ||
    spawnSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).stdout.trim();
  if (!chromium) return { missing: 'no chromium on PATH (Debian package chromium)' };
  try {
    const playwright = createRequire(path.join(path.resolve(source), 'node/package.json'))('playwright-core');
    return { chromium, playwright };
  } catch {
    return { missing: 'playwright-core is not installed (cd node && npm ci)' };
  }
}
