/*
 * Checks and copies what a caller hands to a run, so that later stages work on admitted values
 * only. optionsCopy builds the settings, leaving the adapter records to adaptersCopy. A single run
 * gets its inputs from inputCopy. A session goes in two steps: sessionPatchCopy admits the
 * supplied changes, and prepareSessionInputs, which does not check patch values again, lays them
 * over the accepted record. The input paths count the bytes of the record's JSON text and refuse a
 * total above RUNTIME_LIMITS.inputBytes. Failed checks leave through fail() with a code naming the
 * rule.
 */
#include "runtime/options.h"

#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "compiler/registry.h"
#include "runtime/cache.h"
#include "runtime/diagnostic.h"
#include "runtime/plan.h"
#include "runtime/values.h"

namespace kestu::runtime {

namespace {

using base::isWhitespace;

[[noreturn]] void inputLimit() { fail("INPUT_LIMIT", "Превышен размер входных данных."); }

[[noreturn]] void missingInput(const std::u16string& name) {
  fail("MISSING_INPUT", "Отсутствует вход " + base::toUtf8(name) + ".");
}

// Names of `supplied` (a plain data map), each a declared input.
const base::Map& suppliedInputs(const Plan& plan, const base::Value& supplied) {
  const base::Map& members = dataKeys(supplied, "INPUT_SCHEMA");
  for (const auto& [name, value] : members)
    if (!plan.inputs.count(name)) fail("INPUT_SCHEMA", "Передан необъявленный вход.");
  return members;
}

// An upper bound of byteSize(v), cheap to take: the longest number text is
// 25 bytes and every UTF-16 unit of a text writes at most 6 bytes.
std::size_t byteSizeBound(const base::Value& v) {
  // For the list [1,2] the bound is 2 + 2 + 25 + 25 = 54, where the exact text takes 5 bytes.
  // Counting one comma per item, one more than is written, keeps this an upper bound. The 3 in the
  // map case is the two quotes and the colon of a key.
  switch (v.tag()) {
    case base::Value::Tag::Null:
      return 4;
    case base::Value::Tag::Boolean:
      return 5;
    case base::Value::Tag::Number:
      return 25;
    case base::Value::Tag::Text:
      return 2 + 6 * v.asText().size();
    case base::Value::Tag::List: {
      std::size_t n = 2 + v.asList().size();
      for (const base::Value& item : v.asList()) n += byteSizeBound(item);
      return n;
    }
    case base::Value::Tag::Map: {
      std::size_t n = 2 + v.asMap().size();
      for (const auto& [key, item] : v.asMap()) n += 3 + 6 * key.size() + byteSizeBound(item);
      return n;
    }
    case base::Value::Tag::Object:
      return 0;
  }
  return 0;
}

// normalize(v, type), with lists of numbers admitted in one pass; the result
// is the same new list normalize builds.
base::Value admitInput(const base::Value& v, const std::u16string& type) {
  // The fast path accepts only lists it can finish alone. A wrong element, like an overlong list,
  // sends the original value through normalize from the start, so the error raised is the one
  // normalize gives.
  const bool ints = type == u"Int[]";
  if ((ints || type == u"Float[]") && v.isList() &&
      v.asList().size() <= RUNTIME_LIMITS.arrayLength) {
    const base::List& items = v.asList();
    base::List copy;
    copy.reserve(items.size());
    for (const base::Value& item : items) {
      if (!item.isNumber()) return normalize(v, type);
      const double x = item.asNumber();
      if (ints ? !isSafeInteger(x) : !std::isfinite(x)) return normalize(v, type);
      // For Int[] a -0 is stored as 0, since x == 0 holds for both. Float[] keeps the sign, which
      // sameValue later tells apart.
      copy.push_back(base::Value(ints && x == 0 ? 0.0 : x));
    }
    return base::Value(std::move(copy));
  }
  return normalize(v, type);
}

}  // namespace

bool sameValue(const base::Value& a, const base::Value& b) {
  if (a.isNumber() && b.isNumber()) {
    double x = a.asNumber(), y = b.asNumber();
    // Plain == would call a NaN different from itself and 0 equal to -0. Two NaN values therefore
    // count as the same here, and the sign test below separates the zeros.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a.identical(b);
}

// Builds the two-member record that adaptersCopy reads back. The function travels as a HostObject
// and is recovered there through objectAs.
base::Value adapterProvider(std::u16string version, std::shared_ptr<AdapterFunction> invoke) {
  base::MapBuilder provider;
  provider.set("version", base::Value(std::move(version)));
  provider.set("invoke",
               base::Value(std::static_pointer_cast<base::HostObject>(std::move(invoke))));
  return base::Value(provider.build());
}

base::Value AdapterCallContext::record() const {
  base::MapBuilder budget;
  budget.set("maxSteps", base::number(maxSteps));
  budget.set("stepsUsed", base::number(stepsUsed));
  budget.set("maxAdapterCalls", base::number(maxAdapterCalls));
  budget.set("adapterCallsUsed", base::number(adapterCallsUsed));
  base::MapBuilder out;
  // The signal key is set even when there is no signal, and absent capabilities become an empty
  // list, so the record has the same four keys on each call.
  out.set("signal",
          signal ? base::Value(std::static_pointer_cast<base::HostObject>(signal)) : base::Value());
  out.set("programSourceHash", base::Value(programSourceHash));
  out.set("capabilities", capabilities ? base::Value(capabilities) : base::Value(base::List{}));
  out.set("budget", base::Value(budget.build()));
  return base::Value(out.build());
}

// A linear scan. The pointer refers into the table and holds only as long as the table does.
const Adapter* AdapterTable::find(std::u16string_view name) const {
  for (const Adapter& adapter : adapters_)
    if (adapter.name == name) return &adapter;
  return nullptr;
}

void ensureProgram(const compiler::ProgramPtr& program) {
  // The origin is checked before the version is read, so a foreign program reports
  // UNCOMPILED_PROGRAM whatever version it carries.
  if (!compiler::isCompiledProgram(program))
    fail("UNCOMPILED_PROGRAM", "Исполняется только программа, выданная compiler.");
  if (program->version < compiler::level::BASE || program->version > compiler::level::HIGHEST)
    fail("PROGRAM_VERSION", "Неподдерживаемая версия compiler-issued AST.");
}

AdapterTablePtr adaptersCopy(const std::optional<base::Value>& adapters) {
  std::vector<Adapter> copied;
  // Only an absent setting gives the empty table. A setting that is present but null goes on to
  // dataKeys like any other value.
  if (!adapters) return std::make_shared<const AdapterTable>(std::move(copied));
  const base::Map& names = dataKeys(*adapters, "ADAPTER_SCHEMA");
  copied.reserve(names.size());
  for (const auto& [name, provider] : names) {
    const base::Map& members = dataKeys(provider, "ADAPTER_SCHEMA");
    const base::Value* version = members.find(u"version");
    const base::Value* invoke = members.find(u"invoke");
    AdapterFunction* function = invoke ? invoke->objectAs<AdapterFunction>() : nullptr;
    // Stays true for an empty version as well as for one made only of whitespace, so both are
    // refused below.
    bool blank = true;
    if (version && version->isText())
      for (char16_t c : version->asText())
        if (!isWhitespace(c)) blank = false;
    if (!version || !function || !version->isText() || blank)
      fail("ADAPTER_SCHEMA", "Адаптер " + base::toUtf8(name) + " требует version и invoke.");
    boundedText(*version, 256);
    // The cast relies on the objectAs check above having found an AdapterFunction. Sharing
    // ownership keeps the function alive after the caller's record is gone.
    copied.push_back(Adapter{name, version->asText(),
                             std::static_pointer_cast<AdapterFunction>(invoke->objectPtr())});
  }
  return std::make_shared<const AdapterTable>(std::move(copied));
}

RunSettings optionsCopy(const std::optional<base::Value>& options) {
  const base::Map& members = dataKeys(options ? *options : emptyRecord(), "OPTIONS_SCHEMA");
  // Unknown keys are refused before a setting is read, so a misspelt name fails instead of
  // silently leaving a default in force.
  for (const auto& [key, value] : members) {
    if (key != u"adapters" && key != u"capabilities" && key != u"budget" && key != u"signal" &&
        key != u"cache")
      fail("OPTIONS_SCHEMA", "Неизвестная настройка исполнителя.");
  }
  // Keeps an absent key (nullopt) apart from a key whose value is null. Capabilities and cache
  // treat the two alike, while the other settings pass the difference on to their own checks.
  auto member = [&](std::u16string_view key) -> std::optional<base::Value> {
    if (const base::Value* v = members.find(key)) return *v;
    return std::nullopt;
  };

  RunSettings settings;
  std::optional<base::Value> capabilities = member(u"capabilities");
  if (capabilities && !capabilities->isNull()) {
    const base::List& names = dense(*capabilities, 256);
    for (const base::Value& name : names) boundedText(name, 128);
    settings.capabilities = capabilities->listPtr();
  } else {
    settings.capabilities = std::make_shared<const base::List>();
  }

  std::optional<base::Value> cache = member(u"cache");
  if (cache && !cache->isNull()) {
    if (!cacheOf(*cache)) fail("CACHE_SCHEMA", "Кеш должен быть создан createRuntimeCache().");
    settings.cache = *cache;
  } else {
    settings.cache = createRuntimeCache();
  }

  // With several bad settings the first one checked decides the error code: capabilities, cache,
  // signal, adapters, then budget.
  settings.signal = validateSignal(member(u"signal"));
  settings.adapters = adaptersCopy(member(u"adapters"));
  settings.budget = budgetCopy(member(u"budget"));
  return settings;
}

base::MapPtr inputCopy(const compiler::ProgramPtr& program, const base::Value& supplied) {
  const Plan& plan = planFor(program);
  const base::Map& given = suppliedInputs(plan, supplied);
  base::MapBuilder out;
  out.reserve(program->inputs.size());
  // The exact size is only counted when a cheap upper bound passes the limit.
  std::size_t bound = 2;
  bool first = true;
  // Walking the declarations rather than the supplied map fills the record in declaration order
  // and finds missing inputs. A supplied null still counts as supplied and is admitted at its
  // type, so it does not bring in the default.
  for (const compiler::Input& input : program->inputs) {
    base::Value value;
    if (const base::Value* v = given.find(input.name))
      value = admitInput(*v, input.type);
    else if (input.defaultValue)
      value = admitInput(*input.defaultValue, input.type);
    else
      missingInput(input.name);
    // The initial 2 is the braces, and each input after the first adds a comma. A single input n
    // holding 7 gives 2 + 4 + 25 = 31, against 7 bytes for {"n":7}.
    bound += (first ? 0 : 1) + plan.inputKeyBytes.at(input.name) + byteSizeBound(value);
    first = false;
    out.set(input.name, std::move(value));
  }
  base::MapPtr record = out.build();
  // A bound within the limit proves the exact size is too. Passing the bound alone is no error,
  // because the exact count decides.
  if (bound > RUNTIME_LIMITS.inputBytes &&
      byteSize(base::Value(record)) > RUNTIME_LIMITS.inputBytes)
    inputLimit();
  return record;
}

// Only the patch itself is measured here; prepareSessionInputs measures the whole record.
// `previous` must describe the values in `accepted`, because its byte counts are used for them
// unchecked.
base::MapPtr sessionPatchCopy(const compiler::ProgramPtr& program, const base::Value& supplied,
                              const base::Map& accepted, const InputMetadata* previous) {
  const Plan& plan = planFor(program);
  const base::Map& given = dataKeys(supplied, "INPUT_SCHEMA");
  // Braces plus one comma between members. The test for an empty patch keeps the unsigned
  // subtraction from wrapping.
  std::size_t size = 2 + (given.size() > 0 ? given.size() - 1 : 0);
  base::MapBuilder patch;
  for (const auto& [name, value] : given) {
    auto input = plan.inputs.find(name);
    if (input == plan.inputs.end()) fail("INPUT_SCHEMA", "Передан необъявленный вход.");
    const base::Value* held = accepted.find(name);
    const InputMeta* meta = nullptr;
    if (held && previous) {
      auto it = previous->find(name);
      if (it != previous->end()) meta = &it->second;
    }
    // The raw value is compared before admission. A match keeps the held value, already admitted,
    // and skips normalize. A new list with equal contents is not the same list, so it is admitted
    // again.
    if (held && sameValue(*held, value)) {
      size += plan.inputKeyBytes.at(name) + (meta ? meta->bytes : byteSize(*held));
      patch.set(name, *held);
    } else {
      base::Value admitted = normalize(value, input->second->type);
      size += plan.inputKeyBytes.at(name) + byteSize(admitted);
      patch.set(name, std::move(admitted));
    }
  }
  if (size > RUNTIME_LIMITS.inputBytes) inputLimit();
  return patch.build();
}

PreparedInputs prepareSessionInputs(const compiler::ProgramPtr& program, const base::Map& accepted,
                                    const base::Map& patch, const InputMetadata* previous) {
  const Plan& plan = planFor(program);
  PreparedInputs prepared;
  std::size_t size = 2 + (program->inputs.empty() ? 0 : program->inputs.size() - 1);
  base::MapBuilder inputs;
  for (const compiler::Input& input : program->inputs) {
    base::Value value;
    // The patch wins over the accepted value, and the default serves only when neither has the
    // input. Just the default is normalized, so the other two must already be admitted.
    if (const base::Value* v = patch.find(input.name))
      value = *v;
    else if (const base::Value* a = accepted.find(input.name))
      value = *a;
    else if (input.defaultValue)
      value = normalize(*input.defaultValue, input.type);
    else
      missingInput(input.name);
    InputMeta meta;
    meta.value = value;
    const InputMeta* old = nullptr;
    if (previous) {
      auto it = previous->find(input.name);
      if (it != previous->end()) old = &it->second;
    }
    // An unchanged value carries its size and version over. A changed one leaves version empty,
    // because the old hash would describe another value.
    if (old && sameValue(old->value, value)) {
      meta.bytes = old->bytes;
      meta.version = old->version;
      prepared.reusedInputs += 1;
    } else {
      meta.bytes = byteSize(value);
    }
    size += plan.inputKeyBytes.at(input.name) + meta.bytes;
    // Moving the value out comes last, after meta.value has its copy and the size is counted.
    inputs.set(input.name, std::move(value));
    prepared.inputMetadata[input.name] = std::move(meta);
  }
  // A patch that fits alone can still push the merged record over the limit. Failing here leaves
  // `accepted` and `previous` untouched.
  if (size > RUNTIME_LIMITS.inputBytes) inputLimit();
  prepared.inputs = inputs.build();
  return prepared;
}

}  // namespace kestu::runtime
