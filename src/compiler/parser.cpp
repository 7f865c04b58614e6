/*
 * Answers name lookups on a parsed module, ranks the features it uses, and parses a single
 * expression on its own. Lookups go from name to position through the index maps and then into the
 * declaration vectors, so both must be filled in step. Inputs and derives share one map, in which
 * the sign of the position tells them apart.
 */
#include "compiler/parser.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "compiler/expression_parser.h"

namespace kestu::compiler {

namespace {
// Null for an unknown name. The pointer is into the vector, so it does not survive an insertion
// that makes the vector grow.
template <class T, class Index>
const T* lookup(const std::vector<T>& items, const Index& index, std::u16string_view name) {
  const auto it = index.find(name);
  return it == index.end() ? nullptr : &items[it->second];
}
}  // namespace

const ResultDecl* ParsedModule::findResult(std::u16string_view n) const {
  return lookup(results, resultIndex, n);
}
const Schema* ParsedModule::findSchema(std::u16string_view n) const {
  return lookup(schemas, schemaIndex, n);
}
const ParsedFunction* ParsedModule::findFunction(std::u16string_view n) const {
  return lookup(functions, functionIndex, n);
}
bool ParsedModule::hasUse(std::u16string_view module) const { return useIndex.count(module) != 0; }

const ParsedInput* ParsedModule::findInput(std::u16string_view n) const {
  const auto it = symbolIndex.find(n);
  return it == symbolIndex.end() || it->second < 0 ? nullptr
                                                   : &inputs[static_cast<std::size_t>(it->second)];
}

// Derives are stored as -1 minus their position, because 0 already means the first input. The
// derive at position 2 is stored as -3, and -1 - (-3) gives 2 again.
const ParsedDerive* ParsedModule::findDerive(std::u16string_view n) const {
  const auto it = symbolIndex.find(n);
  return it == symbolIndex.end() || it->second >= 0
             ? nullptr
             : &derives[static_cast<std::size_t>(-1 - it->second)];
}

// One map entry holds either an input or a derive, so at most one of these lookups succeeds and
// their order does not matter.
const std::u16string* ParsedModule::findSymbol(std::u16string_view n) const {
  if (const ParsedInput* in = findInput(n)) return &in->type;
  if (const ParsedDerive* d = findDerive(n)) return &d->type;
  return nullptr;
}

// Picks one level, not a set: a module with one effect function and a filter stage gets
// level::ONE_EFFECT. A new feature must be placed in the table by rank, since the first row that
// holds hides those below it.
int featureLevel(const ParsedModule& m, bool textConcat) {
  const auto effects = std::count_if(m.functions.begin(), m.functions.end(),
                                     [](const ParsedFunction& f) { return f.effect; });
  const bool locals =
      std::any_of(m.functions.begin(), m.functions.end(),
                  [](const ParsedFunction& f) { return !f.function.locals.empty(); });
  const StageUse& s = m.stages;
  // The first row that holds, from the highest level down.
  const std::pair<int, bool> rows[] = {
      {level::EFFECTS, effects >= 2},
      {level::ONE_EFFECT, effects == 1},
      {level::TEXT_PARSE_FLOAT, s.hasTextParseFloat},
      {level::INT_BITS, s.hasIntBits},
      {level::RESULTS, !m.results.empty()},
      {level::SCHEMAS, !m.schemas.empty()},
      {level::RECORD_JSON, s.hasRecordJson},
      {level::RECORD_FIELD_CHECK, s.hasRecordFieldCheck},
      {level::TEXT_PARSE_INT, s.hasTextParseInt},
      {level::SORT_BY, s.hasSortBy},
      {level::FILTER, s.hasFilter},
      {level::CONCAT, s.hasConcat},
      {level::RECORD_FIELDS, s.hasRecordFields},
      {level::TEXT_OPS, s.hasTextOps},
      {level::RECORD_KEYS, s.hasRecordKeys},
      {level::TEXT_SLICE, s.hasTextSlice},
      {level::SCALAR_TEXT, s.hasScalarText},
      {level::INT_DIVISION, s.hasIntDivision},
      {level::OPTIONAL_DATA, s.hasOptionalData},
      {level::APPEND, s.hasAppend},
      {level::AT, s.hasAt},
      {level::TEXT_CONCAT, textConcat},
      {level::REPEAT, s.hasRepeat},
      {level::FOLD, s.hasFold},
      {level::EACH, s.hasEach},
      {level::FUNCTION_LOCALS, locals},
  };
  for (const auto& [rowLevel, holds] : rows)
    if (holds) return rowLevel;
  // Reached when none of the listed features is used.
  return level::BASE;
}

ParsedExpression parseExpression(std::u16string_view source) {
  const TokenList tokens = tokenize(source);
  ParsedExpression out;
  ExpressionParser parser(source, tokens, out.nodes, out.stages);
  out.root = parser.parseExpression();
  // Runs only when tokens are left after the expression; the text is the one TokenList::text gives
  // for the eof token.
  if (!parser.atEnd()) parser.expect(u"<eof>");
  return out;
}

}  // namespace kestu::compiler
