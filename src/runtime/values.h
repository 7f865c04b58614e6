// Runtime values: what a value is while a program runs, how a host value is
// admitted into that model (`normalize`, `jsonCopy`), and how values are
// written as canonical text, measured and hashed.
//
// Host values are base::Value. Admitted lists and Record maps are fresh,
// immutable instances; texts and numbers are plain values. The unknown marker
// is one shared map instance, tested by identity.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/loop.h"
#include "base/value.h"
#include "runtime/diagnostic.h"
#include "runtime/limits.h"

namespace kestu::runtime {

using base::Value;

// The one unknown marker: {"kind":"kestu-unknown"}. `unknown()` is safe to
// call from other static initializers; `UNKNOWN` is the same instance.
const Value& unknown();
inline const Value& UNKNOWN = unknown();

// Identity test against UNKNOWN.
bool isUnknown(const Value& v);

// The one shared empty record: absent inputs, options and adapters.
const Value& emptyRecord();

// Every admitted form of unknown: UNKNOWN, null, or a map whose only entry is
// `kind` holding the text "kestu-unknown".
bool unknownMarker(const Value& v);

// True for an ordinary map (not a list, not a host object).
bool ownObject(const Value& v);

// Checks a plain data map and returns it; its entries are the keys in record
// key order. Fails `code` "Ожидается объект данных." for anything else. The
// value model has no hidden, computed or non-text-keyed entries, so the
// second error of this check never arises.
const base::Map& dataKeys(const Value& v, std::string_view code = "VALUE_SCHEMA");

// Checks a list of at most `limit` elements and returns it (no copy). Lists
// of the value model are always dense.
const base::List& dense(const Value& v, std::size_t limit = RUNTIME_LIMITS.arrayLength);

// Checks a text of at most `max` UTF-8 bytes (an unpaired surrogate counts 3)
// and returns it. Longer than `max` code units is refused before encoding.
const std::u16string& boundedText(const Value& v, std::size_t max = RUNTIME_LIMITS.textBytes);

// Admits Record data: a deep, immutable copy within the depth (24), member
// (4096) and byte (1048576, scalars and keys) limits, failing at the first
// excess.
Value jsonCopy(const Value& v);

// Admits a host value at a type text ("Int", "Text[]?", "Record", ...).
Value normalize(const Value& v, std::u16string_view type);

// The type text without one trailing "?".
std::u16string_view baseType(std::u16string_view type);

// Canonical text: sorted keys by UTF-16 code units, negative zero as "-0".
// UTF-8, and as text.
std::string canonical(const Value& v);
std::u16string canonicalText(const Value& v);

// UTF-8 length of the JSON text form, counted without building it.
std::size_t byteSize(const Value& v);

// Version hash: SHA-256 over "KESTUCODE/runtime/v1", U+0000 and canonical(v),
// as 64 lowercase hex digits. Completes on a later turn of the loop, through
// the digest service (base/sha256.h): more than 16 MiB of text rejects with
// its std::invalid_argument("SHA256 buffer"). SHA-256 is always available, so
// the runtime never reports CRYPTO_UNAVAILABLE.
base::Future<std::u16string> hash(const Value& v);

// The evaluator's typed value: a runtime value and its type label. The pair
// has an identity of its own (side tables of named records and results are
// keyed by it), so every operation creates a fresh one with ev().
struct TypedValueRecord {
  Value value;
  std::u16string type;
};
using Typed = std::shared_ptr<const TypedValueRecord>;

Typed ev(Value value, std::u16string type);

}  // namespace kestu::runtime
