// A program built against an installed Kestu: it embeds the runtime (compile
// and run a module in process) and plays the broker for the installed
// runner (a project folder, its tool call answered from a recorded reply).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "broker.h"
#include "compiler/compiler.h"
#include "request.h"
#include "runtime/runtime.h"

using namespace kestu;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: consumer RUNNER PROJECT TOOL_REPLY\n";
    return 64;
  }
  auto program = compiler::compileModule(
      base::fromUtf8(
          "kestusky demo { input a: Int input b: Int = 10 derive sum: Int = a + b output sum }"),
      base::Value());
  auto once = runtime::execute(program, base::parseJson(R"({"a":1})"));
  base::loop().runUntil([&] { return once.settled(); });
  std::cout << "embedded: " << base::toJson(*once.get().asMap().find(u"outputs")) << "\n";

  std::ifstream replyFile(argv[3]);
  std::stringstream replyText;
  replyText << replyFile.rdbuf();
  const base::Value reply = base::parseJson(replyText.str());

  tools::RequestSpec request;
  request.entry = "main.kestu";
  request.sources = tools::sourcesRecord(tools::readProject(argv[2]));
  request.adapterVersion = tools::defaultAdapterVersion();
  tools::BrokerOptions options;
  options.runner = argv[1];
  auto result =
      tools::runRequest(options, tools::buildRequest(request), [&](std::string_view body) {
        const base::Value call = base::parseJson(body);
        return tools::ToolReply{tools::frame(
            tools::plainResultReply(call.asMap().find(u"sequence")->asNumber(), reply))};
      });
  std::cout << "runner: " << result.response;
  return result.exitStatus == 0 ? 0 : 1;
}
