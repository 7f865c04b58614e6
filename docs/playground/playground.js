// The playground: an editor for a project's files and its formatter, the
// diagnostics as you type, an inputs form from the program's declared inputs, the recorded tool
// reply, a run with its outputs, metrics and steps, the cost bound and the
// dataflow graph. All
// of it is the `kestu` command line compiled to WebAssembly (kestu.js, through
// kestu-api.js); the page fetches nothing and sends nothing anywhere.
'use strict';

const $ = (id) => document.getElementById(id);
const esc = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const BUDGET_DEFAULTS = { maxSteps: 100000, maxOutputBytes: 131072, deadlineMs: 15000 };
const rules = KestuHighlight.compile(KESTU_GRAMMAR);

let kestu = null;
const state = { files: {}, entry: 'main.kestu', current: 'main.kestu', reply: '', presets: {}, program: null, diagnostics: [] };

// ---------------------------------------------------------------------------
// The project as the API takes it

function inputValues() {
  const inputs = {};
  for (const field of $('inputs').querySelectorAll('input')) {
    const text = field.value.trim();
    if (text !== '' && text !== field.dataset.default) inputs[field.name] = text;
  }
  return inputs;
}

function budgetValues() {
  const budget = {};
  for (const field of $('budget').querySelectorAll('input'))
    if (field.value.trim() !== '') budget[field.name] = field.value.trim();
  return budget;
}

function project() {
  return { files: state.files, entry: state.entry, inputs: inputValues(), budget: budgetValues(), reply: $('reply').value };
}

// ---------------------------------------------------------------------------
// Editor and tabs

function fileOrder() {
  return Object.keys(state.files).sort((a, b) => (a === state.entry ? -1 : b === state.entry ? 1 : a < b ? -1 : 1));
}

function renderTabs() {
  const marked = new Set(state.diagnostics.map((d) => d.file || state.entry));
  $('tabs').innerHTML = '';
  for (const path of fileOrder()) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.textContent = path;
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-selected', String(path === state.current));
    if (marked.has(path)) tab.classList.add('has-diagnostic');
    tab.addEventListener('click', () => openFile(path));
    $('tabs').append(tab);
  }
}

// The UTF-16 offset of a 1-based line and column in `text`.
function offsetOf(text, line, column) {
  let at = 0;
  for (let l = 1; l < line && at >= 0; ++l) at = text.indexOf('\n', at) + 1 || -1;
  return at < 0 ? text.length : Math.min(at + column - 1, text.length);
}

function renderHighlight() {
  const text = state.files[state.current] ?? '';
  const d = state.diagnostics.find((x) => (x.file || state.entry) === state.current && x.line > 0);
  let from = -1, to = -1;
  if (d) {
    from = offsetOf(text, d.line, d.column);
    to = d.endLine ? offsetOf(text, d.endLine, d.endColumn) : from + 1;
    if (to <= from) to = from + 1;
  }
  // A trailing space keeps the last empty line's height.
  $('highlight').innerHTML = KestuHighlight.html(rules, text, from, to) + ' ';
}

function openFile(path) {
  const switched = state.current !== path;
  state.current = path;
  $('source').value = state.files[path];
  if (switched) $('source').scrollTop = $('source').scrollLeft = 0;
  renderTabs();
  renderHighlight();
}

// ---------------------------------------------------------------------------
// Diagnostics as you type

let checkTimer = 0;
function scheduleCheck() {
  clearTimeout(checkTimer);
  checkTimer = setTimeout(check, 250);
}

// The bound and the graph follow the inputs, budget and reply a quarter
// second after their last change.
let costTimer = 0;
function scheduleCost() {
  clearTimeout(costTimer);
  costTimer = setTimeout(renderCost, 250);
}

function check() {
  const r = kestu.check(project());
  const doc = r.json;
  if (doc && doc.ok) {
    state.diagnostics = [];
    if (doc.profile && !doc.profile.accepted)
      state.diagnostics.push({ code: doc.profile.code, message: doc.profile.rule, help: doc.profile.help, phase: doc.profile.phase, fixes: [] });
    setProgram(doc.program);
  } else {
    state.diagnostics = doc ? doc.diagnostics : [{ code: 'KESTU', message: r.stderr.trim() }];
  }
  renderDiagnostics();
  renderTabs();
  renderHighlight();
  renderCost();
  $('run').disabled = !(doc && doc.ok);
}

function applyFix(fix) {
  const byFile = {};
  for (const e of fix.edits) (byFile[e.file] = byFile[e.file] || []).push(e);
  for (const [file, edits] of Object.entries(byFile)) {
    let text = state.files[file] ?? '';
    // From the last offset to the first, so that earlier offsets stay true.
    for (const e of edits.sort((a, b) => b.offset - a.offset))
      text = text.slice(0, e.offset) + e.newText + text.slice(e.offset + e.length);
    state.files[file] = text;
  }
  openFile(state.current in state.files ? state.current : state.entry);
  check();
}

function renderDiagnostics() {
  const box = $('diagnostics');
  box.innerHTML = '';
  if (!state.diagnostics.length) {
    box.innerHTML = '<div class="ok-line">No diagnostics: the project compiles and the runner accepts it.</div>';
    return;
  }
  for (const d of state.diagnostics) {
    const item = document.createElement('div');
    item.className = 'diagnostic-item';
    const place = d.file ? `${d.file}:${d.line}:${d.column}: ` : '';
    item.innerHTML = `<div>${esc(place)}<span class="code">${esc(d.code)}</span> ${esc(d.message)}</div>` +
      (d.help ? `<div class="help"><strong>help:</strong> ${esc(d.help)}</div>` : '') +
      (d.explanation ? `<div class="muted">${esc(d.explanation)}</div>` : '');
    for (const fix of d.fixes || []) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'quiet fix';
      b.textContent = `Fix: ${fix.title}`;
      b.addEventListener('click', () => applyFix(fix));
      item.append(b);
    }
    if (d.file && d.file !== state.current && d.file in state.files) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'quiet';
      b.textContent = `Open ${d.file}`;
      b.addEventListener('click', () => openFile(d.file));
      item.append(b);
    }
    box.append(item);
  }
}

// The open file in the one layout (`kestu fmt -`); a file that does not
// parse stays as it is, with the reason in the status line.
function formatFile() {
  const r = kestu.format(state.files[state.current]);
  if (r.exit !== 0) {
    $('status').textContent = `Not formatted: ${r.stderr.split('\n').find((l) => l.trim()) || 'kestu fmt failed'}`;
    return;
  }
  state.files[state.current] = r.stdout;
  openFile(state.current);
  check();
  $('status').textContent = `Formatted ${state.current}`;
}

// ---------------------------------------------------------------------------
// Inputs from the declared interface

function setProgram(program) {
  const same = state.program && JSON.stringify(state.program.inputs) === JSON.stringify(program.inputs);
  state.program = program;
  if (same) return;
  const given = { ...inputValues(), ...state.presets };
  state.presets = {};
  const form = $('inputs');
  form.innerHTML = program.inputs.length ? '' : '<p class="muted">The program declares no inputs.</p>';
  for (const input of program.inputs) {
    const label = document.createElement('label');
    const field = document.createElement('input');
    field.name = input.name;
    field.dataset.default = 'default' in input ? JSON.stringify(input.default) : '';
    field.value = given[input.name] ?? field.dataset.default;
    field.placeholder = 'default' in input ? '' : 'required: JSON';
    field.addEventListener('input', scheduleCost);
    label.append(`${input.name}: ${input.type}`, field);
    form.append(label);
  }
}

// ---------------------------------------------------------------------------
// Running

function bitsToNumber(bits) {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, BigInt('0x' + bits));
  return view.getFloat64(0);
}

function plain(tree) {
  switch (tree.tag) {
    case 'number': return bitsToNumber(tree.bits);
    case 'array': return tree.items.map(plain);
    case 'record': return Object.fromEntries(tree.entries.map(([k, v]) => [k, plain(v)]));
    case 'null': return null;
    default: return tree.value;
  }
}

// As `kestu run` shows an output: a Text as it is, a Float with its `.0`.
function readable(tree, type) {
  const t = type.replace(/\?$/, '');
  if (tree.tag === 'text') return tree.value;
  if (tree.tag === 'number' && t === 'Float') {
    const n = bitsToNumber(tree.bits);
    return Number.isInteger(n) ? n.toFixed(1) : String(n);
  }
  return JSON.stringify(plain(tree), null, tree.tag === 'record' ? 1 : 0);
}

function meter(used, limit, label) {
  const share = Math.min(used / limit, 1);
  return `<div>${esc(label)}: ${used} of ${limit} (${(100 * used / limit).toFixed(1)}%)</div>` +
    `<div class="meter${used > limit ? ' over' : ''}"><span style="width:${(100 * share).toFixed(1)}%"></span></div>`;
}

function run() {
  const r = kestu.run(project());
  const box = $('result');
  const response = r.json;
  const budget = { ...BUDGET_DEFAULTS, ...Object.fromEntries(Object.entries(budgetValues()).map(([k, v]) => [k, Number(v)])) };
  if (response && response.status === 'ok') {
    const types = Object.fromEntries(state.program.outputs.map((o) => [o.name, o.type]));
    let html = '<h2>Outputs</h2><table id="outputs"><tr><th>output</th><th>type</th><th>value</th></tr>';
    for (const [name, tree] of response.outputs)
      html += `<tr data-output="${esc(name)}"><td>${esc(name)}</td><td>${esc(types[name] || '')}</td><td class="value">${esc(readable(tree, types[name] || ''))}</td></tr>`;
    html += '</table><h2>Receipt</h2><table id="metrics">';
    for (const [k, v] of Object.entries(response.metrics)) html += `<tr><td>${esc(k)}</td><td class="value">${esc(JSON.stringify(v))}</td></tr>`;
    html += '</table>';
    if (r.measured) html += `<div id="steps">${meter(r.measured.steps, budget.maxSteps, 'steps')}</div>`;
    box.innerHTML = html;
    $('status').textContent = 'Run finished';
  } else if (response && response.status === 'error') {
    const e = response.error;
    box.innerHTML = `<h2>Run failed: <span class="code">${esc(e.code)}</span> (${esc(e.phase)})</h2>` +
      (r.measured ? `<div id="steps">${meter(r.measured.steps, budget.maxSteps, 'steps')}</div>` : '') +
      `<pre class="report" id="report">${esc(r.report || '')}</pre>`;
    $('status').textContent = `Run failed with ${e.code}`;
  } else {
    // Refused before the runner (an input or the budget): kestu's own document.
    const d = response && response.diagnostics ? response.diagnostics[0] : { code: 'KESTU', message: r.stderr };
    box.innerHTML = `<pre class="report" id="report">${esc(`${d.code} ${d.message}`)}${d.help ? esc(`\nhelp: ${d.help}`) : ''}</pre>`;
    $('status').textContent = `Not run: ${d.code}`;
  }
}

function boundHtml(doc, r, title) {
  if (!doc || !doc.ok) {
    const d = doc && doc.diagnostics ? doc.diagnostics[0] : { code: '', message: r.stderr };
    return `<h3>${esc(title)}</h3><p class="muted">${esc(`${d.code} ${d.message}`)}</p>`;
  }
  const c = doc.cost;
  return `<h3>${esc(title)}</h3>${meter(c.total.steps, c.budget.maxSteps, 'steps at most')}` +
    `${meter(c.total.outputBytes, c.budget.maxOutputBytes, 'output bytes at most')}` +
    `<p>${c.canExceedBudget ? 'The budget <strong>can be exceeded</strong>' : 'The run stays within the budget'}` +
    `${c.dominantDerive ? `; most of it is derive <code>${esc(c.dominantDerive)}</code>` : ''}.</p>`;
}

// Whether the reply editor holds a JSON record, whose shape the bound and
// the graph's figures can follow.
function replyIsRecord() {
  try {
    const reply = JSON.parse($('reply').value);
    return reply !== null && typeof reply === 'object' && !Array.isArray(reply);
  } catch {
    return false;
  }
}

// The dataflow picture, shown as an image: an SVG there runs nothing.
function renderGraph() {
  const r = kestu.graph(project(), replyIsRecord());
  if (r.exit !== 0 || !r.stdout.startsWith('<svg')) {
    $('graph').innerHTML = `<p class="muted">${esc(r.stderr.split('\n')[0] || 'no picture')}</p>`;
    return;
  }
  const img = new Image();
  img.alt = `the dataflow of ${state.program.name}`;
  img.title = 'Click for the full size';
  img.addEventListener('click', () => img.classList.toggle('full'));
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(r.stdout);
  $('graph').replaceChildren(img);
}

// The bound before anything runs: for replies of the recorded reply's shape
// (when it is a JSON record), and for any reply the frame allows.
function renderCost() {
  const box = $('cost');
  if (!state.program || state.diagnostics.some((d) => d.phase !== 'binding' && d.file)) {
    box.innerHTML = '<p class="muted">Once the project compiles.</p>';
    $('graph').innerHTML = '<p class="muted">Once the project compiles.</p>';
    return;
  }
  renderGraph();
  let html = '';
  if (replyIsRecord()) {
    const r = kestu.cost(project(), true);
    html += boundHtml(r.json, r, 'For replies shaped like this one');
  }
  const r = kestu.cost(project());
  html += boundHtml(r.json, r, 'For any reply');
  box.innerHTML = html;
}

// ---------------------------------------------------------------------------
// Programs: the menu and shared links

function loadProject(p) {
  state.files = { ...p.files };
  state.entry = p.entry || 'main.kestu';
  state.presets = { ...(p.inputs || {}) };
  state.program = null;
  $('inputs').innerHTML = '';
  $('reply').value = p.reply || '';
  for (const field of $('budget').querySelectorAll('input')) field.value = (p.budget || {})[field.name] || '';
  $('result').innerHTML = '';
  state.current = '';
  openFile(state.entry);
  check();
}

function fillMenu() {
  const menu = $('program');
  const groups = {};
  const seen = {};
  KESTU_PROGRAMS.forEach((p, i) => {
    const group = groups[p.group] || (groups[p.group] = menu.appendChild(document.createElement('optgroup')));
    group.label = p.group;
    seen[p.title] = (seen[p.title] || 0) + 1;
    const option = new Option(seen[p.title] > 1 ? `${p.title} (${seen[p.title]})` : p.title, String(i));
    group.append(option);
  });
  menu.addEventListener('change', () => {
    loadProject(KESTU_PROGRAMS[Number(menu.value)]);
    history.replaceState(null, '', location.pathname + location.search);
  });
}

async function streamBytes(stream) {
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

async function encodeLink(p) {
  const raw = new Blob([JSON.stringify(p)]).stream().pipeThrough(new CompressionStream('deflate-raw'));
  let text = '';
  for (const b of await streamBytes(raw)) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

async function decodeLink(code) {
  const bytes = Uint8Array.from(atob(code.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return JSON.parse(new TextDecoder().decode(await streamBytes(stream)));
}

async function share() {
  const p = project();
  location.hash = 'p=' + (await encodeLink({ files: p.files, entry: p.entry, inputs: p.inputs, budget: p.budget, reply: p.reply }));
  $('status').textContent = 'The link in the address bar holds this project';
}

// ---------------------------------------------------------------------------

async function start() {
  // Served over HTTP, the page keeps its files for offline use (sw.js); from
  // file:// it needs nothing kept.
  if ('serviceWorker' in navigator && location.protocol.startsWith('http'))
    navigator.serviceWorker.register('sw.js').catch(() => {});
  fillMenu();
  $('source').addEventListener('input', () => {
    state.files[state.current] = $('source').value;
    renderHighlight();
    scheduleCheck();
  });
  $('source').addEventListener('scroll', () => {
    $('highlight').scrollTop = $('source').scrollTop;
    $('highlight').scrollLeft = $('source').scrollLeft;
  });
  $('budget').addEventListener('input', scheduleCost);
  $('reply').addEventListener('input', scheduleCost);
  $('run').addEventListener('click', run);
  $('share').addEventListener('click', share);
  $('format').addEventListener('click', formatFile);
  kestu = await KestuApi.load(createKestu);
  let shared = null;
  let status = 'Ready';
  if (location.hash.startsWith('#p=')) {
    try {
      shared = await decodeLink(location.hash.slice(3));
      status = 'Loaded the project from the link';
    } catch (e) {
      status = 'The link does not hold a project; showing the first program';
    }
  }
  loadProject(shared || KESTU_PROGRAMS[0]);
  $('status').textContent = status;
}

start();
