'use strict';
// Kestu from Node: check and run Kestu projects through kestu-runner.
//
//   const kestu = require('kestu');
//   const result = await kestu.run({ project: 'examples/research-brief', inputs: { topic: 'solar' },
//                                    tool: async (call) => ({ results: [] }) });
//
// No runtime dependencies. Each run starts one runner process with pipes on
// its descriptors 3 (broker to runner) and 4 (runner to broker); descriptor 3
// stays open and silent until the runner exits, as the runner requires.

const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const wire = require('./wire');
const errors = require('./errors');
const project = require('./project');
const { checkInputs, checkBudget, cliJson } = require('./inputs');

const { KestuError, RunnerCrashed, RunnerTimeout, ProtocolError, ToolError, RunnerError } = errors;

// The runner's own host deadline is 20 s; past this the broker gives up.
const DEFAULT_TIMEOUT_MS = 30000;
// How much of the runner's standard error a failure carries: its end.
const STDERR_KEEP = 64 * 1024;
const ADAPTER_VERSION = `agent-scope-v1:${crypto.createHash('sha256').update('kestu node broker').digest('hex')}`;

// Runners alive right now: killed if this process exits first.
const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

// A tool result with its reported token usage (the reported envelope). The
// runner's profile accepts only zero figures; others end the run with
// EXECUTION_FAILURE.
class Reported {
  constructor(value, usage) {
    this.value = value;
    this.usage = usage ?? { inputTokens: 0, outputTokens: 0, reasoningTokens: 0 };
  }
}

function programInfo(doc) {
  if (!doc.ok) throw project.diagnosticError(doc.diagnostics[0] ?? { code: 'NATIVE_HOST_FAILURE', phase: 'host' });
  return doc;
}

// Checks a project without running it: the `kestu check --json` document
// ({ok: true, entry, files, program: {name, featureLevel, inputs, outputs},
// profile}); throws KestuError with the first diagnostic otherwise.
async function check(projectOrOptions, options = {}) {
  const opts = typeof projectOrOptions === 'object' && projectOrOptions && 'project' in projectOrOptions ? projectOrOptions : { ...options, project: projectOrOptions };
  const proj = project.loadProject(opts.project, opts.entry);
  return programInfo(await project.checkDocument(proj, opts.runner));
}

// The request text of a run, exactly as the runner requires it.
async function buildRequest({ project: p, inputs, budget, entry, runner, adapterVersion }) {
  const proj = project.loadProject(p, entry);
  const doc = programInfo(await project.checkDocument(proj, runner));
  return requestText(project.narrow(proj, doc), doc, inputs, budget, adapterVersion);
}

// Inputs and budget are checked here, so that a wrong one is named before
// any runner starts.
function requestText(proj, doc, inputs = {}, budget = {}, adapterVersion) {
  inputs = inputs ?? {};
  budget = budget ?? {};
  checkInputs(doc.program, inputs);
  checkBudget(budget);
  const types = new Map(doc.program.inputs.map((i) => [i.name, i.type]));
  const pairs = Object.entries(inputs).map(([name, value]) => [name, wire.typedTree(value, types.get(name))]);
  const request = {
    format: wire.REQUEST_FORMAT,
    operation: 'run',
    entry: proj.entry,
    sources: project.sourcesRecord(proj),
    inputs: pairs,
    host: { adapterVersion: adapterVersion ?? ADAPTER_VERSION },
    budget: { ...budget },
  };
  const text = wire.dumps(request);
  if (Buffer.byteLength(text, 'utf8') > wire.REQUEST_LIMIT) {
    throw new RangeError(`the request is larger than the runner's ${wire.REQUEST_LIMIT} bytes`);
  }
  return text;
}

// `value` with every JSON boolean turned into the Truth text "yes" or "no".
function booleansAsTruth(value) {
  if (value === true || value === false) return value ? 'yes' : 'no';
  if (Array.isArray(value)) return value.map(booleansAsTruth);
  if (wire.isPlainObject(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, booleansAsTruth(v)]));
  return value;
}

// Answers the runner's one tool-call frame; keeps both bodies for a
// failure's report.
async function serveCall(body, tool, state) {
  state.callBody = body.toString('utf8');
  const reply = await answerCall(body, tool, state);
  state.replyBody = reply.subarray(4).toString('utf8');
  return reply;
}

async function answerCall(body, tool, state) {
  let call;
  try {
    call = JSON.parse(body.toString('utf8'));
  } catch (e) {
    throw new ProtocolError(`kestu-runner sent a tool-call frame that is not JSON: ${e.message}`);
  }
  if (!wire.isPlainObject(call) || call.format !== wire.IPC_FORMAT || call.kind !== 'tool.call' || !Number.isInteger(call.sequence)) {
    throw new ProtocolError(`kestu-runner sent an unexpected tool-call frame: ${body.toString('utf8').slice(0, 200)}`);
  }
  let argument;
  try {
    argument = wire.treeValue(call.request);
  } catch (e) {
    throw new ProtocolError(`kestu-runner sent a malformed tool-call argument: ${e.message}`);
  }
  state.calls.push(argument);
  if (!tool) {
    state.failure = new Error('the program called its tool, but no tool was given to run()');
    return wire.frame(wire.errorReply(call.sequence, 'MCP_RESULT'));
  }
  try {
    let result = await tool(argument);
    let usage = null;
    if (result instanceof Reported) {
      usage = result.usage;
      result = result.value;
    }
    if (!wire.isPlainObject(result)) {
      throw new TypeError(`the tool returned ${Array.isArray(result) ? 'an array' : typeof result}; it must return a plain object (or Reported)`);
    }
    if (state.booleansAsTruth) result = booleansAsTruth(result);
    const reply = wire.resultReply(call.sequence, result, usage);
    const size = Buffer.byteLength(reply, 'utf8');
    if (size > wire.FRAME_LIMIT) {
      const plain = Buffer.byteLength(JSON.stringify(result), 'utf8');
      throw new RangeError(
        `the tool's result is too large for the reply frame: ${size} bytes encoded (the tagged value form; ${plain} bytes as plain JSON), ` +
          `the limit is ${wire.FRAME_LIMIT}; return fewer items or shorter texts`,
      );
    }
    return wire.frame(reply);
  } catch (e) {
    state.failure = e;
    return wire.frame(wire.errorReply(call.sequence, e instanceof ToolError ? e.code : 'MCP_RESULT'));
  }
}

// One runner process for one request; resolves with {stdout, stderr, code,
// signal}, rejects with a RunnerError. The runner never outlives it.
function exchange(runner, request, tool, state, { timeoutMs, signal }) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let child;
    try {
      child = spawn(runner, [], { stdio: ['pipe', 'pipe', 'pipe', 'pipe', 'pipe'], windowsHide: true });
    } catch (e) {
      reject(new RunnerError(`cannot start ${runner}: ${e.message}`));
      return;
    }
    live.add(child);
    const out = [];
    let outBytes = 0;
    // The last STDERR_KEEP bytes of standard error, kept as they come.
    let err = Buffer.alloc(0);
    let callBytes = Buffer.alloc(0);
    let frames = 0;
    const toRunner = child.stdio[3];
    const fromRunner = child.stdio[4];
    const stderrText = () => err.toString('utf8');

    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
      if (error) {
        // Kill now; the promise settles once it has really gone.
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
        const done = () => {
          live.delete(child);
          reject(error);
        };
        if (child.exitCode !== null || child.signalCode !== null) done();
        else child.once('exit', done);
        return;
      }
      live.delete(child);
      resolve(value);
    };
    const timer = setTimeout(() => {
      finish(new RunnerTimeout(`kestu-runner gave no answer within ${timeoutMs / 1000} s and was killed`, { stderr: stderrText() }));
    }, timeoutMs);
    const onAbort = () => finish(new RunnerError('the run was aborted; the runner was stopped'));
    if (signal) {
      if (signal.aborted) {
        onAbort();
        return;
      }
      signal.addEventListener('abort', onAbort);
    }

    child.on('error', (e) => finish(new RunnerError(`cannot start ${runner}: ${e.message}`)));
    for (const stream of [child.stdin, toRunner, fromRunner, child.stdout, child.stderr]) {
      // A closed pipe on the runner's side shows in its response (or its absence).
      stream.on('error', () => {});
    }
    child.stdout.on('data', (chunk) => {
      outBytes += chunk.length;
      if (outBytes > wire.REQUEST_LIMIT + 1) {
        finish(new ProtocolError(`kestu-runner wrote more than ${wire.REQUEST_LIMIT} bytes on standard output`));
        return;
      }
      out.push(chunk);
    });
    child.stderr.on('data', (chunk) => {
      err = chunk.length >= STDERR_KEEP ? Buffer.from(chunk.subarray(chunk.length - STDERR_KEEP)) : Buffer.concat([err.subarray(Math.max(0, err.length + chunk.length - STDERR_KEEP)), chunk]);
    });
    fromRunner.on('data', (chunk) => {
      callBytes = Buffer.concat([callBytes, chunk]);
      while (callBytes.length >= 4) {
        const n = callBytes.readUInt32BE(0);
        if (n === 0 || n > wire.FRAME_LIMIT) {
          finish(new ProtocolError(`kestu-runner announced a tool-call frame of ${n} bytes`));
          return;
        }
        if (callBytes.length < 4 + n) break;
        const body = callBytes.subarray(4, 4 + n);
        callBytes = callBytes.subarray(4 + n);
        frames += 1;
        if (frames > 1) {
          finish(new ProtocolError('kestu-runner sent a second tool-call frame'));
          return;
        }
        serveCall(body, tool, state).then(
          (reply) => {
            if (!settled && !toRunner.destroyed) toRunner.write(reply);
          },
          (e) => finish(e),
        );
      }
    });
    child.on('exit', () => {
      // Descriptor 3 was held open for the runner; let it go now.
      toRunner.destroy();
    });
    child.on('close', (code, sig) => {
      finish(null, { stdout: Buffer.concat(out), stderr: stderrText(), code, signal: sig });
    });
    child.stdin.end(request);
  });
}

// What `kestu diagnose` finds for a failed run (the derive, the place, the
// figures, the English headline), from the request and the recorded reply:
// evaluated again in process by the command line, so only a failure pays for
// it. Null when it cannot be had.
async function failureReport(runner, request, state, line) {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-failure-'));
  try {
    const file = path.join(folder, 'run.json');
    const record = { format: 'kestu-run-record-v1', request, call: state.callBody ?? null, reply: state.replyBody ?? null, response: line };
    fs.writeFileSync(file, JSON.stringify(record));
    const done = await project.runCli(project.findCli(runner), ['diagnose', file, '--json', '--for', 'node']);
    const doc = JSON.parse(done.stdout);
    return doc && wire.isPlainObject(doc.failure) ? doc.failure : null;
  } catch {
    return null; // the report is a help, not the answer
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function interpret(ex, doc, state) {
  if (ex.signal) throw new RunnerCrashed(`kestu-runner was killed by signal ${ex.signal}`, { stderr: ex.stderr, signal: ex.signal });
  if (ex.stdout.length === 0) {
    throw new RunnerCrashed(`kestu-runner exited with status ${ex.code} without writing a response`, { stderr: ex.stderr, exitStatus: ex.code });
  }
  let line;
  try {
    line = new TextDecoder('utf-8', { fatal: true }).decode(ex.stdout);
  } catch {
    throw new ProtocolError("kestu-runner's response is not UTF-8", { stderr: ex.stderr });
  }
  if (!line.endsWith('\n') || line.slice(0, -1).includes('\n')) {
    throw new ProtocolError(`kestu-runner's response is not one line: ${JSON.stringify(line.slice(0, 300))}`, { stderr: ex.stderr });
  }
  let response;
  try {
    response = JSON.parse(line);
  } catch (e) {
    throw new ProtocolError(`kestu-runner's response is not JSON (${e.message}): ${JSON.stringify(line.slice(0, 300))}`, { stderr: ex.stderr });
  }
  if (!wire.isPlainObject(response) || response.format !== wire.REQUEST_FORMAT) {
    throw new ProtocolError(`kestu-runner's response is not a response record: ${JSON.stringify(line.slice(0, 300))}`, { stderr: ex.stderr });
  }
  if (response.status === 'error' && wire.isPlainObject(response.error)) {
    const { code, phase, location } = response.error;
    // A program the runner's profile refuses: say which rule and how to meet it.
    const refusal = doc.profile && doc.profile.accepted === false ? doc.profile : {};
    throw new KestuError({
      code, phase, location: location ?? null, message: refusal.rule ?? null, help: refusal.help ?? null, response: line, toolError: state.failure,
      report: state.report ?? null,
    });
  }
  if (response.status !== 'ok' || !Array.isArray(response.outputs)) {
    throw new ProtocolError(`kestu-runner's response has no outputs: ${JSON.stringify(line.slice(0, 300))}`, { stderr: ex.stderr });
  }
  const types = new Map(doc.program.outputs.map((o) => [o.name, o.type]));
  const outputs = {};
  try {
    for (const [name, tree] of response.outputs) outputs[name] = wire.treeValue(tree, types.get(name));
  } catch (e) {
    throw new ProtocolError(`kestu-runner's response holds a malformed output: ${e.message}`, { stderr: ex.stderr });
  }
  return { outputs, metrics: response.metrics, calls: state.calls, response: line };
}

// Runs a project once. Options: project (folder or {path: source}), inputs
// (by the declared input types), tool (argument object -> result object or
// Reported, may be async), budget, entry, runner, timeoutMs, signal
// (AbortSignal), booleansAsTruth (turn JSON true/false in the tool's result
// into the Truth texts "yes"/"no"; off by default, as it changes the reply's
// data). Resolves with {outputs, metrics, calls, response}; rejects with
// KestuError for an error response (a runtime failure with what `kestu run`
// finds: headline, runtimeMessage, derive, location, figures, help), or a
// RunnerError.
async function run(options) {
  const { project: p, tool, entry, runner, timeoutMs = DEFAULT_TIMEOUT_MS, signal } = options ?? {};
  const runnerPath = project.findRunner(runner);
  const proj = project.loadProject(p, entry);
  const doc = programInfo(await project.checkDocument(proj, runnerPath));
  const request = requestText(project.narrow(proj, doc), doc, options.inputs, options.budget, options.adapterVersion);
  const state = { calls: [], failure: null, booleansAsTruth: options.booleansAsTruth === true };
  const ex = await exchange(runnerPath, request, tool, state, { timeoutMs, signal });
  try {
    return interpret(ex, doc, state);
  } catch (e) {
    if (!(e instanceof KestuError) || e.phase !== 'runtime') throw e;
    state.report = await failureReport(runnerPath, request, state, e.response);
    if (!state.report) throw e;
    return interpret(ex, doc, state);
  }
}

// An upper bound on the steps and output bytes a run on these inputs can
// use, before anything runs (`kestu check --cost --json`): the cost record
// with total, afterCall, canExceedBudget, per-derive figures and the
// dominant derive and stage. Rejects with KestuError when the project does
// not compile or the inputs are refused.
async function costBound({ project: p, inputs, budget, replyBytes, replyExample, scale, entry, runner } = {}) {
  if (scale != null && replyExample == null) throw new TypeError('scale is for a reply example: give replyExample too');
  if (replyExample != null && (typeof replyExample !== 'object' || Array.isArray(replyExample))) {
    throw new TypeError("replyExample must be an object, the tool's result record");
  }
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const loaded = project.loadProject(p, entry);
  const doc = programInfo(await project.checkDocument(loaded, runner));
  const proj = project.narrow(loaded, doc);
  const types = new Map(doc.program.inputs.map((i) => [i.name, i.type]));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-cost-'));
  try {
    project.writeTree(proj, folder);
    const args = ['check', folder, '--entry', proj.entry, '--cost', '--json'];
    for (const [name, value] of Object.entries(inputs ?? {})) args.push('--input', `${name}=${cliJson(value, types.get(name))}`);
    for (const [key, value] of Object.entries(budget ?? {})) args.push('--budget', `${key}=${value}`);
    if (replyBytes != null) args.push('--reply-bytes', String(Math.trunc(replyBytes)));
    if (replyExample != null) {
      // kestu reads the example as the runner would hold it, and measures it so.
      const example = path.join(folder, '.kestu-reply-example.json');
      fs.writeFileSync(example, JSON.stringify(replyExample));
      args.push('--reply-example', example);
      if (scale != null) args.push('--scale', String(Number(scale)));
    }
    const done = await project.runCli(project.findCli(runner), args);
    const text = done.stdout.trim();
    if (text.startsWith('{')) {
      const result = JSON.parse(text);
      if (result.ok && result.cost) return result.cost;
      if (result.diagnostics?.length) throw project.diagnosticError(result.diagnostics[0]);
    }
    const m = /(\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b):? ?(.*)$/m.exec(`${done.stdout}\n${done.stderr}`);
    if (m) throw new KestuError({ code: m[1], phase: 'compile', message: m[2] || null });
    throw new RunnerError(`kestu check --cost failed: ${done.stderr.trim().slice(0, 600)}`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// Runs the cases of a project folder (its tests/ folder, or `cases`) through
// `kestu test --json` and the runner: {ok, passed, failed, cases: [{name,
// file, passed, differences: [{at, message, expected?, actual?}], problem?}]}.
// Failing cases are results; a project that does not compile, or a folder
// without cases, rejects with a KestuError.
async function testProject(folder, { filter, cases, jobs, runner } = {}) {
  if (typeof folder !== 'string') throw new TypeError('test takes the project folder');
  const args = ['test', folder, '--json'];
  if (runner !== undefined || process.env.KESTU_RUNNER) args.push('--runner', project.findRunner(runner));
  if (filter !== undefined) args.push('--filter', String(filter));
  if (cases !== undefined) args.push('--cases', cases);
  if (jobs !== undefined) args.push('-j', String(Math.trunc(jobs)));
  const done = await project.runCli(project.findCli(runner), args);
  const text = done.stdout.trim();
  let doc = null;
  try {
    doc = text.startsWith('{') ? JSON.parse(text) : null;
  } catch {
    doc = null;
  }
  if (doc && Array.isArray(doc.cases)) return doc;
  if (doc?.diagnostics?.length) throw project.diagnosticError(doc.diagnostics[0]);
  throw new RunnerError(`kestu test failed: ${done.stderr.trim().slice(0, 600)}`);
}

// Runs many requests with at most maxWorkers runner processes at once.
class Pool {
  constructor({ maxWorkers = 4, runner, timeoutMs } = {}) {
    if (!(maxWorkers >= 1)) throw new RangeError('maxWorkers must be at least 1');
    this.maxWorkers = maxWorkers;
    this.defaults = { runner, timeoutMs };
    this.active = 0;
    this.queue = [];
    this.closed = false;
  }

  run(options) {
    if (this.closed) return Promise.reject(new Error('the pool is closed'));
    return new Promise((resolve, reject) => {
      this.queue.push({ options, resolve, reject });
      this.next();
    });
  }

  next() {
    while (this.active < this.maxWorkers && this.queue.length > 0) {
      const { options, resolve, reject } = this.queue.shift();
      this.active += 1;
      const merged = { ...this.defaults, ...options };
      for (const key of Object.keys(this.defaults)) if (merged[key] === undefined) merged[key] = this.defaults[key];
      run(merged)
        .then(resolve, reject)
        .finally(() => {
          this.active -= 1;
          this.next();
        });
    }
  }

  // Refuses new runs and rejects the queued ones; running ones finish.
  close() {
    this.closed = true;
    for (const { reject } of this.queue.splice(0)) reject(new Error('the pool was closed before the run started'));
  }
}

// One assignment per name, so that ES modules can import them by name.
exports.run = run;
exports.check = check;
exports.buildRequest = buildRequest;
exports.costBound = costBound;
exports.test = testProject;
exports.Pool = Pool;
exports.Reported = Reported;
exports.booleansAsTruth = booleansAsTruth;
exports.ADAPTER_VERSION = ADAPTER_VERSION;
exports.DEFAULT_TIMEOUT_MS = DEFAULT_TIMEOUT_MS;
exports.HOST_ERROR_CODES = wire.HOST_ERROR_CODES;
exports.KestuError = KestuError;
exports.RunnerError = RunnerError;
exports.RunnerNotFound = errors.RunnerNotFound;
exports.RunnerCrashed = RunnerCrashed;
exports.RunnerTimeout = RunnerTimeout;
exports.ProtocolError = ProtocolError;
exports.ToolError = ToolError;
exports.explain = errors.explain;
exports.shortExplanation = errors.shortExplanation;
exports.wire = wire;
