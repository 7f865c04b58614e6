// Test helpers: programs compiled from source, runs driven on the loop, and
// scripted adapters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/loop.h"
#include "base/text.h"
#include "base/value.h"
#include "compiler/compiler.h"
#include "runtime/cache.h"
#include "runtime/diagnostic.h"
#include "runtime/runtime.h"

namespace kestu::runtime::testing {

using base::Value;

inline Value parse(std::string_view json) { return base::parseJson(json); }

// The tool interface the run driver compiles against, and a second one for
// tests that need two adapters.
inline Value toolInterfaces() {
  return parse(R"({"tools.call":{"params":["Record"],"result":"Record","effects":["tool.call"]},)"
               R"("tools.count":{"params":["Text"],"result":"Int","effects":[]}})");
}

inline compiler::ProgramPtr compile(std::string_view source) {
  base::MapBuilder options;
  options.set("interfaces", toolInterfaces());
  return compiler::compileModule(base::fromUtf8(source), Value(options.build()));
}

// Drives the loop until `future` settles.
template <class T>
const T& await(const base::Future<T>& future) {
  base::loop().runUntil([&] { return future.settled(); });
  EXPECT_TRUE(future.settled());
  return future.get();
}

// Runs and returns the receipt; a failure fails the test with its code.
inline Value runOk(const compiler::ProgramPtr& program, const Value& inputs = parse("{}"),
                   const Value& options = parse("{}")) {
  base::Future<Value> f = execute(program, inputs, options);
  try {
    return await(f);
  } catch (const RuntimeDiagnostic& d) {
    ADD_FAILURE() << "run failed: " << d.code() << " " << d.message();
    return Value();
  }
}

struct Failure {
  std::string code;
  std::string message;
};

inline Failure runFails(const compiler::ProgramPtr& program, const Value& inputs = parse("{}"),
                        const Value& options = parse("{}")) {
  base::Future<Value> f = execute(program, inputs, options);
  base::loop().runUntil([&] { return f.settled(); });
  try {
    f.get();
  } catch (const RuntimeDiagnostic& d) {
    return {d.code(), d.message()};
  } catch (const std::exception& e) {
    return {"<foreign>", e.what()};
  }
  ADD_FAILURE() << "run succeeded";
  return {};
}

inline const Value& member(const Value& map, std::string_view key) {
  static const Value missing;
  const Value* v = map.isMap() ? map.asMap().find(base::fromUtf8(key)) : nullptr;
  return v ? *v : missing;
}

inline std::string json(const Value& v) { return base::toJson(v); }

// An adapter whose answers come from a C++ function.
class ScriptedAdapter : public AdapterFunction {
 public:
  using Script =
      std::function<base::Future<AdapterReply>(const base::ListPtr&, const AdapterCallContext&)>;
  explicit ScriptedAdapter(Script script) : script_(std::move(script)) {}

  base::Future<AdapterReply> invoke(const base::ListPtr& args,
                                    const AdapterCallContext& context) override {
    ++calls;
    lastArgs = args;
    lastContext = context;
    return script_(args, context);
  }

  int calls = 0;
  base::ListPtr lastArgs;
  AdapterCallContext lastContext;

 private:
  Script script_;
};

// Answers every call at once with `reply`.
inline std::shared_ptr<ScriptedAdapter> replying(AdapterReply reply) {
  return std::make_shared<ScriptedAdapter>(
      [reply](const base::ListPtr&, const AdapterCallContext&) {
        return base::Future<AdapterReply>::resolved(reply);
      });
}

// Options {adapters: {name: provider}, capabilities: [...]} with extra members.
inline Value optionsWith(
    std::vector<std::pair<std::string, std::shared_ptr<AdapterFunction>>> adapters,
    std::vector<std::string> capabilities, std::vector<std::pair<std::string, Value>> extra = {}) {
  base::MapBuilder providers;
  for (auto& [name, fn] : adapters) providers.set(name, adapterProvider(u"v1", fn));
  base::List caps;
  for (const std::string& c : capabilities) caps.push_back(base::text(c));
  base::MapBuilder options;
  options.set("adapters", Value(providers.build()));
  options.set("capabilities", Value(std::move(caps)));
  for (auto& [k, v] : extra) options.set(k, v);
  return Value(options.build());
}

// A cache made with `options`; `token` keeps it alive.
inline RuntimeCache& cacheWith(Value& token, const char* options) {
  token = createRuntimeCache(parse(options));
  return *cacheOf(token);
}

// The cache's keys in eviction order.
inline std::vector<std::string> keysIn(const RuntimeCache& cache) {
  std::vector<std::string> out;
  for (const std::u16string& k : cache.keys()) out.push_back(base::toUtf8(k));
  return out;
}

}  // namespace kestu::runtime::testing
