'use strict';
// npm pack: ship the language guide and the error catalogue inside the
// package, so an installed kestu-mcp serves the guide and errors carry their
// explanations without the repository beside it.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
if (process.argv.includes('--clean')) {
  // After packing: the source tree reads the repository's own docs.
  fs.rmSync(path.join(root, 'docs'), { recursive: true, force: true });
  process.exit(0);
}
fs.mkdirSync(path.join(root, 'docs'), { recursive: true });
for (const name of ['language.md', 'errors.md']) {
  const from = path.join(root, '..', 'docs', name);
  if (fs.existsSync(from)) fs.copyFileSync(from, path.join(root, 'docs', name));
  else console.warn(`kestu: ${from} is missing; the package ships without it`);
}
