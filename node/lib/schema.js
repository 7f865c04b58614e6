'use strict';
// Tool arguments checked against the tool's advertised inputSchema before
// anything uses them. The schemas are ours, so this knows the keywords they
// use and no more: type, properties, required, additionalProperties,
// propertyNames, pattern, maxLength, maxProperties, minimum, maximum.
// Anything a schema does not allow is refused with an English sentence that
// names the argument, in the caller's own terms.

function kindOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'number') return Number.isInteger(value) ? 'a whole number' : 'a number';
  if (typeof value === 'object') return 'an object';
  if (typeof value === 'string') return 'a string';
  if (typeof value === 'boolean') return 'true or false';
  return typeof value;
}

function typeName(schema) {
  switch (schema.type) {
    case 'object':
      if (schema.additionalProperties && schema.additionalProperties.type === 'string') return 'an object of strings';
      return 'an object';
    case 'integer':
      return 'a whole number';
    case 'number':
      return 'a number';
    case 'string':
      return 'a string';
    case 'boolean':
      return 'true or false';
    case 'array':
      return 'an array';
    default:
      return schema.type;
  }
}

function hasType(schema, value) {
  switch (schema.type) {
    case undefined:
      return true;
    case 'object':
      return value !== null && typeof value === 'object' && !Array.isArray(value);
    case 'array':
      return Array.isArray(value);
    case 'integer':
      return Number.isInteger(value);
    case 'number':
      return typeof value === 'number' && Number.isFinite(value);
    default:
      return typeof value === schema.type;
  }
}

// The name of `key` inside `where`: sources["main.kestu"], budget.maxSteps.
function inside(where, key) {
  if (/^[A-Za-z_][A-Za-z0-9_]*$/.test(key)) return where ? `${where}.${key}` : key;
  return `${where || 'arguments'}[${JSON.stringify(key.length > 80 ? `${key.slice(0, 80)}...` : key)}]`;
}

// `where` names the value for the message: "sources", "budget.maxSteps";
// empty for the arguments themselves.
function problem(schema, value, where) {
  if (!hasType(schema, value)) {
    const what = schema.description && schema.type === 'object' && schema.additionalProperties ? ` (${schema.description})` : '';
    return `${where || 'the arguments'} must be ${typeName(schema)}${what}, not ${kindOf(value)}`;
  }
  if (typeof value === 'string') {
    if (schema.maxLength !== undefined && value.length > schema.maxLength) {
      return `${where} is ${value.length} characters long; at most ${schema.maxLength} are accepted`;
    }
    if (schema.pattern !== undefined && !new RegExp(schema.pattern, 'u').test(value)) {
      return `${where} is not ${schema.description ?? `of the form ${schema.pattern}`}`;
    }
  }
  if (typeof value === 'number') {
    if (schema.minimum !== undefined && value < schema.minimum) return `${where} must be at least ${schema.minimum}`;
    if (schema.maximum !== undefined && value > schema.maximum) return `${where} must be at most ${schema.maximum}`;
  }
  if (schema.type !== 'object') return null;
  const keys = Object.keys(value);
  if (schema.maxProperties !== undefined && keys.length > schema.maxProperties) {
    return `${where || 'the arguments'} has ${keys.length} entries; at most ${schema.maxProperties} are accepted`;
  }
  for (const key of keys) {
    const inner = inside(where, key);
    if (schema.propertyNames) {
      const p = problem({ type: 'string', ...schema.propertyNames }, key, `the name ${JSON.stringify(key.slice(0, 80))} in ${where}`);
      if (p) return p;
    }
    const declared = schema.properties && Object.prototype.hasOwnProperty.call(schema.properties, key) ? schema.properties[key] : undefined;
    const sub = declared ?? schema.additionalProperties;
    if (sub === false || (sub === undefined && schema.additionalProperties === false)) {
      const known = Object.keys(schema.properties ?? {});
      const what = where ? `a field of ${where}` : 'an argument of this tool';
      return `${inner} is not ${what}${known.length ? `; ${where ? 'the fields are' : 'it takes'} ${known.join(', ')}` : ''}`;
    }
    if (sub && typeof sub === 'object') {
      const p = problem(sub, value[key], inner);
      if (p) return p;
    }
  }
  for (const name of schema.required ?? []) {
    if (!Object.prototype.hasOwnProperty.call(value, name)) return `${inside(where, name)} is required`;
  }
  return null;
}

// The first way `args` breaks `schema`, as a sentence naming the argument;
// null when it fits. Arguments are named as the caller wrote them.
function argumentProblem(schema, args) {
  return problem({ type: 'object', ...schema }, args ?? {}, '');
}

module.exports = { argumentProblem };
