// The size and step rules of every expression kind and built-in call: each
// one bounds what the evaluator charges and produces for it.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/json.h"
#include "compiler/types.h"
#include "runtime/charges.h"
#include "runtime/cost_bounder.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

namespace {

// recordKeys / jsonRecordNames over n keys holding `keyUnits` code units in
// all: one step per key, and per merge pass at most one comparison per key
// taken, each charging one step and the positions examined (at most the
// taken key's length).
std::int64_t keySortSteps(std::int64_t n, std::int64_t keyUnits) {
  return add(n, mul(ceilLog2(n), add(n, keyUnits)));
}

// Steps of textParseFloat for any text of at most `units` code units.
std::int64_t parseFloatSteps(std::int64_t units) {
  auto words = [](std::int64_t w) { return std::max<std::int64_t>(1, (w + 63) / 64); };
  std::int64_t s = units + 1;  // scanning, then the check step
  const std::int64_t r = std::min<std::int64_t>(800, units);
  for (std::int64_t i = 1; i <= r; ++i) s += 1 + 2 * (1 + words(4 * i));
  s += units;                         // points skipped in the digit loop
  s += 2 * (1 + words(4 * (r + 1)));  // sticky
  const std::int64_t q = std::min<std::int64_t>(1125, units + 326);
  for (std::int64_t j = 1; j <= q; ++j) s += 1 + words(4 * j);
  s += 1 + words(4 * (r + 1)) * words(4 * q);
  const std::int64_t aBound = 4 * std::max<std::int64_t>(r + 1, 310);
  const std::int64_t bBound = 4 * q;
  s += 12 * 2 * (1 + words(std::max(aBound, bBound) + 2048));
  const std::int64_t shift = 1074 + 2048;
  s += 1 + words(std::max(aBound, bBound) + shift);
  s += 2 * (1 + words(aBound + shift) * words(bBound + shift));
  s += 7 * (1 + words(std::max<std::int64_t>(bBound + shift + 1, 54)));
  s += 10 + 8 + 10;
  return s;
}

}  // namespace

Sh Bounder::replyShape(const compiler::Interface& signature) {
  if (options_.replyExample)
    return clip(
        relabel(jsonShapeOf(*options_.replyExample, options_.replyScale, true), signature.result),
        replyBytes_);
  if (!options_.replyThroughFrame) return anyOf(plan_, signature.result, replyBytes_, true);
  return framedOf(plan_, signature.result, replyBytes_);
}

Sh Bounder::rule(const Node* node, const ShapeEnv& env) {
  charge(charges::NODE);
  const std::u16string& type = typeOf(node);
  switch (node->kind) {
    case NodeKind::Literal:
      return anyOf(plan_, type, NUMBER_BYTES, false);  // literals are always closed
    case NodeKind::Ref: {
      const Sh* found = lookup(env, node->name);
      if (!found) throw SurelyFails{};
      return *found;
    }
    case NodeKind::Array: {
      // Bounds the evaluator's list literal: one node per item, the items as they are.
      Sh element;
      for (const Node* item : node->items) element = join(element, operand(item, env));
      const auto n = static_cast<std::int64_t>(node->items.size());
      bool reply = element && element->reply;
      return listShape(type, n, n, element ? element : anyOf(plan_, itemOf(type), 0, false), reply,
                       CAP);
    }
    case NodeKind::Record: {
      // Bounds the record literal (evaluator.cpp): recordWork of the members it admits.
      std::int64_t members = 0, bytes = 2;
      bool reply = false;
      for (const compiler::RecordField& f : node->fields) {
        Sh v = operand(f.expression, env);
        reply = reply || v->reply;
        members = add(members, add(1, v->members));
        bytes = add(bytes,
                    add(add(static_cast<std::int64_t>(base::quotedByteSize(f.key)), 2), v->bytes));
      }
      members = std::min(members, MEMBERS);
      chargeBy(members, reply ? fresh(type, true) : nullptr);
      auto s = fresh(type, reply);
      s->members = members;
      s->bytes = std::min(bytes, VALUE_BYTES);
      return s;
    }
    case NodeKind::Unary: {
      // Bounds unary() (evaluator_rules.cpp): not keeps unknown, - negates the range.
      Sh v = operand(node->first, env);
      if (node->op == u"not") return truthShape(v->reply, v->mayUnknown);
      if (node->op == u"-")
        return numberShape(baseType(v->type) == u"Float" ? u"Float" : u"Int", -v->hi, -v->lo,
                           v->reply, v->mayUnknown);
      return v;
    }
    case NodeKind::Binary: {
      // Bounds binaryRule() and numbers.cpp: concatenation charges both texts' units.
      Sh l = operand(node->first, env);
      Sh r = operand(node->second, env);
      const bool reply = l->reply || r->reply;
      const bool unk = l->mayUnknown || r->mayUnknown;
      const std::u16string& op = node->op;
      if (node->textConcat || (op == u"+" && baseType(l->type) == u"Text")) {
        if (node->textConcat) {
          chargeBy(add(l->units, 0), l);
          chargeBy(add(r->units, 0), r);
        }
        return textShape(l->units + r->units, l->bytes + r->bytes - 2, reply, unk, type);
      }
      if (op == u"and" || op == u"or" || op == u"==" || op == u"!=" || op == u"<" || op == u"<=" ||
          op == u">" || op == u">=")
        return truthShape(reply, unk);
      // Interval arithmetic; a result outside the type's range fails.
      double lo = -INFINITY, hi = INFINITY;
      if (op == u"+") {
        lo = l->lo + r->lo;
        hi = l->hi + r->hi;
      } else if (op == u"-") {
        lo = l->lo - r->hi;
        hi = l->hi - r->lo;
      } else if (op == u"*") {
        const double c[] = {l->lo * r->lo, l->lo * r->hi, l->hi * r->lo, l->hi * r->hi};
        lo = *std::min_element(c, c + 4);
        hi = *std::max_element(c, c + 4);
      }
      const bool isFloat = baseType(l->type) == u"Float" || baseType(r->type) == u"Float" ||
                           baseType(type) == u"Float";
      return numberShape(isFloat ? u"Float" : u"Int", lo, hi, reply, unk);
    }
    case NodeKind::Present:
    case NodeKind::Require:
    case NodeKind::OrElse: {
      Sh v = operand(node->first, env);
      charge(charges::OPTIONAL_TEST);
      if (node->kind == NodeKind::Present) return truthShape(v->reply, false);
      const bool absent = v->exact && unknownMarker(v->exact->value);
      auto present = std::make_shared<Shape>(*relabel(v, type));
      present->mayUnknown = false;
      if (node->kind == NodeKind::Require) {
        if (absent) throw SurelyFails{};
        return present;
      }
      if (!v->mayUnknown) return relabel(v, type);
      if (absent) return relabel(operand(node->second, env), type);
      // The fallback runs only for an absent value: a failure there ends
      // that path alone.
      const Node* fallbackNode = node->second;
      return choice(
          {[&]() -> Sh { return present; },
           [&, fallbackNode]() -> Sh { return relabel(operand(fallbackNode, env), type); }});
    }
    case NodeKind::Quotient:
    case NodeKind::Remainder: {
      // Bounds numbers.cpp quotient/remainder: no charge beyond the node.
      Sh l = operand(node->first, env);
      Sh r = operand(node->second, env);
      const double m = std::max(std::fabs(l->lo), std::fabs(l->hi));
      if (node->kind == NodeKind::Quotient)
        return numberShape(u"Int", -m, m, l->reply || r->reply, false);
      const double d = std::max(std::fabs(r->lo), std::fabs(r->hi));
      const double bound = std::min(m, d);
      return numberShape(u"Int", l->lo < 0 ? -bound : 0, l->hi > 0 ? bound : 0,
                         l->reply || r->reply, false);
    }
    case NodeKind::Call:
      return call(node, env);
    case NodeKind::ToText: {
      // toText: a number's text (NUMBER_BYTES at most, "-0" included), or
      // "yes", "no", "unknown".
      Sh v = operand(node->first, env);
      std::int64_t units = 7;
      if (baseType(v->type) == u"Int") units = v->bytes;
      if (baseType(v->type) == u"Float") units = NUMBER_BYTES;
      return textShape(units, units + 2, v->reply);
    }
    case NodeKind::Slice: {
      // Bounds slice() (evaluator_rules.cpp): a step per code point scanned.
      Sh text = operand(node->first, env);
      Sh start = operand(node->second, env);
      Sh count = operand(node->third, env);
      if (count->hi <= 0) return textShape(0, 2, false);
      // One step per code point scanned and one more per pair: the units
      // scanned, and the scan stops after start + count code points.
      std::int64_t scanned = text->units;
      if (start->hi + count->hi < static_cast<double>(TEXT_UNITS))
        scanned = std::min(scanned, static_cast<std::int64_t>(2 * (start->hi + count->hi)));
      chargeBy(scanned, text);
      const std::int64_t units =
          std::min(text->units, static_cast<std::int64_t>(std::min(2 * count->hi, 1e9)));
      return textShape(units, text->bytes, text->reply || start->reply || count->reply);
    }
    case NodeKind::Keys: {
      // Bounds recordKeys() (collections.cpp): a step per key and the merge passes.
      Sh r = operand(node->first, env);
      if (r->fields) {
        // A record shape's keys are known; recordKeys sorts them by code
        // units, its steps following the order the reply lists them in.
        std::vector<std::u16string> names;
        std::int64_t units = 0;
        for (const auto& [key, m] : *r->fields) {
          names.push_back(key);
          units = add(units, static_cast<std::int64_t>(key.size()));
        }
        std::sort(names.begin(), names.end());
        chargeBy(keySortSteps(static_cast<std::int64_t>(names.size()), units), r);
        base::List list;
        for (std::u16string& name : names) list.emplace_back(std::move(name));
        return exactShape(plan_, ev(Value(std::move(list)), u"Text[]"));
      }
      const std::int64_t n = std::min(r->members, MEMBERS);
      chargeBy(keySortSteps(n, r->bytes), r);
      // The keys are written in the list as they are in the record.
      auto keys = std::make_shared<Shape>(
          *listShape(u"Text[]", 0, n, textShape(r->bytes, r->bytes, r->reply), r->reply));
      keys->bytes = std::min(keys->bytes, std::max<std::int64_t>(r->bytes, 2));
      return keys;
    }
    case NodeKind::TextOp: {
      // Bounds textOperation() (text_ops.cpp): join, split, contains and the rest.
      Sh v = operand(node->first, env);
      Sh a = operand(node->second, env);
      const bool reply = v->reply || a->reply;
      const std::u16string& op = node->op;
      if (op == u"join") {
        const std::int64_t n = v->maxLen;
        std::int64_t elementUnits = std::min(mul(n, v->element ? v->element->units : 0), v->bytes);
        if (v->itemUnits >= 0) elementUnits = std::min(elementUnits, v->itemUnits);
        const std::int64_t units =
            add(elementUnits, mul(std::max<std::int64_t>(n - 1, 0), a->units));
        chargeBy(add(n, units), v);
        // The pieces' quoted texts without their quotes and commas, and the
        // separators between them (joining halves of a pair only shortens).
        const std::int64_t bytes = add(v->bytes, mul(std::max<std::int64_t>(n - 1, 0),
                                                     std::max<std::int64_t>(0, a->bytes - 2)));
        return textShape(units, bytes, reply);
      }
      if (op == u"split") {
        const std::int64_t pieces = std::min<std::int64_t>(
            ITEMS, a->exact && a->units > 0 ? v->units / a->units + 1 : v->units + 1);
        chargeBy(add(add(v->units, a->units), pieces), v);
        // A piece may start and end with half of a pair the separator took
        // the other half of: two bytes more at each end, as \uXXXX.
        auto list = std::make_shared<Shape>(
            *listShape(u"Text[]", 1, pieces, textShape(v->units, add(v->bytes, 4), reply), reply));
        // The pieces hold the text's units, each quoted and separated.
        list->bytes = std::min(list->bytes, add(add(2, v->bytes), mul(7, pieces)));
        list->itemUnits = v->units;
        return list;
      }
      chargeBy(add(v->units, a->units), v);
      return truthShape(reply, false);
    }
    case NodeKind::WithField:
    case NodeKind::WithoutField: {
      // Bounds fieldUpdate() (evaluator_rules.cpp): recordWork of the record made.
      Sh r = operand(node->first, env);
      Sh k = operand(node->second, env);
      Sh v = node->third ? operand(node->third, env) : nullptr;
      std::int64_t members = add(r->members, v ? add(1, v->members) : 0);
      members = std::min(members, MEMBERS);
      chargeBy(members, r);
      auto s = fresh(u"Record", r->reply || k->reply || (v && v->reply));
      s->members = members;
      s->bytes = std::min(VALUE_BYTES, add(r->bytes, v ? add(add(k->bytes, 2), v->bytes) : 0));
      // A record shape keeps its members, less or with the one named.
      if (r->fields && k->exact && k->exact->value.isText()) {
        const std::u16string& key = k->exact->value.asText();
        auto fields = std::make_shared<std::vector<std::pair<std::u16string, Sh>>>();
        for (const auto& field : *r->fields)
          if (field.first != key) fields->push_back(field);
        if (v) fields->emplace_back(key, v);
        s->fields = fields;
      }
      return s;
    }
    case NodeKind::At: {
      // Bounds at (evaluator.cpp): the element read, a Record's record work.
      Sh a = operand(node->first, env);
      Sh i = operand(node->second, env);
      charge(charges::ELEMENT_READ);
      Sh e = a->element ? a->element : anyOf(plan_, type, a->bytes, a->reply);
      if (baseType(type) == u"Record") chargeBy(std::min(e->members, a->members), a);
      if (a->maxLen == 0) throw SurelyFails{};
      return relabel(e, type);
    }
    case NodeKind::Append:
    case NodeKind::Concat: {
      // Bounds append()/concat() (evaluator_rules.cpp): a step per element, record work.
      Sh l = operand(node->first, env);
      Sh r = operand(node->second, env);
      const bool reply = l->reply || r->reply;
      std::int64_t maxLen, minLen;
      Sh element;
      if (node->kind == NodeKind::Append) {
        maxLen = l->maxLen + 1;
        minLen = l->minLen + 1;
        element = join(l->element, relabel(r, itemOf(type)));
      } else {
        maxLen = l->maxLen + r->maxLen;
        minLen = l->minLen + r->minLen;
        element = join(l->element, r->element);
      }
      maxLen = std::min(maxLen, ITEMS);
      chargeBy(maxLen, l->reply ? l : r);
      if (itemOf(type) == u"Record") {
        const std::int64_t lw =
            std::min(mul(l->maxLen, l->element ? l->element->members : 0), l->members);
        const std::int64_t rw =
            node->kind == NodeKind::Append
                ? r->members
                : std::min(mul(r->maxLen, r->element ? r->element->members : 0), r->members);
        chargeBy(add(lw, rw), l->reply ? l : r);
      }
      if (!element) element = anyOf(plan_, itemOf(type), 0, reply);
      auto s = std::make_shared<Shape>(*listShape(type, minLen, maxLen, element, reply));
      s->bytes = std::min(s->bytes, add(l->bytes, r->bytes));
      s->members = std::min(s->members, add(add(l->members, r->members), 1));
      return s;
    }
    case NodeKind::Each:
    case NodeKind::Filter:
    case NodeKind::SortBy:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      return stage(node, env);
    case NodeKind::ParseInt: {
      // Bounds parseTextInt() (numbers.cpp): a step per code unit.
      Sh v = operand(node->first, env);
      chargeBy(v->units, v);
      const double m = v->units < 16 ? std::pow(10.0, static_cast<double>(v->units)) - 1 : MAX_SAFE;
      return numberShape(u"Int", -m, m, v->reply, false);
    }
    case NodeKind::ParseFloat: {
      // Bounds textParseFloat() (numbers.cpp) through parseFloatSteps.
      Sh v = operand(node->first, env);
      chargeBy(parseFloatSteps(v->units), v);
      return numberShape(u"Float", -DBL_MAX, DBL_MAX, v->reply, false);
    }
    case NodeKind::IntBits: {
      Sh v = operand(node->first, env);
      Sh a = node->second ? operand(node->second, env) : nullptr;
      charge(compiler::INT_BITS_LIMITS.logicalSteps);
      // intBits on operands within 0..2^32-1 (else it fails): and keeps the
      // smaller operand's bits, or and xor those of the larger, shr shifts
      // the receiver down; shl and not reach every bit.
      const double top = 4294967295.0;
      auto bits = [](double hi) {
        double m = 1;
        while (m - 1 < hi && m < 4294967296.0) m *= 2;
        return m - 1;
      };
      const double vh = std::clamp(v->hi, 0.0, top), ah = a ? std::clamp(a->hi, 0.0, top) : top;
      double hi = top;
      if (node->op == u"and") hi = std::min(vh, ah);
      if (node->op == u"or" || node->op == u"xor") hi = bits(std::max(vh, ah));
      if (node->op == u"shr") hi = vh;
      return numberShape(u"Int", 0, hi, v->reply || (a && a->reply), false);
    }
    case NodeKind::ToJson: {
      // Bounds encodeRecordJson() (record_json.cpp): pieces, quoting, precisions, names.
      Sh r = operand(node->first, env);
      // Record JSON differs from the canonical text only in number forms (at
      // most 4 more characters each, a scalar per member at most).
      const std::int64_t scalars = add(r->members, 1);
      const std::int64_t units =
          std::min(add(r->bytes, mul(4, scalars)), TEXT_UNITS + NUMBER_BYTES);
      std::int64_t steps = units;            // emitted pieces
      steps = add(steps, r->bytes);          // quoting reads each unit once
      steps = add(steps, mul(2, scalars));   // visits, and one per element or entry
      steps = add(steps, mul(17, scalars));  // number precisions tried
      steps = add(steps, keySortSteps(r->members, r->bytes));
      chargeBy(steps, r);
      return textShape(units, add(units, 2) * 3, r->reply);
    }
    case NodeKind::CheckFields:
    case NodeKind::AsSchema: {
      // Bounds checkRecordFields() and admitNamed() (named_records.cpp).
      Sh r = operand(node->first, env);
      std::int64_t steps = 0;
      auto fieldSteps = [&](const std::u16string& fieldType) {
        std::int64_t s = 1;
        const bool list = fieldType.size() > 2 && fieldType.ends_with(u"[]");
        const std::u16string scalar = list ? fieldType.substr(0, fieldType.size() - 2) : fieldType;
        const std::int64_t truth = scalar == u"Truth" ? charges::TRUTH_MAP_TEST : 0;
        if (list)
          s = add(s, mul(std::min(r->members, ITEMS), 1 + truth));
        else
          s = add(s, truth);
        return s;
      };
      if (node->kind == NodeKind::CheckFields) {
        for (const compiler::FieldType& f : node->checks) steps = add(steps, fieldSteps(f.type));
        steps = add(steps, charges::FIELD_REPORT);
        chargeBy(steps, r);
        // The report, by the evaluator's own builder, at its largest: the
        // longest code with each field's key and type, or no mismatch.
        const std::int64_t index = std::min(r->members, ITEMS);
        std::int64_t bytes = static_cast<std::int64_t>(byteSize(fieldReport(u"OK", u"", u"", -1)));
        for (const compiler::FieldType& f : node->checks)
          bytes = std::max(bytes, static_cast<std::int64_t>(byteSize(
                                      fieldReport(LONGEST_FIELD_CODE, f.key, f.type, index))));
        auto s = fresh(u"Record", r->reply);
        s->members = 5;
        s->bytes = bytes;
        return s;
      }
      if (const SchemaEntry* schema = plan_.findSchema(node->schema))
        for (const compiler::SchemaFieldDecl& f : schema->definition->fields)
          steps = add(steps, fieldSteps(f.type));
      chargeBy(steps, r);
      return relabel(r, type);
    }
    case NodeKind::SchemaField: {
      // Bounds schemaField() (evaluator_rules.cpp): the member's record work.
      Sh v = operand(node->first, env);
      charge(charges::ELEMENT_READ);
      if (Sh m = fieldOf(v, node->field)) {
        chargeBy(m->members, v);
        return readAs(plan_, m, type, v->reply);
      }
      chargeBy(std::max<std::int64_t>(0, v->members - 1), v);
      auto member = std::make_shared<Shape>(
          *(v->framed ? framedOf(plan_, type, v->bytes) : anyOf(plan_, type, v->bytes, v->reply)));
      member->members = std::min(member->members, std::max<std::int64_t>(0, v->members - 1));
      return member;
    }
    case NodeKind::ToRecord: {
      Sh v = operand(node->first, env);
      return relabel(v, u"Record");
    }
    case NodeKind::ResultValue: {
      // Bounds constructResult() (named_records.cpp): the payload's copy work.
      Sh v = operand(node->first, env);
      const ResultEntry* entry = plan_.findResult(node->name);
      const bool ok = node->op == u"ok";
      const std::u16string payloadType = ok && entry ? entry->definition->successType : u"Text";
      std::int64_t work = isList(payloadType) ? add(v->maxLen, v->members) : v->members;
      if (!isList(payloadType) && payloadType != u"Record") work = 0;
      chargeBy(add(work, charges::RESULT_WRAP), v);
      auto s = fresh(type, v->reply);
      s->mayOk = ok;
      s->mayErr = !ok;
      (ok ? s->okPayload : s->errPayload) = relabel(v, payloadType);
      s->bytes = add(v->bytes, 24);
      s->members = add(v->members, 2);
      return s;
    }
    case NodeKind::ResultMatch: {
      // Bounds matchResult() (named_records.cpp) and the handler it calls.
      Sh v = operand(node->first, env);
      charge(charges::RESULT_UNWRAP);
      const ResultEntry* entry = plan_.findResult(typeOf(node->first));
      std::vector<std::function<Sh()>> handlers;
      auto handler = [&](const std::u16string& fnName, Sh payload, const std::u16string& ptype) {
        return [this, fnName, payload, ptype]() -> Sh {
          Sh p = payload ? payload : anyOf(plan_, ptype, 0, false);
          std::int64_t work = isList(ptype) ? add(p->maxLen, p->members) : p->members;
          if (!isList(ptype) && ptype != u"Record") work = 0;
          chargeBy(work, p);
          const PlanFunction* fn = function(fnName);
          if (!fn) throw SurelyFails{};
          return invoke(*fn, {relabel(p, ptype)});
        };
      };
      const std::u16string successType = entry ? entry->definition->successType : u"Record";
      if (v->mayOk || (!v->mayOk && !v->mayErr))
        handlers.push_back(handler(node->ok, v->okPayload, successType));
      if (v->mayErr || (!v->mayOk && !v->mayErr))
        handlers.push_back(handler(node->err, v->errPayload, u"Text"));
      return choice(std::move(handlers));
    }
  }
  throw SurelyFails{};
}

Sh Bounder::builtin(const Node* node, const std::vector<Sh>& args) {
  const std::u16string& name = node->name;
  const std::u16string& type = typeOf(node);
  bool reply = false, unk = false;
  for (const Sh& a : args) {
    reply = reply || a->reply;
    unk = unk || a->mayUnknown;
    if (a->exact && isUnknown(a->exact->value)) return fresh(u"Unknown", reply);
  }
  auto orUnknown = [&](Sh s) {
    if (!unk) return s;
    auto u = std::make_shared<Shape>(*s);
    u->exact = nullptr;
    u->mayUnknown = true;
    u->bytes = std::max(u->bytes, UNKNOWN_BYTES);
    return Sh(u);
  };
  const Sh first = args.empty() ? fresh(u"Unknown", false) : args[0];
  if (name == u"hasField") return orUnknown(truthShape(reply, false));
  if (name.starts_with(u"read")) {
    // A member of a record shape: its own record work and sizes.
    const Sh& keyArg = args.at(1);
    if (keyArg->exact && keyArg->exact->value.isText())
      if (Sh m = fieldOf(first, keyArg->exact->value.asText())) {
        chargeBy(m->members, first);
        return orUnknown(readAs(plan_, m, type, reply));
      }
    // The member's record work is charged before it is admitted.
    chargeBy(std::max<std::int64_t>(0, first->members - 1), first);
    // A record too short to hold the key ("key":0 and its braces) has no
    // such member.
    const Sh& key = args.at(1);
    if (!first->mayUnknown && !key->mayUnknown && key->exact && key->exact->value.isText() &&
        first->bytes <
            static_cast<std::int64_t>(base::quotedByteSize(key->exact->value.asText())) + 4)
      throw SurelyFails{};
    // The member is part of the record: fewer bytes, fewer members.
    const std::int64_t within = std::max<std::int64_t>(0, first->bytes - 4);
    auto member = std::make_shared<Shape>(
        *(first->framed ? framedOf(plan_, type, within) : anyOf(plan_, type, within, reply)));
    member->members = std::min(member->members, std::max<std::int64_t>(0, first->members - 1));
    return orUnknown(member);
  }
  if (name == u"len") {
    const std::int64_t hi = isList(first->type) ? first->maxLen : first->units;
    const std::int64_t lo = isList(first->type) ? first->minLen : 0;
    return orUnknown(
        numberShape(u"Int", static_cast<double>(lo), static_cast<double>(hi), reply, false));
  }
  if (name == u"take") {
    const Sh& count = args.at(1);
    const std::int64_t c = count->hi >= static_cast<double>(ITEMS)
                               ? ITEMS
                               : static_cast<std::int64_t>(std::max(0.0, count->hi));
    const std::int64_t n = std::min(first->maxLen, c);
    chargeBy(n, first->reply ? first : count);
    auto s = std::make_shared<Shape>(*first);
    s->exact = nullptr;
    s->reply = reply;
    s->maxLen = n;
    s->minLen = std::min(first->minLen, static_cast<std::int64_t>(std::max(0.0, count->lo)));
    return orUnknown(s);
  }
  // The numeric list operations: one step per element.
  chargeBy(first->maxLen, first);
  const Sh e = first->element ? first->element : numberShape(u"Int", 0, 0, false, false);
  if (name == u"sum") {
    const double n = static_cast<double>(first->maxLen);
    return orUnknown(numberShape(baseType(e->type) == u"Float" ? u"Float" : u"Int",
                                 std::min(0.0, e->lo * n), std::max(0.0, e->hi * n), reply, false));
  }
  if (name.starts_with(u"keep")) {
    auto s = std::make_shared<Shape>(*first);
    s->exact = nullptr;
    s->reply = reply;
    s->minLen = 0;
    return orUnknown(s);
  }
  if (name.starts_with(u"map")) {
    const Sh& b = args.at(1);
    double lo = -INFINITY, hi = INFINITY;
    if (name == u"mapAdd") {
      lo = e->lo + b->lo;
      hi = e->hi + b->hi;
    } else if (name == u"mapSub") {
      lo = e->lo - b->hi;
      hi = e->hi - b->lo;
    } else {
      const double c[] = {e->lo * b->lo, e->lo * b->hi, e->hi * b->lo, e->hi * b->hi};
      lo = *std::min_element(c, c + 4);
      hi = *std::max_element(c, c + 4);
    }
    const std::u16string listType = type.empty() || type == u"Unknown" ? u"Float[]" : type;
    Sh element = numberShape(itemOf(listType), lo, hi, reply, false);
    return orUnknown(listShape(listType, first->minLen, first->maxLen, element, reply));
  }
  throw SurelyFails{};
}

}  // namespace kestu::runtime::cost
