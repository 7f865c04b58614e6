'use strict';
// Projects (a folder of .kestu files or an object of virtual paths to source
// texts), the request's sources record, finding the binaries, and checking a
// project with the `kestu` command line.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { KestuError, RunnerError, RunnerNotFound } = require('./errors');

const PACKAGE_ROOT = path.join(__dirname, '..');

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir && executable(path.join(dir, name))) return path.resolve(dir, name);
  }
  return null;
}

// Beside the package (an install that put the binaries there), then a
// repository build when used from the source tree.
function besidePackage(name) {
  for (const candidate of [path.join(PACKAGE_ROOT, 'bin', name), path.join(PACKAGE_ROOT, '..', 'build', 'bin', name)]) {
    if (executable(candidate)) return path.resolve(candidate);
  }
  return null;
}

// `explicit`, else $KESTU_RUNNER, else beside the package, else PATH.
function findRunner(explicit) {
  if (explicit) {
    const found = executable(explicit) ? path.resolve(explicit) : onPath(explicit);
    if (!found) throw new RunnerNotFound(`kestu-runner not found at ${explicit}`);
    return found;
  }
  const env = process.env.KESTU_RUNNER;
  if (env) {
    if (!executable(env)) throw new RunnerNotFound(`KESTU_RUNNER=${env} is not an executable file`);
    return path.resolve(env);
  }
  const found = besidePackage('kestu-runner') || onPath('kestu-runner');
  if (!found) throw new RunnerNotFound('kestu-runner not found: put it on PATH or set KESTU_RUNNER to its path');
  return found;
}

// The `kestu` command line: $KESTU_CLI, else beside the runner, else beside
// the package, else PATH.
function findCli(runner) {
  const env = process.env.KESTU_CLI;
  if (env && executable(env)) return path.resolve(env);
  try {
    const beside = path.join(path.dirname(findRunner(runner)), 'kestu');
    if (executable(beside)) return beside;
  } catch {
    // no runner either; keep looking for the command line alone
  }
  const found = besidePackage('kestu') || onPath('kestu');
  if (!found) throw new RunnerNotFound('the kestu command line was not found: put it on PATH or set KESTU_CLI to its path');
  return found;
}

function hasLoneSurrogate(text) {
  return /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(text);
}

// { files: {path: text}, entry, key, root } from a folder path or an object.
// A folder's files are not read here: the project is the entry and what it
// imports, which the check learns from the command line (`files`), as
// `kestu run` does; an object is narrowed to those files the same way.
function loadProject(project, entry) {
  const files = {};
  if (typeof project === 'string') {
    if (!fs.existsSync(project) || !fs.statSync(project).isDirectory()) throw new TypeError(`not a project folder: ${project}`);
    // Without an entry the command line picks it.
    return { files, entry: entry ?? null, key: null, root: path.resolve(project) };
  } else if (project && typeof project === 'object' && !Array.isArray(project)) {
    for (const [p, text] of Object.entries(project)) {
      if (typeof text !== 'string') throw new TypeError('a project object maps virtual paths to source texts');
      if (hasLoneSurrogate(text)) throw new TypeError(`the source of ${p} holds an unpaired surrogate`);
      files[p] = text;
    }
    if (Object.keys(files).length === 0) throw new TypeError('the project holds no files');
  } else {
    throw new TypeError('a project is a folder path or an object of virtual paths to source texts');
  }
  if (entry == null) {
    if ('main.kestu' in files) entry = 'main.kestu';
    else if (Object.keys(files).length === 1) entry = Object.keys(files)[0];
    else throw new TypeError('the project has no main.kestu; name its entry file with `entry`');
  }
  const hash = crypto.createHash('sha256');
  for (const p of Object.keys(files).sort()) hash.update(`${p}\0${files[p]}\0`);
  return { files, entry, key: `${entry}\0${hash.digest('hex')}`, root: null };
}

// The project as the runner gets it: the entry and the files it imports
// (the check document's `files`), read from the folder for a folder project.
function narrow(project, doc) {
  const files = {};
  for (const p of doc.files) {
    if (project.root === null) {
      if (p in project.files) files[p] = project.files[p];
      continue;
    }
    const full = path.join(project.root, ...p.split('/'));
    try {
      files[p] = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(fs.readFileSync(full));
    } catch (e) {
      throw new TypeError(e.code ? `cannot read ${full}: ${e.message}` : `${full} is not UTF-8 text`);
    }
  }
  return { files, entry: doc.entry, key: null, root: null };
}

// The request's sources record: path -> {source, sha256}, in path order.
function sourcesRecord(project) {
  const record = {};
  for (const p of Object.keys(project.files).sort()) {
    const source = project.files[p];
    record[p] = { source, sha256: crypto.createHash('sha256').update(source, 'utf8').digest('hex') };
  }
  return record;
}

function writeTree(project, folder) {
  for (const [p, text] of Object.entries(project.files)) {
    const parts = p.split('/');
    if (p.startsWith('/') || parts.some((s) => s === '' || s === '.' || s === '..')) {
      throw new TypeError(`the project path ${JSON.stringify(p)} is not a plain relative path`);
    }
    const target = path.join(folder, ...parts);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, text, 'utf8');
  }
}

function runCli(cli, args) {
  return new Promise((resolve, reject) => {
    execFile(cli, args, { timeout: 60000, maxBuffer: 64 * 1024 * 1024, encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error && (error.killed || typeof error.code !== 'number')) {
        reject(new RunnerError(`kestu ${args[0]} failed to run: ${error.message}`));
        return;
      }
      resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
}

const cache = new Map();
const CACHE_SIZE = 64;

// The check document of the `kestu check --json` contract for a project:
// {ok: true, entry, files, program: {name, featureLevel, inputs, outputs}, profile}
// or {ok: false, diagnostics: [...]}. A folder is checked in place and every
// time (it can change between runs); an object through a temporary copy,
// remembered by its content.
async function checkDocument(project, runner) {
  const hit = project.key && cache.get(project.key);
  if (hit) return hit;
  const cli = findCli(runner);
  const folder = project.root ?? fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-check-'));
  let doc;
  try {
    if (project.root === null) writeTree(project, folder);
    const done = await runCli(cli, ['check', folder, ...(project.entry ? ['--entry', project.entry] : []), '--json']);
    doc = done.stdout.trim().startsWith('{') ? JSON.parse(done.stdout) : fromText(`${done.stdout}\n${done.stderr}`, folder);
  } finally {
    if (project.root === null) fs.rmSync(folder, { recursive: true, force: true });
  }
  if (project.key) {
    cache.set(project.key, doc);
    if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value);
  }
  return doc;
}

function fromText(text, folder) {
  const m = /^([^\n:]+):(\d+):(\d+): ([A-Z][A-Z0-9_]*) ?(.*)$/m.exec(text);
  if (m) {
    const file = m[1].startsWith(folder) ? path.relative(folder, m[1]) : m[1];
    return {
      ok: false,
      diagnostics: [{ code: m[4], phase: 'compile', message: m[5], file, line: Number(m[2]), column: Number(m[3]) }],
    };
  }
  const plain = /^(?:kestu: )?([A-Z][A-Z0-9_]+)\b:? ?(.*)$/m.exec(text);
  if (plain) return { ok: false, diagnostics: [{ code: plain[1], phase: 'compile', message: plain[2] }] };
  throw new RunnerError(`kestu check failed: ${text.trim().slice(0, 600)}`);
}

function diagnosticError(d) {
  const location = d.line ? { path: d.file ?? null, offset: d.offset ?? null, line: d.line, column: d.column ?? null } : null;
  const error = new KestuError({ code: d.code, phase: d.phase ?? 'compile', location, message: d.message, help: d.help });
  if (!error.explanation && d.explanation) error.explanation = d.explanation;
  return error;
}

module.exports = { findRunner, findCli, loadProject, narrow, sourcesRecord, checkDocument, diagnosticError, writeTree, runCli };
