/*
 * Finds the explanation of a diagnostic code in the embedded Markdown catalogue, falling back to a
 * small table of the command line's own codes. explainCode has entryIn cut out the section under
 * the code's heading and strip its HTML comments, and shortExplanation reduces that result to its
 * first paragraph. explainedCodes walks the headings to list what can be looked up. Nothing is
 * cached: each call scans the text from the start.
 */
#include "explain.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kestu::tools {

std::string_view errorCatalogueText();

namespace {

// The command line's own codes, for failures it finds before the runner is
// started. The catalogue's entry wins when it has one.
const std::pair<std::string_view, std::string_view> OWN_CODES[] = {
    {"KESTU_USAGE",
     "## KESTU_USAGE\n\nThe command line was called with an unknown command, an unknown option or "
     "a missing value. `kestu help COMMAND` lists what a command accepts.\n\nPhase: cli\n"},
    {"KESTU_INPUT",
     "## KESTU_INPUT\n\nAn `--input NAME=JSON` names no input of the program, is not JSON, does "
     "not fit the input's declared type, or a required input was not given. The message names the "
     "input, its declared type and the value given.\n\nPhase: cli\n"},
    {"KESTU_BUDGET",
     "## KESTU_BUDGET\n\nA `--budget KEY=N` names a key the runner does not know or a value "
     "outside the accepted range: `maxSteps` 1 to 100000, `maxOutputBytes` 1 to 131072, "
     "`deadlineMs` 1 to 15000, and `maxAdapterCalls` must be 1.\n\nPhase: cli\n"},
    {"KESTU_PROJECT",
     "## KESTU_PROJECT\n\nThe project folder could not be read into a request: the entry is "
     "missing, a file is not valid UTF-8 (the byte offset is named), or a file the entry imports "
     "lies outside the canonical path rules (relative ASCII paths of `[A-Za-z0-9_.-]` segments "
     "not starting with `.`, ending in `.kestu`).\n\nPhase: cli\n"},
    {"KESTU_TOOL",
     "## KESTU_TOOL\n\nThe tool call could not be answered as asked: the `--tool-reply` file is "
     "missing or not a JSON record, or the `--tool-command` failed, printed something other than "
     "a JSON record, or did not finish within `--tool-timeout`.\n\nPhase: cli\n"},
    {"KESTU_RUNNER",
     "## KESTU_RUNNER\n\nThe runner could not be started, gave no response line, or gave one "
     "that is not a response (it was killed, or timed out).\n\nPhase: cli\n"},
    {"KESTU_REPLAY",
     "## KESTU_REPLAY\n\nA replayed run differed from its record: the tool call frame or the "
     "response line is not byte for byte the recorded one. The message names the first differing "
     "point.\n\nPhase: cli\n"},
};

// The whole line must match, so looking up `KESTU_TOOL` does not stop at a heading for a longer
// code that begins the same way, and a trailing space in a heading prevents a match.
bool isHeading(std::string_view line, std::string_view code) {
  return line.size() == 3 + code.size() && line.substr(0, 3) == "## " && line.substr(3) == code;
}

// `text` without its HTML comments (`<!-- ... -->`, which hold the docs
// test's expectations and are not for readers); a line that held only a
// comment goes with it. Fenced code keeps everything.
std::string withoutComments(std::string_view text) {
  std::string out;
  bool fence = false;
  // Lives outside the line loop because a comment may run over several lines.
  bool inComment = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    at = next;
    // A fence mark inside a comment is ignored; otherwise it would switch on verbatim copying in
    // the middle of the hidden text.
    if (!inComment && line.substr(0, 3) == "```") fence = !fence;
    if (fence) {
      out += line;
      continue;
    }
    std::string kept;
    // A line that begins inside a comment counts as having one, so the middle and last lines of a
    // long comment vanish too instead of leaving blank lines.
    bool hadComment = inComment;
    for (std::size_t i = 0; i < line.size();) {
      if (inComment) {
        std::size_t close = line.find("-->", i);
        // The comment does not end on this line: the rest is dropped and `inComment` stays set for
        // the next one.
        if (close == std::string_view::npos) break;
        inComment = false;
        i = close + 3;
      } else {
        std::size_t open = line.find("<!--", i);
        if (open == std::string_view::npos) {
          kept += line.substr(i);
          break;
        }
        // Keeps the text before the comment and scans on after it, so "a <!-- x --> b" becomes "a
        // b" with both spaces.
        kept += line.substr(i, open - i);
        hadComment = true;
        inComment = true;
        i = open + 4;
      }
    }
    // Applies only to lines a comment touched; ordinary blank lines stay, as they separate
    // paragraphs.
    if (hadComment && kept.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    // A comment that opens after some text and runs on takes the line's newline with it. It is put
    // back here, or the text would join the next line that is kept.
    if (hadComment && !kept.empty() && kept.back() != '\n' && next <= text.size() &&
        line.back() == '\n')
      kept += '\n';
    out += kept;
  }
  return out;
}

// The entry text of `code` in `text`, or nothing.
std::optional<std::string> entryIn(std::string_view text, std::string_view code) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Lets the exact comparison in isHeading work for files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isHeading(line, code)) {
      // Up to the next level-2 heading (not inside a fence).
      std::size_t stop = text.size();
      bool fence = false;
      // Starts after the heading line, or at the end of the text when the heading is the last line
      // and has no newline, in which case the loop does not run.
      std::size_t p = end < text.size() ? end + 1 : end;
      while (p < text.size()) {
        std::size_t e = text.find('\n', p);
        if (e == std::string_view::npos) e = text.size();
        std::string_view l = text.substr(p, e - p);
        if (l.substr(0, 3) == "```") fence = !fence;
        if (!fence && l.size() > 3 && l.substr(0, 3) == "## ") {
          stop = p;
          break;
        }
        p = e + 1;
      }
      // Removing comments can leave blank lines at the end, so the trimming comes afterwards; the
      // entry then ends in exactly one newline.
      std::string entry = withoutComments(text.substr(at, stop - at));
      while (!entry.empty() &&
             (entry.back() == '\n' || entry.back() == '\r' || entry.back() == ' '))
        entry.pop_back();
      return entry + "\n";
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view errorCatalogue() { return errorCatalogueText(); }

std::optional<std::string> explainCode(std::string_view code) {
  // An empty code would otherwise match a bare `## ` line.
  if (code.empty()) return std::nullopt;
  if (auto entry = entryIn(errorCatalogueText(), code)) return entry;
  for (const auto& [own, text] : OWN_CODES)
    if (own == code) return std::string(text);
  return std::nullopt;
}

std::optional<std::string> shortExplanation(std::string_view code) {
  std::optional<std::string> entry = explainCode(code);
  if (!entry) return std::nullopt;
  // Skip the heading and blank lines; the paragraph runs to the next blank
  // line, a fence or a heading.
  std::string out;
  // The end of the heading line. The table's own texts begin with a heading as well, so both
  // sources can be read the same way.
  std::size_t at = entry->find('\n');
  bool started = false;
  while (at != std::string::npos && at < entry->size()) {
    std::size_t begin = at + 1;
    std::size_t end = entry->find('\n', begin);
    std::string line =
        entry->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::size_t lead = line.find_first_not_of(' ');
    // Blank lines before the paragraph are passed over and the first one after it ends it. For
    // `KESTU_REPLAY` this keeps the description and leaves out the `Phase: cli` line.
    if (lead == std::string::npos) {
      if (started) break;
    } else if (line.compare(lead, 3, "```") == 0 || line[lead] == '#') {
      if (started) break;
    } else {
      // Wrapped source lines are joined with one space, their indentation removed.
      if (started) out += ' ';
      out += line.substr(lead);
      started = true;
    }
    at = end;
  }
  // An entry with a heading and no paragraph counts as having no short explanation.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> explainedCodes() {
  std::vector<std::string> codes;
  std::string_view text = errorCatalogueText();
  std::size_t at = 0;
  // Keeps a `## ` line within a fenced sample from being listed as a code.
  bool fence = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 3) == "```") fence = !fence;
    // Whatever follows the mark is taken as a code, so a level-2 heading used for anything else in
    // the catalogue would show up in the list.
    if (!fence && line.size() > 3 && line.substr(0, 3) == "## ") codes.emplace_back(line.substr(3));
    at = end + 1;
  }
  // Own codes the catalogue already has are skipped, so they are not listed twice.
  for (const auto& [own, entry] : OWN_CODES)
    if (std::find(codes.begin(), codes.end(), own) == codes.end()) codes.emplace_back(own);
  return codes;
}

}  // namespace kestu::tools
