// The playground's WebAssembly module: its size (compressed as a server
// would send it), the time from opening the page to its first check in
// headless Chromium, and the compute request (bench/requests/compute: a fold
// over 4,096 Ints, a sortBy of 512 Records, a split and join of 8 KiB) run
// by the module, in node and in Chromium, against the native command line,
// and the module's runner against the native kestu-runner, in interleaved
// rounds of one run. Every run must answer the same response line.
//
//   node bench/wasm_bench.mjs --module docs/playground/kestu.js --page docs/playground
//        --kestu build/bin/kestu --source . [--rounds 15]      (make bench-wasm)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { browserTools } from '../tests/browser.mjs';
import { loadKestu } from '../tests/wasm/load.mjs';

const opt = { rounds: '15' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
const rounds = Number(opt.rounds);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;
const now = () => Number(process.hrtime.bigint()) / 1e6;

// ---------------------------------------------------------------------------
// Size

const js = fs.readFileSync(opt.module);
const wasm = Buffer.from(/data:application\/octet-stream;base64,([A-Za-z0-9+/=]+)/.exec(js.toString())[1], 'base64');
const sizes = (b) => `${kib(b.length)}, gzip ${kib(zlib.gzipSync(b, { level: 9 }).length)}, brotli ${kib(zlib.brotliCompressSync(b).length)}`;
console.log(`module size: kestu.js (the module inline) ${sizes(js)}; the module alone ${sizes(wasm)}`);

// ---------------------------------------------------------------------------
// The compute request, as the page and the command line take it

const dir = path.join(opt.source, 'bench/requests/compute');
const entries = [];
for (let i = 0; i < 512; ++i) entries.push({ name: `entry-${String(Number((BigInt(i) * 2654435761n) % 512n)).padStart(5, '0')}`, rank: i });
let words = '';
while (words.length < 8192 - 8) words += `word${words.length % 97} `;
words = words.padEnd(8192, 'x').slice(0, 8192);
const compute = {
  files: { 'main.kestu': fs.readFileSync(path.join(dir, 'main.kestu'), 'utf8') },
  entry: 'main.kestu',
  inputs: { numbers: JSON.stringify([...Array(4096).keys()]), entries: JSON.stringify(entries), text: JSON.stringify(words) },
  budget: {},
  reply: fs.readFileSync(path.join(dir, 'tool-reply.json'), 'utf8'),
};
const nativeArgs = ['run', dir, '--json', '--tool-reply', path.join(dir, 'tool-reply.json'),
  ...Object.entries(compute.inputs).flatMap(([k, v]) => ['--input', `${k}=${v}`])];
// The same command line in the module, over the same files in memory.
const moduleArgs = ['run', 'project', '--json', '--tool-reply', 'reply.json',
  ...Object.entries(compute.inputs).flatMap(([k, v]) => ['--input', `${k}=${v}`])];
const moduleFiles = { 'project/main.kestu': compute.files['main.kestu'], 'reply.json': compute.reply };
const runNative = () => {
  const r = spawnSync(opt.kestu, nativeArgs, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`native run failed: ${r.stdout}${r.stderr}`);
  return r.stdout;
};

// kestu-runner as a broker starts it: the request on standard input, the
// tool call on descriptor 4, the reply frame on descriptor 3; its one line.
function nativeRunner(runner, request, replyBody) {
  return new Promise((resolve, reject) => {
    const child = spawn(runner, [], { stdio: ['pipe', 'pipe', 'ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stdio[4].once('data', () => {
      const body = Buffer.from(replyBody);
      const head = Buffer.alloc(4);
      head.writeUInt32BE(body.length);
      child.stdio[3].write(Buffer.concat([head, body]));
    });
    child.on('error', reject);
    child.on('close', () => resolve(out));
    child.stdin.end(request);
  });
}

// ---------------------------------------------------------------------------
// Chromium, when it and playwright-core are there

const { chromium, playwright } = browserTools(opt.source);
let browser = null, server = null, origin = '';
if (chromium && playwright) {
  const root = path.resolve(opt.page);
  server = http.createServer((req, res) => {
    const file = path.join(root, new URL(req.url, 'http://x').pathname);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': file.endsWith('.html') ? 'text/html' : file.endsWith('.css') ? 'text/css' : 'text/javascript' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await playwright.chromium.launch({ executablePath: chromium,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'] });
  setTimeout(() => process.exit(1), 600000).unref();
}

try {
  // Time to the first check: node (instantiate, check an example), Chromium
  // (open the page in a fresh context until it reads Ready, which it does
  // after checking the first program).
  const firstNode = [];
  for (let i = 0; i < 5; ++i) {
    const t = now();
    const k = await loadKestu(opt.module);
    k.check(compute);
    firstNode.push(now() - t);
  }
  console.log(`first check in node: ${median(firstNode).toFixed(0)} ms (median of 5, instantiating included)`);
  let page = null;
  if (browser) {
    const firstPage = [];
    for (let i = 0; i < 5; ++i) {
      const context = await browser.newContext();
      const p = await context.newPage();
      const t = now();
      await p.goto(`${origin}/index.html`);
      await p.waitForFunction(() => document.getElementById('status').textContent === 'Ready', null, { timeout: 60000 });
      firstPage.push(now() - t);
      if (i < 4) await context.close();
      else page = p;
    }
    console.log(`first check in Chromium: ${median(firstPage).toFixed(0)} ms from opening the page (median of 5, fresh contexts)`);
  } else {
    console.log('first check in Chromium: not measured (no chromium or playwright-core)');
  }

  // The compute request, interleaved, one run each per round: the native
  // command line (kestu, then kestu-runner) against the module's command in
  // node and Chromium; and the runner alone, native kestu-runner driven
  // over its pipes against the module's kestu_runner, with the request line
  // and reply frame of a recorded run.
  const k = await loadKestu(opt.module);
  const want = runNative();
  const recordFile = path.join(fs.mkdtempSync('/tmp/kestu-bench-'), 'record.json');
  spawnSync(opt.kestu, [...nativeArgs.filter((a) => a !== '--json'), '--record', recordFile], { maxBuffer: 1 << 26 });
  const record = JSON.parse(fs.readFileSync(recordFile, 'utf8'));
  const runner = path.join(path.dirname(opt.kestu), 'kestu-runner');
  const times = { native: [], node: [], chromium: [], runner: [], floor: [], moduleRunner: [] };
  for (let i = 0; i < rounds; ++i) {
    let t = now();
    if (runNative() !== want) throw new Error('the native response changed');
    times.native.push(now() - t);
    t = now();
    const r = k.command(moduleArgs, moduleFiles);
    times.node.push(now() - t);
    if (r.stdout !== want) throw new Error('the module answered another response than the native run');
    if (page) {
      const got = await page.evaluate(([args, files]) => {
        const t0 = performance.now();
        const r = kestu.command(args, files);
        return { ms: performance.now() - t0, stdout: r.stdout };
      }, [moduleArgs, moduleFiles]);
      if (got.stdout !== want) throw new Error('the page answered another response than the native run');
      times.chromium.push(got.ms);
    }
    t = now();
    const line = await nativeRunner(runner, record.request, record.reply);
    times.runner.push(now() - t);
    // The floor: a process that does nothing, started the same way.
    t = now();
    await new Promise((done) => spawn('true', [], { stdio: ['pipe', 'pipe', 'ignore', 'pipe', 'pipe'] }).on('close', done));
    times.floor.push(now() - t);
    t = now();
    const m = k.runner(record.request, record.reply);
    times.moduleRunner.push(now() - t);
    if (line !== record.response || m.response !== record.response)
      throw new Error('a runner answered another response than the recorded one');
  }
  const ms = (xs) => `${median(xs).toFixed(1)} ms`;
  const x = (a, b) => `${(median(a) / median(b)).toFixed(2)}x`;
  console.log(`compute request, median of ${rounds} interleaved rounds, each the same response:`);
  console.log(`  the command:  native kestu run ${ms(times.native)}; module in node ${ms(times.node)} (${x(times.node, times.native)})` +
    (times.chromium.length ? `, in Chromium ${ms(times.chromium)} (${x(times.chromium, times.native)})` : ''));
  const work = median(times.runner) - median(times.floor);
  console.log(`  the runner:   native kestu-runner ${ms(times.runner)}, of which ${ms(times.floor)} is starting a process from node` +
    ` (true); module ${ms(times.moduleRunner)} (${x(times.moduleRunner, times.runner)};` +
    ` ${(median(times.moduleRunner) / work).toFixed(2)}x the native ${work.toFixed(1)} ms above the floor)`);
  // Without the tool call's answer and the processes: the module's check
  // against the native check, the compile alone.
  const checkNative = [], checkNode = [];
  for (let i = 0; i < rounds; ++i) {
    let t = now();
    spawnSync(opt.kestu, ['check', dir, '--json']);
    checkNative.push(now() - t);
    t = now();
    k.check(compute);
    checkNode.push(now() - t);
  }
  console.log(`  kestu check (compile and profile check): native ${median(checkNative).toFixed(1)} ms, module in node ${median(checkNode).toFixed(1)} ms`);
} finally {
  if (browser) await browser.close();
  if (server) server.close();
}
