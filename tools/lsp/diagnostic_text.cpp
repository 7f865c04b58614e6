/*
 * Words the refusal of a compiled program, as a message and a matching help text, from the
 * diagnostic code and the program itself. Both functions test the feature level first, then look
 * for an output of a named type, then fall back on the code, so their branches must stay in the
 * same order or the advice stops matching the reason.
 */
#include "lsp/diagnostic_text.h"

#include "base/text.h"

namespace kestu::lsp {
namespace {

bool plainType(std::u16string_view type) {
  // One trailing "?" goes before the list suffixes: "Int[]?" reduces to "Int" and passes, while
  // "Int?[]" stops at "Int?" and fails.
  if (!type.empty() && type.back() == u'?') type.remove_suffix(1);
  while (type.size() >= 2 && type.substr(type.size() - 2) == u"[]") type.remove_suffix(2);
  return type == u"Int" || type == u"Float" || type == u"Text" || type == u"Truth" ||
         type == u"Record";
}

// The first output whose type the runner cannot send, or empty.
std::u16string namedOutput(const compiler::Program& program) {
  for (const auto& name : program.outputs) {
    const compiler::Derive* d = program.findDerive(name);
    const compiler::Input* in = program.findInput(name);
    // A derive wins over an input of the same name; a name that is neither gets an empty type and
    // is passed over.
    std::u16string type = d ? d->type : in ? in->type : u"";
    if (!type.empty() && !plainType(type)) return name;
  }
  return u"";
}

bool levelRefused(const compiler::Program& program) {
  return program.version != 26 && program.version != 27;
}

}  // namespace

std::string helpLine(std::string_view, std::string_view) { return ""; }

std::string profileMessage(const compiler::Program& program, std::string_view code) {
  if (levelRefused(program))
    return "The runner refuses this program: it is at feature level " +
           std::to_string(program.version) +
           " and the runner runs only levels 26 and 27 (programs that call tools.call)";
  if (code == "NATIVE_PROFILE_UNSUPPORTED") {
    std::u16string output = namedOutput(program);
    if (!output.empty())
      return "The runner refuses this program: output " + base::toUtf8(output) +
             " has a named type, and the runner answers only plain types";
    return "The runner refuses this program: it must call tools.call and no other interface";
  }
  // Other codes are shown as they are, and profileHelp returns an empty string for them.
  return "The runner refuses this program (" + std::string(code) + ")";
}

std::string profileHelp(const compiler::Program& program, std::string_view code) {
  if (levelRefused(program))
    return "call `tools.call(request)` from an `effect fn` and declare `use tools`";
  if (code == "NATIVE_PROFILE_UNSUPPORTED" && !namedOutput(program).empty())
    return "output a plain value instead, e.g. `value |> toRecord()` for a schema value";
  if (code == "NATIVE_PROFILE_UNSUPPORTED")
    return "call `tools.call(request)` from an `effect fn`; no other interface is served";
  return "";
}

}  // namespace kestu::lsp
