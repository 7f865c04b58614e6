'use strict';
// Inputs and budgets checked before the runner starts, by the declared input
// types and the runner's own limits, in the words of `kestu run`.

const { KestuError } = require('./errors');
const { isPlainObject, jsonTree } = require('./wire');

// The runner's limits: a budget may lower them, never raise them.
const BUDGET_LIMITS = { maxSteps: 100000, maxOutputBytes: 131072, deadlineMs: 15000, maxAdapterCalls: 1 };
const BUDGET_KEYS =
  'the keys are maxSteps (1 to 100000), maxOutputBytes (1 to 131072), deadlineMs (1 to 15000) and maxAdapterCalls (must be 1)';

// Case-blind edits, a swap of two neighbours counting as one.
function editDistance(a, b) {
  a = a.toLowerCase();
  b = b.toLowerCase();
  let prev2 = null;
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const row = [i];
    for (let j = 1; j <= b.length; j++) {
      row[j] = Math.min(prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) row[j] = Math.min(row[j], prev2[j - 2] + 1);
    }
    prev2 = prev;
    prev = row;
  }
  return prev[b.length];
}

// One edit for short names, about a third of the length for longer ones.
function closestName(name, candidates) {
  let best = null;
  let bestDistance = Math.max(1, Math.floor((name.length + 1) / 3)) + 1;
  for (const c of candidates) {
    if (c === name) continue;
    const d = editDistance(name, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

function describe(value) {
  if (typeof value === 'number') return `${Number.isInteger(value) ? 'the Int' : 'the Float'} ${Number.isFinite(value) ? JSON.stringify(value) : value}`;
  if (typeof value === 'bigint') return `the Int ${value}`;
  if (typeof value === 'string') return `the Text ${JSON.stringify(value)}`;
  if (typeof value === 'boolean') return `the boolean ${value}`;
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (Array.isArray(value)) return 'a list';
  if (isPlainObject(value)) return 'a record';
  return `a ${typeof value === 'object' ? value.constructor?.name ?? 'object' : typeof value}`;
}

// What is wrong with `value` for `type`, or null when it fits (or the type is
// one only the runner can judge).
function misfit(value, type) {
  if (type.endsWith('?')) {
    if (value === null || value === undefined) return null;
    type = type.slice(0, -1);
  }
  if (type.length > 2 && type.endsWith('[]')) {
    if (!Array.isArray(value)) return describe(value);
    for (let i = 0; i < value.length; i++) {
      const bad = misfit(value[i], type.slice(0, -2));
      if (bad) return `${bad} at item ${i + 1}`;
    }
    return null;
  }
  let ok = true;
  if (type === 'Int') {
    const big = typeof value === 'bigint';
    ok = (big || Number.isInteger(value)) && (big ? value : Math.abs(value)) <= (big ? BigInt(Number.MAX_SAFE_INTEGER) : Number.MAX_SAFE_INTEGER);
    if (big && value < -BigInt(Number.MAX_SAFE_INTEGER)) ok = false;
  }
  else if (type === 'Float') ok = typeof value === 'number' && Number.isFinite(value);
  else if (type === 'Text') ok = typeof value === 'string';
  else if (type === 'Truth') ok = value === null || typeof value === 'boolean' || ['yes', 'no', 'unknown'].includes(value);
  else if (type === 'Record') ok = isPlainObject(value);
  return ok ? null : describe(value);
}

const inputError = (message, help = null) => new KestuError({ code: 'KESTU_INPUT', phase: 'broker', message, help });
const budgetError = (message, help) => new KestuError({ code: 'KESTU_BUDGET', phase: 'broker', message, help });

function checkInputs(program, inputs) {
  const types = new Map(program.inputs.map((i) => [i.name, i.type]));
  for (const [name, value] of Object.entries(inputs)) {
    if (!types.has(name)) {
      const names = [...types.keys()];
      const near = closestName(name, names);
      throw inputError(`the program declares no input ${name}`, near ? `did you mean ${near}?` : `its inputs are ${names.join(', ') || 'none'}`);
    }
    const bad = misfit(value, types.get(name));
    if (bad) throw inputError(`${name} is ${types.get(name)}, got ${bad}`);
  }
  for (const i of program.inputs) {
    if (!('default' in i) && !Object.hasOwn(inputs, i.name)) {
      throw inputError(`missing required input ${i.name} (${i.type})`, `give it in inputs, e.g. {${JSON.stringify(i.name)}: ...}`);
    }
  }
}

function checkBudget(budget) {
  for (const [key, value] of Object.entries(budget)) {
    if (!Object.hasOwn(BUDGET_LIMITS, key)) {
      const near = closestName(key, Object.keys(BUDGET_LIMITS));
      throw budgetError(`unknown budget key ${key}`, `${near ? `did you mean ${near}? ` : ''}${BUDGET_KEYS}`);
    }
    const shown = typeof value === 'string' ? JSON.stringify(value) : String(value);
    if (key === 'maxAdapterCalls') {
      if (value !== 1) throw budgetError(`maxAdapterCalls must be 1, got ${shown}`, 'the runner allows exactly one tool call per run');
    } else if (!Number.isInteger(value) || value < 1 || value > BUDGET_LIMITS[key]) {
      throw budgetError(`${key} must be a whole number from 1 to ${BUDGET_LIMITS[key]}, got ${shown}`, 'the runner only accepts limits at or below its own');
    }
  }
}

// An input value as the command line's --input JSON: truth values as their
// texts, everything else as JSON.
function cliJson(value, type) {
  if (type) {
    const base = type.endsWith('?') ? type.slice(0, -1) : type;
    if (base.endsWith('[]') && Array.isArray(value)) return `[${value.map((v) => cliJson(v, base.slice(0, -2))).join(',')}]`;
    if (base === 'Truth' && (value === true || value === false || value == null)) {
      return JSON.stringify(value === true ? 'yes' : value === false ? 'no' : 'unknown');
    }
  }
  jsonTree(value); // refuses what JSON cannot carry
  return JSON.stringify(value);
}

module.exports = { checkInputs, checkBudget, cliJson, closestName, misfit, BUDGET_LIMITS };
