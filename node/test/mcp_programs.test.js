'use strict';
// kestu-mcp --programs DIR, driven by the MCP SDK's own client: the examples
// served as tools, each called with valid and invalid arguments, the inner
// tool call answered by a downstream MCP server, budgets from the server and
// a project's kestu.json, and projects edited on disk while it runs.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');
const Ajv2020 = require('ajv/dist/2020');

const REPO = path.join(__dirname, '..', '..');
process.env.KESTU_RUNNER ||= path.join(REPO, 'build', 'bin', 'kestu-runner');
process.env.KESTU_CLI ||= path.join(path.dirname(process.env.KESTU_RUNNER), 'kestu');
const SERVER = path.join(__dirname, '..', 'bin', 'kestu-mcp.js');
const TOOLS = path.join(__dirname, 'fixtures', 'example-tools-server.js');
const kestu = require('..');
const { readSettings } = require('../lib/mcp_programs');

const COUNTER = `// Counts the words of a text once the tool has been asked about it.
effect fn ask(request: Record) -> Record {
  return tools.call(request)
}

kestusky counter {
  use tools

  input text: Text

  derive reply: Record = ask({tool: "web.search", arguments: {query: text, limit: 1}})
  derive words: Int = len(text |> split(" "))

  output words
}
`;

function copyProject(from, to) {
  fs.cpSync(from, to, { recursive: true });
}

// A client on a server over a fresh folder of the three examples, a program
// with a tight budget in its kestu.json, and one that does not compile.
async function start(extra = [], downstream = ['--downstream-mcp', process.execPath, TOOLS]) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-programs-'));
  for (const name of ['research-brief', 'release-notes', 'support-triage']) copyProject(path.join(REPO, 'examples', name), path.join(dir, name));
  fs.mkdirSync(path.join(dir, 'counter'));
  fs.writeFileSync(path.join(dir, 'counter', 'main.kestu'), COUNTER);
  fs.mkdirSync(path.join(dir, 'broken'));
  fs.writeFileSync(path.join(dir, 'broken', 'main.kestu'), COUNTER.replace('len(text', 'len(txet'));
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [SERVER, '--runner', process.env.KESTU_RUNNER, '--programs', dir, ...extra, ...downstream],
    env: { ...process.env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (c) => {
    stderr += c;
  });
  const client = new Client({ name: 'kestu-programs-test', version: '1.0.0' });
  let changes = 0;
  const waiters = [];
  client.setNotificationHandler(ToolListChangedNotificationSchema, async () => {
    changes += 1;
    for (const w of waiters.splice(0)) w();
  });
  await client.connect(transport);
  const listChanged = (timeoutMs = 15000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no tools/list_changed notification')), timeoutMs);
      waiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  return { client, dir, stderr: () => stderr, changes: () => changes, listChanged };
}

async function stop(s) {
  await s.client.close();
  fs.rmSync(s.dir, { recursive: true, force: true });
}

const text = (result) => result.content.map((c) => c.text).join('\n');

test('the examples as tools: named, described and typed by their programs, called with valid and invalid arguments', async () => {
  const s = await start(['--budget', 'deadlineMs=10000']);
  try {
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), ['counter', 'release_notes', 'research_brief', 'support_triage']);
    assert.match(s.stderr(), /kestu-mcp: broken is left out: main\.kestu:\d+:\d+: UNKNOWN_REFERENCE Unknown reference txet/);
    const ajv = new Ajv2020();
    for (const tool of tools) {
      const doc = await kestu.check(path.join(s.dir, tool.name === 'counter' ? 'counter' : tool.name.replace('_', '-')));
      assert.equal(tool.description, doc.interface.description);
      const { $schema: _in, ...inputs } = doc.interface.inputs;
      const { $schema: _out, ...outputs } = doc.interface.outputs;
      assert.deepEqual(tool.inputSchema, inputs);
      assert.deepEqual(tool.outputSchema, outputs);
    }
    const calls = [
      ['research_brief', { topic: 'solar', limit: 2 }, (o) => assert.match(o.summary, /^solar: 3 relevant sources/)],
      ['release_notes', { lastTag: '1.9.0' }, (o) => assert.equal(o.nextVersion, '1.10.0')],
      ['support_triage', { slaHours: 8 }, (o) => assert.equal(o.queue, 'queue:on-call')],
    ];
    for (const [name, args, check] of calls) {
      const result = await s.client.callTool({ name, arguments: args });
      assert.equal(result.isError, false, text(result));
      const validate = ajv.compile(tools.find((t) => t.name === name).outputSchema);
      assert.ok(validate(result.structuredContent), ajv.errorsText(validate.errors));
      check(result.structuredContent);
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    }
    // Arguments that do not fit are the broker's own refusal, in English.
    const refusals = [
      ['research_brief', { limit: 'three' }, 'KESTU_INPUT (phase broker): limit is Int, got the Text "three"'],
      ['research_brief', { topc: 'solar' }, 'the program declares no input topc (help: did you mean topic?)'],
      ['counter', {}, 'missing required input text (Text)'],
      ['support_triage', { ticket: [1] }, 'ticket is Record, got a list'],
      // The budget is the server's and the project's, never the caller's.
      ['research_brief', { budget: { maxSteps: 100000 } }, 'the program declares no input budget'],
    ];
    for (const [name, args, message] of refusals) {
      const result = await s.client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.ok(text(result).includes(message), `${text(result)}\nlacks ${message}`);
    }
    const unknown = await s.client.callTool({ name: 'broken', arguments: {} });
    assert.equal(unknown.isError, true);
    assert.match(text(unknown), /There is no tool "broken"; the tools are counter, release_notes, research_brief, support_triage/);
  } finally {
    await stop(s);
  }
});

test("a project's kestu.json sets its budget over the server's; a bad one leaves the project out", async () => {
  const s = await start(['--budget', 'maxSteps=100000']);
  try {
    const ok = await s.client.callTool({ name: 'counter', arguments: { text: 'a b c' } });
    assert.equal(ok.isError, false, text(ok));
    assert.deepEqual(ok.structuredContent, { words: 3 });
    // The README's kestu.json is one the server takes.
    const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
    const example = JSON.parse(readme.split('```json\n')[1].split('\n```')[0]);
    const file = path.join(s.dir, 'example-kestu.json');
    fs.writeFileSync(file, JSON.stringify(example));
    assert.deepEqual(readSettings(file, { deadlineMs: 9000, maxOutputBytes: 1000 }), { deadlineMs: example.budget.deadlineMs, maxOutputBytes: 1000, maxSteps: example.budget.maxSteps });
    // A name every object has is no budget key.
    fs.writeFileSync(file, JSON.stringify({ budget: { constructor: 5 } }));
    assert.throws(() => readSettings(file, {}), /kestu\.json: unknown budget key constructor/);
    fs.writeFileSync(path.join(s.dir, 'counter', 'kestu.json'), JSON.stringify({ budget: { maxSteps: 5 } }));
    // Same tools, so no notification: a call once the folder is read again sees the new budget.
    let tight;
    for (const until = Date.now() + 15000; Date.now() < until; await new Promise((r) => setTimeout(r, 100))) {
      tight = await s.client.callTool({ name: 'counter', arguments: { text: 'a b c' } });
      if (tight.isError) break;
    }
    assert.equal(tight.isError, true);
    assert.match(text(tight), /^STEP_BUDGET \(phase runtime\)/);
    fs.writeFileSync(path.join(s.dir, 'counter', 'kestu.json'), JSON.stringify({ budget: { maxSteps: 1e9 } }));
    await s.listChanged();
    assert.ok(!(await s.client.listTools()).tools.some((t) => t.name === 'counter'));
    assert.match(s.stderr(), /counter is left out: kestu\.json: maxSteps must be a whole number from 1 to 100000, got 1000000000/);
  } finally {
    await stop(s);
  }
});

test('projects edited on disk while the server runs: the tool list follows, never half-built', async () => {
  const s = await start();
  try {
    // The broken project mended: it is served, the client told.
    fs.writeFileSync(path.join(s.dir, 'broken', 'main.kestu'), COUNTER.replace('kestusky counter', 'kestusky mended'));
    await s.listChanged();
    let names = (await s.client.listTools()).tools.map((t) => t.name);
    assert.ok(names.includes('mended'), names.join());
    assert.match(s.stderr(), /broken is served again as mended/);
    // A served project broken: it leaves the list with its diagnostic, and a call to it is refused.
    const main = path.join(s.dir, 'research-brief', 'main.kestu');
    fs.writeFileSync(main, fs.readFileSync(main, 'utf8').replace('derive count: Int = len(sources)', 'derive count: Int = len(sorces)'));
    await s.listChanged();
    names = (await s.client.listTools()).tools.map((t) => t.name);
    assert.ok(!names.includes('research_brief'), names.join());
    assert.match(s.stderr(), /research-brief is left out: main\.kestu:\d+:\d+: UNKNOWN_REFERENCE Unknown reference sorces/);
    const gone = await s.client.callTool({ name: 'research_brief', arguments: {} });
    assert.equal(gone.isError, true);
    // An input added: the served schema changes with it.
    const counter = path.join(s.dir, 'counter', 'main.kestu');
    fs.writeFileSync(counter, COUNTER.replace('input text: Text\n', 'input text: Text\n  input shout: Truth = no\n'));
    await s.listChanged();
    const tool = (await s.client.listTools()).tools.find((t) => t.name === 'counter');
    assert.deepEqual(Object.keys(tool.inputSchema.properties), ['text', 'shout']);
    const result = await s.client.callTool({ name: 'counter', arguments: { text: 'x y', shout: 'yes' } });
    assert.deepEqual(result.structuredContent, { words: 2 });
    assert.ok(s.changes() >= 3);
  } finally {
    await stop(s);
  }
});

test('the inner call can go to a command; the server refuses a bad budget or both folders', async () => {
  const reply = path.join(REPO, 'examples', 'research-brief', 'tool-reply.json');
  const s = await start([], ['--tool-command', `cat > /dev/null; cat '${reply}'`]);
  try {
    const result = await s.client.callTool({ name: 'research_brief', arguments: { topic: 'tides' } });
    assert.equal(result.isError, false, text(result));
    assert.match(result.structuredContent.summary, /^tides: 3 relevant sources/);
  } finally {
    await stop(s);
  }
  // A reply without what the program reads: the runtime failure with kestu run's report.
  const empty = await start([], ['--tool-command', `cat > /dev/null; echo '{"engine": "none"}'`]);
  try {
    const result = await empty.client.callTool({ name: 'research_brief', arguments: {} });
    assert.equal(result.isError, true);
    assert.match(text(result), /^RECORD_FIELD \(phase runtime\)/);
    assert.match(text(result), /in derive sources \(main\.kestu:\d+:\d+\)/);
  } finally {
    await stop(empty);
  }
  for (const [args, message] of [
    [['--programs', REPO, '--budget', 'maxStep=5'], /--budget: unknown budget key maxStep \(did you mean maxSteps\?/],
    [['--programs', REPO, '--budget', 'deadlineMs=0'], /deadlineMs must be a whole number from 1 to 15000, got 0/],
    [['--project', REPO, '--programs', REPO], /give either --project or --programs/],
    [['--budget', 'maxSteps=5'], /--budget is for --programs/],
    [['--programs', path.join(REPO, 'no-such-folder')], /--programs .* is not a folder/],
  ]) {
    const done = spawnSync(process.execPath, [SERVER, ...args], { encoding: 'utf8', input: '' });
    assert.equal(done.status, 64, args.join(' '));
    assert.match(done.stderr, message);
  }
});
