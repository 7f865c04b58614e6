/*
 * Checks how a typed value comes to belong to a named schema or Result of a plan, and how that
 * membership is proved later. admitNamed and constructResult produce values that carry evidence;
 * requireNamed, requireResult and typedTransition then look for that evidence, so a matching label
 * and equal data are not enough. The fixture owns the plan and the declarations it points to, and
 * run.ctx is the shared state through which the calls find them. The remaining tests cover field
 * matching, field reports, copy work and dependency hashes, often together with the exact number
 * of steps charged.
 */
#include "runtime/named_records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "ops_fixture.h"

namespace kestu::runtime {
namespace {

using namespace testing;
using base::Value;

// A plan with one schema and one Result, built the way planFor builds them.
struct NamedFixture : ::testing::Test {
  // The plan entries hold pointers to schema, to the elements of schema.fields and to result, not
  // copies. Fields must therefore be complete before the loop takes their addresses, and adding
  // one to the vector afterwards could leave the map dangling.
  NamedFixture() {
    schema.name = u"Person";
    schema.fields = {{u"name", u"Text"}, {u"tags", u"Text[]"}, {u"ok", u"Truth"}};
    plan.version = 27;
    plan.hasSchemas = true;
    SchemaEntry entry;
    entry.definition = &schema;
    // The token stands for this plan's issue of the schema. LookAlikesAreRefused swaps it to show
    // that the schema name alone does not identify an entry.
    entry.token = std::make_shared<const PlanToken>();
    for (const auto& f : schema.fields) entry.fields.emplace(f.key, &f);
    plan.schemas.emplace(schema.name, entry);
    result.name = u"Outcome";
    result.successType = u"Int[]";
    plan.hasResults = true;
    plan.results.emplace(result.name, ResultEntry{&result, std::make_shared<const PlanToken>()});
    run.ctx.plan = &plan;
  }

  // Record is the label admission starts from; AdmissionFailures shows that even Record? with the
  // same data is refused.
  Typed record(Value v) { return ev(std::move(v), u"Record"); }
  // Two members are there on purpose: ok is null, which counts as a Truth field, and extra is not
  // in the schema, which admission tolerates.
  Value person() {
    return map({{"name", txt("Ann")},
                {"tags", list({txt("a"), txt("b")})},
                {"ok", Value()},
                {"extra", num(1)}});
  }

  // Declared before plan, so that it is destroyed after the plan that points to it; the same order
  // protects result, and plan in turn outlives run.
  compiler::Schema schema;
  compiler::ResultDecl result;
  Plan plan;
  RunContext run;
};

// One failure covers a null value, a wrong name, missing evidence and a foreign token, so callers
// cannot tell these apart by code or text.
const Failure NOT_NAMED{"VALUE_TYPE",
                        "Ожидается внутреннее значение той же схемы и compiler-issued Program."};
const Failure NOT_RESULT{
    "VALUE_TYPE", "Ожидается внутренний Result той же декларации и compiler-issued Program."};

// Admission wraps the same underlying value in a new typed record: the value is identical, the
// outer object is not. The undeclared extra member adds nothing to the step count, since the cost
// follows the schema's fields.
TEST_F(NamedFixture, AdmitKeepsTheIdenticalRecordAndRecordsEvidence) {
  Typed source = record(person());
  Typed named = admitNamed(source, u"Person", run.ctx);
  EXPECT_EQ(named->type, u"Person");
  EXPECT_TRUE(named->value.identical(source->value));
  EXPECT_NE(named, source);
  EXPECT_EQ(run.steps(), 1 + 1 + 2 + 1);  // name, tags and its two items, ok
  EXPECT_EQ(&requireNamed(named, u"Person", run.ctx), &plan.schemas.at(u"Person"));
  EXPECT_EQ(typedTransition(named, u"Person", run.ctx), named);  // same identity through parameters
}

// The context is still alive when the pointers are checked, so evidence that held a strong
// reference would keep both records from expiring after reset.
TEST_F(NamedFixture, EvidenceDoesNotKeepValuesAlive) {
  Typed named = admitNamed(record(person()), u"Person", run.ctx);
  Typed ok = constructResult(ev(list({}), u"Int[]"), u"Outcome", u"ok", run.ctx);
  std::weak_ptr<const TypedValueRecord> namedAlive = named, okAlive = ok;
  named.reset();
  ok.reset();
  EXPECT_TRUE(namedAlive.expired());
  EXPECT_TRUE(okAlive.expired());
}

TEST_F(NamedFixture, LookAlikesAreRefused) {
  Typed named = admitNamed(record(person()), u"Person", run.ctx);
  // Reuses even the identical value object, which shows that evidence belongs to the typed record
  // made by admitNamed and not to the value inside it.
  Typed relabelled = ev(named->value, u"Person");  // same data, no evidence
  EXPECT_EQ(failureOf([&] { requireNamed(relabelled, u"Person", run.ctx); }), NOT_NAMED);
  EXPECT_EQ(failureOf([&] { typedTransition(relabelled, u"Person", run.ctx); }), NOT_NAMED);
  EXPECT_EQ(failureOf([&] { requireNamed(nullptr, u"Person", run.ctx); }), NOT_NAMED);
  EXPECT_EQ(failureOf([&] { requireNamed(named, u"Other", run.ctx); }), NOT_NAMED);

  // Evidence of another plan (another program) does not carry over.
  Plan other = plan;
  // Copying the plan copies the shared token pointer too, so the copy would still recognise the
  // value; a fresh token is what makes its Person entry foreign.
  other.schemas.at(u"Person").token = std::make_shared<const PlanToken>();
  run.ctx.plan = &other;
  EXPECT_EQ(failureOf([&] { requireNamed(named, u"Person", run.ctx); }), NOT_NAMED);
}

TEST_F(NamedFixture, AdmissionFailures) {
  struct Case {
    const char* name;
    Value value;
    Failure failure;
  };
  // An index of -1 means the field as a whole is at fault, while a list failure gives the
  // zero-based item: in [a, 2] the number is item 1. The boolean case matters because Truth is
  // carried as text, null or unknown, not as a boolean.
  const Case cases[] = {
      {"missing",
       map({{"tags", list({})}, {"ok", txt("yes")}}),
       {"SCHEMA_FIELD_MISSING", "Schema Person, field \"name\", expected Text, index=-1."}},
      {"list item",
       map({{"name", txt("x")}, {"tags", list({txt("a"), num(2)})}, {"ok", txt("no")}}),
       {"SCHEMA_FIELD_ITEM_TYPE", "Schema Person, field \"tags\", expected Text[], index=1."}},
      {"not a list",
       map({{"name", txt("x")}, {"tags", txt("a")}, {"ok", txt("no")}}),
       {"SCHEMA_FIELD_TYPE", "Schema Person, field \"tags\", expected Text[], index=-1."}},
      {"truth boolean",
       map({{"name", txt("x")}, {"tags", list({})}, {"ok", Value(true)}}),
       {"SCHEMA_FIELD_TYPE", "Schema Person, field \"ok\", expected Truth, index=-1."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { admitNamed(record(c.value), u"Person", run.ctx); }), c.failure);
  }
  // A wrong source label and an unknown schema name end in the same failure, raised before any
  // field is reported.
  const Failure asSchema{"VALUE_TYPE", "asSchema требует внутренний Record и исходную схему."};
  EXPECT_EQ(failureOf([&] { admitNamed(ev(person(), u"Record?"), u"Person", run.ctx); }), asSchema);
  EXPECT_EQ(failureOf([&] { admitNamed(record(person()), u"Nobody", run.ctx); }), asSchema);
}

TEST_F(NamedFixture, FieldKeysAreQuotedText) {
  compiler::Schema odd;
  odd.name = u"Odd";
  odd.fields = {{u"a\"b\x01", u"Int"}};
  plan.schemas.emplace(u"Odd", SchemaEntry{&odd, std::make_shared<const PlanToken>(), {}});
  EXPECT_EQ(failureOf([&] { admitNamed(record(map({})), u"Odd", run.ctx); }),
            Failure("SCHEMA_FIELD_MISSING",
                    "Schema Odd, field \"a\\\"b\\u0001\", expected Int, index=-1."));
}

TEST_F(NamedFixture, MatchesFieldType) {
  struct Case {
    Value value;
    const char* type;
    bool expected;
  };
  // 9007199254740992 is 2^53, one past the largest Int, so it fails although it is a whole number.
  // Null passes as Truth but not as Record, and a map passes as Truth when its kind is
  // kestu-unknown.
  const Case cases[] = {
      {num(3), "Int", true},
      {num(3.5), "Int", false},
      {num(9007199254740992.0), "Int", false},
      {num(3.5), "Float", true},
      {txt(""), "Text", true},
      {num(1), "Text", false},
      {map({}), "Record", true},
      {list({}), "Record", false},
      {Value(), "Record", false},
      {Value(), "Truth", true},
      {txt("unknown"), "Truth", true},
      {txt("maybe"), "Truth", false},
      {Value(true), "Truth", false},
      {map({{"kind", txt("kestu-unknown")}}), "Truth", true},
      {map({{"kind", txt("x")}}), "Truth", false},
      {num(1), "Int[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(matchesFieldType(c.value, base::u16(c.type), run.ctx), c.expected);
  }
  // A fresh context starts its count at zero, so the 2 steps come from this one call.
  RunContext charged;
  matchesFieldType(map({}), u"Truth", charged.ctx);
  EXPECT_EQ(charged.steps(), 2);
}

// Unlike admitNamed, checkRecordFields returns its verdict as a value, and its codes lack the
// SCHEMA_ prefix. The asserted costs are one step per field visited, one per list item visited and
// a fixed 5.
TEST_F(NamedFixture, CheckRecordFieldsReports) {
  const std::vector<compiler::FieldType> fields = {
      {u"a", u"Int"}, {u"b", u"Text"}, {u"c", u"Truth"}};
  {
    RunContext r;
    Value report =
        checkRecordFields(map({{"a", num(1)}, {"b", txt("x")}, {"c", txt("yes")}}), fields, r.ctx);
    EXPECT_EQ(base::toJson(report),
              R"({"valid":"yes","code":"OK","field":"","expected":"","index":-1})");
    EXPECT_EQ(r.steps(), 3 + 5);
  }
  {
    RunContext r;  // stops at the first failure; c is not examined
    Value report = checkRecordFields(map({{"a", num(1)}, {"c", Value(true)}}), fields, r.ctx);
    EXPECT_EQ(base::toJson(report),
              R"({"valid":"no","code":"FIELD_MISSING","field":"b","expected":"Text","index":-1})");
    // Only a and b were visited, hence 2 + 5; the bad boolean in c would have changed the code had
    // the scan gone on.
    EXPECT_EQ(r.steps(), 2 + 5);
  }
  {
    RunContext r;
    Value report =
        checkRecordFields(map({{"xs", list({num(1), num(1.5)})}}), {{u"xs", u"Int[]"}}, r.ctx);
    EXPECT_EQ(
        base::toJson(report),
        R"({"valid":"no","code":"FIELD_ITEM_TYPE","field":"xs","expected":"Int[]","index":1})");
    // One field, two items and the fixed 5 make 8 steps.
    EXPECT_EQ(r.steps(), 1 + 2 + 5);
  }
  {
    RunContext r;
    Value report = checkRecordFields(map({{"xs", num(1)}}), {{u"xs", u"Int[]"}}, r.ctx);
    EXPECT_EQ(base::toJson(report),
              R"({"valid":"no","code":"FIELD_TYPE","field":"xs","expected":"Int[]","index":-1})");
  }
}

TEST_F(NamedFixture, ResultsCarryEvidence) {
  Typed ok = constructResult(ev(list({num(1), num(2)}), u"Int[]"), u"Outcome", u"ok", run.ctx);
  EXPECT_EQ(ok->type, u"Outcome");
  EXPECT_EQ(base::toJson(ok->value), R"({"tag":"ok","value":[1,2]})");
  EXPECT_EQ(run.steps(), 2 + 2);  // copy work of two elements, plus 2
  RequiredResult required = requireResult(ok, u"Outcome", run.ctx);
  EXPECT_EQ(required.descriptor, &plan.results.at(u"Outcome"));
  EXPECT_EQ(required.evidence->tag, u"ok");
  EXPECT_EQ(typedTransition(ok, u"Outcome", run.ctx), ok);

  Typed err = constructResult(ev(txt("bad"), u"Text"), u"Outcome", u"err", run.ctx);
  EXPECT_EQ(base::toJson(err->value), R"({"tag":"err","value":"bad"})");

  // Same value and same label, but built without constructResult, so there is no evidence to find.
  EXPECT_EQ(failureOf([&] { requireResult(ev(ok->value, u"Outcome"), u"Outcome", run.ctx); }),
            NOT_RESULT);
  EXPECT_EQ(failureOf([&] { requireResult(ok, u"Other", run.ctx); }), NOT_RESULT);
  const Failure unknownResult{"VALUE_TYPE", "Неизвестная внутренняя декларация Result."};
  // An undeclared Result name and a tag other than ok or err share one failure.
  EXPECT_EQ(failureOf([&] { constructResult(ev(num(1), u"Int"), u"Other", u"ok", run.ctx); }),
            unknownResult);
  EXPECT_EQ(failureOf([&] { constructResult(ev(num(1), u"Int"), u"Outcome", u"maybe", run.ctx); }),
            unknownResult);
  // The err payload must be Text, so an Int is stopped by the text check and reports TEXT_LIMIT
  // rather than VALUE_TYPE.
  EXPECT_EQ(failureOf([&] { constructResult(ev(num(1), u"Int"), u"Outcome", u"err", run.ctx); }),
            Failure("TEXT_LIMIT", "Строка имеет неверный тип или превышает лимит UTF-8."));
}

// Without named evidence a transition checks the value against the target type: Int 2 may become
// Float, but Text cannot become Int.
TEST_F(NamedFixture, TransitionReadmitsEverythingElse) {
  Typed widened = typedTransition(ev(num(2), u"Int"), u"Float", run.ctx);
  EXPECT_EQ(widened->type, u"Float");
  EXPECT_EQ(failureOf([&] { typedTransition(ev(txt("x"), u"Text"), u"Int", run.ctx); }),
            Failure("VALUE_TYPE", "Int требует безопасное целое число."));
  // Below version 23 Result names are not Results.
  plan.version = 22;
  plan.hasResults = false;
  EXPECT_EQ(failureOf([&] { typedTransition(ev(map({}), u"Outcome"), u"Outcome", run.ctx); }).first,
            "VALUE_TYPE");
}

TEST_F(NamedFixture, ResultCopyWork) {
  RunContext r;
  // The work is the number of elements at every level: two list items plus one member of the first
  // map, with nothing for the empty map. A scalar costs 0.
  EXPECT_EQ(resultCopyWork(list({map({{"a", num(1)}}), map({})}), u"Record[]", r.ctx), 2u + 1u);
  EXPECT_EQ(resultCopyWork(num(1), u"Int", r.ctx), 0u);
  Value deep = num(1);
  for (int i = 0; i < 25; ++i) deep = list({deep});
  EXPECT_EQ(failureOf([&] { resultCopyWork(deep, u"Record", r.ctx); }),
            Failure("RECORD_LIMIT", "Record depth limit"));
  // The excess sits in a list inside the record, yet it is reported as the member limit, so nested
  // items count towards it.
  base::List many(4097, num(1));
  EXPECT_EQ(failureOf([&] {
              resultCopyWork(map({{"xs", Value(many)}}), u"Record", r.ctx);
            }),
            Failure("RECORD_LIMIT", "Record member limit"));
}

TEST_F(NamedFixture, DependencyVersionIgnoresIdentity) {
  run.ctx.programSourceHash = std::u16string(64, u'a');
  // first and second are separate records with equal data and must hash alike; other differs only
  // in its payload.
  Typed first = constructResult(ev(list({num(1)}), u"Int[]"), u"Outcome", u"ok", run.ctx);
  Typed second = constructResult(ev(list({num(1)}), u"Int[]"), u"Outcome", u"ok", run.ctx);
  Typed other = constructResult(ev(list({num(2)}), u"Int[]"), u"Outcome", u"ok", run.ctx);
  DependencyMetrics metrics;
  base::Future<std::u16string> a = resultDependencyVersion(first, u"Outcome", run.ctx, metrics);
  base::Future<std::u16string> b = resultDependencyVersion(second, u"Outcome", run.ctx, metrics);
  base::Future<std::u16string> c = resultDependencyVersion(other, u"Outcome", run.ctx, metrics);
  base::Future<std::u16string> forged =
      resultDependencyVersion(ev(first->value, u"Outcome"), u"Outcome", run.ctx, metrics);
  // The futures settle on the loop, so it has to run before get is called. The forged value is
  // refused through a rejected future, not an exception at the call, and leaves the hash count at
  // 3. The 66 characters are the h: prefix plus 64 more.
  base::loop().runUntilIdle();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a.get().substr(0, 2), u"h:");
  EXPECT_EQ(a.get().size(), 66u);
  EXPECT_TRUE(forged.rejected());
  EXPECT_EQ(metrics.dependencyHashes, 3);
}

}  // namespace
}  // namespace kestu::runtime
