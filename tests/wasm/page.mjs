// The playground in a real browser: Debian's Chromium, headless, driven by
// playwright-core, loads docs/playground from a static server on 127.0.0.1
// and is used as a person would: pick an example and run it, break it and
// read the diagnostic and its help line, apply a quick fix, format the file,
// see the dataflow graph, change an input,
// share the project as a link and open the link, open the page again with
// the network gone. The page must fetch nothing but its own files and throw
// nothing; a screenshot is kept.
//
//   node page.mjs --page docs/playground --source . --kestu build/bin/kestu --artefacts DIR
//        [--screenshot FILE]   (also the README's picture: make playground-screenshot)
// Exits 77 (skipped) without the module (make wasm), Chromium or playwright-core.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { browserTools } from '../browser.mjs';

const opt = {};
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
const skip = (why) => {
  console.log(`skipped: ${why}`);
  process.exit(77);
};
if (!fs.existsSync(path.join(opt.page, 'kestu.js')) || !fs.existsSync(path.join(opt.page, 'programs.js')))
  skip('the WebAssembly module is not built (make wasm)');
const { chromium, playwright, missing } = browserTools(opt.source);
if (missing) skip(missing);

// The page's folder over HTTP on 127.0.0.1, for this test only.
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const root = path.resolve(opt.page);
const server = http.createServer((req, res) => {
  const file = path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;
// Whatever happens, the server and the browser do not outlive the test.
setTimeout(() => {
  console.log('the page test took longer than 3 minutes');
  process.exit(1);
}, 180000).unref();

const problems = [];
const expect = (ok, what) => {
  if (!ok) problems.push(what);
  return ok;
};

const browser = await playwright.chromium.launch({
  executablePath: chromium,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`the page threw: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console error: ${m.text()}`));
  // The graph is shown from a data: URL, which fetches nothing.
  const own = (url) => url.startsWith(origin + '/') || url.startsWith('data:');
  page.on('request', (r) => own(r.url()) || problems.push(`the page fetched ${r.url()}`));

  const started = Date.now();
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Ready', null, { timeout: 60000 });
  console.log(`first check after ${Date.now() - started} ms`);
  const diagnostics = () => page.locator('#diagnostics').innerText();

  // An example from the menu, run with its recorded reply.
  await page.selectOption('#program', { label: 'research-brief' });
  await page.waitForFunction(() => document.getElementById('source').value.includes('research'));
  expect((await diagnostics()).includes('No diagnostics'), `the example has diagnostics: ${await diagnostics()}`);
  await page.click('#run');
  await page.waitForSelector('#outputs');
  const summary = await page.locator('tr[data-output="summary"] td.value').innerText();
  expect(summary === 'solid-state batteries: 3 relevant sources, coverage is broad', `the summary is ${summary}`);
  const steps = await page.locator('#steps').innerText();
  expect(/steps: 381 of 100000/.test(steps), `the steps read ${steps}`);
  const bound = await page.locator('#cost').innerText();
  expect(/replies shaped like this one[\s\S]*steps at most: \d+ of 100000[\s\S]*any reply[\s\S]*steps at most/.test(bound),
    `the cost bound reads ${bound}`);

  // The dataflow graph: a picture naming the program's derives.
  const graph = await page.locator('#graph img').getAttribute('src');
  const svg = decodeURIComponent(graph.slice(graph.indexOf(',') + 1));
  expect(svg.startsWith('<svg') && svg.includes('sources') && svg.includes('summary'), 'no dataflow graph of the example');
  expect((await page.locator('#graph img').evaluate((img) => img.complete && img.naturalWidth)) > 0, 'the graph does not render');

  // Broken: the diagnostic with its help line, marked in the source.
  const source = page.locator('#source');
  const text = await source.inputValue();
  await source.fill(text.replace('filter(relevant)', 'filter(relevnt)'));
  await page.waitForSelector('.diagnostic-item');
  const shown = await diagnostics();
  const lines = text.split('\n');
  const line = lines.findIndex((l) => l.includes('filter(relevant)'));
  const place = `main.kestu:${line + 1}:${lines[line].indexOf('filter(relevant)') + 8}`;
  expect(shown.includes(`${place}: UNKNOWN_CALL Unknown source callback relevnt`), `the diagnostic reads ${shown}, not at ${place}`);
  expect(shown.includes('help: did you mean `relevant`?'), `no help line in ${shown}`);
  expect(await page.locator('#highlight mark.diagnostic').innerText() === 'relevnt', 'the place is not marked');
  expect(await page.locator('#run').isDisabled(), 'a broken project can still be run');

  // A quick fix: `&&` for `and`, applied from its button, mends the project.
  await source.fill(text.replace('derive count: Int = ', 'derive count: Int = 1 && '));
  await page.waitForFunction(() => document.getElementById('diagnostics').innerText.includes('UNSUPPORTED_TOKEN'));
  const fix = page.locator('button.fix').first();
  if (expect(await fix.count(), 'no quick fix offered for `&&`')) {
    await fix.click();
    await page.waitForFunction(() => !document.getElementById('diagnostics').innerText.includes('UNSUPPORTED_TOKEN'));
    expect((await source.inputValue()).includes('1 and len(sources)'), 'the fix did not write `and`');
  }

  // Formatted: the layout `kestu fmt` gives, whatever the indentation was.
  const layout = spawnSync(opt.kestu, ['fmt', '-'], { input: text, encoding: 'utf8' }).stdout;
  await source.fill(text.replace(/\n  derive/g, '\n        derive'));
  await page.click('#format');
  await page.waitForFunction((want) => document.getElementById('source').value === want, layout);

  // Mended by hand, an input changed and run again.
  await source.fill(text);
  await page.waitForFunction(() => document.getElementById('diagnostics').innerText.includes('No diagnostics'));
  await page.fill('#inputs input[name="topic"]', '"perovskite cells"');
  await page.click('#run');
  await page.waitForFunction(() => document.querySelector('tr[data-output="summary"] td.value')?.innerText.startsWith('perovskite cells:'));

  // Shared as a link, opened in a new page.
  await page.click('#share');
  await page.waitForFunction(() => location.hash.startsWith('#p='));
  const link = page.url();
  const again = await context.newPage();
  again.on('pageerror', (e) => problems.push(`the shared page threw: ${e.message}`));
  await again.goto(link);
  await again.waitForFunction(() => document.getElementById('status').textContent.startsWith('Loaded the project'), null, { timeout: 60000 });
  expect(await again.locator('#source').inputValue() === text, 'the link did not bring the source back');
  expect(await again.locator('#inputs input[name="topic"]').inputValue() === '"perovskite cells"', 'the link lost the input');
  await again.close();

  // Offline once loaded: with the network gone, the page opens again from
  // what its service worker kept, and runs.
  const kept = await page.evaluate(() => Promise.race([navigator.serviceWorker.ready.then(() => true),
    new Promise((done) => setTimeout(() => done(false), 20000))]));
  expect(kept, 'the service worker did not start');
  await context.setOffline(true);
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Ready', null, { timeout: 60000 });
  await context.setOffline(false);

  // The picture: the example run, as the README shows it.
  await page.selectOption('#program', { label: 'research-brief' });
  await page.click('#run');
  await page.waitForSelector('#outputs');
  fs.mkdirSync(opt.artefacts, { recursive: true });
  await page.screenshot({ path: path.join(opt.artefacts, 'playground.png'), fullPage: true });
  if (opt.screenshot) await page.screenshot({ path: opt.screenshot, fullPage: true });
} finally {
  await browser.close();
  server.close();
}
for (const p of problems) console.log(p);
console.log(problems.length ? `${problems.length} problems` : 'the playground works in Chromium');
process.exit(problems.length ? 1 : 0);
