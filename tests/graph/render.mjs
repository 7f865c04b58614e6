// The SVG of every example's graph, plain and with its cost figures, in a real
// browser (Debian's Chromium, headless, through playwright-core): it renders,
// every derive's name is shown inside its box and within the picture, and no
// two texts overlap.
//
//   node render.mjs --kestu build/bin/kestu --source .
// Exits 77 (skipped) without Chromium or playwright-core.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { browserTools } from '../browser.mjs';

const opt = {};
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
const skip = (why) => {
  console.log(`skipped: ${why}`);
  process.exit(77);
};
const { chromium, playwright, missing } = browserTools(opt.source);
if (missing) skip(missing);
setTimeout(() => {
  console.log('the render check took longer than 4 minutes');
  process.exit(1);
}, 240000).unref();

const examples = path.join(opt.source, 'examples');
const pictures = [];
for (const name of fs.readdirSync(examples).sort()) {
  const dir = path.join(examples, name);
  if (!fs.existsSync(path.join(dir, 'main.kestu'))) continue;
  for (const extra of [[], ['--cost'], ['--tool-reply', path.join(dir, 'tool-reply.json')]]) {
    if (extra[1] && !fs.existsSync(extra[1])) continue;
    const svg = execFileSync(opt.kestu, ['graph', dir, ...extra], { encoding: 'utf8' });
    const derives = JSON.parse(execFileSync(opt.kestu, ['check', dir, '--program'], { encoding: 'utf8' }))
      .derives.map((d) => d.name);
    pictures.push({ what: `${name} ${extra.join(' ')}`.trim(), svg, derives });
  }
}
if (pictures.length < 3) {
  console.log(`only ${pictures.length} pictures to check`);
  process.exit(1);
}

const problems = [];
const browser = await playwright.chromium.launch({
  executablePath: chromium,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on('pageerror', (e) => problems.push(`the page threw: ${e.message}`));
  page.on('request', (r) => r.url().startsWith('data:') || r.url() === 'about:blank' ||
    problems.push(`the picture fetched ${r.url()}`));
  for (const { what, svg, derives } of pictures) {
    await page.setContent(`<!doctype html><html><body style="margin:0">${svg}</body></html>`);
    const found = await page.evaluate((names) => {
      const root = document.querySelector('svg');
      if (!root) return { error: 'no svg element' };
      const view = root.viewBox.baseVal;
      const texts = [...root.querySelectorAll('text')].map((t) => {
        const b = t.getBBox();
        const box = t.closest('g.node')?.querySelector('rect')?.getBBox() ?? null;
        return { text: t.textContent, x: b.x, y: b.y, w: b.width, h: b.height,
          box: box && { x: box.x, y: box.y, w: box.width, h: box.height },
          derive: t.closest('g.node.derive')?.dataset.name ?? null, first: t === t.parentNode.querySelector('text') };
      });
      const overlaps = [];
      for (let i = 0; i < texts.length; ++i)
        for (let j = i + 1; j < texts.length; ++j) {
          const a = texts[i], b = texts[j];
          if (a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5)
            overlaps.push(`"${a.text}" and "${b.text}"`);
        }
      const missing = [];
      for (const name of names) {
        const t = texts.find((x) => x.derive === name && x.first && x.text === name);
        const inside = (r, b) => r.x >= b.x && r.y >= b.y && r.x + r.w <= b.x + b.w && r.y + r.h <= b.y + b.h;
        if (!t || t.w <= 0 || t.h <= 0) missing.push(`${name}: not shown`);
        else if (!inside(t, t.box)) missing.push(`${name}: runs out of its box`);
        else if (!inside(t, { x: 0, y: 0, w: view.width, h: view.height })) missing.push(`${name}: outside the picture`);
      }
      const outOfBox = texts.filter((t) => t.box &&
        !(t.x >= t.box.x && t.x + t.w <= t.box.x + t.box.w)).map((t) => `"${t.text}" runs out of its box`);
      return { width: root.getBoundingClientRect().width, height: root.getBoundingClientRect().height,
        texts: texts.length, overlaps, missing, outOfBox };
    }, derives);
    if (found.error) problems.push(`${what}: ${found.error}`);
    else {
      if (!(found.width > 0 && found.height > 0)) problems.push(`${what}: renders with no size`);
      for (const o of found.overlaps) problems.push(`${what}: ${o} overlap`);
      for (const m of [...found.missing, ...found.outOfBox]) problems.push(`${what}: ${m}`);
      console.log(`${what}: ${found.texts} texts, ${derives.length} derives, ${Math.round(found.width)}x${Math.round(found.height)}`);
    }
  }
} finally {
  await browser.close();
}
if (problems.length) {
  for (const p of problems) console.log(p);
  process.exit(1);
}
console.log(`${pictures.length} pictures render, every derive's name shown, no texts overlap`);
