'use strict';
// Programs served as MCP tools (`kestu-mcp --programs DIR`): each project
// folder under DIR is a tool named after its program, described by its entry's
// leading comment, with the program's inputs and outputs as its inputSchema
// and outputSchema. A call runs the program with the arguments as its inputs;
// its one tool call goes to the server's downstream. The folder is read at
// start and again whenever a file under it changes; a project that does not
// compile (or that the runner's profile refuses) is left out, its diagnostic
// on standard error, and never served half-built.

const fs = require('node:fs');
const path = require('node:path');
const kestu = require('./index');
const project = require('./project');
const { checkBudget } = require('./inputs');
const { forwardTo } = require('./mcp');

const SETTINGS = 'kestu.json';
const SETTINGS_KEYS = ['budget'];

// JSON Schema as a client validates it: without the dialect line, which
// draft-07 validators (the MCP SDK's among them) refuse to resolve.
function served(schema) {
  const { $schema, ...rest } = schema;
  return rest;
}

function diagnosticText(d) {
  const place = d.file ? `${d.file}${d.line ? `:${d.line}:${d.column}` : ''}: ` : '';
  return `${place}${d.code} ${d.message}${d.help ? ` (help: ${d.help})` : ''}`;
}

// The budget of one program: the server's, then its kestu.json's on top.
function readSettings(file, serverBudget) {
  if (!fs.existsSync(file)) return { ...serverBudget };
  let settings;
  try {
    settings = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    throw new Error(`${SETTINGS} is not JSON: ${e.message}`);
  }
  if (settings === null || typeof settings !== 'object' || Array.isArray(settings)) throw new Error(`${SETTINGS} must hold a JSON object`);
  for (const key of Object.keys(settings)) {
    if (!SETTINGS_KEYS.includes(key)) throw new Error(`${SETTINGS} has ${JSON.stringify(key)}; it may hold only ${SETTINGS_KEYS.join(', ')}`);
  }
  const own = settings.budget ?? {};
  if (own === null || typeof own !== 'object' || Array.isArray(own)) throw new Error(`${SETTINGS}'s budget must be an object`);
  try {
    checkBudget(own);
  } catch (e) {
    throw new Error(`${SETTINGS}: ${e.detail ?? e.message}${e.help ? ` (${e.help})` : ''}`);
  }
  return { ...serverBudget, ...own };
}

// One project folder as a tool, or the reason it is left out.
async function loadProgram(folder, { runner, budget }) {
  const loaded = project.loadProject(folder);
  const doc = await project.checkDocument(loaded, runner);
  if (!doc.ok) return { problem: diagnosticText(doc.diagnostics[0] ?? { code: 'NATIVE_HOST_FAILURE', message: '' }) };
  if (doc.profile && !doc.profile.accepted) {
    return { problem: `${doc.profile.code}: the runner's profile refuses it: ${doc.profile.rule}${doc.profile.help ? ` (help: ${doc.profile.help})` : ''}` };
  }
  // What is served is what was checked: the sources as read now, checked
  // again as they are, so an edit racing the read is never half in.
  const sources = project.narrow(loaded, doc).files;
  const again = await project.checkDocument(project.loadProject(sources, doc.entry), runner);
  if (!again.ok || JSON.stringify(again.interface) !== JSON.stringify(doc.interface)) {
    return { problem: 'the files changed while they were read; read again at the next change', retry: true };
  }
  let programBudget;
  try {
    programBudget = readSettings(path.join(folder, path.dirname(doc.entry), SETTINGS), budget);
  } catch (e) {
    return { problem: e.message };
  }
  const iface = doc.interface;
  return {
    tool: {
      name: iface.name,
      description: iface.description || `Runs the Kestu program ${iface.name}.`,
      inputSchema: served(iface.inputs),
      outputSchema: served(iface.outputs),
    },
    run: { sources, entry: doc.entry, budget: programBudget },
  };
}

// The project folders directly under `dir`: not hidden, holding an entry
// (main.kestu, or a single .kestu file).
function projectFolders(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (!e.isDirectory() || e.name.startsWith('.')) continue;
    const folder = path.join(dir, e.name);
    let names;
    try {
      names = fs.readdirSync(folder).filter((n) => n.endsWith('.kestu'));
    } catch {
      continue;
    }
    if (names.includes('main.kestu') || names.length === 1) out.push(folder);
  }
  return out.sort();
}

class ProgramFolder {
  constructor(dir, { runner, budget = {}, log = (line) => process.stderr.write(`${line}\n`) } = {}) {
    this.dir = path.resolve(dir);
    this.runner = runner;
    this.budget = budget;
    this.log = log;
    this.programs = new Map(); // tool name -> {tool, run}
    this.reported = new Map(); // folder -> the problem last logged
    this.onChange = () => {};
    this.loading = null;
    this.again = false;
    this.watcher = null;
    this.poller = null;
    this.timer = null;
  }

  tools() {
    return [...this.programs.values()].map((p) => p.tool);
  }

  // Reads the folder; resolves with whether the tool list changed. A load
  // asked for while one runs makes one more after it.
  load() {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.loading = (async () => {
      let changed = false;
      for (let round = 0; round === 0 || (this.again && round < 3); ++round) {
        this.again = false;
        changed = (await this.loadOnce()) || changed;
      }
      this.loading = null;
      return changed;
    })();
    return this.loading;
  }

  async loadOnce() {
    const before = JSON.stringify(this.tools());
    const next = new Map();
    let folders = [];
    try {
      folders = projectFolders(this.dir);
    } catch (e) {
      this.log(`kestu-mcp: cannot read ${this.dir}: ${e.message}`);
    }
    for (const folder of folders) {
      const shown = path.relative(this.dir, folder);
      let found;
      try {
        found = await loadProgram(folder, { runner: this.runner, budget: this.budget });
      } catch (e) {
        found = { problem: e.message };
      }
      if (found.tool && next.has(found.tool.name)) {
        found = { problem: `its program is named ${found.tool.name}, as another project's is` };
      }
      if (found.problem) {
        if (found.retry) this.again = true;
        if (this.reported.get(folder) !== found.problem) this.log(`kestu-mcp: ${shown} is left out: ${found.problem}`);
        this.reported.set(folder, found.problem);
        continue;
      }
      if (this.reported.has(folder)) this.log(`kestu-mcp: ${shown} is served again as ${found.tool.name}`);
      this.reported.delete(folder);
      next.set(found.tool.name, found);
    }
    this.programs = next;
    return JSON.stringify(this.tools()) !== before;
  }

  // Reads the folder again shortly after a file under it changes (edits
  // come in bursts), then calls onChange when the tool list changed.
  watch(onChange) {
    this.onChange = onChange;
    const changed = () => {
      clearTimeout(this.timer);
      this.timer = setTimeout(async () => {
        if (await this.load()) this.onChange();
      }, 100);
    };
    try {
      this.watcher = fs.watch(this.dir, { recursive: true }, changed);
      this.watcher.on('error', (e) => this.log(`kestu-mcp: watching ${this.dir} failed: ${e.message}`));
    } catch {
      // No recursive watching here (Node 18 on Linux): look every second.
      let seen = this.signature();
      this.poller = setInterval(() => {
        const now = this.signature();
        if (now !== seen) {
          seen = now;
          changed();
        }
      }, 1000);
    }
  }

  // The paths, sizes and times of every file under the folder.
  signature() {
    const parts = [];
    const walk = (d) => {
      let entries = [];
      try {
        entries = fs.readdirSync(d, { withFileTypes: true });
      } catch {
        return;
      }
      for (const e of entries) {
        const full = path.join(d, e.name);
        if (e.isDirectory()) walk(full);
        else {
          try {
            const st = fs.statSync(full);
            parts.push(`${full}\0${st.size}\0${st.mtimeMs}`);
          } catch {
            // gone since the listing
          }
        }
      }
    };
    walk(this.dir);
    return parts.sort().join('\n');
  }

  close() {
    clearTimeout(this.timer);
    clearInterval(this.poller);
    if (this.watcher) this.watcher.close();
    this.watcher = null;
  }
}

function textResult(text, isError) {
  return { content: [{ type: 'text', text }], isError };
}

// Runs one served program: the arguments are its inputs (the broker refuses
// those that do not fit, with KESTU_INPUT); the budget is the server's and
// the project's own, never the caller's.
async function callProgram(program, args, { downstream, runner }) {
  const { tool } = forwardTo(downstream);
  const { sources, entry, budget } = program.run;
  try {
    const result = await kestu.run({ project: sources, entry, inputs: args, budget, tool, runner });
    return { content: [{ type: 'text', text: JSON.stringify(result.outputs) }], structuredContent: result.outputs, isError: false };
  } catch (e) {
    if (!(e instanceof kestu.KestuError)) return textResult(`${program.tool.name} could not be run: ${e.message}`, true);
    // A runtime failure's text is the package's report: the English
    // headline, the derive and the place, the figures, the help line.
    return textResult(e.message, true);
  }
}

// The server of `kestu-mcp --programs DIR`. Resolves once the folder has
// been read; `close()` stops watching it.
async function createProgramServer({ dir, downstream = null, runner, budget = {}, log, watch = true }) {
  const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
  const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
  const folder = new ProgramFolder(dir, { runner, budget, log });
  await folder.load();
  const server = new Server({ name: 'kestu-programs', version: '0.1.0' }, { capabilities: { tools: { listChanged: true } } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: folder.tools() }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const name = String(request.params.name);
    const program = folder.programs.get(name);
    if (!program) {
      const names = [...folder.programs.keys()];
      return textResult(`There is no tool ${JSON.stringify(name.slice(0, 80))}; the tools are ${names.join(', ') || 'none'}.`, true);
    }
    const args = request.params.arguments ?? {};
    return callProgram(program, args, { downstream, runner });
  });
  if (watch) {
    folder.watch(() => {
      server.sendToolListChanged().catch(() => {});
    });
  }
  const close = server.close.bind(server);
  server.close = async () => {
    folder.close();
    await close();
  };
  server.programs = folder;
  return server;
}

module.exports = { createProgramServer, ProgramFolder, readSettings };
