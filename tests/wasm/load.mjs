// Loads the WebAssembly module under node with the page's own API on it.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);

export async function loadKestu(modulePath) {
  const { load } = require('../../docs/playground/kestu-api.js');
  return load(require(path.resolve(modulePath)));
}
