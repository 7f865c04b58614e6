#include "runtime/cost_receipt.h"

#include <algorithm>

#include "base/json.h"
#include "runtime/cost_domain.h"
#include "runtime/values.h"

namespace kestu::runtime::cost {

using base::Value;

namespace {

std::int64_t numberText(std::int64_t n) {
  return static_cast<std::int64_t>(base::numberByteSize(static_cast<double>(n)));
}

}  // namespace

std::int64_t receiptBound(const compiler::Program& program, const Plan& plan,
                          const base::Map& admitted, const CostOptions& options,
                          const CostBound& out, const std::vector<bool>& exactUnknown,
                          bool multipleCalls) {
  // Measured on a stand-in with every derive value null, plus each value's
  // largest size wherever it appears.
  base::MapBuilder values;
  for (const compiler::Input& input : program.inputs)
    values.set(input.name, *admitted.find(input.name));
  std::int64_t extra = 0;
  for (std::size_t i = 0; i < plan.derives.size(); ++i) {
    const compiler::Derive& d = *plan.derives[i].derive;
    values.set(d.name, Value());
    std::int64_t occurrences = 1;
    for (const std::u16string& o : program.outputs)
      if (o == d.name) ++occurrences;
    extra += occurrences * (std::min(out.derives[i].valueBytes, CAP) - 4);  // null stands in
  }
  base::MapPtr valuesMap = values.build();
  base::MapBuilder outputs;
  for (const std::u16string& o : program.outputs) {
    const Value* v = valuesMap->find(o);
    outputs.set(o, v ? *v : Value());
  }
  const std::u16string version = options.adapterVersion.empty()
                                     ? u"agent-scope-v1:" + std::u16string(64, u'0')
                                     : options.adapterVersion;
  base::MapBuilder adapterVersions;
  std::u16string longest;
  for (const std::u16string& name : options.adapters) {
    adapterVersions.set(name, Value(version));
    if (name.size() > longest.size()) longest = name;
  }
  base::List trace;
  auto boolean = [](bool v) { return Value(v); };
  if (out.callPossible) {
    base::MapBuilder e;
    e.set("adapter", Value(longest));
    e.set("version", Value(version));
    e.set("status", base::text("type-checked"));
    e.set("usageReported", boolean(false));  // the longer of the two
    trace.push_back(Value(e.build()));
  }
  for (std::size_t i = 0; i < plan.derives.size(); ++i) {
    const compiler::Derive& d = *plan.derives[i].derive;
    base::MapBuilder e;
    e.set("derive", Value(d.name));
    e.set("status", base::text("computed"));
    base::List deps;
    for (const std::u16string& dep : d.dependencies) deps.push_back(Value(dep));
    e.set("dependencies", Value(std::move(deps)));
    e.set("cacheable", boolean(plan.derives[i].cacheable));
    // "false" is the longer of the two.
    e.set("unknown", boolean(exactUnknown[i]));
    trace.push_back(Value(e.build()));
  }
  base::MapBuilder inputVersions;
  for (const compiler::Input& input : program.inputs)
    inputVersions.set(input.name, Value(std::u16string(64, u'0')));
  base::MapBuilder versions;
  versions.set("programSourceHash", Value(std::u16string(64, u'0')));
  versions.set("adapters", Value(adapterVersions.build()));
  versions.set("inputs", Value(inputVersions.build()));
  base::MapBuilder programRecord;
  programRecord.set("name", Value(program.name));
  programRecord.set("version", Value(static_cast<double>(program.version)));
  programRecord.set("sourceHash", Value(std::u16string(64, u'0')));
  base::MapBuilder validation;
  validation.set("scope", base::text("types-and-execution"));
  validation.set("types", boolean(true));
  validation.set("checks", Value(base::List{}));
  validation.set("externalTruthVerified", boolean(false));

  // The run's own figures, each at its largest: a private cache (no hits,
  // nothing reused), one adapter call at most, reported tokens within the
  // given bound.
  std::int64_t evaluated = 0, cacheable = 0;
  for (std::size_t i = 0; i < plan.derives.size(); ++i) {
    if (out.derives[i].reached) ++evaluated;
    if (plan.derives[i].cacheable) ++cacheable;
  }
  const auto inputsCount = static_cast<std::int64_t>(program.inputs.size());
  const std::int64_t tokens = numberText(options.maxReportedTokens);
  auto metricsBytes = [&](std::int64_t size) {
    std::int64_t m = 2;
    auto member = [&](std::string_view key, std::int64_t valueBytes) {
      m += static_cast<std::int64_t>(key.size()) + 3 + valueBytes + 1;
    };
    // Without a call the usage figures are the ledger's starting ones.
    const bool call = out.callPossible;
    const std::int64_t calls = multipleCalls ? numberText(options.budget.maxAdapterCalls) : 1;
    member("steps", numberText(out.total.steps));
    member("adapterCalls", calls);
    member("inputTokens", call ? tokens : 1);
    member("outputTokens", call ? tokens : 1);
    member("reasoningTokens", call ? std::max<std::int64_t>(4, tokens) : 1);  // null or a number
    member("usageComplete", call ? 5 : 4);
    member("runSteps", numberText(out.total.steps));
    member("runAdapterCalls", calls);
    member("cacheHits", 1);
    member("computedDerives", numberText(evaluated));
    member("poolHighWater", 1);  // evaluation is sequential
    member("reusedInputs", 1);
    member("inputHashes", numberText(inputsCount));
    member("sourceHashReused", 5);
    member("dependencyHashes", numberText(evaluated));
    member("adapterHashes", 1);
    member("cacheKeysBuilt", numberText(cacheable));
    member("cacheKeysReused", 1);
    member("outputBytes", numberText(size));
    member("runOutputBytes", numberText(size));
    return m - 1;  // no comma after the last member
  };
  base::MapBuilder receipt;
  receipt.set("kind", base::text("kestu-run-receipt"));
  receipt.set("version", Value(1.0));
  receipt.set("status", base::text("success"));
  receipt.set("program", Value(programRecord.build()));
  receipt.set("programSource", Value(program.source));
  receipt.set("values", Value(valuesMap));
  receipt.set("outputs", Value(outputs.build()));
  receipt.set("metrics", Value(std::make_shared<const base::Map>()));
  receipt.set("trace", Value(std::move(trace)));
  receipt.set("versions", Value(versions.build()));
  receipt.set("validation", Value(validation.build()));
  const std::int64_t rest =
      add(static_cast<std::int64_t>(byteSize(Value(receipt.build()))) - 2, extra);
  // The run looks for the fixed point of its receipt size from 0; so does
  // the bound, with the largest figures. Near a new digit the run's own
  // passes can settle a little higher, hence the margin there.
  std::int64_t size = 0;
  for (int pass = 0; pass < 8; ++pass) {
    const std::int64_t measured = add(rest, metricsBytes(size));
    if (measured == size) break;
    size = std::max(size, measured);
  }
  if (numberText(size + 4) > numberText(size)) size = add(size, 4);
  return size;
}

}  // namespace kestu::runtime::cost
