/*
 * Applies the fixes attached to diagnostics to sources held in memory, and renders changed text as
 * a unified diff. fixProject alternates between checkProject and applyFix, one fix per round,
 * until the project compiles, no permitted fix is left, a fix fails to apply or leads back to an
 * earlier state, or the rounds run out. The caller's lists are left untouched, and the new sources
 * are returned in the outcome. unifiedDiff is independent of that loop and compares any two texts.
 */
#include "fixes.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>

#include "base/text.h"
#include "project_files.h"

namespace kestu::tools {

std::optional<std::vector<ProjectFile>> applyFix(const std::vector<ProjectFile>& files,
                                                 const Fix& fix) {
  // Edits go into a copy, so a return of nothing midway leaves no half-applied fix behind.
  std::vector<ProjectFile> out = files;
  for (ProjectFile& file : out) {
    std::vector<const TextEdit*> edits;
    for (const TextEdit& e : fix.edits)
      if (e.file == file.path) edits.push_back(&e);
    if (edits.empty()) continue;
    // Last first, so the earlier offsets stay where they were.
    std::sort(edits.begin(), edits.end(),
              [](const TextEdit* a, const TextEdit* b) { return a->offset > b->offset; });
    // Edit offsets count UTF-16 units, not the bytes of the stored UTF-8.
    std::u16string text = base::u16(file.source);
    for (const TextEdit* e : edits) {
      if (e->offset + e->length > text.size()) return std::nullopt;
      text.replace(e->offset, e->length, base::u16(e->newText));
    }
    file.source = base::toUtf8(text);
  }
  // The loop above passes silently over an edit whose file is not in the list. Such an edit makes
  // the whole fix fail here, because its edits belong together.
  for (const TextEdit& e : fix.edits)
    if (std::none_of(out.begin(), out.end(),
                     [&](const ProjectFile& f) { return f.path == e.file; }))
      return std::nullopt;
  return out;
}

FixOutcome fixProject(const std::vector<ProjectFile>& files, const std::string& entry,
                      const std::vector<ProjectFile>& others, bool suggested) {
  FixOutcome out;
  // The folder's files as one pool: a fix can change what the entry
  // imports (an entry that did not lex imported nothing as far as anyone
  // could tell), so the project is worked out again each round.
  std::vector<ProjectFile> pool = files;
  pool.insert(pool.end(), others.begin(), others.end());
  std::set<std::string> seen;
  auto state = [](const std::vector<ProjectFile>& all) {
    std::string s;
    // The NUL after each part keeps different pools apart: without it, path "ab" with source "c"
    // would read the same as path "a" with source "bc".
    for (const ProjectFile& f : all) s += f.path + '\0' + f.source + '\0';
    return s;
  };
  // With the starting state recorded, a fix that changes nothing stops the loop in its first
  // round.
  seen.insert(state(pool));
  splitProject(pool, entry, out.files, out.others);
  if (std::none_of(out.files.begin(), out.files.end(),
                   [&](const ProjectFile& f) { return f.path == entry; }))
    out.files = files, out.others = others;  // an entry outside the pool: as given
  // Each round repairs one diagnostic; a project has one per mistake, and no
  // real one needs more rounds than this.
  for (int round = 0; round < 64; ++round) {
    CheckResult r = checkProject(out.files, entry, out.others);
    if (r.program) {
      out.compiles = true;
      out.compiledBefore = out.applied.empty();
      // An earlier round may have left its diagnostic here.
      out.remaining.reset();
      break;
    }
    out.remaining = r.diagnostic;
    const Fix* chosen = nullptr;
    // Fixes come in order of preference, so the first one permitted is taken; suggested ones count
    // only when the caller asked for them.
    for (const Fix& fix : r.diagnostic->fixes)
      if (fix.definite || suggested) {
        chosen = &fix;
        break;
      }
    if (!chosen) break;
    // Works on the whole pool rather than the project's files, since an edit may be in a file the
    // entry does not import yet.
    auto next = applyFix(pool, *chosen);
    // A state seen before means that fixes undo each other, as in A to B and back to A, and would
    // go on until the rounds ran out.
    if (!next || !seen.insert(state(*next)).second) break;
    out.applied.push_back({*r.diagnostic, *chosen});
    pool = std::move(*next);
    splitProject(pool, entry, out.files, out.others);
  }
  // Compares with the sources first given, so a file changed in one round and restored in a later
  // one is not listed.
  for (const ProjectFile& before : files)
    for (const ProjectFile& after : pool)
      if (after.path == before.path && after.source != before.source)
        out.changed.push_back(before.path);
  for (const ProjectFile& before : others)
    for (const ProjectFile& after : pool)
      if (after.path == before.path && after.source != before.source)
        out.changed.push_back(before.path);
  std::sort(out.changed.begin(), out.changed.end());
  return out;
}

namespace {

// Splits into lines that keep their newline, so "a\nb" gives "a\n" and "b". A last line with and
// without a newline thus compare as different.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size() - 1;
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::string unifiedDiff(const std::string& oldLabel, const std::string& newLabel,
                        const std::string& a, const std::string& b) {
  if (a == b) return "";
  const std::vector<std::string> x = linesOf(a), y = linesOf(b);
  std::size_t pre = 0;
  while (pre < x.size() && pre < y.size() && x[pre] == y[pre]) ++pre;
  std::size_t post = 0;
  // Limited to what the common start left over, so no line is counted twice. With lines a, a
  // against a, a, a the start takes two and the end none, leaving one added line.
  while (post < x.size() - pre && post < y.size() - pre &&
         x[x.size() - 1 - post] == y[y.size() - 1 - post])
    ++post;
  const std::size_t n = x.size() - pre - post, m = y.size() - pre - post;
  // Edit script over the differing middle: ' ' keep, '-' remove, '+' add.
  std::vector<std::pair<char, const std::string*>> script;
  for (std::size_t i = 0; i < pre; ++i) script.emplace_back(' ', &x[i]);
  // Bounds the table's memory: 2000 by 2000 differing lines still fit and need about 16 MB. Beyond
  // that the middle is written as all removed, then all added, which is longer but still correct.
  if (n * m <= 4'000'000) {
    // Cell (i, j) holds the length of the longest common subsequence of the two tails starting
    // there. It is filled from the end, and the extra row and column stay 0 for empty tails.
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        at(i, j) =
            x[pre + i] == y[pre + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    // Follows the table forwards. On a tie the removal goes first, so a replaced line shows as `-`
    // and then `+`.
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && x[pre + i] == y[pre + j]) {
        script.emplace_back(' ', &x[pre + i++]);
        ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        script.emplace_back('-', &x[pre + i++]);
      } else {
        script.emplace_back('+', &y[pre + j++]);
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) script.emplace_back('-', &x[pre + i]);
    for (std::size_t j = 0; j < m; ++j) script.emplace_back('+', &y[pre + j]);
  }
  for (std::size_t i = x.size() - post; i < x.size(); ++i) script.emplace_back(' ', &x[i]);

  std::ostringstream out;
  out << "--- " << oldLabel << "\n+++ " << newLabel << "\n";
  constexpr std::size_t CONTEXT = 3;
  std::size_t k = 0;
  while (k < script.size()) {
    if (script[k].first == ' ') {
      ++k;
      continue;
    }
    std::size_t begin = k >= CONTEXT ? k - CONTEXT : 0, end = k;
    // Extend the hunk while the next change is within twice the context.
    while (end < script.size()) {
      std::size_t next = end;
      while (next < script.size() && script[next].first != ' ') ++next;
      std::size_t gap = next;
      while (gap < script.size() && script[gap].first == ' ') ++gap;
      end = next;
      // Up to six unchanged lines between two changes keep them in one hunk, since three lines of
      // context on either side would meet. With seven, one line is left over and a new hunk
      // starts.
      if (gap == script.size() || gap - next > 2 * CONTEXT) {
        end = std::min(script.size(), next + CONTEXT);
        break;
      }
      end = gap;
    }
    // Line numbers follow from the script before the hunk: added lines do not advance the old
    // side, nor removed lines the new one.
    std::size_t oldStart = 1, newStart = 1;
    for (std::size_t i = 0; i < begin; ++i) {
      oldStart += script[i].first != '+';
      newStart += script[i].first != '-';
    }
    std::size_t oldCount = 0, newCount = 0;
    for (std::size_t i = begin; i < end; ++i) {
      oldCount += script[i].first != '+';
      newCount += script[i].first != '-';
    }
    // A side with no lines names the line before it, as the format requires; filling an empty file
    // with two lines gives `@@ -0,0 +1,2 @@`.
    out << "@@ -" << (oldCount ? oldStart : oldStart - 1) << "," << oldCount << " +"
        << (newCount ? newStart : newStart - 1) << "," << newCount << " @@\n";
    for (std::size_t i = begin; i < end; ++i) {
      out << script[i].first << *script[i].second;
      if (script[i].second->empty() || script[i].second->back() != '\n')
        out << "\n\\ No newline at end of file\n";
    }
    k = end;
  }
  return out.str();
}

std::string unifiedDiff(const std::string& path, const std::string& before,
                        const std::string& after) {
  return unifiedDiff("a/" + path, "b/" + path, before, after);
}

}  // namespace kestu::tools
