/*
 * Turns a failed compile into a Diagnostic that can be shown, and writes it out as terminal text
 * or as a value record. checkProject runs the project compiler and passes a failure to
 * diagnosticFrom, which copies code, message and place and then calls finish; addHelp reaches
 * finish too, from a diagnostic that is already filled in. In finish the help rules run first, and
 * placeFixes then checks and positions the fixes they proposed. Offsets and columns count UTF-16
 * code units, so sources are converted before they are indexed. Lines and columns are 1-based in a
 * Diagnostic but 0-based in a TextEdit.
 */
#include "diagnostics.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "explain.h"
#include "help_lines.h"
#include "project/project.h"
#include "wire/agent_interfaces.h"

namespace kestu::tools {
namespace {

using base::Value;
using compiler::SourceToken;
using help::FileInfo;
using help::ProjectView;

// The help line for one diagnostic: each kind's rules in turn, in the order
// that keeps the nearer explanation first.
void helpFor(Diagnostic& d, std::size_t offset, const ProjectView& view) {
  // May be null, when the view has no file of that path; the rules that need tokens come after the
  // check below.
  const FileInfo* f = view.file(d.file);
  if (help::lexicalHelp(d, offset, f)) {
    // The help line names the mark; the rewrite of its statement is the fix.
    if (d.fixes.empty()) {
      // The rules write into the diagnostic they are given, so this one runs on a copy: its fixes
      // are taken over while the help line from lexicalHelp stays.
      Diagnostic rewrite = d;
      if (help::habitsHelp(rewrite, offset, view, f)) {
        d.fixes = rewrite.fixes;
        // `a || "default"` is a fallback, not the `or` the mark suggests.
        if (rewrite.help.rfind("the fallback of", 0) == 0) d.help = rewrite.help;
      }
    }
    return;
  }
  if (help::habitsHelp(d, offset, view, f)) return;
  if (!f || !f->lexed) return;
  // Can equal the number of tokens, when none is found for the offset; the site then carries a
  // null token pointer.
  const std::size_t at = help::tokenIndexAt(*f, offset);
  const help::HelpSite site{d,
                            offset,
                            view,
                            f,
                            at,
                            f->functionAt(offset),
                            at < f->tokens.size() ? &f->tokens[at] : nullptr};
  // The first group that returns true ends the search, so moving a group changes which help line
  // wins when several would match.
  if (help::namesHelp(site) || help::typesHelp(site) || help::statementHelp(site) ||
      help::callShapeHelp(site))
    return;
  help::shapeHelp(site);
}

// Returns the column just past the token at `offset` and sets `endLine`, which differs from `line`
// when the token spans lines. Without a usable token the range is one unit wide: a place at column
// 5 ends at column 6.
std::size_t endColumnAt(const FileInfo* f, std::size_t offset, std::size_t line, std::size_t column,
                        std::size_t& endLine) {
  endLine = line;
  if (f && f->lexed)
    if (const SourceToken* t = help::tokenAt(*f, offset); t && t->end && *t->end > offset) {
      compiler::LineColumn lc = compiler::lineColumnAt(f->text, *t->end);
      endLine = lc.line;
      return lc.column;
    }
  return column + 1;
}

// Places each edit of each fix in its file (0-based lines and characters)
// and drops a fix whose edits fall outside their file or overlap: a fix is
// applied whole or not at all.
void placeFixes(Diagnostic& d, const ProjectView& view) {
  std::vector<Fix> kept;
  for (Fix& fix : d.fixes) {
    // A fix without edits starts out unsound and is dropped.
    bool sound = !fix.edits.empty();
    for (TextEdit& e : fix.edits) {
      const FileInfo* g = view.file(e.file);
      // An end equal to the text's size passes, so an insertion at the very end of a file is
      // allowed.
      if (!g || e.offset + e.length > g->text.size()) {
        sound = false;
        break;
      }
      compiler::LineColumn a = compiler::lineColumnAt(g->text, e.offset);
      compiler::LineColumn b = compiler::lineColumnAt(g->text, e.offset + e.length);
      e.startLine = a.line - 1, e.startCharacter = a.column - 1;
      e.endLine = b.line - 1, e.endCharacter = b.column - 1;
    }
    for (std::size_t i = 0; sound && i < fix.edits.size(); ++i)
      for (std::size_t j = i + 1; j < fix.edits.size(); ++j) {
        const TextEdit &x = fix.edits[i], &y = fix.edits[j];
        // Ranges are half-open, so edits that merely touch are kept: for [4,7) and [7,9) the
        // second test is 7 < 7. An insertion at 5 does clash with [4,7), since 4 < 5 and 5 < 7.
        if (x.file == y.file && x.offset < y.offset + y.length && y.offset < x.offset + x.length)
          sound = false;
        // Two insertions at one offset pass the test above because both ranges are empty, yet
        // nothing would settle which text comes first.
        if (x.file == y.file && x.offset == y.offset && x.length == 0 && y.length == 0)
          sound = false;
      }
    if (sound) kept.push_back(std::move(fix));
  }
  d.fixes = std::move(kept);
}

void finish(Diagnostic& d, std::size_t offset, const ProjectView& view) {
  if (d.line == 0) return;
  const FileInfo* f = view.file(d.file);
  d.endColumn = endColumnAt(f, offset, d.line, d.column, d.endLine);
  try {
    helpFor(d, offset, view);
    placeFixes(d, view);
  } catch (const std::exception&) {
    // A help rule that throws must not hide the compiler's own diagnostic. Whatever it had written
    // so far is cleared, while code, message, place and end stay.
    d.help.clear();
    d.note.reset();
    d.fixes.clear();
  }
}

// ANSI escape sequences; RESET ends whichever of the others is active.
const char* RESET = "\x1b[0m";
const char* BOLD = "\x1b[1m";
const char* RED = "\x1b[1;31m";
const char* CYAN = "\x1b[1;36m";
const char* BLUE = "\x1b[1;34m";

// The source line `line` of `path` and a caret under `column`.
void showPlace(std::ostream& out, const std::vector<ProjectFile>& files, const std::string& path,
               std::size_t line, std::size_t column, bool colour) {
  const ProjectFile* file = nullptr;
  for (const auto& f : files)
    if (f.path == path) file = &f;
  if (!file || line == 0) return;
  // `column` counts UTF-16 units, so the line is cut and measured in that form and converted back
  // for output.
  std::u16string text = base::u16(file->source);
  std::size_t start = 0;
  // Skips `line - 1` newlines. If the text has fewer, the function returns before anything is
  // written, so a bad line number gives no excerpt rather than a wrong one.
  for (std::size_t l = 1; l < line && start <= text.size(); ++l) {
    auto nl = text.find(u'\n', start);
    if (nl == std::u16string::npos) return;
    start = nl + 1;
  }
  auto end = text.find(u'\n', start);
  std::u16string lineText =
      text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  out << "  " << base::toUtf8(lineText) << "\n  ";
  // Pads up to the caret, stopping at the line's end if the column lies beyond it. Tabs are
  // repeated so that the caret lines up at any tab width, and a surrogate pair takes one space:
  // with a pair followed by `ab`, column 4 gives two spaces and the caret falls under `b`.
  for (std::size_t i = 0; i + 1 < column && i < lineText.size(); ++i) {
    char16_t c = lineText[i];
    if (base::isLowSurrogate(c)) continue;
    out << (c == u'\t' ? '\t' : ' ');
  }
  out << (colour ? RED : "") << "^" << (colour ? RESET : "") << "\n";
}

}  // namespace

std::string sourceExcerpt(const std::vector<ProjectFile>& files, const std::string& path,
                          std::size_t line, std::size_t column, bool colour) {
  std::ostringstream out;
  showPlace(out, files, path, line, column, colour);
  return out.str();
}

std::size_t editDistance(std::u16string_view a, std::u16string_view b) {
  // Folds ASCII letters only; other letters must match exactly.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  // Three rows: a swap of two neighbours counts as one edit ("tkae").
  const std::size_t w = b.size() + 1;
  std::vector<std::size_t> prev2(w), prev(w), row(w);
  // Row 0: building the first j letters of `b` from nothing takes j insertions.
  for (std::size_t j = 0; j < w; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      // The cheapest of deleting a letter of `a`, inserting one of `b`, or replacing (free when
      // the letters match).
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      // For "tkae" against "take", at i = 3 and j = 3 the pairs `ka` and `ak` cross, so the cell
      // becomes prev2[1] + 1 = 1, where two replacements would cost 2. The guard on `i` also keeps
      // prev2 from being read before it holds a real row.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        row[j] = std::min(row[j], prev2[j - 2] + 1);
    }
    // Rotates the rows: the last two move back one place and the oldest buffer is reused for the
    // next row. The finished row therefore ends up in `prev`, which is also right when `a` is
    // empty.
    std::swap(prev2, prev);
    std::swap(prev, row);
  }
  return prev[b.size()];
}

std::optional<std::u16string> closestName(std::u16string_view name,
                                          const std::vector<std::u16string>& candidates) {
  // One edit for short names, about a third of the length for longer ones.
  const std::size_t limit = std::max<std::size_t>(1, (name.size() + 1) / 3);
  std::optional<std::u16string> best;
  // Starting one past the limit lets a strict comparison accept a distance equal to the limit, and
  // the earliest candidate wins a tie. Names of 4, 5 and 8 units have limits 1, 2 and 3.
  std::size_t bestDistance = limit + 1;
  for (const auto& c : candidates) {
    // The identical name is no suggestion, but one that differs only in letter case has distance 0
    // and beats the rest.
    if (c == name) continue;
    std::size_t d = editDistance(name, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

void addHelp(Diagnostic& diagnostic, const std::vector<ProjectFile>& files) {
  ProjectView view(files);
  std::size_t offset = 0;
  if (const FileInfo* f = view.file(diagnostic.file); f && diagnostic.line > 0) {
    // Back from line and column to the offset.
    std::size_t line = 1, at = 0;
    while (line < diagnostic.line && at < f->text.size()) {
      if (f->text[at] == u'\n') ++line;
      ++at;
    }
    offset = at + diagnostic.column - 1;
  }
  finish(diagnostic, offset, view);
}

std::optional<Diagnostic> diagnosticFrom(const std::exception_ptr& error,
                                         const std::vector<ProjectFile>& files) {
  Diagnostic d;
  d.phase = "compile";
  std::size_t offset = 0;
  try {
    // Rethrowing is how the failure's type is found, so `error` must hold an exception.
    std::rethrow_exception(error);
  } catch (const compiler::CompileDiagnostic& e) {
    d.code = e.code();
    d.message = std::string(e.bareMessage());
    // Without a source path the line stays 0, and finish then adds nothing.
    if (e.sourcePath()) {
      d.file = base::toUtf8(*e.sourcePath());
      d.line = e.line();
      d.column = e.column();
      offset = e.offset();
    }
  } catch (const project::ProjectDiagnostic& e) {
    d.code = e.code();
    d.message = e.message();
    if (e.hasPlace()) {
      d.file = base::toUtf8(e.place()->path);
      d.line = e.place()->line;
      d.column = e.place()->column;
      offset = e.place()->offset;
    }
  } catch (...) {
    // Any other failure is not a diagnostic; the caller still holds it and decides, as
    // checkProject does by throwing it on.
    return std::nullopt;
  }
  ProjectView view(files);
  finish(d, offset, view);
  return d;
}

CheckResult checkProject(const std::vector<ProjectFile>& files, const std::string& entry,
                         const std::vector<ProjectFile>& others) {
  CheckResult out;
  base::MapBuilder options;
  options.set("sources", sourcesRecord(files));
  options.set("interfaces", wire::AGENT_INTERFACES);
  auto future = project::compileProject(Value(base::u16(entry)), Value(options.build()));
  // Runs the event loop in this thread until the compile settles. The check that follows covers a
  // loop that returns earlier, because `get` needs a settled future.
  base::loop().runUntil([&] { return future.settled(); });
  if (!future.settled()) throw std::runtime_error("the project compiler did not finish");
  try {
    out.program = future.get();
  } catch (...) {
    // The compiler saw `files` alone; `others` join only now, for the help rules to search.
    std::vector<ProjectFile> all = files;
    all.insert(all.end(), others.begin(), others.end());
    out.diagnostic = diagnosticFrom(std::current_exception(), all);
    // Throws the compiler's original exception again, since its handler is still active here.
    if (!out.diagnostic) throw;
    return out;
  }
  Value info = project::getProjectInfo(out.program);
  if (info.isMap())
    if (const Value* list = info.asMap().find(u"files"); list && list->isList())
      for (const Value& file : list->asList())
        if (const Value* path = file.asMap().find(u"path"); path && path->isText())
          out.files.push_back(base::toUtf8(path->asText()));
  std::sort(out.files.begin(), out.files.end());
  return out;
}

Value diagnosticRecord(const Diagnostic& d) {
  base::MapBuilder r;
  r.set("code", Value(base::u16(d.code)));
  r.set("phase", Value(base::u16(d.phase)));
  r.set("message", Value(base::u16(d.message)));
  r.set("file", Value(base::u16(d.file)));
  r.set("line", Value(static_cast<double>(d.line)));
  r.set("column", Value(static_cast<double>(d.column)));
  r.set("endLine", Value(static_cast<double>(d.endLine)));
  r.set("endColumn", Value(static_cast<double>(d.endColumn)));
  r.set("help", Value(base::u16(d.help)));
  // A code without an entry gives an empty string, so the key is present either way; `note`, in
  // contrast, is left out when there is none.
  r.set("explanation", Value(base::u16(shortExplanation(d.code).value_or(""))));
  if (d.note) {
    base::MapBuilder n;
    n.set("file", Value(base::u16(d.note->file)));
    n.set("line", Value(static_cast<double>(d.note->line)));
    n.set("column", Value(static_cast<double>(d.note->column)));
    n.set("message", Value(base::u16(d.note->message)));
    r.set("note", Value(n.build()));
  }
  base::List fixes;
  for (const Fix& fix : d.fixes) fixes.push_back(fixRecord(fix));
  r.set("fixes", base::list(std::move(fixes)));
  return Value(r.build());
}

// Takes the start and end positions as they stand, so they are meaningful only once placeFixes has
// filled them in; before that they are all 0.
Value fixRecord(const Fix& fix) {
  auto position = [](std::size_t line, std::size_t character) {
    base::MapBuilder p;
    p.set("line", Value(static_cast<double>(line)));
    p.set("character", Value(static_cast<double>(character)));
    return Value(p.build());
  };
  base::List edits;
  for (const TextEdit& e : fix.edits) {
    base::MapBuilder m;
    m.set("file", Value(base::u16(e.file)));
    m.set("offset", Value(static_cast<double>(e.offset)));
    m.set("length", Value(static_cast<double>(e.length)));
    m.set("start", position(e.startLine, e.startCharacter));
    m.set("end", position(e.endLine, e.endCharacter));
    m.set("newText", Value(base::u16(e.newText)));
    edits.push_back(Value(m.build()));
  }
  base::MapBuilder r;
  r.set("title", Value(base::u16(fix.title)));
  r.set("applicability", Value(base::u16(fix.definite ? "definite" : "suggested")));
  r.set("edits", base::list(std::move(edits)));
  return Value(r.build());
}

std::string formatDiagnostic(const Diagnostic& d, const std::vector<ProjectFile>& files,
                             bool colour) {
  std::ostringstream out;
  const char* on = colour ? BOLD : "";
  const char* off = colour ? RESET : "";
  // The heading has three forms: file with line and column, the file alone when there is no line,
  // or just the code and message when there is no file either.
  if (d.line > 0)
    out << on << d.file << ":" << d.line << ":" << d.column << ":" << off << " ";
  else if (!d.file.empty())
    out << on << d.file << ":" << off << " ";
  out << (colour ? RED : "") << d.code << off << " " << d.message << "\n";
  if (d.line > 0) showPlace(out, files, d.file, d.line, d.column, colour);
  if (!d.help.empty()) out << (colour ? CYAN : "") << "help:" << off << " " << d.help << "\n";
  if (d.note) {
    out << on << d.note->file << ":" << d.note->line << ":" << d.note->column << ":" << off << " "
        << (colour ? BLUE : "") << "note:" << off << " " << d.note->message << "\n";
    // The note may point into another file than the diagnostic, so it gets an excerpt of its own.
    showPlace(out, files, d.note->file, d.note->line, d.note->column, colour);
  }
  return out.str();
}

}  // namespace kestu::tools
