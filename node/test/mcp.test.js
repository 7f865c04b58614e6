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
    assert.deepEqual(tools.map((t) => t.name).sort(), ['kestu_check', 'kestu_guide', 'kestu_run']);

    const broken = { 'main.kestu': RESEARCH['main.kestu'].replace('derive count: Int = len(sources)', 'derive count: Int = len(sorces)') };
    const checked = await client.callTool({ name: 'kestu_check', arguments: { sources: { ...RESEARCH, ...broken } } });
    const doc = checked.structuredContent;
    assert.equal(doc.ok, false);
    const [d] = doc.diagnostics;
    assert.equal(d.phase, 'compile');
    assert.equal(d.file, 'main.kestu');
    assert.equal(d.line, 32);
    assert.match(JSON.parse(checked.content[0].text).diagnostics[0].code, /^[A-Z_]+$/);
    if (fs.existsSync(path.join(REPO, 'docs', 'errors.md'))) assert.ok(d.explanation, 'the diagnostic carries its explanation');

    const good = await client.callTool({ name: 'kestu_check', arguments: { sources: RESEARCH } });
    assert.equal(good.structuredContent.ok, true);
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
    assert.deepEqual([lostError.code, lostError.phase, lostError.derive], ['RECORD_FIELD', 'runtime', 'sources'], JSON.stringify(lostError));
    assert.deepEqual(lostError.location, { path: 'main.kestu', line: 31, column: 30 });
    assert.match(lostError.report, /in derive sources \(main\.kestu:31:3\)/);
    assert.match(lostError.report, /fields: results/);
    const steps = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, budget: { maxSteps: 40 } } });
    assert.deepEqual([steps.structuredContent.error.code, steps.structuredContent.error.derive], ['STEP_BUDGET', 'sources']);
    assert.match(steps.structuredContent.error.report, /the budget is 40 \(maxSteps\)/);

    const badInput = await client.callTool({ name: 'kestu_run', arguments: { sources: RESEARCH, inputs: { limit: 'three' } } });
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
    } else {
      assert.equal(guide.isError, true);
    }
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
