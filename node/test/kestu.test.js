'use strict';
// The Node broker library against the real runner ($KESTU_RUNNER, set by the
// build's test list, or the repository's build folder).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const REPO = path.join(__dirname, '..', '..');
process.env.KESTU_RUNNER ||= path.join(REPO, 'build', 'bin', 'kestu-runner');
// Fake runners live elsewhere; checking still needs the real command line.
process.env.KESTU_CLI ||= path.join(path.dirname(process.env.KESTU_RUNNER), 'kestu');

const kestu = require('..');
const { wire } = kestu;

const RESEARCH = path.join(REPO, 'examples', 'research-brief');
const RESEARCH_REPLY = JSON.parse(fs.readFileSync(path.join(RESEARCH, 'tool-reply.json'), 'utf8'));

// Every input comes back as an output; shared with the Python tests.
const ECHO = { 'main.kestu': fs.readFileSync(path.join(REPO, 'tests', 'data', 'broker-echo.kestu'), 'utf8') };
const echo = (argument) => argument;

function fakeRunner(script) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'fake-runner-')), 'runner.sh');
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o700 });
  return file;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
}

test('the exact text form: numbers, escapes and key order', () => {
  const cases = [
    [1, '1'], [-0, '0'], [1.5, '1.5'], [1e21, '1e+21'], [1e-7, '1e-7'], [0.000001, '0.000001'],
    [123456789012345680000, '123456789012345680000'], [0.1 + 0.2, '0.30000000000000004'],
  ];
  for (const [value, text] of cases) assert.equal(wire.dumps(value), text);
  assert.equal(wire.dumps('a"b\\\n\u0001é\u2028\ud800'), '"a\\"b\\\\\\n\\u0001é\u2028\\ud800"');
  assert.equal(wire.dumps({ b: 1, 10: [true, null], a: 'x', 2: {} }), '{"2":{},"10":[true,null],"b":1,"a":"x"}');
  assert.deepEqual(wire.jsonTree(1), { tag: 'number', bits: '3ff0000000000000' });
  assert.deepEqual(wire.jsonTree(-0), { tag: 'number', bits: '8000000000000000' });
  assert.ok(Object.is(wire.treeValue({ tag: 'number', bits: '8000000000000000' }), -0));
  for (const bad of [NaN, Infinity, undefined, () => 1, new Date(0), { a: new Map() }, 2n ** 60n]) {
    assert.throws(() => wire.jsonTree(bad), /not JSON data|finite|binary64/);
  }
});

test('every input type goes to the runner and comes back by its declared type', async () => {
  const defaults = { count: 0, ratio: 0, label: '', flag: null, data: {}, counts: [], flags: [], note: null, extra: null };
  const cases = [
    {},
    { count: 42, ratio: 2.5, label: 'é\u2028"\\\n😀', flag: true, note: 'hi', extra: -7 },
    { count: -9007199254740991, ratio: -0.5, flag: false, counts: [1, 2, 3], flags: [true, null, false] },
    { data: { n: 3, x: 1.25, s: 't', b: false, z: null, l: [1, [2]], r: { 0: 'first', k: {} } } },
    { flag: 'unknown', note: null, flags: ['yes', 'unknown', 'no'] },
  ];
  for (const inputs of cases) {
    const result = await kestu.run({ project: ECHO, inputs, tool: echo });
    const expected = { ...defaults, ...inputs };
    if (expected.flag === 'unknown') expected.flag = null;
    const truth = { yes: true, no: false, unknown: null };
    expected.flags = expected.flags.map((v) => (typeof v === 'string' ? truth[v] : v));
    for (const [name, value] of Object.entries(expected)) assert.deepEqual(result.outputs[name], value, name);
    assert.deepEqual(Object.keys(result.outputs), [...Object.keys(defaults), 'reply']);
    const sent = { count: expected.count, ratio: expected.ratio, label: expected.label, data: expected.data, counts: expected.counts };
    assert.deepEqual(result.calls, [sent]);
    assert.deepEqual(result.outputs.reply, sent);
    assert.equal(result.metrics.runAdapterCalls, 1);
  }
});

test('tool results of every JSON kind, async tools and reported envelopes', async () => {
  const value = { int: 3, float: 1.5, text: 'ä\t"q"', yes: true, none: null, list: [1, 'a', [null]], nested: { 0: 'x', k: { deep: [{}] } } };
  assert.deepEqual((await kestu.run({ project: ECHO, tool: async () => value })).outputs.reply, value);
  const reported = await kestu.run({ project: ECHO, tool: () => new kestu.Reported({ ok: true }) });
  assert.deepEqual(reported.outputs.reply, { ok: true });
});

test('research-brief from its folder', async () => {
  const result = await kestu.run({ project: RESEARCH, inputs: { topic: 'solar', limit: 2 }, tool: () => RESEARCH_REPLY });
  assert.equal(result.outputs.summary, 'solar: 3 relevant sources, coverage is broad');
  assert.equal(result.outputs.count, 3);
  assert.deepEqual(result.calls[0].arguments, { query: 'solar', limit: 2, freshnessDays: 365 });
});

test('check reports types, or the first diagnostic with its location', async () => {
  const doc = await kestu.check(RESEARCH);
  assert.equal(doc.program.name, 'research_brief');
  assert.deepEqual(doc.program.inputs, [
    { name: 'topic', type: 'Text', default: 'solid-state batteries' },
    { name: 'limit', type: 'Int', default: 5 },
  ]);
  assert.deepEqual(doc.program.outputs.map((o) => o.type), ['Text', 'Text[]', 'Int', 'Float?', 'Record']);
  const broken = { 'main.kestu': ECHO['main.kestu'].replace('ask({count: count', 'ask({count: cuont') };
  await assert.rejects(kestu.check(broken), (e) => e instanceof kestu.KestuError && e.phase === 'compile' && e.location.line === 19);
  await assert.rejects(kestu.run({ project: broken, tool: echo }), (e) => e instanceof kestu.KestuError && e.location.line === 19);
});

test('costBound follows the reply size and the budget', async () => {
  const roomy = await kestu.costBound({ project: RESEARCH, inputs: { topic: 'solar', limit: 3 }, replyBytes: 2000 });
  assert.equal(roomy.canExceedBudget, false);
  assert.ok(roomy.total.steps > 0);
  const tight = await kestu.costBound({ project: RESEARCH, replyBytes: 2000, budget: { maxSteps: 500 } });
  assert.equal(tight.canExceedBudget, true);
  assert.ok((await kestu.costBound({ project: RESEARCH })).total.steps > roomy.total.steps);
  assert.ok((await kestu.costBound({ project: ECHO, inputs: { flags: [true, null], flag: false } })).total);
  await assert.rejects(kestu.costBound({ project: RESEARCH, inputs: { limit: 'three' } }), (e) => e instanceof kestu.KestuError && e.code === 'KESTU_INPUT' && e.phase === 'cli');
});

test('costBound with a reply example bounds every reply of its shape', async () => {
  const inputs = { topic: 'solar', limit: 2 };
  const shaped = await kestu.costBound({ project: RESEARCH, inputs, replyExample: RESEARCH_REPLY });
  assert.equal(shaped.replyScale, 1);
  assert.ok(shaped.total.steps < (await kestu.costBound({ project: RESEARCH, inputs })).total.steps);
  const scaled = await kestu.costBound({ project: RESEARCH, inputs, replyExample: RESEARCH_REPLY, scale: 2 });
  assert.ok(scaled.total.steps > shaped.total.steps);
  // A budget at the bound is enough for the example, and for a reply of the
  // same shape with twice the results under the scaled bound.
  const doubled = { ...RESEARCH_REPLY, results: [...RESEARCH_REPLY.results, ...RESEARCH_REPLY.results] };
  for (const [bound, reply, relevant] of [[shaped, RESEARCH_REPLY, 3], [scaled, doubled, 6]]) {
    const budget = { maxSteps: bound.total.steps, maxOutputBytes: bound.total.outputBytes };
    const result = await kestu.run({ project: RESEARCH, inputs, tool: () => reply, budget });
    assert.equal(result.outputs.count, relevant);
  }
  assert.deepEqual(shaped.curve.points.map((p) => p.replyBytes), [1024, 4096, 16384, 65368]);
  await assert.rejects(kestu.costBound({ project: RESEARCH, inputs, scale: 2 }), TypeError);
});

test('a project\'s cases run, and a failing one says what differs', async () => {
  const all = await kestu.test(RESEARCH);
  assert.equal(all.ok, true);
  assert.equal(all.failed, 0);
  assert.ok(all.passed >= 3);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-cases-'));
  try {
    fs.writeFileSync(path.join(folder, 'main.kestu'), ECHO['main.kestu']);
    fs.mkdirSync(path.join(folder, 'tests'));
    fs.writeFileSync(path.join(folder, 'tests', 'label.json'),
      JSON.stringify({ inputs: { label: 'a' }, reply: {}, expect: { outputs: { label: 'b' } } }));
    const doc = await kestu.test(folder);
    assert.deepEqual([doc.ok, doc.passed, doc.failed], [false, 0, 1]);
    assert.deepEqual(doc.cases[0].differences.map((d) => [d.at, d.expected, d.actual]), [['outputs.label', 'b', 'a']]);
    fs.writeFileSync(path.join(folder, 'main.kestu'), 'kestusky m {\n  output nothing\n}\n');
    await assert.rejects(kestu.test(folder), (e) => e instanceof kestu.KestuError && e.phase === 'compile');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('error responses become KestuError with their code and phase', async () => {
  const cases = [
    [{ budget: { maxSteps: 3 } }, 'STEP_BUDGET', 'runtime'],
    [{ tool: () => { throw new kestu.ToolError('AGENT_TIMEOUT'); } }, 'AGENT_TIMEOUT', 'runtime'],
    [{ tool: () => new kestu.Reported({}, { inputTokens: 5, outputTokens: 0, reasoningTokens: 0 }) }, 'EXECUTION_FAILURE', 'runtime'],
    [{ tool: undefined }, 'MCP_RESULT', 'runtime'],
  ];
  for (const [options, code, phase] of cases) {
    await assert.rejects(kestu.run({ project: ECHO, tool: echo, ...options }), (e) => {
      assert.ok(e instanceof kestu.KestuError, e.message);
      assert.deepEqual([e.code, e.phase], [code, phase]);
      assert.ok(e.response.endsWith('\n'));
      return true;
    });
  }
  assert.throws(() => new kestu.ToolError('TIMEOUT'), RangeError);
});

// The failing program of the Python tests: an index past the end, then a
// Truth read from a reply that may hold a JSON boolean.
const INDEXED = {
  'main.kestu':
    'effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n' +
    'kestusky p {\n  use tools\n' +
    '  derive answer: Record = ask({n: 1})\n' +
    '  derive items: Record[] = readRecords(answer, "items")\n' +
    '  derive third: Record = items |> at(2)\n' +
    '  derive done: Truth = readTruth(answer, "done")\n' +
    '  output third\n  output done\n}\n',
};

test('a runtime failure carries what kestu run finds, and booleans can be read as truth', async () => {
  await assert.rejects(kestu.run({ project: INDEXED, tool: () => ({ items: [{}, {}], done: 'yes' }) }), (e) => {
    assert.deepEqual([e.code, e.phase], ['ARRAY_INDEX', 'runtime']);
    assert.equal(e.headline, 'index 2 is past the end of `items` (2 items)');
    assert.equal(e.detail, e.headline);
    assert.equal(e.runtimeMessage, 'Индекс выходит за границы массива.');
    assert.equal(e.derive, 'third');
    assert.deepEqual(e.deriveLocation, { path: 'main.kestu', line: 8, column: 3 });
    assert.deepEqual(e.location, { path: 'main.kestu', line: 8, column: 35 });
    assert.equal(e.operation, 'the stage `at`');
    assert.ok(e.figures.includes("index: 2; the list's length: 2"), e.figures.join('|'));
    assert.match(e.help, /^check the length first/);
    for (const part of [e.headline, 'in derive third (main.kestu:8:3)', `runtime message: ${e.runtimeMessage}`, `help: ${e.help}`]) {
      assert.ok(e.message.includes(part), `${part} in ${e.message}`);
    }
    return true;
  });
  const reply = { items: [{}, {}, { n: 3 }], done: true };
  await assert.rejects(kestu.run({ project: INDEXED, tool: () => reply }), (e) => {
    assert.equal(e.headline, 'the tool\'s reply has the JSON boolean true under "done", where a Truth is read');
    assert.match(e.help, /booleansAsTruth: true/);
    return true;
  });
  const result = await kestu.run({ project: INDEXED, tool: () => reply, booleansAsTruth: true });
  assert.deepEqual(result.outputs, { third: { n: 3 }, done: true });
  // Help lines name the request's members, not the command line's flags.
  await assert.rejects(kestu.run({ project: INDEXED, tool: () => reply, booleansAsTruth: true, budget: { maxSteps: 4 } }), (e) => {
    assert.match(e.help, /^raise budget\.maxSteps/);
    return true;
  });
  // Only the tool's result changes, and only with the option.
  assert.deepEqual(kestu.booleansAsTruth({ a: [true, { b: false }], c: 1, d: 'true' }), { a: ['yes', { b: 'no' }], c: 1, d: 'true' });
});

test('inputs and budgets are refused before the runner starts, in the command line\'s words', async () => {
  const cases = [
    [{ inputs: { count: 'three' } }, 'KESTU_INPUT', 'count is Int, got the Text "three"'],
    [{ inputs: { count: 1.5 } }, 'KESTU_INPUT', 'count is Int, got the Float 1.5'],
    [{ inputs: { label: 5 } }, 'KESTU_INPUT', 'label is Text, got the Int 5'],
    [{ inputs: { flag: 1 } }, 'KESTU_INPUT', 'flag is Truth, got the Int 1'],
    [{ inputs: { counts: [1, '2'] } }, 'KESTU_INPUT', 'counts is Int[], got the Text "2" at item 2'],
    [{ inputs: { data: [1] } }, 'KESTU_INPUT', 'data is Record, got a list'],
    [{ inputs: { ratio: NaN } }, 'KESTU_INPUT', 'ratio is Float, got the Float NaN'],
    [{ inputs: { cuont: 1 } }, 'KESTU_INPUT', 'the program declares no input cuont', 'did you mean count?'],
    [{ inputs: { zzzzzz: 1 } }, 'KESTU_INPUT', 'the program declares no input zzzzzz', 'its inputs are count, ratio'],
    [{ budget: { maxSteps: 0 } }, 'KESTU_BUDGET', 'maxSteps must be a whole number from 1 to 100000, got 0', 'at or below its own'],
    [{ budget: { deadlineMs: 15001 } }, 'KESTU_BUDGET', 'deadlineMs must be a whole number from 1 to 15000, got 15001'],
    [{ budget: { maxAdapterCalls: 2 } }, 'KESTU_BUDGET', 'maxAdapterCalls must be 1, got 2', 'exactly one tool call'],
    [{ budget: { maxStep: 5 } }, 'KESTU_BUDGET', 'unknown budget key maxStep', 'did you mean maxSteps? the keys are'],
    // Names every object has are no budget keys.
    [{ budget: { constructor: 5 } }, 'KESTU_BUDGET', 'unknown budget key constructor'],
    [{ budget: JSON.parse('{"__proto__": 5}') }, 'KESTU_BUDGET', 'unknown budget key __proto__'],
  ];
  for (const [options, code, message, help] of cases) {
    await assert.rejects(kestu.run({ project: ECHO, tool: echo, ...options }), (e) => {
      assert.deepEqual([e.code, e.phase, e.detail], [code, 'broker', message]);
      assert.equal(e.response, null); // no runner was asked
      if (help) assert.ok(e.help.includes(help), e.help);
      return true;
    });
  }
  const required = { 'main.kestu': ECHO['main.kestu'].replace('input count: Int = 0', 'input count: Int') };
  await assert.rejects(kestu.run({ project: required, inputs: { label: 'x' }, tool: echo }), (e) => {
    assert.deepEqual([e.code, e.detail], ['KESTU_INPUT', 'missing required input count (Int)']);
    return e.help.includes('count');
  });
  const named = { 'main.kestu': ECHO['main.kestu'].replace('input count: Int = 0', 'input count: Int = 0\n  input toString: Int') };
  await assert.rejects(kestu.run({ project: named, tool: echo }), (e) => {
    assert.deepEqual([e.code, e.detail], ['KESTU_INPUT', 'missing required input toString (Int)']);
    return true;
  });
});

test('a profile refusal says the rule and how to meet it', async () => {
  const plain = { 'main.kestu': 'kestusky plain {\n  input a: Int = 1\n  output a\n}\n' };
  const doc = await kestu.check(plain);
  assert.equal(doc.profile.accepted, false);
  await assert.rejects(kestu.run({ project: plain }), (e) => {
    assert.equal(e.code, 'NATIVE_TARGET_BINDING');
    assert.deepEqual([e.detail, e.help], [doc.profile.rule, doc.profile.help]);
    return e.help.includes('effect fn');
  });
});

test('the project is the entry and what it imports', async () => {
  const main = ECHO['main.kestu']
    .replace('effect fn ask', 'import { twice } from "./lib/twice.kestu";\neffect fn ask')
    .replace('output count\n', 'output count\n  output doubled\n')
    .replace('  derive reply', '  derive doubled: Int = twice(count)\n  derive reply');
  const files = { 'main.kestu': main, 'lib/twice.kestu': 'fn twice(x: Int) -> Int {\n  return x * 2\n}\n' };
  const junk = { '.hidden/x.kestu': 'not kestu {{', 'unused.kestu': 'nor this', 'old/Bad Name.kestu': '' };
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-imports-'));
  try {
    for (const [p, text] of Object.entries({ ...files, ...junk })) {
      fs.mkdirSync(path.dirname(path.join(folder, p)), { recursive: true });
      fs.writeFileSync(path.join(folder, p), text);
    }
    for (const project of [folder, { ...files, ...junk }]) {
      assert.equal((await kestu.run({ project, inputs: { count: 4 }, tool: echo })).outputs.doubled, 8);
      const request = JSON.parse(await kestu.buildRequest({ project, inputs: { count: 4 } }));
      assert.deepEqual(Object.keys(request.sources), ['lib/twice.kestu', 'main.kestu']);
      assert.deepEqual((await kestu.check(project)).files, ['lib/twice.kestu', 'main.kestu']);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a tool that throws, or returns what cannot be sent, fails the call with MCP_RESULT', async () => {
  const failures = [
    () => { throw new Error('search service down'); },
    async () => { throw new Error('search service down'); },
    () => ['not', 'a', 'record'],
    () => ({ x: NaN }),
    () => ({ big: 'x'.repeat(70000) }),
  ];
  await assert.rejects(kestu.run({ project: ECHO, tool: () => ({ words: Array.from({ length: 3000 }, (_, i) => `w${i % 10}xxxx`) }) }), (e) => {
    assert.match(e.toolError.message, /^the tool's result is too large for the reply frame: \d+ bytes encoded \(the tagged value form; \d+ bytes as plain JSON\), the limit is 65536/);
    const [encoded, plain] = e.toolError.message.match(/\d+/g).map(Number);
    assert.ok(encoded > 65536 && plain < encoded, e.toolError.message);
    return true;
  });
  for (const tool of failures) {
    await assert.rejects(kestu.run({ project: ECHO, tool }), (e) => {
      assert.deepEqual([e.code, e.phase], ['MCP_RESULT', 'runtime']);
      assert.ok(e.toolError instanceof Error);
      assert.equal(e.cause, e.toolError);
      return true;
    });
  }
});

test('the runner deadline does not wait for a hung tool', async (t) => {
  let release;
  let finished = false;
  const hung = new Promise((r) => { release = r; });
  await assert.rejects(
    kestu.run({ project: ECHO, budget: { deadlineMs: 200 }, tool: async () => { await hung; finished = true; return {}; } }),
    (e) => e instanceof kestu.KestuError && e.phase === 'host',
  );
  assert.equal(finished, false);
  release();
});

test('a runner that dies, hangs or answers nonsense gives a clear error and leaves no process', async () => {
  const cases = [
    ['cat >/dev/null; echo oops >&2; exit 3', kestu.RunnerCrashed, /status 3.*oops/s],
    ['kill -9 $$', kestu.RunnerCrashed, /SIGKILL/],
    ["cat >/dev/null; echo '{\"format\":'", kestu.ProtocolError, /not JSON/],
    ["cat >/dev/null; printf '%s' '{}'", kestu.ProtocolError, /not one line/],
    ["cat >/dev/null; printf '{}\\n{}\\n'", kestu.ProtocolError, /not one line/],
    ["cat >/dev/null; echo '[1]'", kestu.ProtocolError, /not a response/],
  ];
  for (const [script, type, text] of cases) {
    await assert.rejects(kestu.run({ project: ECHO, tool: echo, runner: fakeRunner(script) }), (e) => {
      assert.ok(e instanceof type && e instanceof kestu.RunnerError, `${script}: ${e}`);
      assert.match(e.message, text);
      return true;
    });
  }
  // Standard error is kept to its last 64 KiB, however much comes.
  const flood = "cat >/dev/null; head -c 50000000 /dev/zero | tr '\\0' e >&2; echo the-end >&2; exit 1";
  await assert.rejects(kestu.run({ project: ECHO, tool: echo, runner: fakeRunner(flood) }), (e) => {
    assert.ok(e instanceof kestu.RunnerCrashed, String(e));
    assert.equal(Buffer.byteLength(e.stderr), 64 * 1024);
    assert.ok(/^e+the-end\n$/.test(e.stderr), 'the end of standard error is kept');
    return true;
  });
  const pidFile = path.join(os.tmpdir(), `kestu-hung-${process.pid}`);
  await assert.rejects(
    kestu.run({ project: ECHO, tool: echo, runner: fakeRunner(`echo $$ > ${pidFile}; exec sleep 60`), timeoutMs: 500 }),
    kestu.RunnerTimeout,
  );
  assert.equal(alive(Number(fs.readFileSync(pidFile, 'utf8'))), false);

  const controller = new AbortController();
  const aborted = kestu.run({ project: ECHO, tool: echo, runner: fakeRunner(`echo $$ > ${pidFile}.2; exec sleep 60`), signal: controller.signal });
  while (!fs.existsSync(`${pidFile}.2`) || fs.readFileSync(`${pidFile}.2`, 'utf8') === '') await new Promise((r) => setTimeout(r, 20));
  controller.abort();
  await assert.rejects(aborted, /aborted/);
  assert.equal(alive(Number(fs.readFileSync(`${pidFile}.2`, 'utf8'))), false);
  await assert.rejects(kestu.run({ project: ECHO, runner: '/nonexistent/kestu-runner' }), kestu.RunnerNotFound);
});

test('the pool runs up to maxWorkers at once and no more', async () => {
  const pool = new kestu.Pool({ maxWorkers: 3 });
  let active = 0;
  let peak = 0;
  const waiting = [];
  // Each call waits until three are in flight together (or six have come).
  const tool = async (argument) => {
    active += 1;
    peak = Math.max(peak, active);
    await new Promise((resolve) => {
      waiting.push(resolve);
      if (waiting.length % 3 === 0) for (const r of waiting.splice(0)) r();
    });
    active -= 1;
    return { label: argument.label };
  };
  const runs = [0, 1, 2, 3, 4, 5].map((i) => pool.run({ project: ECHO, inputs: { label: String(i) }, tool }));
  const results = await Promise.all(runs);
  assert.deepEqual(results.map((r) => r.outputs.reply.label), ['0', '1', '2', '3', '4', '5']);
  assert.equal(peak, 3);
  pool.close();
  await assert.rejects(pool.run({ project: ECHO, tool: echo }), /closed/);
});

test('errors carry the catalogue explanation', async (t) => {
  const catalogue = path.join(REPO, 'docs', 'errors.md');
  const entries = kestu.wire && require('../lib/errors').parseCatalogue('## ONE\n\nFirst\nline.\n\n```kestu\n## no\n```\n## TWO\nTwo.\n');
  assert.deepEqual([...entries.keys()], ['ONE', 'TWO']);
  if (!fs.existsSync(catalogue)) {
    t.skip('docs/errors.md is not in this tree');
    return;
  }
  const text = fs.readFileSync(catalogue, 'utf8');
  const entry = text.split('## STEP_BUDGET')[1].split('\n## ')[0].trim();
  const first = entry.split(/\n\s*\n/)[0].split('\n').map((l) => l.trim()).join(' ');
  await assert.rejects(kestu.run({ project: ECHO, budget: { maxSteps: 3 }, tool: echo }), (e) => e.explanation === first);
});

test('the example runs research-brief from a packed and installed package', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-npm-'));
  try {
    const tgz = execFileSync('npm', ['pack', '--silent', '--pack-destination', work], { cwd: path.join(__dirname, '..'), encoding: 'utf8' }).trim().split('\n').pop();
    fs.writeFileSync(path.join(work, 'package.json'), '{"name":"consumer","version":"1.0.0","private":true}');
    execFileSync('npm', ['install', '--silent', '--offline', '--no-audit', '--no-fund', path.join(work, tgz)], { cwd: work });
    const installed = path.join(work, 'node_modules', 'kestu');
    assert.ok(fs.existsSync(path.join(installed, 'lib', 'index.d.ts')));
    assert.equal(fs.existsSync(path.join(installed, 'docs', 'errors.md')), fs.existsSync(path.join(REPO, 'docs', 'errors.md')));
    const out = execFileSync('node', [path.join(__dirname, '..', 'examples', 'research-brief.js')], {
      cwd: work, encoding: 'utf8', env: { ...process.env, KESTU_NODE_PACKAGE: installed },
    });
    assert.match(out, /summary = "solid-state batteries: 3 relevant sources, coverage is broad"/);
    assert.match(out, /count = 3/);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('the READMEs\' snippets run as written, from the repository\'s root', () => {
  const fence = (file, lang, mark) => {
    const blocks = fs.readFileSync(file, 'utf8').split('```' + lang + '\n').slice(1).map((b) => b.split('\n```')[0]);
    const block = blocks.find((b) => b.includes(mark));
    assert.ok(block, `${file} has a ${lang} block with ${mark}`);
    return block;
  };
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-readme-'));
  try {
    // As after `npm install ./node`: the package under node_modules/kestu.
    fs.mkdirSync(path.join(work, 'node_modules'));
    fs.symlinkSync(path.join(__dirname, '..'), path.join(work, 'node_modules', 'kestu'), 'dir');
    fs.writeFileSync(path.join(work, 'snippet.js'), fence(path.join(__dirname, '..', 'README.md'), 'js', "require('kestu')"));
    fs.writeFileSync(path.join(work, 'snippet.mjs'), fence(path.join(REPO, 'README.md'), 'ts', "from 'kestu'"));
    for (const file of ['snippet.js', 'snippet.mjs']) {
      const out = execFileSync(process.execPath, [path.join(work, file)], { cwd: REPO, encoding: 'utf8' });
      assert.match(out, /^solar: 1 relevant sources/, file);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('the typings compile against the way the README uses the library', () => {
  const tsc = path.join(__dirname, '..', 'node_modules', 'typescript', 'bin', 'tsc');
  execFileSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types')], { encoding: 'utf8' });
});

test('ES modules import the library by name', () => {
  const out = execFileSync(process.execPath, ['--input-type=module', '-e',
    `import { run, check, Pool, KestuError, RunnerTimeout, wire } from ${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))};
     console.log([run, check, Pool, KestuError, RunnerTimeout, wire.jsonTree].map((f) => typeof f).join(','));`], { encoding: 'utf8' });
  assert.equal(out.trim(), 'function,function,function,function,function,function');
});
