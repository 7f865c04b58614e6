'use strict';
// Errors of the broker library, and the explanations of codes from the error
// catalogue (docs/errors.md: shipped in the package at pack time, or read
// from the repository when used from the source tree).

const fs = require('node:fs');
const path = require('node:path');
const { HOST_ERROR_CODES } = require('./wire');

const PACKAGE_ROOT = path.join(__dirname, '..');

// A document of the repository's docs/ folder: the packaged copy first.
function readDoc(name) {
  for (const candidate of [path.join(PACKAGE_ROOT, 'docs', name), path.join(PACKAGE_ROOT, '..', 'docs', name)]) {
    try {
      return fs.readFileSync(candidate, 'utf8');
    } catch {
      // try the next place
    }
  }
  return null;
}

function parseCatalogue(text) {
  const entries = new Map();
  let code = null;
  let lines = [];
  let fence = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('```')) fence = !fence;
    if (!fence && line.startsWith('## ')) {
      if (code) entries.set(code, lines.join('\n').trim());
      code = line.slice(3).trim();
      lines = [];
    } else if (code) {
      lines.push(line);
    }
  }
  if (code) entries.set(code, lines.join('\n').trim());
  return entries;
}

let catalogue = null;

function explain(code) {
  if (catalogue === null) {
    const text = readDoc('errors.md');
    catalogue = text ? parseCatalogue(text) : new Map();
  }
  return catalogue.get(code) ?? null;
}

// Every code with an entry, in the catalogue's order.
function catalogueCodes() {
  explain('');
  return [...catalogue.keys()];
}

function shortExplanation(code) {
  const entry = explain(code);
  if (!entry) return null;
  return entry
    .split(/\n\s*\n/, 1)[0]
    .split('\n')
    .map((l) => l.trim())
    .join(' ');
}

// A runtime failure also carries what `kestu run` finds by evaluating the
// request again in process (after the failure only): `headline` in English
// from the code and the figures, `runtimeMessage` the runtime's own message
// exactly as it wrote it (most are Russian), `derive` and its
// `deriveLocation`, `location` of the operation (else the derive), `operation`, `figures`, `notes`, `cause` and
// `help`; null (or []) where nothing was found.
class KestuError extends Error {
  constructor({ code, phase, location = null, message = null, help = null, response = null, toolError = null, report = null }) {
    const r = report ?? {};
    const explanation = shortExplanation(code);
    const headline = r.headline || null;
    const detail = message ?? headline;
    const where = location ?? (r.line ? { path: r.file, line: r.line, column: r.column } : null);
    const figures = Array.isArray(r.figures) ? r.figures : [];
    const notes = Array.isArray(r.notes) ? r.notes : [];
    const helpLine = help ?? (r.help || null);
    let text = `${code} (phase ${phase})`;
    if (where && where.line) text += ` at ${where.path ?? '?'}:${where.line}:${where.column ?? '?'}`;
    if (detail) text += `: ${detail}`;
    const derivePlace = r.derive && r.deriveLine ? { path: r.deriveFile, line: r.deriveLine, column: r.deriveColumn } : null;
    if (r.derive) {
      text += `\n  in derive ${r.derive}`;
      if (derivePlace) text += ` (${derivePlace.path}:${derivePlace.line}:${derivePlace.column})`;
      if (r.operation) text += `, at ${r.operation}`;
    }
    for (const line of figures) text += `\n  ${line}`;
    if (r.cause) text += `\n  cause: ${r.cause}`;
    if (r.runtimeMessage && r.runtimeMessage !== detail) text += `\n  runtime message: ${r.runtimeMessage}`;
    for (const note of notes) text += `\n  note: ${note}`;
    if (helpLine) text += r.derive || figures.length ? `\nhelp: ${helpLine}` : ` (help: ${helpLine})`;
    if (toolError) text += `; the tool failed: ${toolError.message ?? toolError}`;
    if (explanation) text += `\n${explanation}`;
    super(text, toolError ? { cause: toolError } : undefined);
    this.name = 'KestuError';
    this.code = code;
    this.phase = phase;
    this.location = where;
    this.detail = detail;
    this.help = helpLine;
    this.explanation = explanation;
    this.response = response;
    this.toolError = toolError;
    this.headline = headline;
    this.runtimeMessage = r.runtimeMessage || null;
    this.derive = r.derive || null;
    this.deriveLocation = derivePlace;
    this.operation = r.operation || null;
    this.figures = figures;
    this.notes = notes;
    this.failureCause = r.cause || null;
  }
}

class RunnerError extends Error {
  constructor(message, { stderr = '', exitStatus = null, signal = null } = {}) {
    super(stderr ? `${message}; its standard error ends with: ${stderr.slice(-600).trim()}` : message);
    this.name = 'RunnerError';
    this.stderr = stderr;
    this.exitStatus = exitStatus;
    this.signal = signal;
  }
}

class RunnerNotFound extends RunnerError {
  constructor(message) {
    super(message);
    this.name = 'RunnerNotFound';
  }
}

class RunnerCrashed extends RunnerError {
  constructor(message, details) {
    super(message, details);
    this.name = 'RunnerCrashed';
  }
}

class RunnerTimeout extends RunnerError {
  constructor(message, details) {
    super(message, details);
    this.name = 'RunnerTimeout';
  }
}

class ProtocolError extends RunnerError {
  constructor(message, details) {
    super(message, details);
    this.name = 'ProtocolError';
  }
}

// Throw from a tool to fail the call with a chosen host code; any other
// exception fails it with MCP_RESULT.
class ToolError extends Error {
  constructor(code, message) {
    if (!HOST_ERROR_CODES.includes(code)) {
      throw new RangeError(`${code} is not a tool failure code; use one of ${HOST_ERROR_CODES.join(', ')}`);
    }
    super(message ?? code);
    this.name = 'ToolError';
    this.code = code;
  }
}

module.exports = {
  KestuError,
  RunnerError,
  RunnerNotFound,
  RunnerCrashed,
  RunnerTimeout,
  ProtocolError,
  ToolError,
  explain,
  catalogueCodes,
  shortExplanation,
  parseCatalogue,
  readDoc,
};
