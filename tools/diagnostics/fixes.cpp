#include "fixes.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "base/text.h"
#include "project_files.h"

namespace kestu::tools {

std::optional<std::vector<ProjectFile>> applyFix(const std::vector<ProjectFile>& files,
                                                 const Fix& fix) {
  std::vector<ProjectFile> out = files;
  for (ProjectFile& file : out) {
    std::vector<const TextEdit*> edits;
    for (const TextEdit& e : fix.edits)
      if (e.file == file.path) edits.push_back(&e);
    if (edits.empty()) continue;
    // Last first, so the earlier offsets stay where they were.
    std::sort(edits.begin(), edits.end(),
              [](const TextEdit* a, const TextEdit* b) { return a->offset > b->offset; });
    std::u16string text = base::u16(file.source);
    for (const TextEdit* e : edits) {
      if (e->offset + e->length > text.size()) return std::nullopt;
      text.replace(e->offset, e->length, base::u16(e->newText));
    }
    file.source = base::toUtf8(text);
  }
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
    for (const ProjectFile& f : all) s += f.path + '\0' + f.source + '\0';
    return s;
  };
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
      out.remaining.reset();
      break;
    }
    out.remaining = r.diagnostic;
    const Fix* chosen = nullptr;
    for (const Fix& fix : r.diagnostic->fixes)
      if (fix.definite || suggested) {
        chosen = &fix;
        break;
      }
    if (!chosen) break;
    auto next = applyFix(pool, *chosen);
    if (!next || !seen.insert(state(*next)).second) break;
    out.applied.push_back({*r.diagnostic, *chosen});
    pool = std::move(*next);
    splitProject(pool, entry, out.files, out.others);
  }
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

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at + 1));
    at = nl + 1;
  }
  return lines;
}

}  // namespace

std::string unifiedDiff(const std::string& path, const std::string& before,
                        const std::string& after) {
  if (before == after) return "";
  std::vector<std::string> a = splitLines(before), b = splitLines(after);
  // The common head and tail are context only; the middle is compared line
  // by line (fixes are local, so it is small).
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
  // Longest common subsequence of the middle.
  std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                             : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  // The whole file as a script of lines: ' ' kept, '-' removed, '+' added.
  struct Line {
    char op;
    const std::string* text;
  };
  std::vector<Line> script;
  for (std::size_t i = 0; i < head; ++i) script.push_back({' ', &a[i]});
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] == b[head + j]) {
      script.push_back({' ', &a[head + i]});
      ++i, ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      script.push_back({'-', &a[head + i++]});
    } else {
      script.push_back({'+', &b[head + j++]});
    }
  }
  for (std::size_t k = a.size() - tail; k < a.size(); ++k) script.push_back({' ', &a[k]});

  std::ostringstream out;
  out << "--- a/" << path << "\n+++ b/" << path << "\n";
  const std::size_t context = 3;
  std::size_t k = 0;
  while (k < script.size()) {
    if (script[k].op == ' ') {
      ++k;
      continue;
    }
    // A hunk: from `context` lines before this change to `context` lines
    // after the last change that is at most 2*context lines further on.
    std::size_t start = k >= context ? k - context : 0;
    std::size_t end = k;
    for (std::size_t q = k; q < script.size(); ++q)
      if (script[q].op != ' ') {
        if (q > end + 2 * context) break;
        end = q;
      }
    std::size_t stop = std::min(script.size(), end + context + 1);
    std::size_t oldLine = 1, newLine = 1;
    for (std::size_t q = 0; q < start; ++q) {
      if (script[q].op != '+') ++oldLine;
      if (script[q].op != '-') ++newLine;
    }
    std::size_t oldCount = 0, newCount = 0;
    for (std::size_t q = start; q < stop; ++q) {
      if (script[q].op != '+') ++oldCount;
      if (script[q].op != '-') ++newCount;
    }
    out << "@@ -" << (oldCount ? oldLine : oldLine - 1) << "," << oldCount << " +"
        << (newCount ? newLine : newLine - 1) << "," << newCount << " @@\n";
    for (std::size_t q = start; q < stop; ++q) {
      out << script[q].op << *script[q].text;
      if (script[q].text->empty() || script[q].text->back() != '\n')
        out << "\n\\ No newline at end of file\n";
    }
    k = stop;
  }
  return out.str();
}

}  // namespace kestu::tools
