'use strict';
// The interface schemas of `kestu check --json` (and `kestu schema`) against
// real values, with a JSON Schema validator: the inputs the tests use
// validate and the inputs the broker refuses do not; the outputs of real runs
// validate; a reply that fits the reply contract is read without a failure,
// and one that breaks it makes the run fail. Over the examples, the broker's
// echo program and seeded generated programs.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const Ajv2020 = require('ajv/dist/2020');

const REPO = path.join(__dirname, '..', '..');
process.env.KESTU_RUNNER ||= path.join(REPO, 'build', 'bin', 'kestu-runner');
process.env.KESTU_CLI ||= path.join(path.dirname(process.env.KESTU_RUNNER), 'kestu');
const kestu = require('..');

const ajv = new Ajv2020({ allErrors: true });
const validator = (schema) => ajv.compile(schema);
const example = (name) => path.join(REPO, 'examples', name);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const ECHO = { 'main.kestu': fs.readFileSync(path.join(REPO, 'tests', 'data', 'broker-echo.kestu'), 'utf8') };

// The codes of a read that the reply does not fit.
const READ_FAILURES = new Set(['RECORD_FIELD', 'VALUE_TYPE', 'TEXT_LIMIT', 'ARRAY_SCHEMA', 'SCHEMA_FIELD_MISSING', 'SCHEMA_FIELD_TYPE', 'SCHEMA_FIELD_ITEM_TYPE']);

// The members of `value` the schema lists, at every depth.
function prune(value, schema) {
  if (Array.isArray(value)) return schema.items ? value.map((v) => prune(v, schema.items)) : value;
  if (value === null || typeof value !== 'object' || !schema.properties) return value;
  const out = {};
  for (const [key, sub] of Object.entries(schema.properties)) if (key in value) out[key] = prune(value[key], sub);
  return out;
}

async function outcome(options) {
  try {
    return { result: await kestu.run(options) };
  } catch (e) {
    if (!(e instanceof kestu.KestuError)) throw e;
    return { error: e };
  }
}

// A value the broker refuses for each declared type, by its base.
const MISFITS = { Int: ['three', 1.5], Float: ['1.5', true], Text: [3, null], Truth: [1, 'maybe'], Record: [[1], 'x'] };
function misfits(type) {
  const optional = type.endsWith('?');
  const plain = optional ? type.slice(0, -1) : type;
  if (plain.endsWith('[]')) return ['x', ...MISFITS[plain.slice(0, -2)].filter((v) => v !== null).map((v) => [v])];
  return MISFITS[plain].filter((v) => !(optional && v === null));
}

const EXAMPLES = [
  ['research-brief', [{}, { topic: 'solar', limit: 2 }, { limit: 3 }]],
  ['release-notes', [{}, { lastTag: '3.0.0', since: '2026-12-01' }, { repository: { owner: 'o', name: 'n' } }]],
  ['support-triage', [{}, { slaHours: 8 }, { slaHours: null, ticket: { id: 'T-1', subject: 's', body: 'an outage', channel: 'chat' } }]],
];

for (const [name, usedInputs] of EXAMPLES) {
  test(`${name}: inputs, outputs and the reply against the program's schemas`, async () => {
    const doc = await kestu.check(example(name));
    const iface = doc.interface;
    assert.equal(iface.name, doc.program.name);
    assert.ok(iface.description.length > 20, 'the entry comment describes the program');
    const inputs = validator(iface.inputs);
    for (const given of usedInputs) assert.ok(inputs(given), `${JSON.stringify(given)}: ${ajv.errorsText(inputs.errors)}`);
    // What the schema refuses, the broker refuses too.
    const refused = [{ nosuchInput: 1 }];
    for (const i of doc.program.inputs) for (const bad of misfits(i.type)) refused.push({ [i.name]: bad });
    for (const given of refused) {
      assert.equal(inputs(given), false, JSON.stringify(given));
      await assert.rejects(kestu.run({ project: example(name), inputs: given, tool: () => ({}) }), (e) => e.code === 'KESTU_INPUT', JSON.stringify(given));
    }
    const reply = readJson(path.join(example(name), 'tool-reply.json'));
    const fits = validator(iface.reply);
    assert.ok(fits(reply), ajv.errorsText(fits.errors));
    assert.equal(iface.replyPartial, false);
    const outputs = validator(iface.outputs);
    for (const given of usedInputs) {
      const { result } = await outcome({ project: example(name), inputs: given, tool: () => reply });
      assert.ok(outputs(result.outputs), ajv.errorsText(outputs.errors));
      assert.equal(outputs({ ...result.outputs, extra: 1 }), false, 'no other outputs');
    }
    // Each field the contract requires at the top is needed: without it the run fails reading it.
    for (const field of iface.reply.required) {
      const { [field]: _, ...without } = reply;
      assert.equal(fits(without), false);
      const { error } = await outcome({ project: example(name), tool: () => without });
      assert.ok(error && READ_FAILURES.has(error.code), `${field}: ${error ? error.code : 'the run succeeded'}`);
    }
  });
}

test('every input type: the values the broker takes and returns fit, the ones it refuses do not', async () => {
  const doc = await kestu.check(ECHO);
  const inputs = validator(doc.interface.inputs);
  const outputs = validator(doc.interface.outputs);
  const given = [
    {},
    { count: -9007199254740991, ratio: 2, label: 'é', flag: true, data: { a: [1] }, counts: [1, 2], flags: [true, null, 'no'], note: null, extra: 7 },
    { flag: 'unknown', flags: ['yes', false], note: 'n', extra: null },
  ];
  for (const g of given) {
    assert.ok(inputs(g), `${JSON.stringify(g)}: ${ajv.errorsText(inputs.errors)}`);
    const { result } = await outcome({ project: ECHO, inputs: g, tool: (call) => call });
    assert.ok(outputs(result.outputs), ajv.errorsText(outputs.errors));
  }
  // Truth comes back as true, false or null only; an Int only in the safe range.
  assert.equal(outputs({ ...(await kestu.run({ project: ECHO, tool: (c) => c })).outputs, flag: 'yes' }), false);
  for (const bad of [{ count: 9007199254740992 }, { counts: new Array(4097).fill(0) }, { label: 'x'.repeat(65537) }]) {
    assert.equal(inputs(bad), false, Object.keys(bad)[0]);
    await assert.rejects(kestu.run({ project: ECHO, inputs: bad, tool: (c) => c }), kestu.KestuError, Object.keys(bad)[0]);
  }
});

test('a required input without a default, even an optional one, is required by the schema as by the broker', async () => {
  const project = {
    'main.kestu': 'effect fn ask(r: Record) -> Record {\n  return tools.call(r)\n}\nkestusky req {\n  use tools\n  input n: Int?\n  input t: Text\n  derive r: Record = ask({n: 1})\n  output n\n  output t\n}\n',
  };
  const doc = await kestu.check(project);
  const inputs = validator(doc.interface.inputs);
  for (const [given, fits] of [[{ n: null, t: 'x' }, true], [{ t: 'x' }, false], [{ n: 1 }, false]]) {
    assert.equal(inputs(given), fits, JSON.stringify(given));
    const { error } = await outcome({ project, inputs: given, tool: () => ({}) });
    assert.equal(!error, fits, JSON.stringify(given));
  }
});

test('generated programs: defaults fit, outputs of runs fit, a reply that fits the contract is read without failing', async (t) => {
  const tool = process.env.KESTU_INTERFACE_PROGRAMS;
  if (!tool) {
    t.skip('KESTU_INTERFACE_PROGRAMS is set by the build');
    return;
  }
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-interface-'));
  try {
    execFileSync(tool, [folder, '300']);
    const seen = { ran: 0, partial: 0, fitting: 0, cut: 0, breaking: 0, brokenFailed: 0 };
    for (const name of fs.readdirSync(folder).sort()) {
      const dir = path.join(folder, name);
      const reply = readJson(path.join(dir, 'reply.json'));
      const doc = await kestu.check(dir);
      const iface = doc.interface;
      const inputs = validator(iface.inputs);
      assert.ok(inputs({}), `${name}: ${ajv.errorsText(inputs.errors)}`);
      assert.equal(inputs({ n: 'three' }), false);
      const { result, error } = await outcome({ project: dir, tool: () => reply });
      if (result) {
        seen.ran += 1;
        const outputs = validator(iface.outputs);
        assert.ok(outputs(result.outputs), `${name}: ${ajv.errorsText(outputs.errors)} in ${JSON.stringify(result.outputs)}`);
      }
      if (iface.replyPartial) {
        seen.partial += 1;
        continue;
      }
      // Failures of a read of the reply itself (the generated programs also
      // give asSchema records of their own, which may not fit).
      const readFailed = error && ['RECORD_FIELD', 'VALUE_TYPE', 'ARRAY_SCHEMA'].includes(error.code);
      if (validator(iface.reply)(reply)) {
        seen.fitting += 1;
        assert.ok(!readFailed, `${name}: the reply fits the contract, yet the run failed with ${error && error.code}`);
        // Only what the contract lists is needed: the reply cut down to it still fits and is read.
        const cut = prune(reply, iface.reply);
        if (JSON.stringify(cut) === JSON.stringify(reply)) continue;
        seen.cut += 1;
        assert.ok(validator(iface.reply)(cut), name);
        const run = await outcome({ project: dir, tool: () => cut });
        const failed = run.error && ['RECORD_FIELD', 'VALUE_TYPE', 'ARRAY_SCHEMA'].includes(run.error.code);
        assert.ok(!failed, `${name}: the reply cut to the contract ${JSON.stringify(cut)} fails with ${run.error && run.error.code}`);
      } else {
        seen.breaking += 1;
        if (readFailed) seen.brokenFailed += 1;
      }
    }
    t.diagnostic(JSON.stringify(seen));
    // The runs cover all three outcomes, so the checks above were not vacuous.
    assert.ok(seen.ran > 100 && seen.fitting > 100 && seen.cut > 100 && seen.brokenFailed >= 5, JSON.stringify(seen));
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

// A declared type as the Node broker returns an output of it, written
// independently of `kestu types`.
function tsOutput(type) {
  const optional = type.endsWith('?');
  const plain = optional ? type.slice(0, -1) : type;
  const bases = { Int: 'number', Float: 'number', Text: 'string', Truth: '(boolean | null)', Record: '{ [key: string]: Json }' };
  const t = plain.endsWith('[]') ? `${bases[plain.slice(0, -2)]}[]` : bases[plain];
  return optional ? `${t} | null` : t;
}

test('kestu types --lang ts: each program typed under tsc --strict, a wrong output name or type a compile error', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-types-'));
  try {
    const projects = [...EXAMPLES.map(([name]) => [name, example(name)]), ['echo', path.join(folder, 'echo-project')]];
    fs.mkdirSync(path.join(folder, 'echo-project'));
    fs.writeFileSync(path.join(folder, 'echo-project', 'main.kestu'), ECHO['main.kestu']);
    const files = [];
    for (const [name, dir] of projects) {
      const doc = await kestu.check(dir);
      const module = name.replace(/-/g, '_');
      execFileSync(process.env.KESTU_CLI, ['types', dir, '--lang', 'ts', '--out', path.join(folder, `${module}.d.ts`)]);
      const outputs = doc.program.outputs;
      const text = outputs.find((o) => o.type === 'Text');
      const lines = [
        `import { run, check, type Tool, type Json } from 'kestu';`,
        `import type { Inputs, Outputs, Reply } from './${module}';`,
        'async function main(): Promise<void> {',
        `  const tool: Tool<Reply> = () => (${fs.existsSync(path.join(dir, 'tool-reply.json')) ? fs.readFileSync(path.join(dir, 'tool-reply.json'), 'utf8') : '{}'});`,
        `  const result = await run<Inputs, Outputs>({ project: ${JSON.stringify(dir)}, tool });`,
        // Each output is exactly its declared type: assignable both ways.
        ...outputs.map((o, i) => `  const out${i}: ${tsOutput(o.type)} = result.outputs.${o.name};\n  const back${i}: Outputs['${o.name}'] = out${i};\n  void back${i};`),
        '  // @ts-expect-error no such output',
        '  void result.outputs.noSuchOutput;',
        ...(text ? ['  // @ts-expect-error a Text output is no number', `  const wrong: number = result.outputs.${text.name};`, '  void wrong;'] : []),
        '  // @ts-expect-error no such input',
        `  await run<Inputs, Outputs>({ project: 'x', inputs: { noSuchInput: 1 } });`,
        ...doc.program.inputs.slice(0, 1).map((i) => `  // @ts-expect-error ${i.type} is no array of arrays\n  await run<Inputs, Outputs>({ project: 'x', inputs: { ${i.name}: [[]] } });`),
        `  const names: (keyof Inputs)[] = (await check<Inputs, Outputs>(${JSON.stringify(dir)})).program.inputs.map((i) => i.name);`,
        `  console.log(${outputs.map((_, i) => `out${i}`).join(', ') || "''"}, names);`,
        '}',
        'void main();',
      ];
      fs.writeFileSync(path.join(folder, `use_${module}.ts`), `${lines.join('\n')}\n`);
      files.push(`use_${module}.ts`);
    }
    const tsconfig = {
      compilerOptions: {
        strict: true, noEmit: true, target: 'es2022', module: 'node16', moduleResolution: 'node16', types: [], lib: ['es2022', 'dom'],
        baseUrl: '.', paths: { kestu: [path.join(__dirname, '..', 'lib', 'index.d.ts')] },
      },
      files,
    };
    fs.writeFileSync(path.join(folder, 'tsconfig.json'), JSON.stringify(tsconfig));
    const tsc = path.join(__dirname, '..', 'node_modules', 'typescript', 'bin', 'tsc');
    const compile = () => execFileSync(process.execPath, [tsc, '-p', folder], { encoding: 'utf8' });
    compile();
    // A reply missing a field the program needs does not type as its Reply.
    const broken = path.join(folder, 'use_research_brief.ts');
    fs.writeFileSync(broken, fs.readFileSync(broken, 'utf8').replace('"results"', '"resultz"'));
    assert.throws(compile, (e) => /use_research_brief\.ts.*error TS\d+/.test(e.stdout), 'a reply without results is a compile error');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('kestu types --lang ts: the leading comment stays a comment, whatever line breaks it holds', () => {
  const ts = require('typescript');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-types-comment-'));
  try {
    // TypeScript ends a line comment at U+2028 and U+2029 as at a line feed.
    fs.writeFileSync(path.join(folder, 'main.kestu'), `// Echo\u2028export declare const a: number;\u2029export const b = 1;\n${ECHO['main.kestu']}`);
    const text = execFileSync(process.env.KESTU_CLI, ['types', folder, '--lang', 'ts'], { encoding: 'utf8' });
    const source = ts.createSourceFile('types.d.ts', text, ts.ScriptTarget.ES2022, false);
    const kinds = new Set(source.statements.map((s) => ts.SyntaxKind[s.kind]));
    assert.deepEqual([...kinds].sort(), ['ImportDeclaration', 'InterfaceDeclaration', 'TypeAliasDeclaration']);
    assert.match(text, /^\/\/ Echo export declare const a: number; export const b = 1;/m);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test("node/README.md's typed snippet compiles against the types kestu types writes", () => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const block = readme.split('```ts\n').slice(1).map((b) => b.split('\n```')[0]).find((b) => b.includes("from './research_brief'"));
  assert.ok(block, 'node/README.md has the typed snippet');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestu-readme-types-'));
  try {
    execFileSync(process.env.KESTU_CLI, ['types', example('research-brief'), '--lang', 'ts', '--out', path.join(folder, 'research_brief.d.ts')]);
    fs.writeFileSync(path.join(folder, 'snippet.ts'), block);
    fs.writeFileSync(path.join(folder, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, target: 'es2022', module: 'node16', moduleResolution: 'node16', types: [], lib: ['es2022', 'dom'], baseUrl: '.', paths: { kestu: [path.join(__dirname, '..', 'lib', 'index.d.ts')] } },
      files: ['snippet.ts'],
    }));
    execFileSync(process.execPath, [path.join(__dirname, '..', 'node_modules', 'typescript', 'bin', 'tsc'), '-p', folder], { encoding: 'utf8' });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
