// Checks the editor grammar the way VS Code applies it (vscode-textmate over
// the Oniguruma engine): every program in the examples and the language guide
// is tokenized, and every character that is not white space must get a scope
// of its own (nothing left as bare `source.kestu`, nothing `invalid`). A
// program with every kind of token is compared with a snapshot of its scopes, and a few lines with known
// tokens are checked scope by scope.
//
// node check_grammar.js REPO_DIR [--update]   (NODE_PATH names the modules)

"use strict";
const fs = require("fs");
const path = require("path");
const test = require("node:test");
const assert = require("node:assert");
const textmate = require("vscode-textmate");
const oniguruma = require("vscode-oniguruma");

const repo = path.resolve(process.argv[2] || path.join(__dirname, "../../.."));
const update = process.argv.includes("--update");
const grammarPath = path.join(repo, "editors/vscode/syntaxes/kestu.tmLanguage.json");
const snapshotPath = path.join(__dirname, "snapshot.scopes");
const snapshotSource = path.join(__dirname, "snapshot.kestu");

async function loadGrammar() {
  const wasm = fs.readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm"));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async () =>
      textmate.parseRawGrammar(fs.readFileSync(grammarPath, "utf8"), grammarPath),
  });
  return registry.loadGrammar("source.kestu");
}

// [{line, text, scopes}] for every token of `source`.
function tokenize(grammar, source) {
  const out = [];
  let stack = textmate.INITIAL;
  source.split("\n").forEach((line, index) => {
    const result = grammar.tokenizeLine(line, stack);
    for (const t of result.tokens) {
      out.push({ line: index + 1, column: t.startIndex + 1, text: line.slice(t.startIndex, t.endIndex), scopes: t.scopes });
    }
    stack = result.ruleStack;
  });
  return out;
}

function programs() {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(".kestu")) found.push({ name: path.relative(repo, p), source: fs.readFileSync(p, "utf8") });
    }
  };
  walk(path.join(repo, "examples"));
  const guide = path.join(repo, "docs/language.md");
  if (fs.existsSync(guide)) {
    const text = fs.readFileSync(guide, "utf8");
    const fence = /^```kestu[^\n]*\n([\s\S]*?)^```/gm;
    let m, n = 0;
    while ((m = fence.exec(text))) found.push({ name: `docs/language.md program ${++n}`, source: m[1] });
  }
  return found;
}

function unclassified(tokens) {
  return tokens.filter(
    (t) => t.text.trim() !== "" && (t.scopes.length < 2 || t.scopes.some((s) => s.startsWith("invalid"))),
  );
}

function render(tokens) {
  return tokens
    .filter((t) => t.text.trim() !== "")
    .map((t) => `${t.line}:${t.column} ${JSON.stringify(t.text)} ${t.scopes.slice(1).join(" ")}`)
    .join("\n") + "\n";
}

test("every token of the examples and the guide's programs is classified", async () => {
  const grammar = await loadGrammar();
  const all = programs();
  assert.ok(all.length >= 9, `expected the examples and the guide's programs, found ${all.length}`);
  for (const p of all) {
    const bad = unclassified(tokenize(grammar, p.source));
    assert.deepStrictEqual(
      bad.map((t) => `${p.name}:${t.line}:${t.column} ${JSON.stringify(t.text)} ${t.scopes.join(" ")}`),
      [],
    );
  }
});

test("the scopes of one program match the snapshot", async () => {
  const grammar = await loadGrammar();
  const actual = render(tokenize(grammar, fs.readFileSync(snapshotSource, "utf8")));
  if (update) fs.writeFileSync(snapshotPath, actual);
  assert.strictEqual(actual, fs.readFileSync(snapshotPath, "utf8"));
});

test("known tokens get their scopes", async () => {
  const grammar = await loadGrammar();
  const source = [
    'effect fn ask(r: Record) -> Record? { return tools.call(r) }',
    'derive xs: Float[] = readFloats(r, "a\\"b\\u00e9\\q") |> keep(>= 1.5e3) |> sortBy(key)',
    'input n: Int = 42 /* note */ // rest',
    'schema Person { name: Text }',
  ].join("\n");
  const tokens = tokenize(grammar, source);
  const scopeOf = (line, text) => {
    const t = tokens.find((x) => x.line === line && x.text === text);
    assert.ok(t, `no token ${JSON.stringify(text)} on line ${line}`);
    return t.scopes[t.scopes.length - 1];
  };
  const cases = [
    [1, "effect", "storage.modifier.effect.kestu"],
    [1, "ask", "entity.name.function.kestu"],
    [1, "Record", "support.type.primitive.kestu"],
    [1, "?", "keyword.operator.optional.kestu"],
    [1, "->", "keyword.operator.arrow.kestu"],
    [1, "return", "keyword.control.return.kestu"],
    [1, "call", "entity.name.function.call.kestu"],
    [2, "readFloats", "support.function.builtin.kestu"],
    [2, '\\"', "constant.character.escape.kestu"],
    [2, "\\u00e9", "constant.character.escape.kestu"],
    [2, "\\q", "invalid.illegal.escape.kestu"],
    [2, "|>", "keyword.operator.pipe.kestu"],
    [2, "keep", "support.function.stage.kestu"],
    [2, "sortBy", "support.function.stage.kestu"],
    [2, "1.5e3", "constant.numeric.float.kestu"],
    [3, "42", "constant.numeric.integer.kestu"],
    [3, "n", "variable.other.declaration.kestu"],
    [3, " note ", "comment.block.kestu"],
    [3, " rest", "comment.line.double-slash.kestu"],
    [4, "Person", "entity.name.type.kestu"],
  ];
  for (const [line, text, scope] of cases) assert.strictEqual(scopeOf(line, text), scope, text);
});

test("the extension's manifest names the grammar, configuration and client that are there", () => {
  const dir = path.join(repo, "editors/vscode");
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
  const [language] = manifest.contributes.languages;
  assert.deepStrictEqual(language.extensions, [".kestu"]);
  const config = JSON.parse(fs.readFileSync(path.join(dir, language.configuration), "utf8"));
  assert.deepStrictEqual(config.comments, { lineComment: "//", blockComment: ["/*", "*/"] });
  const [grammar] = manifest.contributes.grammars;
  assert.strictEqual(grammar.scopeName, "source.kestu");
  assert.ok(fs.existsSync(path.join(dir, grammar.path)));
  const client = fs.readFileSync(path.join(dir, manifest.main), "utf8");
  assert.match(client, /args: \["lsp"\]/);
  // Format on save is the user's choice, off unless asked for.
  const formatOnSave = manifest.contributes.configuration.properties["kestu.formatOnSave"];
  assert.deepStrictEqual([formatOnSave.type, formatOnSave.default], ["boolean", false]);
  assert.match(client, /onWillSaveTextDocument[\s\S]*get\("formatOnSave"\)/);
  // The graph command is contributed and asks the server's kestu.graph.
  assert.ok(manifest.contributes.commands.some((c) => c.command === "kestu.showGraph"));
  assert.match(client, /registerCommand\("kestu\.showGraph"[\s\S]*command: "kestu\.graph"/);
  assert.match(client, /enableScripts: false/);
});
