// The runner's profile verdict on a compiled program: the rule a refused
// program breaks, in a sentence, and how to meet it.
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "compiler/program.h"
#include "diagnostics.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace kestu::tools {

// validateProgram alone decides whether the program is accepted. When it raises no diagnostic, the
// verdict goes back untouched; when it throws a NativeToolsDiagnostic, the checks below only look
// for a sentence that explains the refusal, and the first match returns. Other exceptions pass
// through to the caller.
ProfileVerdict checkProfile(const compiler::Program& program) {
  ProfileVerdict v;
  try {
    wire::validateProgram(program, wire::AGENT_INTERFACES);
    return v;
  } catch (const wire::NativeToolsDiagnostic& e) {
    v.accepted = false;
    v.code = e.code();
    v.phase = e.phase();
  }
  // The same rules in the same order, now to say which one failed.
  if (program.version != 26 && program.version != 27) {
    v.rule =
        "the runner runs programs of feature level 26 or 27, that is with at least one "
        "`effect fn`; this program is at level " +
        std::to_string(program.version) + " and declares no effect function";
    v.help =
        "declare one effect function that calls the tool, e.g. `effect fn search(request: "
        "Record) -> Record { return tools.call(request) }`, call it from a derive and add "
        "`use tools` to the kestusky block";
    return v;
  }
  // This case is told by the code copied from the diagnostic, not by looking at the table again,
  // so it depends on the catch block having filled v.code.
  if (v.code == "NATIVE_TARGET_BINDING") {
    v.rule = "the program's interface table must be the runner's own agent interface table";
    v.help = "compile against the standard table (kestu does); do not supply one of your own";
    return v;
  }
  // Interface names called from function locals, function bodies and derives are gathered as a
  // set, so repeated calls count once. The walk keeps its own stack, so deeply nested expressions
  // do not deepen the call stack; absent children are pushed as null and dropped when popped.
  std::set<std::u16string> used;
  std::vector<const compiler::Node*> stack;
  for (const auto& fn : program.functions) {
    for (const auto& local : fn.locals) stack.push_back(local.expression);
    stack.push_back(fn.expression);
  }
  for (const auto& d : program.derives) stack.push_back(d.expression);
  while (!stack.empty()) {
    const compiler::Node* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    if (n->kind == compiler::NodeKind::Call && program.findInterface(n->name)) used.insert(n->name);
    for (const compiler::Node* child : {n->first, n->second, n->third}) stack.push_back(child);
    for (const compiler::Node* item : n->items) stack.push_back(item);
    for (const auto& field : n->fields) stack.push_back(field.expression);
  }
  // Passing needs exactly one distinct name, and that name must be tools.call. In the else branch
  // at least one other name exists, so the list in the sentence is never blank.
  if (used.size() != 1 || *used.begin() != u"tools.call") {
    if (used.empty()) {
      v.rule = "the program must call `tools.call`, and it calls no interface";
      v.help = "call `tools.call(request)` in the effect function and use its result in a derive";
    } else {
      std::string others;
      for (const auto& u : used)
        if (u != u"tools.call")
          others += (others.empty() ? "" : ", ") + ("`" + base::toUtf8(u) + "`");
      v.rule = "the program may call `tools.call` and no other interface; it calls " + others;
      v.help =
          "reach every outside service through `tools.call(request)`: name the tool in the "
          "request record, e.g. `{tool: \"web.search\", arguments: {...}}`";
    }
    return v;
  }
  for (const auto& name : program.outputs) {
    std::u16string type;
    if (const compiler::Derive* d = program.findDerive(name)) type = d->type;
    if (const compiler::Input* in = program.findInput(name); in && type.empty()) type = in->type;
    // One trailing ? is removed first, then each trailing []: Text[][]? becomes Text[][] and then
    // Text, which is plain. Int?[] ends as Int?, which is not. An output found neither as a derive
    // nor as an input keeps an empty type and fails too.
    std::u16string base = type;
    if (!base.empty() && base.back() == u'?') base.pop_back();
    while (base.size() >= 2 && base.substr(base.size() - 2) == u"[]") base.resize(base.size() - 2);
    bool plain = base == u"Int" || base == u"Float" || base == u"Text" || base == u"Truth" ||
                 base == u"Record";
    if (!plain) {
      bool result = program.findResult(base) != nullptr;
      v.rule =
          "every output must have a plain type (Int, Float, Text, Truth, Record, their "
          "lists and optionals); output " +
          base::toUtf8(name) + " is " + base::toUtf8(type);
      v.help = result ? "output a derive that takes the Result apart, e.g. `derive text: Text = " +
                            base::toUtf8(name) + " |> match(onOk, onErr)`"
                      : "output a derive of type Record, e.g. `derive plain: Record = " +
                            base::toUtf8(name) + " |> toRecord()`";
      return v;
    }
  }
  // Reached when the validator refused the program but none of the checks above recognised why;
  // code and phase still carry the diagnostic's own answer.
  v.rule = "the program does not meet the runner's profile";
  return v;
}

}  // namespace kestu::tools
