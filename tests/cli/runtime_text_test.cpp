// Runtime failures in English: every message the runtime writes and every
// runtime and host code has a headline, and the names and figures a message
// holds reach it.
#include "diagnostics/runtime_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/explain.h"

namespace kestu::tools {
namespace {

namespace fs = std::filesystem;

bool hasCyrillic(const std::string& s) {
  for (unsigned char c : s)
    if (c == 0xD0 || c == 0xD1) return true;
  return false;
}

// Each line of the runtime's sources with a non-English literal, as the
// message it makes: its literals joined by a stand-in name ("Отсутствует
// вход " + name + "." is "Отсутствует вход x.").
// The string literals of a line of C++ ("a \"b\"" is one).
std::vector<std::string> literals(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string piece;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      piece += line[i];
    }
    out.push_back(piece);
  }
  return out;
}

std::vector<std::string> runtimeMessages() {
  std::vector<std::string> out;
  for (const char* dir : {"src/runtime", "src/driver"})
    for (const auto& entry : fs::directory_iterator(fs::path(KESTU_SOURCE_DIR) / dir)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (!hasCyrillic(line) || line.find("//") < line.find('"')) continue;
        std::string message;
        bool first = true;
        for (const std::string& piece : literals(line)) {
          if (first && !hasCyrillic(piece)) continue;  // a code before the message
          message += (first ? "" : "x") + piece;
          first = false;
        }
        // A prefix the name and the full stop follow.
        if (!message.empty() && message.back() == ' ') message += "x.";
        out.push_back(message);
      }
    }
  return out;
}

TEST(RuntimeText, EveryMessageOfTheRuntimeHasAnEnglishHeadline) {
  std::vector<std::string> messages = runtimeMessages();
  ASSERT_GT(messages.size(), 80u);
  for (const std::string& m : messages) {
    auto english = englishRuntimeMessage(m);
    ASSERT_TRUE(english) << m;
    EXPECT_FALSE(hasCyrillic(*english)) << m << " -> " << *english;
  }
}

TEST(RuntimeText, EveryRuntimeAndHostCodeOfTheCatalogueHasAHeadline) {
  std::string catalogue(errorCatalogue());
  if (catalogue.empty()) GTEST_SKIP() << "no docs/errors.md";
  std::size_t checked = 0;
  for (const std::string& code : explainedCodes()) {
    std::string body = explainCode(code).value_or("");
    std::size_t at = body.find("\nPhase: ");
    if (at == std::string::npos) continue;
    std::string p;
    for (std::size_t i = at + 8; i < body.size() && body[i] >= 'a' && body[i] <= 'z'; ++i)
      p += body[i];
    if (p == "compile" || p == "cli" || p == "project" || code.rfind("FIELD_", 0) == 0) continue;
    ++checked;
    auto english = englishRuntimeCode(code);
    ASSERT_TRUE(english) << code << " (" << p << ")";
    EXPECT_FALSE(hasCyrillic(*english)) << code;
  }
  EXPECT_GT(checked, 60u);
}

TEST(RuntimeText, NamesAndFiguresOfTheMessageReachTheHeadline) {
  const std::pair<std::string, std::string> cases[] = {
      {"Отсутствует вход topic.", "the required input `topic` was not given"},
      {"Missing Record field count.", "the record has no field \"count\""},
      {"Для tools.call требуется capability tool.call.",
       "`tools.call` needs the capability `tool.call`"},
      // No item: the runtime's -1 is not shown.
      {"Schema Item, field \"title\", expected Text, index=-1.",
       "field \"title\" of schema Item must hold a Text"},
      {"Schema Item, field \"tags\", expected Text[], index=2.",
       "item 2 of field \"tags\" of schema Item must be a Text"},
      {"Неверная граница maxSteps.", "the budget's maxSteps is outside its range"},
  };
  for (const auto& [message, english] : cases) EXPECT_EQ(runtimeHeadline("X", message), english);
  // A message not known here falls back on the code, then on the code's name.
  EXPECT_EQ(runtimeHeadline("ARRAY_INDEX", "something new"), "an index is outside the list");
  EXPECT_EQ(runtimeHeadline("NEW_CODE", ""), "the run failed with NEW_CODE");
}

}  // namespace
}  // namespace kestu::tools
