'use strict';
// The runner's wire format: value trees, frames and the exact JSON text form.
//
// The runner accepts a request or a reply frame only when it is byte for byte
// the one writing of its own value. JSON.stringify without spacing is that
// writing (shortest round-trip numbers, minimal escapes, integer-like keys
// first) once the data is plain: `jsonTree` refuses everything that
// JSON.stringify would silently change (NaN, undefined, functions, toJSON).

const REQUEST_FORMAT = 'kestu-native-project-tools-json-v1';
const IPC_FORMAT = 'kestu-native-project-tools-ipc-v1';
const FRAME_LIMIT = 65536;
const REQUEST_LIMIT = 16777216;

// The codes a broker may report for a failed tool call.
const HOST_ERROR_CODES = Object.freeze([
  'MCP_ARGUMENT',
  'MCP_RESULT',
  'MCP_IDENTITY',
  'AGENT_TIMEOUT',
  'CANCELLED',
  'AGENT_INTENT_PENDING',
  'AGENT_REPLAY_MISSING',
  'AGENT_INTENT_CONFLICT',
  'AGENT_JOURNAL_LIMIT',
  'NATIVE_BRIDGE_HOST',
]);

function numberBits(x) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, x, false);
  let hex = '';
  for (let i = 0; i < 8; i++) hex += view.getUint8(i).toString(16).padStart(2, '0');
  return hex;
}

function bitsNumber(bits) {
  if (typeof bits !== 'string' || !/^[0-9a-f]{16}$/.test(bits)) {
    throw new TypeError(`malformed number tree bits ${JSON.stringify(bits)}`);
  }
  const view = new DataView(new ArrayBuffer(8));
  for (let i = 0; i < 8; i++) view.setUint8(i, parseInt(bits.slice(2 * i, 2 * i + 2), 16));
  return view.getFloat64(0, false);
}

function isPlainObject(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

// The value tree of plain JSON-like data (no truth trees).
function jsonTree(value, depth = 0) {
  if (depth > 512) throw new RangeError('value nested too deeply (or cyclic)');
  if (value === null) return { tag: 'null' };
  switch (typeof value) {
    case 'boolean':
      return { tag: 'boolean', value };
    case 'number':
      if (!Number.isFinite(value)) throw new RangeError(`the wire carries only finite numbers, not ${value}`);
      return { tag: 'number', bits: numberBits(value) };
    case 'bigint':
      if (value > BigInt(Number.MAX_SAFE_INTEGER) || value < -BigInt(Number.MAX_SAFE_INTEGER)) {
        throw new RangeError(`${value} has no exact binary64 form; the wire carries only binary64 numbers`);
      }
      return { tag: 'number', bits: numberBits(Number(value)) };
    case 'string':
      return { tag: 'text', value };
    default:
      break;
  }
  if (Array.isArray(value)) return { tag: 'array', items: value.map((v) => jsonTree(v, depth + 1)) };
  if (isPlainObject(value)) {
    return { tag: 'record', entries: Object.keys(value).map((k) => [k, jsonTree(value[k], depth + 1)]) };
  }
  const what = value === undefined ? 'undefined' : typeof value === 'object' ? value.constructor?.name ?? 'object' : typeof value;
  throw new TypeError(`${what} is not JSON data`);
}

function splitType(type) {
  const optional = type.endsWith('?');
  return [optional, optional ? type.slice(0, -1) : type];
}

const TRUTH_IN = new Map([
  [true, 'yes'],
  [false, 'no'],
  [null, 'unknown'],
  [undefined, 'unknown'],
  ['yes', 'yes'],
  ['no', 'no'],
  ['unknown', 'unknown'],
]);

// The tree of a value for a declared input type: true, false and null (or
// "yes", "no", "unknown") become truth trees where the base is Truth, null
// is null for other optional types; everything else is jsonTree, and the
// runner decides whether it fits (VALUE_TYPE).
function typedTree(value, type) {
  const [, base] = splitType(type);
  if (base.endsWith('[]') && Array.isArray(value)) {
    const element = base.slice(0, -2);
    return { tag: 'array', items: value.map((v) => typedTree(v, element)) };
  }
  if (base === 'Truth' && TRUTH_IN.has(value)) return { tag: 'truth', value: TRUTH_IN.get(value) };
  return jsonTree(value === undefined ? null : value);
}

// A JavaScript value from a tree, by the declared type where given: numbers,
// texts, Truth as true/false/null, records as plain objects.
function treeValue(tree, type) {
  if (!isPlainObject(tree)) throw new TypeError(`not a value tree: ${JSON.stringify(tree)}`);
  const base = type == null ? null : splitType(type)[1];
  switch (tree.tag) {
    case 'number':
      return bitsNumber(tree.bits);
    case 'text':
      return tree.value;
    case 'truth':
      if (tree.value === 'yes') return true;
      if (tree.value === 'no') return false;
      if (tree.value === 'unknown') return null;
      throw new TypeError(`malformed truth tree ${JSON.stringify(tree)}`);
    case 'boolean':
      return tree.value === true;
    case 'null':
      return null;
    case 'array': {
      const element = base && base.endsWith('[]') ? base.slice(0, -2) : null;
      return tree.items.map((item) => treeValue(item, element));
    }
    case 'record': {
      const out = {};
      for (const [key, item] of tree.entries) out[key] = treeValue(item);
      return out;
    }
    default:
      throw new TypeError(`unknown value tree tag ${JSON.stringify(tree.tag)}`);
  }
}

// The exact text form of data built from trees and plain records.
function dumps(value) {
  return JSON.stringify(value);
}

// A bridge frame: 4-byte big-endian length, then the UTF-8 body.
function frame(body) {
  const data = Buffer.from(body, 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length, 0);
  return Buffer.concat([head, data]);
}

function resultReply(sequence, record, usage) {
  const reply = { format: IPC_FORMAT, sequence, kind: 'tool.result' };
  if (usage == null) {
    reply.returnForm = 'plain-value';
    reply.value = jsonTree(record);
  } else {
    reply.returnForm = 'reported-envelope';
    reply.value = jsonTree(record);
    reply.usage = {
      inputTokens: usage.inputTokens ?? 0,
      outputTokens: usage.outputTokens ?? 0,
      reasoningTokens: usage.reasoningTokens ?? 0,
    };
  }
  return dumps(reply);
}

function errorReply(sequence, code) {
  return dumps({ format: IPC_FORMAT, sequence, kind: 'tool.error', error: { code } });
}

module.exports = {
  REQUEST_FORMAT,
  IPC_FORMAT,
  FRAME_LIMIT,
  REQUEST_LIMIT,
  HOST_ERROR_CODES,
  numberBits,
  bitsNumber,
  isPlainObject,
  jsonTree,
  typedTree,
  treeValue,
  dumps,
  frame,
  resultReply,
  errorReply,
};
