// Typing of the pipe stage nodes: named Results and schemas, record, text and
// integer operations, optional data, lists and the higher-order stages that
// call a user function per item. Operands are typed first, in field order;
// then the stage's checks run in their fixed order, the first failing one
// raising at the stage node.
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/text.h"
#include "compiler/checker.h"
#include "compiler/lexer.h"
#include "compiler/types.h"

namespace kestu::compiler {
namespace {

// A nonoptional list of a base type: the receivers of the list stages.
bool knownList(std::u16string_view t) {
  // The empty array type is not handled here, so stages that take an untyped empty array test for
  // EMPTY_ARRAY_TYPE separately.
  const TypeParts p = parts(t);
  return p.array && !p.optional && isBase(p.base);
}

// Optional data: an optional base value or list, except the scalar Truth
// (a Truth carries unknown by itself).
bool optionalData(std::u16string_view t) {
  // The Truth exclusion looks at scalars only: an optional list of Truth still passes, because
  // p.array is tested first.
  const TypeParts p = parts(t);
  return p.optional && isBase(p.base) && (p.array || p.base != u"Truth");
}

// Gives an empty view when the callback has fewer parameters, so types can be read before the
// count is checked. Callers still test params.size() themselves. The view points into the
// function's own parameter list.
std::u16string_view paramType(const Function& f, std::size_t i) {
  return i < f.params.size() ? std::u16string_view(f.params[i].type) : std::u16string_view();
}

}  // namespace

// Works in two switches. The first hands callback stages to higherOrder before any operand is
// walked, since higherOrder walks them itself and a second walk would record their references
// again. The second checks the operand types and stores the result through set, whose reference is
// returned.
const Checker::Type& Checker::stage(const Node* node, const Scope& scope, RefSet& refs,
                                    const ParsedFunction* fn, std::size_t depth) {
  switch (node->kind) {
    case NodeKind::SortBy:
    case NodeKind::Filter:
    case NodeKind::Each:
    case NodeKind::Fold:
    case NodeKind::Repeat:
      return higherOrder(node, scope, refs, fn, depth);
    default:
      break;
  }

  // Operands in field order; intBits "not" has no argument.
  const Type* a = node->first ? &walk(node->first, scope, refs, fn, depth + 1) : nullptr;
  // A missing operand leaves a null pointer. Each case below dereferences just the operands its
  // kind carries; only intBits has to ask whether b is there.
  const Type* b = node->second ? &walk(node->second, scope, refs, fn, depth + 1) : nullptr;
  const Type* c = node->third ? &walk(node->third, scope, refs, fn, depth + 1) : nullptr;
  auto kind = [node] { return std::string(nodeKindName(node->kind)); };

  switch (node->kind) {
    // The node's type is the Result's own name, which is how match later finds the declaration
    // again. For a Result with success type Int, "ok" needs a value assignable to Int, while any
    // other op needs Text.
    case NodeKind::ResultValue: {
      const ResultDecl* result = module_.findResult(node->name);
      if (!result) failNode(node, "RESULT_UNKNOWN", "Unknown Result " + base::toUtf8(node->name));
      const std::u16string_view expected = node->op == u"ok"
                                               ? std::u16string_view(result->successType)
                                               : std::u16string_view(u"Text");
      if (!assignable(*a, expected)) {
        mismatch(node, base::toUtf8(node->op) + " requires " + base::toUtf8(expected) +
                           ", received " + base::toUtf8(*a));
      }
      return set(node, node->name);
    }

    // The operand's type text doubles as the lookup key, so anything that is not the name of a
    // declared Result is refused here.
    case NodeKind::ResultMatch: {
      const ResultDecl* result = module_.findResult(*a);
      if (!result) failNode(node, "RESULT_TYPE", "match requires a known Result");
      auto handler = [&](std::u16string_view name,
                         std::u16string_view expected) -> const ParsedFunction& {
        const ParsedFunction& h = callback(node, name);
        const Function& f = h.function;
        // The parameter type is compared for equality, not with assignable, so a handler must
        // declare the success type (or Text for err) exactly. The size test comes first and keeps
        // params[0] in range.
        if (f.params.size() != 1 || f.params[0].type != expected || !isReaderDomain(f.returnType)) {
          mismatch(node, "match callback " + base::toUtf8(name) + " requires exactly " +
                             base::toUtf8(expected) + " and one required old result domain");
        }
        return h;
      };
      // The ok handler is checked completely before err is looked up, so its errors are reported
      // first. If the success type is Text, one function can serve as both handlers.
      const ParsedFunction& ok = handler(node->ok, result->successType);
      const ParsedFunction& err = handler(node->err, u"Text");
      if (ok.function.returnType != err.function.returnType) {
        mismatch(node, "match handlers require the same exact return domain");
      }
      // Calls are recorded only once both handlers have passed, ok before err, which fixes their
      // order in functionCalls.
      addCall(fn, &ok);
      addCall(fn, &err);
      return set(node, ok.function.returnType);
    }

    // The Result check runs before the Record check, so a named Result gets its own diagnostic
    // instead of the general mismatch. Most stages below keep this order.
    case NodeKind::AsSchema:
      noResult(node, {*a});
      if (*a != u"Record") mismatch(node, "asSchema requires a known nonoptional Record");
      if (!isSchema(node->schema))
        failNode(node, "SCHEMA_REFERENCE", "Unknown schema " + base::toUtf8(node->schema));
      return set(node, node->schema);

    case NodeKind::SchemaField: {
      noResult(node, {*a});
      // A null schema covers both a type that is no schema and a failed lookup. mismatch does not
      // return, so schema can be dereferenced from here on.
      const Schema* schema = isSchema(*a) ? module_.findSchema(*a) : nullptr;
      if (!schema) mismatch(node, "field requires a named schema value");
      const SchemaFieldDecl* declared = nullptr;
      // Keys must match exactly. The matching declaration supplies the type of the whole node.
      for (const SchemaFieldDecl& f : schema->fields) {
        if (f.key == node->field) {
          declared = &f;
          break;
        }
      }
      if (!declared) {
        failNode(node, "SCHEMA_FIELD",
                 "Schema " + base::toUtf8(schema->name) + " has no declared field " +
                     quoteJson(node->field));
      }
      // The runtime reads the field through the schema named here.
      node->schema = schema->name;
      return set(node, declared->type);
    }

    case NodeKind::ToRecord:
      noResult(node, {*a});
      if (!isSchema(*a)) mismatch(node, "toRecord requires a named schema value");
      // The result type is plain Record, so the node keeps the name of the source schema, which
      // its own type no longer shows.
      node->schema = *a;
      return set(node, u"Record");

    case NodeKind::ToJson:
      noResult(node, {*a});
      if (*a != u"Record") mismatch(node, "toJson requires a known nonoptional Record");
      return set(node, u"Text");

    case NodeKind::CheckFields:
      noResult(node, {*a});
      if (*a != u"Record") mismatch(node, "checkFields requires a known nonoptional Record");
      return set(node, u"Record");

    case NodeKind::WithField:
      // Tested ahead of everything else, so a schema value gets this message even when the
      // receiver or key is wrong too. Such a value has to go through toRecord first.
      if (isSchema(*c)) mismatch(node, "withField cannot implicitly erase a named schema");
      noResult(node, {*a, *b});
      if (*a != u"Record" || *b != u"Text")
        mismatch(node, kind() + " requires known nonoptional Record and Text");
      // The value's Result check waits until receiver and key have passed. With an Int receiver
      // and a Result value, the Record and Text mismatch is the one reported.
      noResult(node, {*c});
      return set(node, u"Record");

    case NodeKind::WithoutField:
      noResult(node, {*a, *b});
      if (*a != u"Record" || *b != u"Text")
        mismatch(node, kind() + " requires known nonoptional Record and Text");
      return set(node, u"Record");

    case NodeKind::Keys:
      noResult(node, {*a});
      if (*a != u"Record") mismatch(node, "keys requires known nonoptional Record");
      return set(node, u"Text[]");

    case NodeKind::TextOp: {
      noResult(node, {*a, *b});
      // join is the one op whose receiver is a list: Text[] and a Text separator give Text. split
      // goes the other way, from Text and Text to Text[].
      const bool join = node->op == u"join";
      const std::u16string_view receiver = join ? u"Text[]" : u"Text";
      if (*a != receiver || *b != u"Text") {
        mismatch(node, base::toUtf8(node->op) + " requires known nonoptional " +
                           base::toUtf8(receiver) + " and Text");
      }
      if (join) return set(node, u"Text");
      if (node->op == u"split") return set(node, u"Text[]");
      // Every op other than join and split is typed as Truth, so a new text op with a different
      // result needs its own branch above.
      return set(node, u"Truth");
    }

    // Only the operand types are settled here; the values of start and count are not examined.
    case NodeKind::Slice:
      noResult(node, {*a, *b, *c});
      if (*a != u"Text" || *b != u"Int" || *c != u"Int") {
        mismatch(node, "slice requires known nonoptional Text, Int start and Int count");
      }
      return set(node, u"Text");

    // The result is a nonoptional Int, so later Int stages accept it directly, and present,
    // require and orElse refuse it.
    case NodeKind::ParseInt:
      noResult(node, {*a});
      if (*a != u"Text") mismatch(node, "parseInt requires known nonoptional Text");
      return set(node, u"Int");

    case NodeKind::ParseFloat:
      noResult(node, {*a});
      if (*a != u"Text") mismatch(node, "parseFloat requires known nonoptional Text");
      return set(node, u"Float");

    case NodeKind::ToText:
      noResult(node, {*a});
      if (!oneOf(*a, {u"Int", u"Float", u"Truth"})) {
        mismatch(node, "toText requires known nonoptional Int, Float or Truth");
      }
      return set(node, u"Text");

    case NodeKind::IntBits:
      // "not" has no second operand, so b may be null and must not be dereferenced for the Result
      // check.
      if (b) {
        noResult(node, {*a, *b});
      } else {
        noResult(node, {*a});
      }
      // !b is tested before *b, so a two-operand op without its second operand ends in the
      // mismatch instead of a null dereference.
      if (*a != u"Int" || (node->op != u"not" && (!b || *b != u"Int"))) {
        mismatch(node, "Int bit operations require known nonoptional Int operands");
      }
      return set(node, u"Int");

    case NodeKind::Quotient:
    case NodeKind::Remainder:
      noResult(node, {*a, *b});
      if (*a != u"Int" || *b != u"Int")
        mismatch(node, kind() + " requires two known nonoptional Int operands");
      return set(node, u"Int");

    case NodeKind::Present:
    case NodeKind::Require:
    case NodeKind::OrElse: {
      noResult(node, {*a});
      if (!optionalData(*a))
        mismatch(node, kind() + " requires known Optional DATA; scalar Truth is excluded");
      // The type without its optional mark, list part kept: an optional Int list gives Int[]. It
      // is the result of require and orElse and the type the fallback must fit.
      std::u16string plain(parts(*a).plain);
      if (node->kind == NodeKind::Present) return set(node, u"Truth");
      if (node->kind == NodeKind::OrElse) {
        noResult(node, {*b});
        // An optional fallback is refused outright, before assignability is asked, because the
        // stage promises a nonoptional result.
        if (parts(*b).optional || !assignable(*b, plain)) {
          mismatch(node, "orElse fallback requires nonoptional " + base::toUtf8(plain) +
                             ", received " + base::toUtf8(*b));
        }
      }
      return set(node, std::move(plain));
    }

    case NodeKind::Concat:
      noResult(node, {*a, *b});
      if (!knownList(*a))
        mismatch(node, "concat requires a known nonoptional primitive or Record array receiver");
      // The empty array type is accepted by name next to ordinary nonoptional arrays, and either
      // must also be assignable to the receiver. The result keeps the receiver's type: Text[]
      // joined with an empty array stays Text[].
      if (!((*b == EMPTY_ARRAY_TYPE || (parts(*b).array && !parts(*b).optional)) &&
            assignable(*b, *a))) {
        mismatch(node, "concat RHS requires a nonoptional array assignable to " + base::toUtf8(*a) +
                           ", received " + base::toUtf8(*b));
      }
      return set(node, *a);

    case NodeKind::Append: {
      noResult(node, {*a});
      if (!knownList(*a))
        mismatch(node, "append requires a known nonoptional primitive or Record array");
      // The item is looked at only after the receiver has proved to be a list, so parts(*a).base
      // below is a real element type, such as Int for Int[].
      noResult(node, {*b});
      const std::u16string_view base = parts(*a).base;
      if (!assignable(*b, base)) {
        mismatch(node,
                 "append item requires " + base::toUtf8(base) + ", received " + base::toUtf8(*b));
      }
      return set(node, *a);
    }

    case NodeKind::At:
      noResult(node, {*a});
      if (!knownList(*a))
        mismatch(node, "at requires a known nonoptional primitive or Record array");
      noResult(node, {*b});
      if (*b != u"Int") mismatch(node, "at requires a known nonoptional Int index");
      // The result is the bare element type, not an optional: at on Text[] gives Text. The index
      // value plays no part in typing.
      return set(node, std::u16string(parts(*a).base));

    default:
      break;
  }
  // Every kind is typed above or by walk; a new kind must be added here.
  throw std::logic_error("untyped expression kind " + kind());
}

// Checks run from the receiver outward: its shape, then the callback's existence, then the
// callback's signature, then whether seed and items fit the parameters. A bad receiver is
// therefore reported before an unknown callback name.
const Checker::Type& Checker::higherOrder(const Node* node, const Scope& scope, RefSet& refs,
                                          const ParsedFunction* fn, std::size_t depth) {
  const Type& receiver = walk(node->first, scope, refs, fn, depth + 1);
  // Only the fold and repeat branches dereference seed; the other stages never read it.
  const Type* seed = node->second ? &walk(node->second, scope, refs, fn, depth + 1) : nullptr;
  auto stageName = [node] { return std::string(nodeKindName(node->kind)); };
  auto name = [node] { return base::toUtf8(node->name); };
  // An empty array literal has no element type to hold against the callback's parameter, so each
  // and fold skip their item check for it.
  const bool emptyReceiver = receiver == EMPTY_ARRAY_TYPE;
  const std::u16string_view base = parts(receiver).base;

  noResult(node, {receiver});
  switch (node->kind) {
    // No exception for emptyReceiver here: these stages return the receiver's own type, while each
    // and fold take theirs from the callback.
    case NodeKind::SortBy:
    case NodeKind::Filter:
      if (!knownList(receiver)) {
        mismatch(node, stageName() + " requires a known nonoptional primitive or Record array");
      }
      break;
    case NodeKind::Each:
    case NodeKind::Fold:
      if (!emptyReceiver && !knownList(receiver)) {
        mismatch(node, stageName() + " requires a known nonoptional primitive or Record array");
      }
      break;
    default:  // repeat
      if (receiver != u"Int") mismatch(node, "repeat requires a known nonoptional Int count");
      break;
  }

  const ParsedFunction& target = callback(node, node->name);
  const Function& f = target.function;
  // Either view may be empty at this point. The branches below combine them with a parameter count
  // test before accepting the callback.
  const std::u16string_view p0 = paramType(f, 0);
  const std::u16string_view p1 = paramType(f, 1);
  const std::u16string& ret = f.returnType;
  // failNode does not return, so no branch continues past a call to this.
  auto forbidResult = [&] {
    failNode(node, "RESULT_TYPE", "Named Result is forbidden in this operation");
  };
  const bool oneScalar = f.params.size() == 1 && scalar(p0);

  std::u16string type;
  switch (node->kind) {
    case NodeKind::SortBy:
    case NodeKind::Filter: {
      const bool sort = node->kind == NodeKind::SortBy;
      // A callback returning a named Result is told so specifically, but only if its parameter is
      // in order; otherwise the parameter mismatch comes first. each, fold and repeat follow the
      // same pattern.
      if (isResult(ret)) {
        if (!oneScalar)
          mismatch(node, stageName() + " requires exactly one ordinary callback parameter");
        forbidResult();
      }
      // For sortBy the callback returns the sort key, so Truth and Record are refused; filter
      // needs exactly Truth.
      const bool resultOk = sort ? oneOf(ret, {u"Int", u"Float", u"Text"}) : ret == u"Truth";
      if (!oneScalar || !resultOk) {
        mismatch(node, stageName() + " callback " + name() +
                           (sort ? " requires exactly one nonoptional primitive or Record "
                                   "parameter and exact Int, Float or Text result"
                                 : " requires exactly one nonoptional primitive or Record "
                                   "parameter and exact Truth result"));
      }
      if (!assignable(base, p0)) {
        mismatch(node, stageName() + " callback " + name() + " requires " + base::toUtf8(p0) +
                           ", received " + base::toUtf8(base));
      }
      // The callback's result steers order or selection and never enters the list: Int[] sorted by
      // a Text key is still Int[].
      type = receiver;
      break;
    }

    case NodeKind::Each:
      if (isResult(ret)) {
        if (!oneScalar) mismatch(node, "each requires exactly one ordinary callback parameter");
        forbidResult();
      }
      if (!oneScalar || !scalar(ret)) {
        mismatch(node,
                 "each callback " + name() +
                     " requires exactly one nonoptional primitive or Record parameter and result");
      }
      if (!emptyReceiver && !assignable(base, p0)) {
        mismatch(node, "each callback " + name() + " requires " + base::toUtf8(p0) + ", received " +
                           base::toUtf8(base));
      }
      // The element type comes from the callback's result alone: Int[] with a callback from Int to
      // Text gives Text[]. This also gives an empty receiver a concrete list type.
      type = ret + u"[]";
      break;

    case NodeKind::Fold:
      // A named Result can turn up as seed, state parameter or return type, and all three are
      // tested. A wrong parameter count or item type is still reported ahead of it.
      if (isResult(*seed) || isResult(p0) || isResult(ret)) {
        if (!(f.params.size() == 2 && scalar(p1))) {
          mismatch(node,
                   "fold requires exactly two callback parameters and an ordinary item domain");
        }
        forbidResult();
      }
      if (!(f.params.size() == 2 && scalar(p0) && scalar(p1) && scalar(ret))) {
        mismatch(node,
                 "fold callback " + name() +
                     " requires exactly two nonoptional primitive or Record parameters and result");
      }
      // Each result becomes the state argument of the next call, so the two types must be equal,
      // not merely assignable. The seed enters once and needs only to be assignable.
      if (ret != p0)
        mismatch(node, "fold callback " + name() + " result must exactly match state type " +
                           base::toUtf8(p0));
      if (!assignable(*seed, p0)) {
        mismatch(node, "fold callback " + name() + " seed requires " + base::toUtf8(p0) +
                           ", received " + base::toUtf8(*seed));
      }
      if (!emptyReceiver && !assignable(base, p1)) {
        mismatch(node, "fold callback " + name() + " item requires " + base::toUtf8(p1) +
                           ", received " + base::toUtf8(base));
      }
      type = ret;
      break;

    // The state rules are those of fold, but the second parameter is the Int index instead of a
    // list item. A callback taking Text and Int and returning Text, with a Text seed, types the
    // stage as Text.
    default:  // repeat
      if (isResult(*seed) || isResult(p0) || isResult(ret)) {
        if (!(f.params.size() == 2 && p1 == u"Int")) {
          mismatch(node, "repeat requires exactly two callback parameters and an Int index");
        }
        forbidResult();
      }
      if (!(f.params.size() == 2 && scalar(p0) && p1 == u"Int" && scalar(ret))) {
        mismatch(node, "repeat callback " + name() +
                           " requires exactly two nonoptional parameters: primitive or Record "
                           "state and Int index, with primitive or Record result");
      }
      if (ret != p0) {
        mismatch(node, "repeat callback " + name() + " result must exactly match state type " +
                           base::toUtf8(p0));
      }
      if (!assignable(*seed, p0)) {
        mismatch(node, "repeat callback " + name() + " seed requires " + base::toUtf8(p0) +
                           ", received " + base::toUtf8(*seed));
      }
      type = ret;
      break;
  }
  // Reached only when every check has passed, so a refused stage leaves no call entry for its
  // callback. fn is null when the stage stands at module level.
  addCall(fn, &target);
  return set(node, std::move(type));
}

}  // namespace kestu::compiler
