// Diagnostics as the command line and editors show them: the compiler's and
// the project compiler's code, message and place, unchanged, plus a help line
// worked out here from the diagnostic, the project's sources and the
// compiler's public tables ("did you mean", the signature of a call, the
// construct a missing `}` left open), and the runner's profile verdict with
// the rule a refused program breaks.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "broker/request.h"
#include "compiler/program.h"

namespace kestu::tools {

// A second place a help line points at (where an unclosed `{` opened).
struct DiagnosticNote {
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
};

// One replacement in a source: `length` UTF-16 code units from `offset`
// become `newText` (length 0 inserts). The 0-based line and character of
// both ends (UTF-16, as editors count them) are filled in with the help
// line, from the file's text.
struct TextEdit {
  std::string file;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string newText;
  std::size_t startLine = 0, startCharacter = 0, endLine = 0, endCharacter = 0;
};

// A fix the tools can apply: its edits go together (they never overlap).
// Definite: applying it gives the intended program. Suggested: a likely fix
// that may change meaning (a did-you-mean among several close names, a
// default chosen for an absent value).
struct Fix {
  std::string title;
  bool definite = true;
  std::vector<TextEdit> edits;
};

// One diagnostic. Lines and columns are 1-based, columns in UTF-16 code
// units as the compiler counts them; 0 means the diagnostic has no place
// (a failure of the project as a whole). The end is the end of the token at
// the place (one column past it).
struct Diagnostic {
  std::string code;
  std::string phase;  // "compile" for compile and project diagnostics
  std::string message;
  std::string file;  // virtual path; empty without a place
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t endLine = 0;
  std::size_t endColumn = 0;
  std::string help;  // empty when no fix is known
  std::optional<DiagnosticNote> note;
  std::vector<Fix> fixes;  // in order of preference; empty when none is written out
};

// The compile or project diagnostic held by `error`, with its help line;
// nothing for any other failure. `files` are the project's sources and any
// other files of its folder (help lines name declarations found there).
std::optional<Diagnostic> diagnosticFrom(const std::exception_ptr& error,
                                         const std::vector<ProjectFile>& files);

// The help line (and note) for a compile or project diagnostic whose code,
// message and place are filled in. Leaves both empty when no fix is known.
void addHelp(Diagnostic& diagnostic, const std::vector<ProjectFile>& files);

// The runner's profile verdict on a compiled program.
struct ProfileVerdict {
  bool accepted = true;
  std::string code;   // NATIVE_TARGET_BINDING or NATIVE_PROFILE_UNSUPPORTED
  std::string phase;  // the phase the runner answers with
  std::string rule;   // the rule the program breaks, in a sentence
  std::string help;   // how to meet it
};
ProfileVerdict checkProfile(const compiler::Program& program);

// Compiling a project in process, as the runner does.
struct CheckResult {
  compiler::ProgramPtr program;          // set when the project compiled
  std::optional<Diagnostic> diagnostic;  // set when it did not
  std::vector<std::string> files;        // on success: the entry and its imports, path order
};
// `files` hold the sources by virtual path; `entry` is one of them. `others`
// are files of the folder that are not part of the project: help lines look
// for declarations there ("declared in lib/a.kestu: import it"). Failures
// that are not compile or project diagnostics are thrown.
CheckResult checkProject(const std::vector<ProjectFile>& files, const std::string& entry,
                         const std::vector<ProjectFile>& others = {});

// The `diagnostics` member of `kestu check --json`: {code, phase, message,
// file, line, column, endLine, endColumn, help, explanation, fixes} (`note`
// when there is one). Each fix is {title, applicability ("definite" or
// "suggested"), edits: [{file, offset, length, start: {line, character},
// end, newText}]}, positions 0-based in UTF-16 code units.
base::Value diagnosticRecord(const Diagnostic& diagnostic);
base::Value fixRecord(const Fix& fix);

// `path:line:column: CODE message`, the source line with a caret under the
// column, and `help:` / note lines. `colour` adds terminal colours.
std::string formatDiagnostic(const Diagnostic& diagnostic, const std::vector<ProjectFile>& files,
                             bool colour);

// The source line `line` of `path` among `files` and a caret under
// `column`, each line indented by two spaces; empty when there is no such
// line.
std::string sourceExcerpt(const std::vector<ProjectFile>& files, const std::string& path,
                          std::size_t line, std::size_t column, bool colour);

// Edit distance over UTF-16 code units (insert, delete, replace, swap two
// neighbours), letters compared without case.
std::size_t editDistance(std::u16string_view a, std::u16string_view b);
// The candidate closest to `name` within a distance that grows with its
// length; nothing when none is close.
std::optional<std::u16string> closestName(std::u16string_view name,
                                          const std::vector<std::u16string>& candidates);

}  // namespace kestu::tools
