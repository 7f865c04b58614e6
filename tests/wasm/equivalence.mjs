// The WebAssembly module answers as the native command line does, byte for
// byte: the guide's and the error catalogue's programs, the examples, broken
// copies of them and a share of the seeded generated corpus each go through
// `kestu check --json`, `kestu check`, `kestu run --json --tool-reply`,
// `kestu run --tool-reply` (the located report on failure), `kestu check
// --cost --json` (also for replies of the recorded one's shape), `kestu
// graph`, `kestu fmt DIR --diff` and `kestu fmt -`, natively and in the
// module, and the exit status, standard
// output and standard error must be the same. The steps the module measures
// for a run are the runner's own: the native run passes with exactly that
// many as its step budget and fails with STEP_BUDGET on one fewer.
//
//   node equivalence.mjs --module kestu.js --kestu build/bin/kestu
//        --corpus build/bin/wasm_corpus --source . [--seeds N]
// Exits 77 (skipped) when the module has not been built (make wasm).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { docPrograms, examplePrograms } from '../../tools/wasm/programs.mjs';
import { loadKestu } from './load.mjs';

const opt = {};
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
if (!fs.existsSync(opt.module)) {
  console.log(`skipped: no WebAssembly module at ${opt.module} (make wasm builds it)`);
  process.exit(77);
}
opt.kestu = path.resolve(opt.kestu);
const kestu = await loadKestu(opt.module);
const DIR = 'project';

function cases() {
  const out = [];
  for (const doc of ['docs/language.md', 'docs/errors.md'])
    for (const p of docPrograms(doc, fs.readFileSync(path.join(opt.source, doc), 'utf8')))
      out.push({ ...p, name: p.where });
  for (const p of examplePrograms(opt.source)) {
    out.push({ ...p, name: p.where });
    // Broken copies: a character cut out at spread-out places of the entry,
    // for the diagnostics and their help lines.
    const text = p.files[p.entry];
    for (let k = 1; k <= 7; ++k) {
      const at = Math.floor((k * text.length) / 8);
      out.push({ ...p, name: `${p.where} without byte ${at}`,
        files: { ...p.files, [p.entry]: text.slice(0, at) + text.slice(at + 1) } });
    }
    // Each declared input given another value, and one of the wrong type.
    const checked = native(filesOf(p), ['check', DIR, '--json']);
    if (checked.exit !== 0) throw new Error(`${p.where} does not check natively: ${checked.stdout}${checked.stderr}`);
    for (const input of JSON.parse(checked.stdout).program.inputs) {
      const base = input.default ?? null;
      const changed = typeof base === 'number' ? base + 2 : typeof base === 'string' ? `${base} and more`
        : base && typeof base === 'object' ? { ...base, extra: 'x' } : 3;
      out.push({ ...p, name: `${p.where} with ${input.name} changed`, inputs: { [input.name]: JSON.stringify(changed) } });
      out.push({ ...p, name: `${p.where} with ${input.name} mistyped`, inputs: { [input.name]: '[true]' } });
    }
    // A project without its recorded reply: the help line names the file.
    out.push({ ...p, name: `${p.where} with no reply`, reply: null, files: { ...p.files, 'tool-reply.json': p.reply } });
  }
  // At the limits: nesting past the parser's depth, an input nested deeper
  // than the decoder takes, replies over the frame limit, not JSON, not a
  // record, and a run cut off by its step budget.
  const example = out.find((c) => c.name === 'examples/research-brief');
  const deep = (n) => `kestusky d {\n  input r: Record = {a: 1}\n  derive x: Int = ${'('.repeat(n)}1${')'.repeat(n)}\n  output x\n}\n`;
  out.push({ name: 'nested past the depth limit', files: { 'main.kestu': deep(5000) }, entry: 'main.kestu', inputs: {}, budget: {}, reply: null });
  out.push({ name: 'an input nested deep', files: { 'main.kestu': deep(3) }, entry: 'main.kestu',
    inputs: { r: `${'{"a":'.repeat(3000)}1${'}'.repeat(3000)}` }, budget: {}, reply: null });
  for (const [what, reply] of [['over the frame limit', JSON.stringify({ results: [{ title: 'x'.repeat(70000) }] })],
    ['not JSON', '{"results": ['], ['a list', '[1, 2]'], ['empty', '']])
    out.push({ ...example, name: `research-brief with a reply ${what}`, reply: reply || ' ' });
  out.push({ ...example, name: 'research-brief on 50 steps', budget: { maxSteps: '50' } });

  // Numbers: the shortest text, the exponent form of the record JSON and the
  // reading of literals and inputs, over doubles from every part of the
  // range (seeded random bit patterns, powers of two, the ends, and decimal
  // texts longer, smaller or larger than a double holds).
  let state = 0x2545f491n;
  const bits = () => {
    state ^= (state << 13n) & 0xffffffffffffffffn;
    state ^= state >> 7n;
    state ^= (state << 17n) & 0xffffffffffffffffn;
    return state;
  };
  const view = new DataView(new ArrayBuffer(8));
  const numbers = [];
  while (numbers.length < 300) {
    view.setBigUint64(0, bits());
    const x = view.getFloat64(0);
    if (Number.isFinite(x)) numbers.push(String(x));
  }
  for (let e = -1074; e <= 1023; e += 7) numbers.push(String(2 ** e), String(-(2 ** e) * 3));
  numbers.push('5e-324', '2.2250738585072014e-308', '1.7976931348623157e308', '9007199254740993', '1e21', '1e-7',
    '0.30000000000000004441', '123456789012345678901234567890', '1E5', '1e-400', '4.9406564584124654e-324', '-0');
  const literal = (n) => (/[.eE]/.test(n) ? n.replace('E', 'e') : `${n}.0`).replace(/^-0\.0$/, '-0.0');
  const numberSource = fs.readFileSync(path.join(opt.source, 'tests/wasm/numbers.kestu'), 'utf8')
    .replace('DEFAULTS', numbers.filter((n) => !n.startsWith('-') && !/e-4\d\d/.test(n)).slice(0, 200).map(literal).join(', '));
  out.push({ name: 'numbers', files: { 'main.kestu': numberSource }, entry: 'main.kestu',
    inputs: { xs: `[${numbers.join(', ')}]` }, budget: {}, reply: '{"ok": 1}\n' });

  const seeds = Number(opt.seeds || 60);
  const generated = JSON.parse(spawnSync(opt.corpus, ['1', String(seeds)], { encoding: 'utf8' }).stdout);
  for (const g of generated)
    out.push({ name: `generated seed ${g.seed}`, files: { 'main.kestu': g.program }, entry: 'main.kestu',
      inputs: {}, budget: {}, reply: g.reply + '\n' });
  return out;
}

function commands(c) {
  const entry = c.entry !== 'main.kestu' ? ['--entry', c.entry] : [];
  const given = [
    ...Object.entries(c.inputs || {}).flatMap(([k, v]) => ['--input', `${k}=${v}`]),
    ...Object.entries(c.budget || {}).flatMap(([k, v]) => ['--budget', `${k}=${v}`]),
  ];
  const reply = c.reply ? ['--tool-reply', 'reply.json'] : [];
  return [
    ['check', DIR, '--json', ...entry],
    ['check', DIR, ...entry],
    ['run', DIR, '--json', ...entry, ...given, ...reply],
    ['run', DIR, ...entry, ...given, ...reply],
    ['check', DIR, '--cost', '--json', ...entry, ...given],
    ...(c.reply ? [['check', DIR, '--cost', '--json', ...entry, ...given, '--reply-example', 'reply.json']] : []),
    ['fmt', DIR, '--diff'],
    ['graph', DIR, ...entry, ...given, ...(c.reply ? ['--tool-reply', 'reply.json'] : ['--cost'])],
    ['graph', DIR, ...entry, '--format', 'mermaid'],
    { args: ['fmt', '-'], stdin: c.files[c.entry] ?? '' },
  ];
}

function filesOf(c) {
  const files = {};
  for (const [p, text] of Object.entries(c.files)) files[`${DIR}/${p}`] = text;
  if (c.reply) files['reply.json'] = c.reply;
  return files;
}

// Writes the files into a fresh folder and runs the native command there.
function nativeIn(files, run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-wasm-'));
  for (const [p, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, p)), { recursive: true });
    fs.writeFileSync(path.join(dir, p), text);
  }
  const done = () => fs.rmSync(dir, { recursive: true, force: true });
  return run(dir, done);
}
const ENV = { ...process.env, NO_COLOR: '1' };

function native(files, args, stdin = '') {
  return nativeIn(files, (dir, done) => {
    const r = spawnSync(opt.kestu, args, { cwd: dir, input: stdin, encoding: 'utf8', env: ENV });
    if (r.error) throw r.error;
    done();
    return { exit: r.status, stdout: r.stdout, stderr: r.stderr };
  });
}

function nativeAsync(files, args, stdin = '') {
  return nativeIn(files, (dir, done) => new Promise((resolve, reject) => {
    const child = spawn(opt.kestu, args, { cwd: dir, env: ENV });
    let stdout = '', stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (exit) => {
      done();
      resolve({ exit, stdout, stderr });
    });
    // A command that reads no input may be gone before it is written.
    child.stdin.on('error', () => {});
    child.stdin.end(stdin);
  }));
}

// The native commands, as many at a time as there are processors.
async function allNative(jobs) {
  const results = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await nativeAsync(jobs[i].files, jobs[i].args, jobs[i].stdin);
    }
  };
  await Promise.all(Array.from({ length: os.availableParallelism?.() ?? os.cpus().length }, worker));
  return results;
}

const jobs = [];
for (const c of cases())
  for (const command of commands(c)) {
    const { args, stdin } = Array.isArray(command) ? { args: command, stdin: '' } : command;
    jobs.push({ c, files: filesOf(c), args, stdin });
  }
const wants = await allNative(jobs);

const failures = [];
const seen = { ok: 0, failed: 0 };
const stepChecks = [];
jobs.forEach(({ c, files, args, stdin }, i) => {
  const want = wants[i];
  const measure = args[0] === 'run' && args.includes('--json');
  const got = kestu.command(args, files, measure, stdin);
  if (measure) {
    seen[want.exit === 0 ? 'ok' : 'failed']++;
    if (want.exit === 0 && !c.budget?.maxSteps) stepChecks.push({ c, files, args, measured: got.measured });
  }
  for (const key of ['exit', 'stdout', 'stderr']) {
    if (want[key] === got[key]) continue;
    failures.push(`${c.name}: kestu ${args.join(' ')}: ${key} differs\n  native: ${JSON.stringify(want[key])}\n  wasm:   ${JSON.stringify(got[key])}`);
    break;
  }
});

// The measured steps of each successful run as the native run's budget: it
// passes at that many and fails with STEP_BUDGET on one fewer.
const limited = [];
for (const s of stepChecks) {
  const steps = s.measured?.ok ? s.measured.steps : 0;
  for (const n of [steps, steps - 1]) limited.push({ files: s.files, args: [...s.args, '--budget', `maxSteps=${n}`], stdin: '' });
}
const limits = await allNative(limited);
stepChecks.forEach((s, i) => {
  const at = limits[2 * i], under = JSON.parse(limits[2 * i + 1].stdout || 'null');
  const steps = s.measured?.ok ? s.measured.steps : 0;
  if (steps < 1 || at.exit !== 0 || (steps >= 2 && under?.error?.code !== 'STEP_BUDGET'))
    failures.push(`${s.c.name}: the measured steps ${JSON.stringify(s.measured)} are not the runner's`);
});

// The corpus must reach both ends of a run, or the comparison proves little.
if (seen.ok === 0 || seen.failed === 0) failures.push(`the runs were not varied: ${JSON.stringify(seen)}`);
for (const f of failures.slice(0, 20)) console.log(f);
console.log(`${jobs.length} commands compared, ${failures.length} differ; ${stepChecks.length} runs' steps checked (runs: ${seen.ok} ok, ${seen.failed} failed)`);
process.exit(failures.length ? 1 : 0);
