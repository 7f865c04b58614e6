// Help lines for names and imports: unknown names with "did you mean" or the
// file that declares them and its import line, unknown schemas and Results,
// imports that do not resolve, and import circles.
#include <algorithm>
#include <functional>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "help_lines.h"
#include "wire/agent_interfaces.h"

namespace kestu::tools::help {

using base::Value;
using compiler::SourceToken;
using compiler::TokenKind;

// Picks a branch by the diagnostic's code and the start of its message, then fills `help` from
// what the scan found in the project's files. Most misspelled names go through `suggest`, which
// may also add a rename or import fix to the same diagnostic. True means a branch recognised the
// message, even if it found nothing to say and left `help` as it was; false comes only from the
// last line, when no branch matched.
bool namesHelp(const HelpSite& s) {
  Diagnostic& d = s.d;
  const FileInfo* f = s.f;
  const ProjectView& view = s.view;
  const std::string& m = d.message;
  const std::string& c = d.code;
  const std::size_t at = s.at;
  const FunctionInfo* inFunction = s.inFunction;
  const std::size_t offset = s.offset;
  using Kind = ProjectView::Kind;

  if (c == "UNKNOWN_REFERENCE" && startsWith(m, "Unknown reference ")) {
    // `tail` cuts by the prefix's length without comparing it, so the text tested by `startsWith`
    // and the text passed here must stay the same.
    std::u16string name = tail(m, "Unknown reference ");
    std::vector<std::u16string> local;
    // The candidates depend on where the name is read: parameters and locals inside a function,
    // the block's inputs and derives outside one.
    if (inFunction) {
      for (const auto& p : inFunction->params) local.push_back(p.first);
      local.insert(local.end(), inFunction->locals.begin(), inFunction->locals.end());
      bool program = std::count(f->inputs.begin(), f->inputs.end(), name) +
                         std::count(f->derives.begin(), f->derives.end(), name) >
                     0;
      // The name is spelled right but out of the function's reach, so this returns before
      // `suggest` could offer some near local instead.
      if (program) {
        d.help = "`" + base::toUtf8(name) +
                 "` belongs to the kestusky block; a function sees only its "
                 "parameters and `let` locals: pass it in as an argument";
        return true;
      }
      // A library function reading a name of the entry's block.
      for (const FileInfo& g : view.files())
        if (&g != f && std::count(g.inputs.begin(), g.inputs.end(), name) +
                               std::count(g.derives.begin(), g.derives.end(), name) >
                           0) {
          // The type comes from the file that declares the name, with `Type` standing in when none
          // is found. For a function `area` reading an input `rate: Float` of another file, the
          // advice shows `fn area(..., rate: Float)`.
          d.help = "`" + base::toUtf8(name) + "` belongs to the kestusky block of " + g.path +
                   "; a function sees only its parameters and `let` locals: add a parameter, `fn " +
                   base::toUtf8(inFunction->name) + "(..., " + base::toUtf8(name) + ": " +
                   base::toUtf8(declaredType(g, name, SIZE_MAX).empty()
                                    ? u"Type"
                                    : declaredType(g, name, SIZE_MAX)) +
                   ")`, and pass `" + base::toUtf8(name) + "` where " + g.path + " calls it";
          return true;
        }
    } else {
      local = f->inputs;
      local.insert(local.end(), f->derives.begin(), f->derives.end());
    }
    // Without a kind, `suggest` compares only with `local`: it looks for no declaration in other
    // files and gives no import advice.
    d.help = suggest(view, *f, name, local, std::nullopt, &d, offset);
    // Reached only when no near name was found, so that a function named without its parentheses
    // still gets an answer.
    if (d.help.empty() && visibleFunction(view, *f, name))
      d.help =
          "`" + base::toUtf8(name) + "` is a function: call it, `" + base::toUtf8(name) + "(...)`";
    return true;
  }
  if (c == "UNKNOWN_OUTPUT" && startsWith(m, "Unknown output ")) {
    std::vector<std::u16string> local = f->inputs;
    local.insert(local.end(), f->derives.begin(), f->derives.end());
    d.help = suggest(view, *f, tail(m, "Unknown output "), local, std::nullopt, &d, offset);
    if (d.help.empty()) d.help = "an output names an input or a derive of the kestusky block";
    return true;
  }
  if (c == "UNKNOWN_CALL" &&
      (startsWith(m, "Unknown function ") || startsWith(m, "Unknown source callback "))) {
    bool callback = startsWith(m, "Unknown source callback ");
    std::u16string name = tail(m, callback ? "Unknown source callback " : "Unknown function ");
    // A stage called like a function is spelled right, so its own form is shown before any near
    // function name is tried.
    if (!callback && stageSignature(name)) {
      d.help = "`" + base::toUtf8(name) + "` is a pipe stage, not a function: write `" +
               std::string(*stageSignature(name)) + "`";
      return true;
    }
    std::vector<std::u16string> local = view.inScope(*f, Kind::Function);
    // Builtins join the candidates for a plain call only; a source callback is compared with
    // functions in scope. Inside this loop `s` is a signature and hides the `HelpSite`.
    if (!callback)
      for (const auto& [n, s] : BUILTIN_SIGNATURES) local.emplace_back(n);
    if (!callback && (name == u"print" || name == u"println" || name == u"log" || name == u"echo" ||
                      name == u"puts")) {
      d.help =
          "a program does not print: name the value with a derive and answer it with `output NAME`";
      return true;
    }
    // Passing the kind makes `suggest` look first for a file that declares exactly this name, then
    // for a near name in `local`, then for a near name in other files.
    d.help = suggest(view, *f, name, local, Kind::Function, &d, offset);
    return true;
  }
  if (c == "UNKNOWN_CALL" && startsWith(m, "Unknown adapter interface ")) {
    std::vector<std::u16string> names;
    for (const auto& [n, sig] : wire::AGENT_INTERFACES.asMap()) names.push_back(n);
    // When no interface name is near, `help` stays as it was and the branch still returns true.
    if (auto near = closestName(tail(m, "Unknown adapter interface "), names))
      d.help = "did you mean `" + base::toUtf8(*near) + "`?";
    return true;
  }
  if (c == "UNSUPPORTED" && m == "Module members must be called") {
    d.help =
        "a record's field is read with a reader, `readText(record, \"key\")`, or through a "
        "schema, `record |> asSchema(S) |> field(\"key\")`; `module.name(...)` calls an "
        "interface";
    return true;
  }
  if (c == "SCHEMA_REFERENCE" && startsWith(m, "Unknown schema ")) {
    // The message may name the stage rather than the schema; the schema is
    // the name inside the stage's parentheses.
    std::u16string name = tail(m, "Unknown schema ");
    // Three tokens must match: `asSchema`, `(` and a name. With `asSchema(Ordr)` and `at` on the
    // first, the name becomes `Ordr`.
    if (at + 2 < f->tokens.size() && isWord(f->tokens[at], u"asSchema") &&
        isSymbol(f->tokens[at + 1], u"(") && f->tokens[at + 2].kind == TokenKind::Identifier)
      name = f->tokens[at + 2].value;
    // `suggest` adds a rename only if the token at the given offset is the name itself, so a name
    // taken from the parentheses brings its own offset along. Reading `at + 2` is within bounds
    // because the name differs from the message's only after the check above.
    d.help = suggest(view, *f, name, view.inScope(*f, Kind::Schema), Kind::Schema, &d,
                     name == tail(m, "Unknown schema ") ? offset : f->tokens[at + 2].offset);
    return true;
  }
  if (c == "RESULT_UNKNOWN" && startsWith(m, "Unknown Result ")) {
    d.help = suggest(view, *f, tail(m, "Unknown Result "), view.inScope(*f, Kind::Result),
                     Kind::Result, &d, offset);
    return true;
  }
  if (c == "SCHEMA_FIELD" && startsWith(m, "Schema ")) {
    // "Schema " is 7 characters long, so the name starts at 7 and runs to the next space: for
    // `Schema Order ...` the space is at 12 and `substr(7, 5)` gives `Order`.
    std::size_t space = m.find(' ', 7);
    std::u16string schema = base::u16(m.substr(7, space - 7));
    std::size_t quote = m.find('"');
    if (quote == std::string::npos) return true;
    Value key;
    try {
      // The key is parsed as JSON from its opening quote to the end of the message, which undoes
      // any escapes before it is compared with the field names. A parse failure leaves `help`
      // unset.
      key = base::parseJson(m.substr(quote));
    } catch (const std::exception&) {
      return true;
    }
    const SchemaInfo* s = visibleSchema(view, *f, schema);
    if (!s || !key.isText()) return true;
    // A near field is named alone; otherwise the schema's whole field list is shown.
    if (auto near = closestName(key.asText(), s->fields)) {
      d.help = "did you mean \"" + base::toUtf8(*near) + "\"?";
    } else {
      std::string fields;
      for (const auto& k : s->fields) fields += (fields.empty() ? "" : ", ") + base::toUtf8(k);
      d.help =
          "schema " + base::toUtf8(schema) + " declares " + (fields.empty() ? "no fields" : fields);
    }
    return true;
  }
  if (c == "PROJECT_IMPORT" && startsWith(m, "Requested binding is not declared")) {
    for (const auto& imp : f->imports) {
      // Both ends count as inside, so a diagnostic on the token that ended the import still finds
      // it.
      if (offset < imp.start || offset > imp.end) continue;
      const FileInfo* g = view.file(base::toUtf8(imp.path));
      if (!g) return true;
      // Everything the library offers for import: functions, schemas and Results share one list,
      // as the braces do not tell them apart.
      std::vector<std::u16string> names;
      for (const auto& fn : g->functions) names.push_back(fn.name);
      for (const auto& s : g->schemas) names.push_back(s.name);
      names.insert(names.end(), g->results.begin(), g->results.end());
      // The binding the library lacks (the diagnostic stands at the path).
      std::u16string missing;
      // Stops at the first undeclared name. With `{ area, totl }` and a library declaring `area`
      // and `total`, `missing` is `totl`; further missing names are not mentioned.
      for (const auto& n : imp.names)
        if (std::find(names.begin(), names.end(), n) == names.end()) {
          missing = n;
          break;
        }
      if (missing.empty()) return true;
      // A near name in the imported file comes before an exact declaration in another one.
      if (auto near = closestName(missing, names)) {
        d.help = g->path + " declares no `" + base::toUtf8(missing) + "`; did you mean `" +
                 base::toUtf8(*near) + "`?";
        return true;
      }
      for (const auto& other : view.files()) {
        // Compared by address, so `view.file` and `view.files` have to hand out the same objects.
        if (&other == g) continue;
        if (other.function(missing) || other.schema(missing) || other.result(missing)) {
          d.help = "`" + base::toUtf8(missing) + "` is declared in " + other.path +
                   ": import it from \"" + importSpelling(f->path, other.path) + "\"";
          return true;
        }
      }
      std::string all;
      for (const auto& n : names) all += (all.empty() ? "" : ", ") + base::toUtf8(n);
      d.help = g->path + " declares no `" + base::toUtf8(missing) + "`; it declares " +
               (all.empty() ? "nothing to import" : all);
    }
    return true;
  }
  if (c == "PROJECT_IMPORT" && m == "Imported source is missing") {
    const SourceToken* t = tokenAt(*f, offset);
    std::vector<std::u16string> spellings;
    // Each file is spelled as this file would import it, so the comparison is between like texts:
    // from `main.kestu`, the file `lib/tax.kestu` is `./lib/tax.kestu`.
    for (const auto& g : view.files())
      if (g.path != f->path) spellings.push_back(base::u16(importSpelling(f->path, g.path)));
    if (t && t->kind == TokenKind::Text)
      if (auto near = closestName(t->value, spellings)) {
        d.help = "did you mean \"" + base::toUtf8(*near) + "\"?";
        return true;
      }
    d.help = "import paths are relative to the importing file: \"./lib/name.kestu\"";
    return true;
  }
  if (c == "PROJECT_PATH") {
    const SourceToken* t = tokenAt(*f, offset);
    d.help = (t && t->kind == TokenKind::Text
                  ? base::toJson(Value(t->value)) + " is outside the path rules: "
                  : std::string()) +
             "paths are relative ASCII paths ending in .kestu, written from the importing file "
             "(\"./lib/a.kestu\", \"../a.kestu\"); segments use A-Z a-z 0-9 _ . - and do not "
             "start with a dot";
    return true;
  }
  if (c == "PROJECT_CYCLE") {
    // The circle of imports through this file, from the import statements.
    std::vector<std::string> chain{f->path};
    std::set<std::string> seen;
    // Depth-first walk; it is a `std::function` because it calls itself. A path is pushed before
    // it is tested, left in place on success and popped on failure, so `chain` holds just the
    // current route.
    std::function<bool(const FileInfo&)> walk = [&](const FileInfo& g) {
      for (const auto& imp : g.imports) {
        std::string next = base::toUtf8(imp.path);
        // A path that could not be resolved stays empty and leads nowhere.
        if (next.empty()) continue;
        chain.push_back(next);
        if (next == f->path) return true;
        const FileInfo* h = view.file(next);
        // `seen` lets each file be entered once, which ends the walk even when it meets a circle
        // that does not pass through this file.
        if (h && seen.insert(next).second && walk(*h)) return true;
        chain.pop_back();
      }
      return false;
    };
    if (walk(*f)) {
      std::string text;
      for (const auto& p : chain) text += (text.empty() ? "" : " -> ") + p;
      d.help = "the imports go round in a circle, " + text +
               ": move what the files share into a file that imports none of them";
    } else {
      d.help =
          "files may not import each other in a circle: move what they share into a file "
          "of its own";
    }
    return true;
  }
  return false;
}

}  // namespace kestu::tools::help
