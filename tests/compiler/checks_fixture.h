// Shared helpers of the compiler check tests: the agent interface table, and
// expecting one diagnostic at a marked place of the source.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"

namespace kestu::compiler::testing {

// The agent interface table, in its own (unsorted) order.
inline const char* const AGENT_INTERFACES_JSON =
    R"({"models.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("skills.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("skills.get":{"params":["Text"],"result":"Record","effects":[]},)"
    R"("tools.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("tools.call":{"params":["Record"],"result":"Record","effects":["tool.call"]},)"
    R"("llm.complete":{"params":["Record"],"result":"Record","effects":["model.call"]},)"
    R"("agents.list":{"params":[],"result":"Record[]","effects":[]},)"
    R"("agents.ask":{"params":["Record"],"result":"Record","effects":["agent.call"]},)"
    R"("context.select":{"params":["Record","Text[]"],"result":"Record","effects":[]},)"
    R"("context.text":{"params":["Record"],"result":"Text","effects":[]},)"
    R"("context.delta":{"params":["Record","Record"],"result":"Record","effects":[]},)"
    R"("context.apply":{"params":["Record","Record"],"result":"Record","effects":[]},)"
    R"("context.pack":{"params":["Record"],"result":"Record","effects":[]},)"
    R"("context.unpack":{"params":["Record"],"result":"Record","effects":[]},)"
    R"("context.summary":{"params":["Record","Text"],"result":"Record","effects":[]},)"
    R"("memory.inspect":{"params":[],"result":"Record","effects":["memory.read"]},)"
    R"("memory.get":{"params":["Text"],"result":"Record","effects":["memory.read"]},)"
    R"("memory.append":{"params":["Record"],"result":"Record","effects":["memory.write"]},)"
    R"("memory.select":{"params":["Record"],"result":"Record","effects":["memory.read"]}})";

inline const base::Value& agentOptions() {
  static const base::Value options =
      base::parseJson(std::string("{\"interfaces\":") + AGENT_INTERFACES_JSON + "}");
  return options;
}

inline ProgramPtr compileAgent(std::string_view source) {
  return compileModule(base::fromUtf8(source), agentOptions());
}

// Where a marker points: the marker text with an optional "^" before the
// character meant (without one, its first character). The marker must occur
// exactly once in `source`.
inline std::size_t markedOffset(std::string_view source, std::string_view marker) {
  std::string bare(marker);
  std::size_t caret = bare.find('^');
  if (caret == std::string::npos) {
    caret = 0;
  } else {
    bare.erase(caret, 1);
  }
  const std::size_t at = source.find(bare);
  EXPECT_NE(at, std::string_view::npos) << "marker " << marker << " not in " << source;
  EXPECT_EQ(at, source.rfind(bare)) << "marker " << marker << " is not unique in " << source;
  // Tests keep their sources ASCII, so bytes are code units.
  return at == std::string_view::npos ? 0 : at + caret;
}

// Compiles `source` (one line) and expects exactly this diagnostic, placed at
// the marker.
inline void expectDiagnostic(std::string_view source, std::string_view code,
                             std::string_view message, std::string_view marker) {
  const std::size_t offset = markedOffset(source, marker);
  try {
    compileAgent(source);
    ADD_FAILURE() << "compiled: " << source;
  } catch (const CompileDiagnostic& d) {
    EXPECT_EQ(d.code(), code) << source;
    EXPECT_EQ(d.message(),
              std::string(message) + " (line 1, column " + std::to_string(offset + 1) + ")")
        << source;
    EXPECT_EQ(d.offset(), offset) << source;
  }
}

}  // namespace kestu::compiler::testing
