'use strict';
// kestu-mcp, driven by the MCP SDK's own client over stdio, as a model's
// host would: list the tools, check a broken program, run research-brief
// with its tool call reaching a downstream MCP server (or a command).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const REPO = path.join(__dirname, '..', '..');
const RUNNER = process.env.KESTU_RUNNER || path.join(REPO, 'build', 'bin', 'kestu-runner');
const CLI = process.env.KESTU_CLI || path.join(path.dirname(RUNNER), 'kestu');
const SERVER = path.join(__dirname, '..', 'bin', 'kestu-mcp.js');
const SEARCH = path.join(__dirname, 'fixtures', 'search-server.js');

function projectSources(dir) {
  const files = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.name.endsWith('.kestu')) files[path.relative(dir, full)] = fs.readFileSync(full, 'utf8');
    }
  };
  walk(dir);
  return files;
}
const RESEARCH = projectSources(path.join(REPO, 'examples', 'research-brief'));

async function connect(args) {
  const client = new Client({ name: 'kestu-mcp-test', version: '1.0.0' });
  await client.connect(
    new StdioClientTransport({
      command: process.execPath,
      args: [SERVER, '--runner', RUNNER, ...args],
      env: { ...process.env, KESTU_CLI: CLI },
      stderr: 'inherit',
    }),
  );
  return client;
}

test('a model checks and runs a program through the MCP server', async () => {
  const client = await connect(['--downstream-mcp', process.execPath, SEARCH]);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), ['kestu_check', 'kestu_explain', 'kestu_fix', 'kestu_guide', 'kestu_run']);

    const broken = { 'main.kestu': RESEARCH['main.kestu'].replace('derive count: Int = len(sources)', 'derive count: Int = len(sorces)') };
    const checked = await client.callTool({ name: 'kestu_check', arguments: { sources: { ...RESEARCH, ...broken } } });
    const doc = checked.structuredContent;
    assert.equal(checked.isError, true, 'a failed check is an error result');
    assert.equal(doc.ok, false);
    const [d] = doc.diagnostics;
    assert.equal(d.phase, 'compile');
    assert.equal(d.file, 'main.kestu');
    assert.equal(d.line, 37);
    assert.match(JSON.parse(checked.content[0].text).diagnostics[0].code, /^[A-Z_]+$/);
    if (fs.existsSync(path.join(REPO, 'docs', 'errors.md'))) assert.ok(d.explanation, 'the diagnostic carries its explanation');

    const good = await client.callTool({ name: 'kestu_check', arguments: { sources: RESEARCH } });
    assert.equal(good.structuredContent.ok, true);
    assert.equal(good.isError, false);
    assert.deepEqual(good.structuredContent.program.inputs.map((i) => i.name), ['topic', 'limit']);

    // The program's call {tool: "web.search", arguments: {query, limit, ...}}
    // reaches the downstream server, whose results name the query.
    const ran = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: 'tidal power', limit: 3 } } });
    assert.equal(ran.isError, false);
    const out = ran.structuredContent;
    assert.equal(out.ok, true, JSON.stringify(out));
    assert.equal(out.outputs.summary, 'tidal power: 2 relevant sources, coverage is thin');
    assert.deepEqual(out.outputs.titles, ['tidal power: first', 'tidal power: second']);
    assert.equal(out.outputs.count, 2);
    assert.equal(out.toolCall.tool, 'web.search');

    // A call naming a tool the downstream does not have fails with MCP_ARGUMENT.
    const other = { ...RESEARCH, 'lib/request.kestu': RESEARCH['lib/request.kestu'].replace('"web.search"', '"web.find"') };
    const refused = await client.callTool({ name: 'kestu_run', arguments: { sources: other } });
    assert.deepEqual([refused.structuredContent.error.code, refused.structuredContent.error.phase], ['MCP_ARGUMENT', 'runtime']);
    const failing = { ...RESEARCH, 'lib/request.kestu': RESEARCH['lib/request.kestu'].replace('"web.search"', '"broken"') };
    const failed = await client.callTool({ name: 'kestu_run', arguments: { sources: failing } });
    assert.equal(failed.structuredContent.error.code, 'MCP_RESULT');

    // A runtime failure names the derive and the place, as `kestu run` does,
    // with the downstream's reply replayed: the reply has no "hits".
    const misread = { ...RESEARCH, 'main.kestu': RESEARCH['main.kestu'].replace('readRecords(response, "results")', 'readRecords(response, "hits")') };
    const lost = await client.callTool({ name: 'kestu_run', arguments: { sources: misread, inputs: { topic: 'tidal power', limit: 2 } } });
    const lostError = lost.structuredContent.error;
    assert.equal(lost.isError, true, 'a failed run is an error result');
    assert.deepEqual([lostError.code, lostError.phase, lostError.derive], ['RECORD_FIELD', 'runtime', 'sources'], JSON.stringify(lostError));
    assert.deepEqual(lostError.location, { path: 'main.kestu', line: 36, column: 30 });
    assert.equal(lostError.headline, 'the record has no field "hits"');
    assert.equal(lostError.runtimeMessage, 'Missing Record field hits.');
    assert.equal(lostError.operation, 'the builtin readRecords');
    assert.ok(lostError.figures.includes('the tool\'s reply has the fields: results'), lostError.figures.join('|'));
    assert.match(lostError.report, /in derive sources \(main\.kestu:36:3\)/);
    assert.match(lostError.report, /fields: results/);
    const steps = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, budget: { maxSteps: 40 } } });
    const stepsError = steps.structuredContent.error;
    assert.deepEqual([stepsError.code, stepsError.derive], ['STEP_BUDGET', 'sources']);
    assert.equal(stepsError.headline, 'the run used up its step budget of 40 (maxSteps)');
    assert.match(stepsError.report, /the budget is 40 \(maxSteps\)/);
    // The help names this tool's argument, not a command-line flag.
    assert.match(stepsError.help, /^raise budget\.maxSteps \(at most 100000\)/);
    assert.ok(!stepsError.help.includes('--budget'));

    const badInput = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { limit: 'three' } } });
    assert.equal(badInput.isError, true);
    assert.deepEqual(badInput.structuredContent.error, {
      code: 'KESTU_INPUT', phase: 'broker', location: null, message: 'limit is Int, got the Text "three"', explanation: badInput.structuredContent.error.explanation,
    });

    const guide = await client.callTool({ name: 'kestu_guide', arguments: {} });
    const guideFile = path.join(REPO, 'docs', 'language.md');
    if (fs.existsSync(guideFile)) {
      const text = guide.content[0].text;
      // The docs test's hidden expectations are not part of the guide a model reads.
      assert.ok(fs.readFileSync(guideFile, 'utf8').includes('<!--'));
      assert.ok(!text.includes('<!--') && !text.includes('-->') && !text.includes('expect: '), 'no HTML comment is served');
      assert.match(text, /^# /);
      assert.ok(text.includes('```kestu'));
      const section = await client.callTool({ name: 'kestu_guide', arguments: { topic: 'pipe stages' } });
      assert.match(section.content[0].text, /^### Pipe stages/);
      assert.ok(section.content[0].text.length < guide.content[0].text.length);
      // A stage, a builtin or a keyword is found in the sections' text, not
      // only in headings, and as a whole word.
      for (const topic of ['sortBy', 'orElse', 'choose', 'readTruth']) {
        const found = await client.callTool({ name: 'kestu_guide', arguments: { topic } });
        const body = found.content[0].text;
        assert.ok(!body.startsWith('No section'), topic);
        assert.ok(new RegExp(`\\b${topic}\\b`).test(body), topic);
        assert.ok(body.length < text.length, topic);
      }
      const none = await client.callTool({ name: 'kestu_guide', arguments: { topic: 'zzzqqq' } });
      assert.match(none.content[0].text, /^No section of the guide mentions "zzzqqq"/);
    } else {
      assert.equal(guide.isError, true);
    }

    if (fs.existsSync(path.join(REPO, 'docs', 'errors.md'))) {
      const entry = await client.callTool({ name: 'kestu_explain', arguments: { code: 'step_budget' } });
      assert.equal(entry.isError, false);
      assert.match(entry.content[0].text, /^## STEP_BUDGET\n/);
      assert.ok(!entry.content[0].text.includes('<!--'));
      const unknown = await client.callTool({ name: 'kestu_explain', arguments: { code: 'STEP_BUDGT' } });
      assert.equal(unknown.isError, true);
      assert.match(unknown.content[0].text, /did you mean STEP_BUDGET/);
    }
  } finally {
    await client.close();
  }
});

// kestu_fix applies the definite fixes to the sources it is given and
// answers them with what is left; the command line's `kestu fix` does the
// work on a temporary copy.
const HAS_FIX = require('node:child_process').spawnSync(CLI, ['help', 'fix']).status === 0;

test('kestu_fix returns the fixed sources and what is left', { skip: !HAS_FIX && 'this kestu has no fix command' }, async () => {
  const client = await connect([]);
  try {
    // `&&` is `and`: a definite fix.
    const broken = { ...RESEARCH, 'main.kestu': RESEARCH['main.kestu'].replace('count > 0, total', 'count > 0 && count < 100, total') };
    assert.notEqual(broken['main.kestu'], RESEARCH['main.kestu']);
    const checked = await client.callTool({ name: 'kestu_check', arguments: { sources: broken } });
    assert.equal(checked.isError, true);
    assert.ok(Array.isArray(checked.structuredContent.diagnostics[0].fixes));
    const fixed = await client.callTool({ name: 'kestu_fix', arguments: { sources: broken } });
    const doc = fixed.structuredContent;
    assert.equal(fixed.isError, false, JSON.stringify(doc));
    assert.equal(doc.ok, true);
    assert.deepEqual(doc.changed, ['main.kestu']);
    assert.equal(doc.sources['main.kestu'], RESEARCH['main.kestu'].replace('count > 0, total', 'count > 0 and count < 100, total'));
    assert.equal(doc.sources['lib/sources.kestu'], RESEARCH['lib/sources.kestu']);
    assert.deepEqual(doc.diagnostics, []);
    assert.match(doc.diff, /^--- a\/main\.kestu\n\+\+\+ b\/main\.kestu\n/);
    // What cannot be fixed is left, as an error result with its diagnostic.
    const lost = { 'main.kestu': 'kestusky p {\n  output nothing\n}\n' };
    const left = await client.callTool({ name: 'kestu_fix', arguments: { sources: lost } });
    assert.equal(left.isError, true);
    assert.equal(left.structuredContent.ok, false);
    assert.equal(left.structuredContent.sources['main.kestu'], lost['main.kestu']);
    assert.ok(left.structuredContent.diagnostics.length === 1);
    // Sources that fit a call but whose answer would not fit a message: a
    // refusal, and the connection stays up.
    const bulky = { ...broken };
    for (let i = 0; i < 60; i += 1) bulky[`lib/pad${i}.kestu`] = `// ${'x'.repeat(150000)}\n`;
    const refusedFix = await client.callTool({ name: 'kestu_fix', arguments: { sources: bulky } });
    assert.equal(refusedFix.isError, true);
    assert.match(refusedFix.content[0].text, /more than one message holds/);
    assert.equal((await client.callTool({ name: 'kestu_fix', arguments: { sources: broken } })).isError, false);
  } finally {
    await client.close();
  }
});

// The downstream's JSON booleans reach a Truth only when the caller asks.
test('a tool result\'s booleans are read as truth with booleansAsTruth', async () => {
  const source =
    'effect fn ask(request: Record) -> Record {\n  return tools.call(request)\n}\n' +
    'kestusky p {\n  use tools\n  derive answer: Record = ask({n: 1})\n' +
    '  derive done: Truth = readTruth(answer, "done")\n  output done\n}\n';
  const client = await connect(['--tool-command', `cat >/dev/null; echo '{"done": true}'`]);
  try {
    const plain = await client.callTool({ name: 'kestu_run', arguments: { sources: { 'main.kestu': source } } });
    assert.equal(plain.isError, true);
    const error = plain.structuredContent.error;
    assert.equal(error.headline, 'the tool\'s reply has the JSON boolean true under "done", where a Truth is read');
    assert.match(error.help, /booleansAsTruth/);
    const mapped = await client.callTool({ name: 'kestu_run', arguments: { sources: { 'main.kestu': source }, booleansAsTruth: true } });
    assert.equal(mapped.isError, false, JSON.stringify(mapped.structuredContent));
    assert.deepEqual(mapped.structuredContent.outputs, { done: true });
  } finally {
    await client.close();
  }
});

test('the tool call can go to a command instead', async () => {
  const reply = path.join(REPO, 'examples', 'research-brief', 'tool-reply.json');
  const client = await connect(['--tool-command', `cat >/dev/null; cat '${reply}'`]);
  try {
    const ran = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: 'solar' } } });
    assert.equal(ran.structuredContent.outputs.summary, 'solar: 3 relevant sources, coverage is broad');
    const broken = await client.callTool({ name: 'kestu_run', arguments: { sources: 'not a record' } });
    assert.equal(broken.isError, true);
  } finally {
    await client.close();
  }
});

// A caller as a model might be: arguments of the wrong types, sizes or
// names are refused as tool results that name the argument and tell
// nothing about this machine's files.
test("a call's arguments are checked against the tool's schema", async () => {
  const client = await connect([]);
  const folder = path.join(REPO, 'examples', 'research-brief');
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.find((t) => t.name === 'kestu_run').inputSchema.required, ['sources']);
    const cases = [
      ['kestu_check', { sources: folder }, /^kestu_check: sources must be an object of strings/],
      ['kestu_run', { sources: folder, inputs: { topic: 'x' } }, /^kestu_run: sources must be an object of strings/],
      ['kestu_check', {}, /^kestu_check: sources is required/],
      ['kestu_check', { sources: { 'main.kestu': 5 } }, /sources\["main\.kestu"\] must be a string, not a whole number/],
      ['kestu_check', { sources: { '../main.kestu': 'x' } }, /the name "\.\.\/main\.kestu" in sources is not a relative virtual path/],
      ['kestu_check', { sources: { '/etc/main.kestu': 'x' } }, /the name "\/etc\/main\.kestu" in sources/],
      ['kestu_check', { sources: { 'main.kestu': 'x'.repeat((1 << 20) + 1) } }, /sources\["main\.kestu"\] is 1048577 characters long; at most 1048576/],
      ['kestu_check', { sources: RESEARCH, entry: 7 }, /entry must be a string, not a whole number/],
      ['kestu_run', { sources: RESEARCH, budget: { maxSteps: 'ten' } }, /budget\.maxSteps must be a whole number, not a string/],
      ['kestu_run', { sources: RESEARCH, budget: { steps: 10 } }, /budget\.steps is not a field of budget/],
      ['kestu_run', { sources: RESEARCH, inputs: ['solar'] }, /inputs must be an object, not an array/],
      ['kestu_run', { sources: RESEARCH, project: folder }, /project is not an argument of this tool/],
      ['kestu_guide', { topic: 5 }, /^kestu_guide: topic must be a string, not a whole number/],
      ['kestu_fly', {}, /There is no tool "kestu_fly"/],
    ];
    for (const [name, args, expected] of cases) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, `${name} ${JSON.stringify(args).slice(0, 100)}`);
      assert.match(result.content[0].text, expected);
      assert.ok(!result.content[0].text.includes(REPO), 'no path of this machine is told');
    }
    // A folder that exists and one that does not are refused alike.
    const texts = [];
    for (const sources of [folder, path.join(REPO, 'no-such-folder')]) {
      texts.push((await client.callTool({ name: 'kestu_check', arguments: { sources } })).content[0].text);
    }
    assert.equal(texts[0], texts[1]);
  } finally {
    await client.close();
  }
});

test('a project folder comes only from the operator', async () => {
  const reply = path.join(REPO, 'examples', 'research-brief', 'tool-reply.json');
  const folder = path.join(REPO, 'examples', 'research-brief');
  const client = await connect(['--project', folder, '--tool-command', `cat >/dev/null; cat '${reply}'`]);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.find((t) => t.name === 'kestu_run').inputSchema.required, []);
    const ran = await client.callTool({ name: 'kestu_run', arguments: { inputs: { topic: 'solar' } } });
    assert.equal(ran.structuredContent.outputs.summary, 'solar: 3 relevant sources, coverage is broad');
    const checked = await client.callTool({ name: 'kestu_check', arguments: {} });
    assert.equal(checked.structuredContent.ok, true);
  } finally {
    await client.close();
  }
});

// Running, not ended (a zombie that nobody has reaped yet has ended).
function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

async function gone(pids, ms = 5000) {
  const end = Date.now() + ms;
  while (pids.some(alive) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return pids.filter(alive);
}

function pidsIn(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number) : [];
}

test('one downstream serves concurrent calls and is replaced after it closes', async () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kestu-mcp-'));
  const pidFile = path.join(dir, 'pids');
  // Each downstream started writes its pid (and a child of its own that
  // must end with it).
  const script = 'echo $$ >> "$0"; sleep 300 & echo $! >> "$0"; exec "$1" "$2"';
  const client = await connect(['--downstream-mcp', '/bin/sh', '-c', script, pidFile, process.execPath, SEARCH]);
  try {
    const runs = await Promise.all(
      Array.from({ length: 8 }, (_, i) => client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: `t${i}`, limit: 1 } } })),
    );
    runs.forEach((r, i) => assert.deepEqual(r.structuredContent.outputs.titles, [`t${i}: first`], JSON.stringify(r.structuredContent)));
    assert.equal(pidsIn(pidFile).length, 2, 'one downstream started');

    // A downstream that dies mid-call, or whose reply is over the client's
    // read limit, fails that call; the next call gets a new one.
    for (const tool of ['die', 'flood']) {
      const calling = { ...RESEARCH, 'lib/request.kestu': RESEARCH['lib/request.kestu'].replace('"web.search"', `"${tool}"`) };
      const failed = await client.callTool({ name: 'kestu_run', arguments: { sources: calling } });
      assert.equal(failed.structuredContent.ok, false, tool);
      const again = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: tool, limit: 1 } } });
      assert.deepEqual(again.structuredContent.outputs?.titles, [`${tool}: first`], JSON.stringify(again.structuredContent));
    }
    assert.equal(pidsIn(pidFile).length, 6);
  } finally {
    await client.close();
  }
  assert.deepEqual(await gone(pidsIn(pidFile)), [], 'every downstream and its children ended with the server');
  fs.rmSync(dir, { recursive: true, force: true });
});

// The tool command: its output bounded by a reply frame, its whole group
// ended on its timeout and with the server, however the server ends.
const COMMAND = `read line; case "$line" in
  *flood*) exec cat /dev/zero ;;
  *linger*) sleep 300 & echo $! > "$PIDS"; wait ;;
esac`;

test('a tool command is bounded in output and time, with everything it starts', async () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kestu-mcp-'));
  process.env.PIDS = path.join(dir, 'pids');
  const client = await connect(['--tool-timeout', '1000', '--tool-command', COMMAND]);
  try {
    const started = Date.now();
    const flood = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: 'flood' } } });
    assert.equal(flood.structuredContent.error.code, 'MCP_RESULT', JSON.stringify(flood.structuredContent));
    assert.match(flood.structuredContent.error.toolError, /more than 65536 bytes/);
    assert.ok(Date.now() - started < 1000, 'refused before the timeout');

    const linger = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: 'linger' } } });
    assert.equal(linger.structuredContent.error.code, 'AGENT_TIMEOUT');
    assert.equal(pidsIn(process.env.PIDS).length, 1);
    assert.deepEqual(await gone(pidsIn(process.env.PIDS)), [], "the command's children ended with it");
  } finally {
    await client.close();
    delete process.env.PIDS;
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

test("the server's end ends a running tool command's group", async () => {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kestu-mcp-'));
    const pidFile = path.join(dir, 'pids');
    process.env.PIDS = pidFile;
    const transport = new StdioClientTransport({
      command: process.execPath,
      args: [SERVER, '--runner', RUNNER, '--tool-timeout', '60000', '--tool-command', COMMAND],
      env: { ...process.env, KESTU_CLI: CLI },
      stderr: 'inherit',
    });
    delete process.env.PIDS;
    const client = new Client({ name: 'kestu-mcp-test', version: '1.0.0' });
    await client.connect(transport);
    const call = client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { topic: 'linger' } } }).catch((e) => e);
    const end = Date.now() + 10000;
    while (pidsIn(pidFile).length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    const [child] = pidsIn(pidFile);
    assert.ok(child && alive(child), 'the command runs');
    process.kill(transport.pid, signal);
    assert.deepEqual(await gone([child]), [], `the command's group ended after ${signal}`);
    await call;
    await client.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a transport failure is reported with a non-zero exit', async () => {
  // The server's exit status, as the shell that starts it sees it.
  const transport = new StdioClientTransport({
    command: '/bin/sh',
    args: ['-c', '"$0" "$@"; echo "exit status $?" >&2', process.execPath, SERVER, '--runner', RUNNER],
    env: { ...process.env, KESTU_CLI: CLI },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (c) => {
    stderr += c;
  });
  const client = new Client({ name: 'kestu-mcp-test', version: '1.0.0' });
  await client.connect(transport);
  const closed = new Promise((r) => {
    client.onclose = r;
  });
  const huge = client.callTool({ name: 'kestu_check', arguments: { sources: { 'main.kestu': 'x'.repeat(11 << 20) } } }).catch((e) => e);
  await closed;
  assert.ok((await huge) instanceof Error);
  assert.match(stderr, /kestu-mcp: .*maximum size/);
  assert.match(stderr, /exit status [1-9]/);
});
