// The language server's framing and message handling in process: the input
// is the byte stream an editor would send (headers and bodies), read with
// the server's own framing into one server that has been initialized.
// Every message the server writes must be a JSON-RPC message, one message
// gets at most one response, and what the server keeps must stay within its
// bounds. Documents live under a folder that does not exist, so nothing
// reads the disk.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "lsp/protocol.h"
#include "lsp/server.h"

namespace {

using kestu::base::Value;

constexpr const char* TARGET = "fuzz_lsp";
// Past this many messages the rest of the input is left unread.
constexpr int MESSAGE_LIMIT = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  kestu::lsp::Server server;
  server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  for (int n = 0; n < MESSAGE_LIMIT && !server.exitRequested(); ++n) {
    auto body = kestu::lsp::readMessage(in);
    if (!body) break;
    int responses = 0;
    for (const std::string& out : server.handle(*body)) {
      Value m;
      try {
        m = kestu::base::parseJson(out);
      } catch (const std::exception&) {
        kestu::fuzz::fault(TARGET, "the server wrote a message that is not JSON");
      }
      const Value* version = m.isMap() ? m.asMap().find(u"jsonrpc") : nullptr;
      if (!version || !version->isText() || version->asText() != u"2.0")
        kestu::fuzz::fault(TARGET, "the server wrote a message without jsonrpc 2.0");
      const bool notification = m.asMap().find(u"method") != nullptr;
      const Value* id = m.asMap().find(u"id");
      if (notification) continue;
      if (!id || (!m.asMap().find(u"result") && !m.asMap().find(u"error")))
        kestu::fuzz::fault(TARGET, "a response without an id, a result or an error");
      if (++responses > 1) kestu::fuzz::fault(TARGET, "one message got two responses");
    }
    auto kept = server.retained();
    if (kept.analyses > kestu::lsp::ANALYSIS_LIMIT)
      kestu::fuzz::fault(TARGET, "more analyses kept than the bound");
  }
  return 0;
}
