'use strict';
// The Kestu MCP server: lets a model check and run Kestu programs and read
// the language guide. The program's one tool call goes to a downstream the
// operator configured when starting the server: another MCP server, whose
// tool is named by the call's argument ({tool, arguments}), or a command.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const kestu = require('./index');
const { readDoc, shortExplanation } = require('./errors');
const project = require('./project');
const { cliJson } = require('./inputs');

const SOURCES_SCHEMA = {
  type: 'object',
  description: 'The project files: virtual path ("main.kestu", "lib/text.kestu") to source text.',
  additionalProperties: { type: 'string' },
};

const TOOLS = [
  {
    name: 'kestu_check',
    description:
      'Compile a Kestu project and check it against the runner profile without running it. ' +
      'Returns {ok:true, program:{inputs, outputs with types}, profile} or {ok:false, diagnostics:[{code, message, file, line, column, help, explanation}]}.',
    inputSchema: {
      type: 'object',
      properties: { sources: SOURCES_SCHEMA, entry: { type: 'string', description: 'Entry file; default main.kestu.' } },
      required: ['sources'],
    },
  },
  {
    name: 'kestu_run',
    description:
      "Run a Kestu project once. The program's one tools.call is forwarded to this server's configured downstream " +
      '(an MCP server: the call argument {tool: "<downstream tool name>", arguments: {...}} names the tool; or a command). ' +
      'Returns {ok:true, outputs, metrics, toolCall} or {ok:false, error:{code, phase, location, explanation}}; ' +
      'a runtime failure adds the derive it happened in, its place as location and the report of `kestu run`.',
    inputSchema: {
      type: 'object',
      properties: {
        sources: SOURCES_SCHEMA,
        entry: { type: 'string', description: 'Entry file; default main.kestu.' },
        inputs: { type: 'object', description: 'Input values by name (Truth as true, false or null for unknown).' },
        budget: {
          type: 'object',
          description: 'Lower limits: maxSteps (<= 100000), maxOutputBytes (<= 131072), deadlineMs (<= 15000).',
          properties: { maxSteps: { type: 'integer' }, maxOutputBytes: { type: 'integer' }, deadlineMs: { type: 'integer' } },
          additionalProperties: false,
        },
      },
      required: ['sources'],
    },
  },
  {
    name: 'kestu_guide',
    description: 'The Kestu language guide (tour and reference). Give a topic to get only the sections whose headings mention it.',
    inputSchema: { type: 'object', properties: { topic: { type: 'string' } } },
  },
];

function reply(value, isError = false) {
  return { content: [{ type: 'text', text: JSON.stringify(value, null, 2) }], structuredContent: value, isError };
}

function describeError(e) {
  if (e instanceof kestu.KestuError) {
    const error = { code: e.code, phase: e.phase, location: e.location, explanation: e.explanation };
    if (e.detail) error.message = e.detail;
    if (e.help) error.help = e.help;
    if (e.toolError) error.toolError = String(e.toolError.message ?? e.toolError);
    return error;
  }
  return { code: 'BROKER', phase: 'broker', message: e.message };
}

// The runner's error line has no place for a runtime failure; `kestu run`
// finds it by evaluating in process. Run it on the same sources, inputs,
// budget and tool reply and take the derive, the place and the report.
async function runtimeReport(args, reply, runner) {
  const proj = project.loadProject(args.sources, args.entry);
  const doc = await project.checkDocument(proj, runner);
  if (!doc.ok) return null;
  const types = new Map(doc.program.inputs.map((i) => [i.name, i.type]));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-report-'));
  try {
    project.writeTree(project.narrow(proj, doc), path.join(folder, 'project'));
    const cli = ['run', path.join(folder, 'project'), '--entry', doc.entry, '--runner', project.findRunner(runner)];
    for (const [name, value] of Object.entries(args.inputs ?? {})) cli.push('--input', `${name}=${cliJson(value, types.get(name))}`);
    for (const [key, value] of Object.entries(args.budget ?? {})) cli.push('--budget', `${key}=${value}`);
    if (reply) {
      fs.writeFileSync(path.join(folder, 'reply.json'), JSON.stringify(reply));
      cli.push('--tool-reply', path.join(folder, 'reply.json'));
    }
    const done = await project.runCli(project.findCli(runner), cli);
    const report = done.stderr.trim();
    if (done.status === 0 || !report) return null;
    const place = (m) => m && { path: m[1], line: Number(m[2]), column: Number(m[3]) };
    const derive = /^\s*in derive (\S+) \(([^():]+):(\d+):(\d+)\)/m.exec(report);
    const at = place(/^\s*at .* at ([^\s():]+):(\d+):(\d+)$/m.exec(report));
    return { derive: derive ? derive[1] : null, location: at ?? place(derive && derive.slice(1)), report };
  } catch {
    return null; // the report is a help, not the answer
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// The downstream MCP server, started on first use and kept for later runs.
class McpDownstream {
  constructor(command, args) {
    this.command = command;
    this.args = args;
    this.client = null;
    this.tools = null;
  }

  async connect() {
    if (this.client) return;
    const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
    const client = new Client({ name: 'kestu-mcp', version: '0.1.0' });
    await client.connect(new StdioClientTransport({ command: this.command, args: this.args, stderr: 'inherit' }));
    this.client = client;
    this.tools = new Set((await client.listTools()).tools.map((t) => t.name));
  }

  async call(argument) {
    await this.connect();
    const name = argument.tool;
    const args = argument.arguments ?? {};
    if (typeof name !== 'string' || !this.tools.has(name)) {
      throw new kestu.ToolError('MCP_ARGUMENT', `the downstream MCP server has no tool ${JSON.stringify(name)}`);
    }
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      throw new kestu.ToolError('MCP_ARGUMENT', 'the call argument\'s "arguments" must be a record');
    }
    const result = await this.client.callTool({ name, arguments: args });
    if (result.isError) throw new kestu.ToolError('MCP_RESULT', `the downstream tool ${name} failed`);
    if (result.structuredContent && typeof result.structuredContent === 'object' && !Array.isArray(result.structuredContent)) {
      return result.structuredContent;
    }
    const texts = (result.content ?? []).filter((c) => c.type === 'text');
    if (texts.length === 1) {
      try {
        const parsed = JSON.parse(texts[0].text);
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed;
      } catch {
        // not JSON: hand the content over as it is
      }
    }
    return { content: result.content ?? [] };
  }

  async close() {
    if (this.client) await this.client.close();
    this.client = null;
  }
}

// A command run with /bin/sh -c as the operator wrote it; it gets the call's
// argument as one line of JSON on standard input and prints the result record.
class CommandDownstream {
  constructor(command, timeoutMs = 20000) {
    this.command = command;
    this.timeoutMs = timeoutMs;
  }

  call(argument) {
    return new Promise((resolve, reject) => {
      const child = spawn('/bin/sh', ['-c', this.command], { stdio: ['pipe', 'pipe', 'inherit'] });
      const out = [];
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new kestu.ToolError('AGENT_TIMEOUT', `the tool command did not finish within ${this.timeoutMs} ms`));
      }, this.timeoutMs);
      child.on('error', (e) => {
        clearTimeout(timer);
        reject(new Error(`cannot start the tool command: ${e.message}`));
      });
      child.stdout.on('data', (c) => out.push(c));
      child.stdin.on('error', () => {});
      child.on('close', (code) => {
        clearTimeout(timer);
        if (code !== 0) {
          reject(new Error(`the tool command exited with status ${code}`));
          return;
        }
        try {
          resolve(JSON.parse(Buffer.concat(out).toString('utf8')));
        } catch (e) {
          reject(new Error(`the tool command printed no JSON record: ${e.message}`));
        }
      });
      child.stdin.end(`${JSON.stringify(argument)}\n`);
    });
  }

  async close() {}
}

// The guide as a reader sees it: without the HTML comments that carry the
// docs test's expectations.
function guideText() {
  const text = readDoc('language.md');
  return text && text.replace(/<!--[\s\S]*?-->[ \t]*\n?/g, '').replace(/\n{3,}/g, '\n\n');
}

function guide(topic) {
  const text = guideText();
  if (!text) {
    return reply(
      { ok: false, message: 'The language guide (docs/language.md) is not installed with this server. Use kestu_check: its diagnostics carry help lines and explanations.' },
      true,
    );
  }
  if (!topic) return { content: [{ type: 'text', text }] };
  const sections = [];
  let current = null;
  let fence = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('```')) fence = !fence;
    if (!fence && /^#{2,4} /.test(line)) {
      current = line.toLowerCase().includes(topic.toLowerCase()) ? [] : null;
      if (current) sections.push(current);
    }
    if (current) current.push(line);
  }
  if (sections.length === 0) {
    return { content: [{ type: 'text', text: `No section of the guide mentions "${topic}"; here is the whole guide.\n\n${text}` }] };
  }
  return { content: [{ type: 'text', text: sections.map((s) => s.join('\n')).join('\n\n') }] };
}

function createServer({ downstream = null, runner } = {}) {
  const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
  const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
  const server = new Server({ name: 'kestu', version: '0.1.0' }, { capabilities: { tools: {} } });

  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'kestu_check': {
        try {
          const doc = await project.checkDocument(project.loadProject(args.sources, args.entry), runner);
          if (!doc.ok) {
            doc.diagnostics = doc.diagnostics.map((d) => ({ ...d, explanation: d.explanation ?? shortExplanation(d.code) }));
          }
          return reply(doc);
        } catch (e) {
          return reply({ ok: false, error: describeError(e) }, true);
        }
      }
      case 'kestu_run': {
        let toolReply = null;
        const tool = downstream
          ? async (argument) => {
              toolReply = await downstream.call(argument);
              return toolReply;
            }
          : () => {
              throw new kestu.ToolError('MCP_RESULT', 'this server has no downstream tool configured');
            };
        try {
          const result = await kestu.run({ project: args.sources, entry: args.entry, inputs: args.inputs, budget: args.budget, tool, runner });
          return reply({ ok: true, outputs: result.outputs, metrics: result.metrics, toolCall: result.calls[0] ?? null });
        } catch (e) {
          // A program's own error is a result for the model; a broken broker is the tool's failure.
          const error = describeError(e);
          if (e instanceof kestu.KestuError && e.phase === 'runtime' && !e.location && !e.toolError) {
            const found = await runtimeReport(args, toolReply, runner);
            if (found) Object.assign(error, found.location ? { location: found.location } : {}, { derive: found.derive, report: found.report });
          }
          return reply({ ok: false, error }, !(e instanceof kestu.KestuError));
        }
      }
      case 'kestu_guide':
        return guide(args.topic);
      default:
        return reply({ ok: false, message: `unknown tool ${request.params.name}` }, true);
    }
  });
  return server;
}

module.exports = { createServer, McpDownstream, CommandDownstream, TOOLS, guideText };
