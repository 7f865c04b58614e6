// `kestu fix`: apply the fixes the diagnostics carry, compiling again after
// each, and show what changed as a unified diff. Files are replaced whole
// (a temporary file beside each, then a rename), only the ones that changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "cli.h"
#include "diagnostics/fixes.h"

namespace kestu::tools::cli {

using base::Value;

namespace {

namespace fs = std::filesystem;

// Repairs a project by applying the fixes its diagnostics carry, then reports the result. The
// handler, fix, loads the folder, lets fixProject work on the texts in memory, and pairs each
// changed path with its new text and a diff against the loaded one. Unless it is a dry run,
// writeAll then puts the texts on disk in two passes: stage writes each one to a temporary file,
// and only when all are staged does the renaming begin. The report comes last, as JSON or as a
// diff with messages.
struct Staged {
  fs::path target;
  fs::path temporary;
};

// Writes `text` to a new hidden file beside `target` with its permissions.
Staged stage(const fs::path& target, const std::string& text) {
  // The temporary file sits in the target's own folder so that the later rename stays within one
  // file system. mkstemp replaces the XXXXXX in this string, which afterwards holds the real name
  // used for unlink and for the result.
  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".fix-XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  if (fd < 0)
    throw CliError("KESTU_PROJECT",
                   "cannot write beside " + target.string() + ": " + std::strerror(errno),
                   EXIT_FAILED);
  struct stat st {};
  bool ok = true;
  // mkstemp creates the file for its owner only, so the target's mode is copied over. The mask
  // drops the file type bits: 0100644 becomes 0644. If the target cannot be examined, the
  // owner-only mode stays.
  if (stat(target.c_str(), &st) == 0) ok = fchmod(fd, st.st_mode & 07777) == 0;
  for (std::size_t at = 0; ok && at < text.size();) {
    // write may take only part of the text, so at moves on by what was written and the loop goes
    // on from there. An interrupted call is repeated; any other error, or a write of nothing, ends
    // the loop as a failure.
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      at += static_cast<std::size_t>(n);
  }
  // The call stands before && ok so that it runs even after a failure; in the same way close below
  // always releases the descriptor. Syncing here puts the text on disk before the rename makes it
  // the project's file.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(pattern.c_str());
    throw CliError("KESTU_PROJECT", "cannot write " + target.string(), EXIT_FAILED);
  }
  return {target, pattern};
}

// Every changed file is staged before any is replaced, so a failure leaves
// the folder as it was.
void writeAll(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Staged> staged;
  try {
    for (const auto& [path, text] : files)
      staged.push_back(stage(replacedFile((dir / path).string()), text));
  } catch (...) {
    // Removes the files staged so far; the stage call that threw has already removed its own.
    for (const Staged& s : staged) unlink(s.temporary.c_str());
    throw;
  }
  for (const Staged& s : staged)
    if (rename(s.temporary.c_str(), s.target.c_str()) != 0) {
      // The reason is copied first because the unlink calls below may overwrite errno.
      std::string why = std::strerror(errno);
      for (const Staged& r : staged) unlink(r.temporary.c_str());
      throw CliError("KESTU_PROJECT", "cannot replace " + s.target.string() + ": " + why,
                     EXIT_FAILED);
    }
}

int fix(const Args& a) {
  LoadedProject loaded = loadFolder(a);
  FixOutcome out = fixProject(loaded.files, loaded.entry, loaded.unimported, a.has("--suggested"));

  std::vector<std::pair<std::string, std::string>> changed;  // path, new text
  std::string diff;
  auto before = [&](const std::string& path) -> const std::string& {
    for (const auto* list : {&loaded.files, &loaded.unimported})
      for (const ProjectFile& f : *list)
        if (f.path == path) return f.source;
    // Static because the lambda returns a reference that must outlive the call. A path that was
    // not loaded compares against this empty text, so its diff shows only added lines.
    static const std::string none;
    return none;
  };
  for (const std::string& path : out.changed)
    for (const auto* list : {&out.files, &out.others})
      for (const ProjectFile& f : *list)
        if (f.path == path) {
          changed.emplace_back(path, f.source);
          diff += unifiedDiff(path, before(path), f.source);
        }
  // Writing comes before any output, so when it throws, no diff or JSON document has been printed
  // that claims the change.
  if (!a.has("--dry-run") && !changed.empty()) writeAll(projectDir(a), changed);

  if (a.json) {
    base::MapBuilder doc;
    doc.set("ok", Value(out.compiles));
    base::MapBuilder files;
    for (const auto& [path, text] : changed) files.set(base::u16(path), Value(base::u16(text)));
    doc.set("changed", Value(files.build()));
    base::List applied;
    for (const AppliedFix& fix : out.applied) {
      base::MapBuilder r;
      r.set("code", text(fix.diagnostic.code));
      r.set("file", text(fix.diagnostic.file));
      r.set("line", Value(static_cast<double>(fix.diagnostic.line)));
      r.set("column", Value(static_cast<double>(fix.diagnostic.column)));
      r.set("title", text(fix.fix.title));
      r.set("applicability", text(fix.fix.definite ? "definite" : "suggested"));
      applied.push_back(Value(r.build()));
    }
    doc.set("applied", base::list(std::move(applied)));
    doc.set("diff", text(diff));
    base::List left;
    // The list holds at most one diagnostic, the one that stopped the fixing, and is empty when
    // none remains.
    if (out.remaining) left.push_back(diagnosticRecord(*out.remaining));
    doc.set("diagnostics", base::list(std::move(left)));
    std::cout << base::toJson(Value(doc.build())) << "\n";
    return out.compiles ? EXIT_OK : EXIT_FAILED;
  }

  // The diff alone goes to standard output and the messages go to standard error, so the diff can
  // be redirected or piped into another tool.
  std::cout << diff;
  if (out.compiledBefore) {
    std::cerr << "nothing to fix: the project compiles\n";
    return EXIT_OK;
  }
  for (const AppliedFix& fix : out.applied)
    std::cerr << "fixed " << fix.diagnostic.file << ":" << fix.diagnostic.line << ":"
              << fix.diagnostic.column << ": " << fix.diagnostic.code << ": " << fix.fix.title
              << (fix.fix.definite ? "" : " (suggested)") << "\n";
  if (a.has("--dry-run") && !changed.empty()) std::cerr << "--dry-run: no file was written\n";
  if (out.remaining) {
    // The diagnostic is shown against the texts as fixed, those of unimported files included,
    // since its line and column may no longer fit the loaded ones.
    std::vector<ProjectFile> all = out.files;
    all.insert(all.end(), out.others.begin(), out.others.end());
    Diagnostic shown = *out.remaining;
    if (shown.file.empty()) shown.file = loaded.entry;
    std::cerr << formatDiagnostic(shown, all, colourOn(2));
    bool more = false;
    // Looks for at least one fix that is not definite; the hint below is left out when --suggested
    // was already given.
    for (const Fix& f : shown.fixes) more = more || !f.definite;
    if (more && !a.has("--suggested"))
      std::cerr << "a suggested fix is known: kestu fix --suggested applies it\n";
    return EXIT_FAILED;
  }
  std::cerr << (a.has("--dry-run") ? "the project compiles with these changes\n"
                                   : "the project compiles\n");
  return EXIT_OK;
}

}  // namespace

Command fixCommand() {
  return {"fix",
          "apply the fixes of the diagnostics until the project compiles",
          "fix DIR [--entry FILE] [--dry-run] [--suggested] [--json]",
          "  --entry FILE       the entry file\n"
          "  --dry-run          print the diff only; write nothing\n"
          "  --suggested        apply suggested fixes too (they may change what the program\n"
          "                     means), not only definite ones\n"
          "  --json             one JSON document: the changed files' texts, the fixes applied,\n"
          "                     the diff and the diagnostics left\n",
          {{"--entry", true}, {"--dry-run", false}, {"--suggested", false}, {"--json", false}},
          1,
          1,
          fix};
}

}  // namespace kestu::tools::cli
