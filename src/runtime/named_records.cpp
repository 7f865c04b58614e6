/*
 * Ties values to the named schemas and Results of a plan, and checks that tie whenever a value is
 * used under such a name. Admission and construction check the content, make a typed item and
 * record a token for it in the plan's evidence tables; the require functions later demand that
 * token, so a matching type name alone is not enough. Matching and dependency hashing take a
 * Result's tag and payload from the evidence, not from the item's own map. Steps are charged to
 * the context along the way, and copying work is charged before the copy.
 */
#include "runtime/named_records.h"

#include <cmath>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "compiler/registry.h"
#include "runtime/charges.h"
#include "runtime/limits.h"

namespace kestu::runtime {

namespace {

// The texts of this component.
constexpr std::string_view VALUE_TYPE = "VALUE_TYPE";
// An unknown name, a different type and absent or foreign evidence all give this text, so the
// error does not tell them apart.
constexpr std::string_view MSG_REQUIRE_NAMED =
    "Ожидается внутреннее значение той же схемы и compiler-issued Program.";
constexpr std::string_view MSG_AS_SCHEMA = "asSchema требует внутренний Record и исходную схему.";
constexpr std::string_view SCHEMA_FIELD_MISSING = "SCHEMA_FIELD_MISSING";
constexpr std::string_view SCHEMA_FIELD_TYPE = "SCHEMA_FIELD_TYPE";
constexpr std::string_view SCHEMA_FIELD_ITEM_TYPE = "SCHEMA_FIELD_ITEM_TYPE";
constexpr std::string_view MSG_SCHEMA = "Schema ";
constexpr std::string_view MSG_FIELD = ", field ";
constexpr std::string_view MSG_EXPECTED = ", expected ";
constexpr std::string_view MSG_INDEX = ", index=";
constexpr std::string_view MSG_REQUIRE_RESULT =
    "Ожидается внутренний Result той же декларации и compiler-issued Program.";
constexpr std::string_view MSG_UNSAFE_WORK = "Небезопасный размер внутреннего Result.";
constexpr std::string_view RECORD_LIMIT = "RECORD_LIMIT";
constexpr std::string_view MSG_WORK_DEPTH = "Record depth limit";
constexpr std::string_view MSG_WORK_MEMBERS = "Record member limit";
constexpr std::string_view MSG_UNKNOWN_RESULT = "Неизвестная внутренняя декларация Result.";
constexpr std::string_view UNKNOWN_FUNCTION = "UNKNOWN_FUNCTION";
constexpr std::string_view MSG_UNKNOWN_FUNCTION = "Неизвестная функция ";
// Part of the hashed map in resultDependencyVersion: changing it changes every dependency version.
constexpr std::string_view DEPENDENCY_SCHEMA = "kestu-result-dependency-v1";

// Null means no plan or no such schema. A non-null entry therefore proves ctx.plan is set, which
// callers rely on when they use ctx.plan afterwards.
const SchemaEntry* schemaOf(const EvaluationContext& ctx, std::u16string_view name) {
  return ctx.plan ? ctx.plan->findSchema(name) : nullptr;
}

const ResultEntry* resultOf(const EvaluationContext& ctx, std::u16string_view name) {
  return ctx.plan ? ctx.plan->findResult(name) : nullptr;
}

bool endsWithList(std::u16string_view type) {
  return type.size() >= 2 && type.substr(type.size() - 2) == u"[]";
}

// Call only after endsWithList: the last two characters are cut unseen. "Int[]" gives "Int", and
// "Int[][]" gives "Int[]". The view points into the caller's string.
std::u16string_view itemTypeOf(std::u16string_view type) { return type.substr(0, type.size() - 2); }

// recordWork with a check at every value visited and before every child.
void countMembers(const Value& v, std::size_t depth, std::size_t& total, EvaluationContext& ctx) {
  ctx.check();
  // The root is depth 0, so with a limit of 24 a value at depth 24 passes and one at 25 fails.
  // This also bounds the recursion.
  if (depth > RUNTIME_LIMITS.recordDepth) fail(RECORD_LIMIT, MSG_WORK_DEPTH);
  auto children = [&](std::size_t n, auto&& each) {
    // The total is shared by the whole tree and grows before any child is visited, so an oversized
    // list fails at once. {"a": [1, 2]} counts 1 key and 2 elements, 3 in all; scalars add nothing
    // themselves.
    total += n;
    if (total > RUNTIME_LIMITS.recordMembers) fail(RECORD_LIMIT, MSG_WORK_MEMBERS);
    each();
  };
  if (v.isList()) {
    children(v.asList().size(), [&] {
      for (const Value& item : v.asList()) {
        ctx.check();
        countMembers(item, depth + 1, total, ctx);
      }
    });
  } else if (v.isMap()) {
    children(v.asMap().size(), [&] {
      for (const auto& [key, child] : v.asMap()) {
        ctx.check();
        countMembers(child, depth + 1, total, ctx);
      }
    });
  }
}

bool isUnknownMap(const Value& v) {
  // Exactly one key is allowed; a map with the right kind and anything more is not an unknown.
  if (!v.isMap() || v.asMap().size() != 1) return false;
  const Value* kind = v.asMap().find(u"kind");
  return kind && kind->isText() && kind->asText() == u"kestu-unknown";
}

}  // namespace

// Results and schemas hand back the same item, since the evidence was recorded for that item and a
// fresh one would have none.
Typed typedTransition(const Typed& item, const std::u16string& type, EvaluationContext& ctx) {
  const Plan* plan = ctx.plan;
  // Outside this version range a Result name is not treated as one and falls through to the schema
  // test and then to normalize.
  if (plan && plan->version >= compiler::level::RESULTS &&
      plan->version <= compiler::level::HIGHEST && plan->findResult(type)) {
    requireResult(item, type, ctx);
    return item;
  }
  if (plan && plan->findSchema(type)) {
    requireNamed(item, type, ctx);
    return item;
  }
  return ev(normalize(item->value, type), type);
}

const SchemaEntry& requireNamed(const Typed& item, const std::u16string& name,
                                EvaluationContext& ctx) {
  ctx.check();
  const SchemaEntry* entry = schemaOf(ctx, name);
  // The entry is tested first because ctx.plan is dereferenced below.
  if (!entry || !item || item->type != name) fail(VALUE_TYPE, MSG_REQUIRE_NAMED);
  const PlanToken* const* token = ctx.plan->evidence.find(item);
  // Tokens are compared by address, so an equal name from a different schema entry does not pass.
  if (!token || *token != entry->token.get()) fail(VALUE_TYPE, MSG_REQUIRE_NAMED);
  return *entry;
}

// Never returns normally; callers use the missing or mistyped value right after the call. The
// expected type is the whole field type: element 2 of an Int[] field ends the message with
// "expected Int[], index=2."
void schemaFailure(std::string_view code, const SchemaEntry& schema,
                   const compiler::SchemaFieldDecl& field, EvaluationContext& ctx,
                   std::int64_t index) {
  ctx.check();
  std::string message(MSG_SCHEMA);
  message += base::toUtf8(schema.definition->name);
  message += MSG_FIELD;
  message += base::quotedText(field.key);
  message += MSG_EXPECTED;
  message += base::toUtf8(field.type);
  message += MSG_INDEX;
  message += std::to_string(index);
  message += ".";
  fail(code, message);
}

// Stops at the first declared field that fails. Keys the schema does not declare are not looked at
// and stay in the value.
Typed admitNamed(const Typed& record, const std::u16string& name, EvaluationContext& ctx) {
  ctx.check();
  const SchemaEntry* schema = schemaOf(ctx, name);
  if (!schema || !record || record->type != u"Record") fail(VALUE_TYPE, MSG_AS_SCHEMA);
  // A value that is not a map makes every declared field count as missing.
  const base::Map* map = record->value.isMap() ? &record->value.asMap() : nullptr;
  for (const compiler::SchemaFieldDecl& field : schema->definition->fields) {
    // One step per field plus one per list element: a Text field and an Int[] field of three
    // elements cost 5.
    ctx.step();
    const Value* value = map ? map->find(field.key) : nullptr;
    if (!value) schemaFailure(SCHEMA_FIELD_MISSING, *schema, field, ctx);
    if (endsWithList(field.type)) {
      if (!value->isList()) schemaFailure(SCHEMA_FIELD_TYPE, *schema, field, ctx);
      const std::u16string_view item = itemTypeOf(field.type);
      const base::List& items = value->asList();
      for (std::size_t i = 0; i < items.size(); ++i) {
        ctx.step();
        if (!matchesFieldType(items[i], item, ctx))
          schemaFailure(SCHEMA_FIELD_ITEM_TYPE, *schema, field, ctx, static_cast<std::int64_t>(i));
      }
    } else if (!matchesFieldType(*value, field.type, ctx)) {
      schemaFailure(SCHEMA_FIELD_TYPE, *schema, field, ctx);
    }
  }
  ctx.check();
  // The new item and its token come only after all fields pass, so a failed admission leaves no
  // evidence behind.
  Typed named = ev(record->value, name);
  ctx.plan->evidence.set(named, schema->token.get());
  return named;
}

// Takes element types only: callers strip "[]" first, and a list type or unknown name gives false.
bool matchesFieldType(const Value& value, std::u16string_view type, EvaluationContext& ctx) {
  if (type == u"Int") return value.isNumber() && isSafeInteger(value.asNumber());
  if (type == u"Float") return value.isNumber() && std::isfinite(value.asNumber());
  if (type == u"Text") return value.isText();
  if (type == u"Record") return value.isMap();
  // Truth has three forms: null, one of three texts, or the unknown map. Only the map form costs
  // steps, charged before the map is inspected.
  if (type == u"Truth") {
    if (value.isNull()) return true;
    if (value.isText()) {
      const std::u16string& t = value.asText();
      return t == u"yes" || t == u"no" || t == u"unknown";
    }
    if (value.isMap()) {
      ctx.step(charges::TRUTH_MAP_TEST);
      return isUnknownMap(value);
    }
    return false;
  }
  return false;
}

// Walks the fields as admitNamed does, but puts a mismatch in the report instead of raising it.
// Only the first mismatch is reported.
Value checkRecordFields(const Value& record, const std::vector<compiler::FieldType>& fields,
                        EvaluationContext& ctx) {
  std::u16string code = u"OK", field, expected;
  // Stays -1 unless a list element is at fault.
  std::int64_t index = -1;
  const base::Map* map = record.isMap() ? &record.asMap() : nullptr;
  for (const compiler::FieldType& f : fields) {
    ctx.step();
    const Value* value = map ? map->find(f.key) : nullptr;
    auto mismatch = [&](const char16_t* c, std::int64_t at = -1) {
      code = c;
      field = f.key;
      expected = f.type;
      index = at;
    };
    if (!value) {
      mismatch(u"FIELD_MISSING");
      break;
    }
    if (endsWithList(f.type)) {
      if (!value->isList()) {
        mismatch(u"FIELD_TYPE");
        break;
      }
      const std::u16string_view item = itemTypeOf(f.type);
      const base::List& items = value->asList();
      bool failed = false;
      // The flag is needed because a break here would leave only the inner loop. For [1, "x", 3]
      // as Int[], two elements are charged and the report has index 1.
      for (std::size_t i = 0; i < items.size() && !failed; ++i) {
        ctx.step();
        if (!matchesFieldType(items[i], item, ctx)) {
          mismatch(u"FIELD_ITEM_TYPE", static_cast<std::int64_t>(i));
          failed = true;
        }
      }
      if (failed) break;
    } else if (!matchesFieldType(*value, f.type, ctx)) {
      mismatch(u"FIELD_TYPE");
      break;
    }
  }
  ctx.step(charges::FIELD_REPORT);
  Value admitted = fieldReport(code, field, expected, index);
  ctx.check();
  return admitted;
}

// "valid" is derived from the code, so the two cannot disagree.
Value fieldReport(std::u16string_view code, std::u16string_view field, std::u16string_view expected,
                  std::int64_t index) {
  base::MapBuilder report;
  report.set("valid", base::text(code == u"OK" ? "yes" : "no"));
  report.set("code", Value(std::u16string(code)));
  report.set("field", Value(std::u16string(field)));
  report.set("expected", Value(std::u16string(expected)));
  report.set("index", Value(static_cast<double>(index)));
  return normalize(Value(report.build()), u"Record");
}

// The returned pointers are borrowed from the plan, not copies.
RequiredResult requireResult(const Typed& item, const std::u16string& name,
                             EvaluationContext& ctx) {
  ctx.check();
  const ResultEntry* entry = resultOf(ctx, name);
  if (!entry || !item || item->type != name) fail(VALUE_TYPE, MSG_REQUIRE_RESULT);
  const ResultEvidence* evidence = ctx.plan->resultEvidence.find(item);
  if (!evidence || evidence->token != entry->token.get()) fail(VALUE_TYPE, MSG_REQUIRE_RESULT);
  return RequiredResult{entry, evidence};
}

// Sizes a payload by its declared type: a list counts its elements plus the work of each, a Record
// its members, anything else 0. Record[] holding {"a": 1} and {"b": [1, 2]} gives 2 + 1 + 3 = 6.
std::size_t resultCopyWork(const Value& value, std::u16string_view type, EvaluationContext& ctx) {
  ctx.check();
  if (endsWithList(type)) {
    // A mismatched value counts as no work here rather than failing.
    if (!value.isList()) {
      ctx.check();
      return 0;
    }
    const base::List& items = value.asList();
    std::size_t work = items.size();
    const std::u16string_view item = itemTypeOf(type);
    for (const Value& element : items) {
      ctx.check();
      work += resultCopyWork(element, item, ctx);
      // Checked after each addition, so the sum still fits the signed step count callers cast it
      // to.
      if (work > static_cast<std::size_t>(MAX_SAFE_INT64)) fail(VALUE_TYPE, MSG_UNSAFE_WORK);
    }
    ctx.check();
    return work;
  }
  if (type == u"Record") {
    // Starts anew for each Record, so the member limit applies to each one and not to a list of
    // them together.
    std::size_t total = 0;
    countMembers(value, 0, total, ctx);
    ctx.check();
    return total;
  }
  ctx.check();
  return 0;
}

Typed constructResult(const Typed& child, const std::u16string& name, const std::u16string& tag,
                      EvaluationContext& ctx) {
  ctx.check();
  const ResultEntry* entry = resultOf(ctx, name);
  if (!entry || (tag != u"ok" && tag != u"err")) fail(VALUE_TYPE, MSG_UNKNOWN_RESULT);
  // An err payload is Text whatever the declaration says, so its copy work is 0 and only
  // RESULT_WRAP is charged.
  const std::u16string payloadType = tag == u"ok" ? entry->definition->successType : u"Text";
  ctx.step(static_cast<std::int64_t>(resultCopyWork(child->value, payloadType, ctx)) +
           charges::RESULT_WRAP);
  Value payload = normalize(child->value, payloadType);
  ctx.check();
  base::MapBuilder b;
  b.set("tag", Value(tag));
  b.set("value", payload);
  Typed result = ev(Value(b.build()), name);
  // The evidence holds the same normalized payload as the visible map, and matchResult reads it
  // from here.
  ctx.plan->resultEvidence.set(result, ResultEvidence{entry->token.get(), tag, payload});
  ctx.check();
  return result;
}

// Picks the handler and types its argument but does not call it; that is left to the caller.
ResultMatch matchResult(const Typed& item, const compiler::Node& expression,
                        EvaluationContext& ctx) {
  ctx.check();
  const std::u16string& name = compiler::getExpressionType(ctx.program, expression.first);
  RequiredResult required = requireResult(item, name, ctx);
  ctx.step();
  const std::u16string& tag = required.evidence->tag;
  const std::u16string payloadType =
      tag == u"ok" ? required.descriptor->definition->successType : u"Text";
  // Charged on top of the single step for the match, and before the handler lookup, so an unknown
  // handler still costs both.
  ctx.step(static_cast<std::int64_t>(resultCopyWork(required.evidence->payload, payloadType, ctx)));
  const std::u16string& handlerName = tag == u"ok" ? expression.ok : expression.err;
  const PlanFunction* handler = ctx.plan->findFunction(handlerName);
  if (!handler)
    fail(UNKNOWN_FUNCTION, std::string(MSG_UNKNOWN_FUNCTION) + base::toUtf8(handlerName) + ".");
  return ResultMatch{handler, ev(required.evidence->payload, payloadType)};
}

// The item and type are taken by value so they live in the coroutine across the suspension; ctx
// and metrics are references and must outlive the task.
base::Task<std::u16string> resultDependencyVersion(Typed item, std::u16string type,
                                                   EvaluationContext& ctx,
                                                   DependencyMetrics& metrics) {
  RequiredResult required = requireResult(item, type, ctx);
  ctx.check();
  // Counted once the evidence is accepted but before hashing, so a hash that fails is still
  // counted.
  ++metrics.dependencyHashes;
  base::MapBuilder b;
  b.set("schema", base::text(DEPENDENCY_SCHEMA));
  b.set("sourceHash", Value(ctx.programSourceHash));
  b.set("result", Value(required.descriptor->definition->name));
  b.set("successType", Value(required.descriptor->definition->successType));
  // Keeps ok and err apart when both carry the same Text payload.
  b.set("tag", Value(required.evidence->tag));
  b.set("payload", required.evidence->payload);
  std::u16string digest = co_await hash(Value(b.build()));
  // Checked again because the run's state may have changed while the hash was awaited.
  ctx.check();
  co_return u"h:" + digest;
}

}  // namespace kestu::runtime
