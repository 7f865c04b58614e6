/*
 * Takes type texts apart and decides whether one is well formed, whether a value of one type fits
 * where another is required, and which type two values share. The splitting is done by parts(),
 * and the type rules work on the views it returns; reader questions are answered by scanning
 * RECORD_READ_TYPES. LimitRule::message builds the text of a limit diagnostic.
 */
#include "compiler/types.h"

#include <algorithm>

namespace kestu::compiler {

namespace {
bool endsWith(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
}  // namespace

std::string LimitRule::message() const {
  std::string out(subject);
  out += " limit is ";
  out += std::to_string(value);
  if (!unit.empty()) out.append(" ").append(unit);
  return out;
}

// Strips "?" before "[]", one of each at most. "Int[]?" gives optional, array and base "Int";
// "Int?[]" gives base "Int?", which validType then refuses.
TypeParts parts(std::u16string_view type) {
  TypeParts p;
  p.optional = endsWith(type, u"?");
  p.plain = p.optional ? type.substr(0, type.size() - 1) : type;
  p.array = endsWith(p.plain, u"[]");
  p.base = p.array ? p.plain.substr(0, p.plain.size() - 2) : p.plain;
  return p;
}

bool isBase(std::u16string_view name) {
  return std::find(BASES.begin(), BASES.end(), name) != BASES.end();
}

bool validType(std::u16string_view type) { return isBase(parts(type).base); }

bool assignable(std::u16string_view from, std::u16string_view to) {
  const TypeParts target = parts(to);
  // The two inferred-only types come first because they have no base to compare. Unknown fits an
  // optional target or plain "Truth".
  if (from == UNKNOWN_TYPE) return target.optional || (!target.array && target.base == u"Truth");
  if (from == EMPTY_ARRAY_TYPE) return target.array;
  const TypeParts source = parts(from);
  if (source.optional && !target.optional) return false;
  if (source.array != target.array) return false;
  // Int widens to Float, also inside lists: "Int[]" fits "Float[]?", but "Float" does not fit
  // "Int".
  return source.base == target.base || (source.base == u"Int" && target.base == u"Float");
}

std::optional<std::u16string> common(std::u16string_view a, std::u16string_view b) {
  if (a == b) return std::u16string(a);
  if (a == UNKNOWN_TYPE) {
    if (b == EMPTY_ARRAY_TYPE) return std::nullopt;
    const TypeParts y = parts(b);
    if (!y.array && y.base == u"Truth") return std::u16string(b);
    // Built from plain, so "Int" and "Int?" both give "Int?" and the mark is never doubled.
    return std::u16string(y.plain) + u"?";
  }
  // Swapping handles the mirrored case and recurses only once, since equal types have already
  // returned.
  if (b == UNKNOWN_TYPE) return common(b, a);
  if (a == EMPTY_ARRAY_TYPE) {
    if (endsWith(b, u"[]") || endsWith(b, u"[]?")) return std::u16string(b);
    return std::nullopt;
  }
  if (b == EMPTY_ARRAY_TYPE) return common(b, a);
  const TypeParts x = parts(a);
  const TypeParts y = parts(b);
  if (x.array != y.array) return std::nullopt;
  std::u16string base;
  if (x.base == y.base) {
    base = std::u16string(x.base);
  } else if ((x.base == u"Int" || x.base == u"Float") && (y.base == u"Int" || y.base == u"Float")) {
    base = u"Float";
  } else {
    return std::nullopt;
  }
  if (x.array) base += u"[]";
  if (x.optional || y.optional) base += u"?";
  return base;
}

bool numeric(std::u16string_view type) {
  if (type == UNKNOWN_TYPE) return true;
  const TypeParts p = parts(type);
  return !p.array && (p.base == u"Int" || p.base == u"Float");
}

bool scalar(std::u16string_view type) {
  const TypeParts p = parts(type);
  return !p.array && !p.optional && isBase(p.base);
}

bool isReaderDomain(std::u16string_view type) {
  return std::any_of(RECORD_READ_TYPES.begin(), RECORD_READ_TYPES.end(),
                     [type](const RecordReadType& r) { return r.domain == type; });
}

std::optional<std::u16string_view> readerDomain(std::u16string_view builtin) {
  for (const RecordReadType& r : RECORD_READ_TYPES) {
    if (r.builtin == builtin) return r.domain;
  }
  return std::nullopt;
}

}  // namespace kestu::compiler
