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
const { readDoc, shortExplanation, explain, catalogueCodes } = require('./errors');
const project = require('./project');

const { argumentProblem } = require('./schema');
const { FRAME_LIMIT } = require('./wire');

// Sizes a well-formed call stays far below; past them a call is refused
// before anything is written or started.
const SOURCE_TEXT_LIMIT = 1 << 20;
const SOURCE_FILE_LIMIT = 64;
const NAME_LIMIT = 256;
// What one message may hold, as the SDK's stdio transport reads it: an answer
// past it would end the client's connection instead of reaching it.
const MESSAGE_LIMIT = 10 * 1024 * 1024;

const SOURCES_SCHEMA = {
  type: 'object',
  description: 'The project files: virtual path ("main.kestu", "lib/text.kestu") to source text.',
  additionalProperties: { type: 'string', maxLength: SOURCE_TEXT_LIMIT },
  propertyNames: {
    maxLength: NAME_LIMIT,
    // Relative, with plain segments: never a place outside the project.
    pattern: '^(?!.*(?:^|/)\\.{1,2}(?:/|$))[^/\\\\\\u0000]+(?:/[^/\\\\\\u0000]+)*$',
    description: 'a relative virtual path like "lib/text.kestu"',
  },
  maxProperties: SOURCE_FILE_LIMIT,
};
const ENTRY_SCHEMA = { type: 'string', maxLength: NAME_LIMIT, description: 'Entry file; default main.kestu.' };

// The tools as advertised. With a project folder from the operator's command
// line, `sources` may be left out to use that folder; without one it is
// required, and no folder of this machine is ever read for a caller.
function toolList({ project: folder = null } = {}) {
  const sources = folder
    ? { ...SOURCES_SCHEMA, description: `${SOURCES_SCHEMA.description} Leave it out to use the project this server was started with.` }
    : SOURCES_SCHEMA;
  const required = folder ? [] : ['sources'];
  return [
    {
      name: 'kestu_check',
      description:
        'Compile a Kestu project and check it against the runner profile without running it. ' +
        'Returns {ok:true, program:{inputs, outputs with types}, profile}; a project that does not compile is an error result ' +
        '{ok:false, diagnostics:[{code, message, file, line, column, help, explanation, fixes}]}, where fixes are edits ' +
        '(file, offset and length in UTF-16 units, newText) that kestu_fix can apply.',
      inputSchema: {
        type: 'object',
        properties: { sources, entry: ENTRY_SCHEMA },
        required,
        additionalProperties: false,
      },
    },
    {
      name: 'kestu_run',
      description:
        "Run a Kestu project once. The program's one tools.call is forwarded to this server's configured downstream " +
        '(an MCP server: the call argument {tool: "<downstream tool name>", arguments: {...}} names the tool; or a command). ' +
        'Returns {ok:true, outputs, metrics, toolCall}; a failed run is an error result {ok:false, error:{code, phase, headline, location, explanation}}, ' +
        'where a runtime failure adds the English headline, the derive it happened in, the operation and its place as location, ' +
        'the figures, the help line, the runtime\'s own message (runtimeMessage) and the whole report as `kestu run` prints it. ' +
        'JSON booleans in the tool\'s result are never a Truth; booleansAsTruth: true turns them into "yes"/"no".',
      inputSchema: {
        type: 'object',
        properties: {
          sources,
          entry: ENTRY_SCHEMA,
          inputs: { type: 'object', description: 'Input values by name (Truth as true, false or null for unknown).', maxProperties: 256 },
          budget: {
            type: 'object',
            description: 'Lower limits: maxSteps (<= 100000), maxOutputBytes (<= 131072), deadlineMs (<= 15000).',
            properties: { maxSteps: { type: 'integer' }, maxOutputBytes: { type: 'integer' }, deadlineMs: { type: 'integer' } },
            additionalProperties: false,
          },
          booleansAsTruth: {
            type: 'boolean',
            description: 'Turn JSON true/false in the tool\'s result into the Truth texts "yes"/"no" (default false: it changes the reply\'s data).',
          },
        },
        required,
        additionalProperties: false,
      },
    },
    {
      name: 'kestu_guide',
      description:
        'The Kestu language guide (tour and reference). Give a topic (a stage, builtin, keyword, type, diagnostic code or any phrase) ' +
        'to get only the sections that mention it, those whose headings do first.',
      inputSchema: { type: 'object', properties: { topic: { type: 'string', maxLength: NAME_LIMIT } }, additionalProperties: false },
    },
    {
      name: 'kestu_fix',
      description:
        'Apply the definite fixes of kestu_check\'s diagnostics (with suggested: true the suggested ones too) to the sources given, ' +
        'checking again after each, until the project compiles or no fix is left. Nothing is written anywhere: returns ' +
        '{ok, sources (all of them, fixed), changed (the paths whose text changed), applied, diff, diagnostics (what is left)}; ' +
        'a project that still does not compile is an error result.',
      inputSchema: {
        type: 'object',
        properties: {
          sources,
          entry: ENTRY_SCHEMA,
          suggested: { type: 'boolean', description: 'Apply suggested fixes (likely, may change meaning) as well as definite ones.' },
        },
        required,
        additionalProperties: false,
      },
    },
    {
      name: 'kestu_explain',
      description: 'The error catalogue\'s entry for a diagnostic code (such as UNKNOWN_REFERENCE or STEP_BUDGET): what it means, its phase and a broken example with its fix.',
      inputSchema: {
        type: 'object',
        properties: { code: { type: 'string', maxLength: NAME_LIMIT, description: 'The diagnostic code, as in a diagnostic\'s or error\'s code.' } },
        required: ['code'],
        additionalProperties: false,
      },
    },
  ];
}
const TOOLS = toolList();

function reply(value, isError = false) {
  return { content: [{ type: 'text', text: JSON.stringify(value, null, 2) }], structuredContent: value, isError };
}

function describeError(e) {
  if (e instanceof kestu.KestuError) {
    const error = { code: e.code, phase: e.phase, location: e.location, explanation: e.explanation };
    if (e.detail) error.message = e.detail;
    if (e.help) error.help = e.help;
    if (e.toolError) error.toolError = String(e.toolError.message ?? e.toolError);
    // A runtime failure as `kestu run` reports it, found by the package.
    if (e.headline) {
      Object.assign(error, { headline: e.headline, runtimeMessage: e.runtimeMessage, derive: e.derive, operation: e.operation, figures: e.figures });
      if (e.notes.length) error.notes = e.notes;
      if (e.failureCause) error.cause = e.failureCause;
      error.report = e.message;
    }
    return error;
  }
  return { code: 'BROKER', phase: 'broker', message: e.message };
}

// Every process the server starts (the downstream server, each tool
// command) leads a process group of its own, so that ending it ends what it
// started too: on a timeout, when the downstream goes away, on the server's
// exit and on its signals. A watcher outside the server's group ends the
// groups still listed when the server dies without running any handler
// (SIGKILL): it learns of each group on its standard input and sees the end
// of that input when the server is gone.
const WATCHER = `trap '' INT TERM HUP
live=' '
while read -r line; do
  case $line in
    +*) live="$live\${line#+} " ;;
    -*) g=\${line#-}; case $live in *" $g "*) live="\${live%% $g *} \${live#* $g }" ;; esac ;;
  esac
done
for g in $live; do kill -KILL "-$g" 2>/dev/null; done`;

class ProcessGroups {
  constructor({ watch = true } = {}) {
    this.live = new Set();
    this.watch = watch;
    this.watcher = null;
    this.onExit = () => this.endAll();
    process.on('exit', this.onExit);
  }

  // spawn() with the child leading a new process group (and session).
  start(command, args, options) {
    if (this.watch && !this.watcher) {
      this.watcher = spawn('/bin/sh', ['-c', WATCHER], { detached: true, stdio: ['pipe', 'ignore', 'ignore'] });
      this.watcher.on('error', () => {});
      this.watcher.stdin.on('error', () => {});
      // The watcher must not keep this process alive on its own.
      this.watcher.unref();
      this.watcher.stdin._handle?.unref?.();
    }
    const child = spawn(command, args, { ...options, detached: true });
    if (child.pid) {
      this.live.add(child.pid);
      this.tell(`+${child.pid}`);
      child.once('exit', () => {
        // The leader is gone; what it left in its group goes with it.
        this.end(child.pid);
      });
    }
    return child;
  }

  tell(line) {
    if (this.watcher && this.watcher.stdin.writable) this.watcher.stdin.write(`${line}\n`);
  }

  end(pid) {
    if (!this.live.delete(pid)) return;
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // the group is empty already
    }
    this.tell(`-${pid}`);
  }

  endAll() {
    for (const pid of [...this.live]) this.end(pid);
  }

  close() {
    this.endAll();
    process.off('exit', this.onExit);
    if (this.watcher) {
      this.watcher.stdin.end();
      this.watcher = null;
    }
  }
}

let sharedGroups = null;
function defaultGroups() {
  sharedGroups ??= new ProcessGroups();
  return sharedGroups;
}

// The SDK's stdio client transport, with the server in a process group of
// its own (the SDK's own transport leaves it in ours).
class GroupStdioTransport {
  constructor({ command, args, groups, maxBufferSize }) {
    const { ReadBuffer, serializeMessage } = require('@modelcontextprotocol/sdk/shared/stdio.js');
    this.params = { command, args };
    this.groups = groups;
    this.serialize = serializeMessage;
    this.buffer = new ReadBuffer({ maxBufferSize });
    this.child = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const child = this.groups.start(this.params.command, this.params.args, { stdio: ['pipe', 'pipe', 'inherit'] });
      this.child = child;
      child.on('error', (e) => {
        reject(e);
        this.onerror?.(e);
      });
      child.on('spawn', () => resolve());
      child.on('close', () => {
        this.child = null;
        this.onclose?.();
      });
      child.stdin.on('error', (e) => this.onerror?.(e));
      child.stdout.on('error', (e) => this.onerror?.(e));
      child.stdout.on('data', (chunk) => {
        try {
          this.buffer.append(chunk);
          for (let m = this.buffer.readMessage(); m !== null; m = this.buffer.readMessage()) this.onmessage?.(m);
        } catch (e) {
          // A reply over the limit or not JSON-RPC: this connection is done.
          this.onerror?.(e);
          this.close();
        }
      });
    });
  }

  send(message) {
    return new Promise((resolve, reject) => {
      if (!this.child || !this.child.stdin.writable) {
        reject(new Error('Not connected'));
        return;
      }
      if (this.child.stdin.write(this.serialize(message))) resolve();
      else this.child.stdin.once('drain', resolve);
    });
  }

  async close() {
    const child = this.child;
    this.buffer.clear();
    if (!child) return;
    this.child = null;
    child.stdin.end();
    this.groups.end(child.pid);
    if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('close', r));
  }
}

// The downstream MCP server: started on first use and shared by every call;
// calls that come while it starts wait for that one start. When it closes
// (it died, or sent what the client could not read) the next call starts a
// new one.
class McpDownstream {
  constructor(command, args, { groups = defaultGroups() } = {}) {
    this.command = command;
    this.args = args;
    this.groups = groups;
    this.connection = null; // promise of {client, tools}
  }

  connect() {
    if (!this.connection) {
      const attempt = this.open(() => {
        // Only this connection's own end clears it, not a later one's.
        if (this.connection === attempt) this.connection = null;
      });
      this.connection = attempt;
      attempt.catch(() => {
        if (this.connection === attempt) this.connection = null;
      });
    }
    return this.connection;
  }

  async open(onClose) {
    const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
    const client = new Client({ name: 'kestu-mcp', version: '0.1.0' });
    const transport = new GroupStdioTransport({ command: this.command, args: this.args, groups: this.groups });
    client.onclose = onClose;
    try {
      await client.connect(transport);
      return { client, tools: new Set((await client.listTools()).tools.map((t) => t.name)) };
    } catch (e) {
      await client.close().catch(() => {});
      throw new Error(`cannot start the downstream MCP server: ${e.message}`);
    }
  }

  async call(argument) {
    const { client, tools } = await this.connect();
    const name = argument.tool;
    const args = argument.arguments ?? {};
    if (typeof name !== 'string' || !tools.has(name)) {
      throw new kestu.ToolError('MCP_ARGUMENT', `the downstream MCP server has no tool ${JSON.stringify(name)}`);
    }
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      throw new kestu.ToolError('MCP_ARGUMENT', 'the call argument\'s "arguments" must be a record');
    }
    const result = await client.callTool({ name, arguments: args });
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
    const connection = this.connection;
    this.connection = null;
    if (!connection) return;
    try {
      await (await connection).client.close();
    } catch {
      // it never started, or has gone already
    }
  }
}

// A command run with /bin/sh -c as the operator wrote it; it gets the call's
// argument as one line of JSON on standard input and prints the result
// record, which must fit a reply frame: past that the command is ended
// without reading on.
class CommandDownstream {
  constructor(command, timeoutMs = 20000, { groups = defaultGroups() } = {}) {
    this.command = command;
    this.timeoutMs = timeoutMs;
    this.groups = groups;
  }

  call(argument) {
    return new Promise((resolve, reject) => {
      const child = this.groups.start('/bin/sh', ['-c', this.command], { stdio: ['pipe', 'pipe', 'inherit'] });
      const out = [];
      let size = 0;
      let failure = null;
      const fail = (e) => {
        if (failure) return;
        failure = e;
        clearTimeout(timer);
        child.stdout.destroy();
        this.groups.end(child.pid);
        reject(e);
      };
      const timer = setTimeout(() => {
        fail(new kestu.ToolError('AGENT_TIMEOUT', `the tool command did not finish within ${this.timeoutMs} ms and was ended`));
      }, this.timeoutMs);
      child.on('error', (e) => fail(new Error(`cannot start the tool command: ${e.message}`)));
      child.stdout.on('data', (c) => {
        size += c.length;
        if (size > FRAME_LIMIT) {
          fail(new kestu.ToolError('MCP_RESULT', `the tool command printed more than ${FRAME_LIMIT} bytes, more than a reply frame holds; it was ended`));
          return;
        }
        out.push(c);
      });
      child.stdin.on('error', () => {});
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        if (failure) return;
        failure = true;
        if (code !== 0) {
          reject(new Error(`the tool command ${signal ? `was killed by ${signal}` : `exited with status ${code}`}`));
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

// The guide's sections (from one heading of level 2 to 4 to the next), each
// with its heading line.
function guideSections(text) {
  const sections = [];
  let current = null;
  let fence = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('```')) fence = !fence;
    if (!fence && /^#{2,4} /.test(line)) {
      current = { heading: line, lines: [] };
      sections.push(current);
    }
    if (current) current.lines.push(line);
  }
  return sections;
}

// Whether `text` mentions `topic`: as a word (a stage, builtin, keyword or
// code is matched whole, so `at` is not found in `data`), or, for a phrase,
// anywhere.
function mentions(text, topic) {
  const t = topic.trim();
  if (!t) return false;
  if (/^[A-Za-z_][A-Za-z0-9_]*$/.test(t)) return new RegExp(`(?<![A-Za-z0-9_])${t}(?![A-Za-z0-9_])`, 'i').test(text);
  return text.toLowerCase().includes(t.toLowerCase());
}

// The most sections a topic returns: a word used everywhere is better
// answered by the sections about it than by half the guide.
const GUIDE_SECTIONS_LIMIT = 8;

function guide(topic) {
  const text = guideText();
  if (!text) {
    return reply(
      { ok: false, message: 'The language guide (docs/language.md) is not installed with this server. Use kestu_check: its diagnostics carry help lines and explanations.' },
      true,
    );
  }
  if (!topic) return { content: [{ type: 'text', text }] };
  const sections = guideSections(text);
  const inHeading = sections.filter((s) => mentions(s.heading, topic));
  const inBody = sections.filter((s) => !inHeading.includes(s) && mentions(s.lines.join('\n'), topic));
  // Sections naming the topic most often come first among those that only mention it.
  const count = (s) => s.lines.join('\n').split(topic).length;
  inBody.sort((a, b) => count(b) - count(a));
  const found = [...inHeading, ...inBody];
  if (found.length === 0) {
    return { content: [{ type: 'text', text: `No section of the guide mentions "${topic}"; here is the whole guide.\n\n${text}` }] };
  }
  const shown = found.slice(0, GUIDE_SECTIONS_LIMIT);
  let out = shown.map((s) => s.lines.join('\n').trimEnd()).join('\n\n');
  if (found.length > shown.length) {
    out += `\n\n(${found.length - shown.length} more sections mention "${topic}": ${found.slice(shown.length).map((s) => s.heading.replace(/^#+ /, '')).join('; ')})`;
  }
  return { content: [{ type: 'text', text: out }] };
}

// `kestu fix --json --dry-run` on a temporary copy of the sources: the
// caller's files are never written, and no folder of this machine is
// changed (the operator's project is read, not fixed in place).
async function fixSources(args, runner) {
  const proj = project.loadProject(args.sources, args.entry);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-fix-'));
  try {
    project.writeTree(proj, folder);
    const cli = ['fix', folder, '--json', '--dry-run'];
    if (args.entry) cli.push('--entry', args.entry);
    if (args.suggested === true) cli.push('--suggested');
    const done = await project.runCli(project.findCli(runner), cli);
    let doc;
    try {
      doc = JSON.parse(done.stdout);
    } catch {
      return refused(`kestu fix gave no result (status ${done.status}): ${done.stderr.trim().slice(0, 300)}`);
    }
    const changed = doc.changed && typeof doc.changed === 'object' ? doc.changed : {};
    const out = {
      ok: doc.ok === true,
      sources: { ...proj.files, ...changed },
      changed: Object.keys(changed).sort(),
      applied: doc.applied ?? [],
      diff: doc.diff ?? '',
      diagnostics: (doc.diagnostics ?? []).map((d) => ({ ...d, explanation: d.explanation ?? shortExplanation(d.code) })),
    };
    const answer = reply(out, !out.ok);
    // The sources come back twice (as text and as structured content).
    const size = Buffer.byteLength(JSON.stringify(answer));
    if (size > MESSAGE_LIMIT - 4096) {
      return refused(
        `kestu_fix: the fixed sources make an answer of ${size} bytes, more than one message holds (${MESSAGE_LIMIT}); ` +
          'send fewer or smaller files (the entry and the files it imports)',
      );
    }
    return answer;
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// The catalogue's entry for a code, without the docs test's comments; an
// unknown code is an error result naming the nearest codes.
function explainEntry(code) {
  const wanted = String(code).trim().toUpperCase();
  const entry = explain(wanted);
  if (entry) {
    const text = `## ${wanted}\n\n${entry.replace(/<!--[\s\S]*?-->[ \t]*\n?/g, '').replace(/\n{3,}/g, '\n\n').trim()}\n`;
    return { content: [{ type: 'text', text }], structuredContent: { ok: true, code: wanted, entry: text }, isError: false };
  }
  const codes = catalogueCodes();
  if (codes.length === 0) return refused('The error catalogue (docs/errors.md) is not installed with this server.');
  const near = codes.filter((c) => c.includes(wanted) || wanted.includes(c) || editDistance(c, wanted) <= 2).slice(0, 5);
  return refused(`There is no catalogue entry for ${JSON.stringify(wanted.slice(0, 80))}${near.length ? `; did you mean ${near.join(', ')}?` : '.'}`);
}

// Edits between two texts (insert, delete, replace).
function editDistance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i += 1) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j += 1) {
      const above = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[b.length];
}

// The tool of a run whose one call goes to the downstream, and the reply it
// got (null before or without one).
function forwardTo(downstream) {
  let got = null;
  const tool = downstream
    ? async (argument) => {
        got = await downstream.call(argument);
        return got;
      }
    : () => {
        throw new kestu.ToolError('MCP_RESULT', 'this server has no downstream tool configured');
      };
  return { tool, reply: () => got };
}

// A call refused before anything ran: an English message naming the argument.
function refused(message) {
  return { content: [{ type: 'text', text: message }], structuredContent: { ok: false, message }, isError: true };
}

// The server. `project` is a folder the operator named on the server's
// command line: used when a call gives no `sources`.
function createServer({ downstream = null, runner, project: folder = null } = {}) {
  const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
  const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
  const server = new Server({ name: 'kestu', version: '0.1.0' }, { capabilities: { tools: {} } });
  const tools = toolList({ project: folder });
  const schemas = new Map(tools.map((t) => [t.name, t.inputSchema]));

  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const schema = schemas.get(request.params.name);
    if (!schema) return refused(`There is no tool ${JSON.stringify(String(request.params.name).slice(0, 80))}; the tools are ${[...schemas.keys()].join(', ')}.`);
    const given = request.params.arguments ?? {};
    const problem = argumentProblem(schema, given);
    if (problem) return refused(`${request.params.name}: ${problem}.`);
    const args = { ...given, sources: given.sources ?? folder };
    switch (request.params.name) {
      case 'kestu_check': {
        try {
          const doc = await project.checkDocument(project.loadProject(args.sources, args.entry), runner);
          if (!doc.ok) {
            doc.diagnostics = doc.diagnostics.map((d) => ({ ...d, explanation: d.explanation ?? shortExplanation(d.code) }));
          }
          // A program that does not compile is a failed check: an error result
          // whose content is the diagnostics.
          return reply(doc, !doc.ok);
        } catch (e) {
          return reply({ ok: false, error: describeError(e) }, true);
        }
      }
      case 'kestu_run': {
        const { tool } = forwardTo(downstream);
        try {
          const result = await kestu.run({
            project: args.sources, entry: args.entry, inputs: args.inputs, budget: args.budget, tool, runner, booleansAsTruth: args.booleansAsTruth === true,
          });
          return reply({ ok: true, outputs: result.outputs, metrics: result.metrics, toolCall: result.calls[0] ?? null });
        } catch (e) {
          // A failed run is an error result whose content says why, in the
          // terms of this tool's arguments (budget.maxSteps, booleansAsTruth).
          return reply({ ok: false, error: describeError(e) }, true);
        }
      }
      case 'kestu_fix':
        try {
          return await fixSources(args, runner);
        } catch (e) {
          return reply({ ok: false, error: describeError(e) }, true);
        }
      case 'kestu_explain':
        return explainEntry(args.code);
      default:
        return guide(args.topic);
    }
  });
  return server;
}

module.exports = { createServer, McpDownstream, CommandDownstream, ProcessGroups, TOOLS, toolList, argumentProblem, guideText, forwardTo };
