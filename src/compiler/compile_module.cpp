// compileModule: source text and interface table to an issued program, in a
// fixed order of checks so that the first failure is always the same one.
// Parsing yields the program's records; the module checks here resolve
// annotations, root boundaries, effect functions, bodies, recursion, input
// defaults, derives and their order, and then issue the program.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/text.h"
#include "compiler/checker.h"
#include "compiler/compiler.h"
#include "compiler/interfaces.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/registry.h"
#include "compiler/types.h"

namespace kestu::compiler {
namespace {

// The runtime's unknown value, held by record fields of an input default
// whose expression is `unknown`; one shared instance.
const base::Value& unknownMarker() {
  // A function-local static, so C++ runs the initialiser once, on the first call, even if several
  // threads arrive together.
  static const base::Value marker = [] {
    base::MapBuilder b;
    b.set("kind", base::text(std::u16string(u"kestu-unknown")));
    return base::Value(b.build());
  }();
  return marker;
}

// Holds the state that the module checks share. The source is a view and the module a reference,
// so both must outlive this object. The checker lives as long as the object does, and what it
// gathers while walking is read later: checkRecursion takes its call sets and compileChecked its
// textConcat result. The order of calls in compileChecked therefore matters, not only the order of
// failures.
class ModuleCompiler {
 public:
  ModuleCompiler(std::u16string_view source, const ParsedModule& module,
                 const InterfaceTable& interfaces)
      : source_(source), module_(module), checker_(source, module, interfaces) {}

  // Does not return, so the code after a failing test may rely on the test having passed.
  [[noreturn]] void fail(std::uint32_t offset, std::string_view code, std::string message) const {
    failAt(source_, offset, code, std::move(message));
  }

  // Results are looked up first, and a name found there never reaches the schema lookup. The refs
  // stand in the order in which the parser read them, so the first bad annotation in the source is
  // the one reported.
  void checkAnnotations() const {
    for (const AnnotationRef& ref : module_.annotationRefs) {
      const TypeParts p = parts(ref.type);
      // Any suffix makes the full text longer than its base: for Foo[]? the base Foo has 3 units
      // against 6.
      const bool suffixed = p.base.size() != ref.type.size();
      if (module_.findResult(p.base)) {
        if (suffixed)
          fail(ref.offset, "RESULT_TYPE", "Named Results require a nonoptional scalar type");
        continue;
      }
      // Tested before the suffix, so Foo[] with no Foo declared fails as TYPE and not as
      // SCHEMA_TYPE.
      if (!module_.findSchema(p.base))
        fail(ref.offset, "TYPE", "Unknown annotation type " + base::toUtf8(ref.type));
      if (suffixed)
        fail(ref.offset, "SCHEMA_TYPE", "Named schemas require a nonoptional scalar type");
    }
  }

  // Resolves each output name to a declared symbol. The parser cannot do this while reading, since
  // an output may stand above the derive it names.
  void checkOutputs() const {
    for (const ParsedOutput& out : module_.outputs) {
      if (!module_.findSymbol(out.name))
        fail(out.offset, "UNKNOWN_OUTPUT", "Unknown output " + base::toUtf8(out.name));
    }
  }

  void checkBoundaries() const {
    // One pass over the inputs, then one over the outputs, with the lookup passed as a member
    // pointer so that schemas and Results share the code. The schema pass runs in full first, so a
    // module that breaks both rules reports SCHEMA_BOUNDARY even if the Result stands earlier in
    // the source.
    auto boundary = [&](bool (ModuleCompiler::*named)(std::u16string_view) const, const char* code,
                        const char* inputs, const char* outputs) {
      for (const ParsedInput& in : module_.inputs)
        if ((this->*named)(in.type)) fail(in.nameOffset, code, inputs);
      for (const ParsedOutput& out : module_.outputs) {
        const std::u16string* type = module_.findSymbol(out.name);
        // The null test keeps an unresolved output from being dereferenced here; reporting such a
        // name is the work of checkOutputs.
        if (type && (this->*named)(*type)) fail(out.offset, code, outputs);
      }
    };
    if (!module_.schemas.empty()) {
      boundary(&ModuleCompiler::isSchema, "SCHEMA_BOUNDARY", "Named schemas cannot be root inputs",
               "Named schemas cannot be root outputs");
    }
    if (!module_.results.empty()) {
      boundary(&ModuleCompiler::isResult, "RESULT_BOUNDARY", "Named Results cannot be root inputs",
               "Named Results cannot be root outputs");
    }
  }

  // Every effect function calls exactly one adapter, found anywhere in its
  // locals and its return expression.
  void checkEffectFunctions() {
    // One slot for each function, so an index into module_.functions also fits here. Functions
    // without the effect mark keep an empty string.
    effectAdapters_.assign(module_.functions.size(), std::u16string());
    for (std::size_t i = 0; i < module_.functions.size(); ++i) {
      const ParsedFunction& fn = module_.functions[i];
      if (!fn.effect) continue;
      std::vector<const Node*> pending;
      for (const Local& local : fn.function.locals) pending.push_back(local.expression);
      pending.push_back(fn.function.expression);
      const Node* found = nullptr;
      std::size_t count = 0;
      // An explicit stack: a long operator chain nests deeper than the
      // expression depth limit.
      while (!pending.empty()) {
        base::pollInterrupt();
        const Node* node = pending.back();
        pending.pop_back();
        // Adapter names have the form module.function, so the dot tells an adapter call from a
        // call by plain name. Calls to other functions are not followed into their bodies; only
        // the call sites written in this function count.
        if (node->kind == NodeKind::Call && node->name.find(u'.') != std::u16string::npos) {
          ++count;
          // Holds the last call popped. It is used only when the count is exactly 1, so the order
          // in which the stack is emptied does not matter.
          found = node;
        }
        for (const Node* child : {node->first, node->second, node->third})
          if (child) pending.push_back(child);
        for (const Node* item : node->items) pending.push_back(item);
        for (const RecordField& field : node->fields) pending.push_back(field.expression);
      }
      // Counts call sites and not executions, so two calls fail even where only one of them could
      // run.
      if (count > 1)
        fail(fn.nameOffset, "FUNCTION_EFFECT_LIMIT", "Effect function external call limit is 1");
      if (count == 0)
        fail(fn.nameOffset, "FUNCTION_EFFECT",
             "Effect function requires one external adapter call");
      effectAdapters_[i] = found->name;
    }
  }

  // Each body gets a fresh scope holding its parameters and then its locals. Inputs and derives
  // are not added, so a function sees outside values only through its parameters. The refs
  // gathered here are dropped, because only derives need dependencies.
  void checkFunctionBodies() {
    for (const ParsedFunction& fn : module_.functions) {
      const Function& f = fn.function;
      Scope scope;
      scope.reserve(f.params.size() + f.locals.size());
      for (const Param& p : f.params) scope.add(p.name, p.type);
      for (const Local& local : f.locals) {
        RefSet refs;
        const std::u16string& type = checker_.walk(local.expression, scope, refs, &fn);
        if (!assignable(type, local.type)) {
          checker_.failNode(local.expression, "TYPE_MISMATCH",
                            "Local " + base::toUtf8(local.name) + " receives " +
                                base::toUtf8(type) + ", declared " + base::toUtf8(local.type));
        }
        // Added only after its own expression has been walked, so let a: Int = a does not find
        // itself. Later locals and the return expression see the declared type, not the one
        // inferred from the expression.
        scope.add(local.name, local.type);
      }
      RefSet refs;
      const std::u16string& type = checker_.walk(f.expression, scope, refs, &fn);
      if (!assignable(type, f.returnType)) {
        checker_.failNode(f.expression, "TYPE_MISMATCH",
                          "Function " + base::toUtf8(f.name) + " returns " + base::toUtf8(type) +
                              ", declared " + base::toUtf8(f.returnType));
      }
    }
  }

  // Refuses every cycle among the functions' call sets, self-calls included.
  void checkRecursion() const {
    const std::size_t n = module_.functions.size();
    std::vector<char> state(n, 0);  // 0 new, 1 on the active path, 2 finished
    // Indexed like module_.functions, each entry listing callee indices. It has to be complete
    // before this runs, which is why compileChecked walks the function bodies first.
    const auto& calls = checker_.functionCalls();
    // Depth-first walk over the calls. If function 0 calls 1 and 1 calls 0, visiting 0 marks it
    // active, goes on to 1 and comes back to 0 while it is still active, so the failure names
    // function 0. An active function is never entered again, which bounds the depth by the number
    // of functions.
    auto visit = [&](auto& self, std::size_t i) -> void {
      if (state[i] == 1) {
        fail(module_.functions[i].nameOffset, "FUNCTION_CYCLE",
             "Recursive function cycle includes " +
                 base::toUtf8(module_.functions[i].function.name));
      }
      // A function reached by several callers is walked once; without this test shared callees
      // would be walked again for each path to them.
      if (state[i] == 2) return;
      state[i] = 1;
      for (std::size_t callee : calls[i]) self(self, callee);
      state[i] = 2;
    };
    // Starts from every function, since a cycle need not be reachable from the first one.
    for (std::size_t i = 0; i < n; ++i) visit(visit, i);
  }

  // The value of a default made of literals, lists and records only.
  base::Value defaultValue(const Node* node) const {
    base::pollInterrupt();
    switch (node->kind) {
      case NodeKind::Literal:
        // Outside a record field, unknown becomes a default-constructed Value, also as a list
        // item; the Record case below puts the marker in its place.
        return node->type == UNKNOWN_TYPE ? base::Value() : node->value;
      case NodeKind::Unary:
        // The minus sign is an operator and not part of the literal, so -3 arrives as a Unary node
        // over 3. Only a number literal directly beneath it is folded: -(-3) has another Unary
        // there and falls through to the failure.
        if (node->op == u"-" && node->first->kind == NodeKind::Literal &&
            (node->first->type == u"Int" || node->first->type == u"Float")) {
          return base::Value(-node->first->value.asNumber());
        }
        break;
      case NodeKind::Array: {
        base::List items;
        items.reserve(node->items.size());
        for (const Node* item : node->items) items.push_back(defaultValue(item));
        return base::Value(std::move(items));
      }
      case NodeKind::Record: {
        base::MapBuilder b;
        b.reserve(node->fields.size());
        for (const RecordField& field : node->fields) {
          const Node* e = field.expression;
          const bool unknown = e->kind == NodeKind::Literal && e->type == UNKNOWN_TYPE;
          // The test is made on the field's own expression, because defaultValue would return the
          // plain Value and the marker would be lost.
          b.set(field.key, unknown ? unknownMarker() : defaultValue(e));
        }
        return base::Value(b.build());
      }
      default:
        break;
    }
    // Reached by each kind of node not handled above and by a Unary that could not be folded.
    // There is no value to return after it, so failNode must not come back.
    checker_.failNode(node, "DEFAULT_LITERAL",
                      "Input default must contain only literals, arrays or Records of literals");
  }

  std::vector<Input> checkDefaults() {
    std::vector<Input> inputs;
    inputs.reserve(module_.inputs.size());
    // Defaults are typed with no names in scope, so they cannot refer to other inputs or to
    // derives.
    const Scope empty;
    for (const ParsedInput& in : module_.inputs) {
      Input input{in.name, in.type, std::nullopt};
      if (in.defaultExpression) {
        // Evaluated before the type is checked, so a default that is not made of literals reports
        // DEFAULT_LITERAL and never TYPE_MISMATCH.
        base::Value value = defaultValue(in.defaultExpression);
        RefSet refs;
        const std::u16string& type = checker_.walk(in.defaultExpression, empty, refs, nullptr);
        if (!assignable(type, in.type)) {
          checker_.failNode(in.defaultExpression, "TYPE_MISMATCH",
                            "Default for " + base::toUtf8(in.name) + " is " + base::toUtf8(type) +
                                ", declared " + base::toUtf8(in.type));
        }
        // Set even when the default is unknown, which keeps such an input distinct from one
        // without a default, where the optional stays empty.
        input.defaultValue = std::move(value);
      }
      inputs.push_back(std::move(input));
    }
    return inputs;
  }

  // Types every derive against all inputs and derives, and lists its
  // dependencies in the module's declaration order.
  std::vector<Derive> checkDerives() {
    // Inputs and derives share one name space; their declaration order is
    // the order of their name tokens.
    struct Symbol {
      std::uint32_t offset;
      const std::u16string* name;
      const std::u16string* type;
    };
    // The pointers lead into module_.inputs and module_.derives, which must not change while this
    // list is in use.
    std::vector<Symbol> symbols;
    symbols.reserve(module_.inputs.size() + module_.derives.size());
    for (const ParsedInput& in : module_.inputs)
      symbols.push_back({in.nameOffset, &in.name, &in.type});
    for (const ParsedDerive& d : module_.derives)
      symbols.push_back({d.nameOffset, &d.name, &d.type});
    // The parser keeps inputs and derives in two lists, and sorting by offset merges them again.
    // Input a, derive b and input c arrive as a, c, b and leave as a, b, c with positions 0, 1, 2.
    // No two names share an offset, so the unstable sort gives one result.
    std::sort(symbols.begin(), symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.offset < b.offset; });
    Scope scope;
    scope.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // All symbols enter the scope before any derive is walked, so a derive may name one declared
      // further down, or itself. Cycles are left to orderDerives.
      scope.add(*symbols[i].name, *symbols[i].type, static_cast<std::int32_t>(i));
    }

    std::vector<Derive> derives;
    derives.reserve(module_.derives.size());
    std::vector<std::int32_t> orders;
    for (const ParsedDerive& d : module_.derives) {
      RefSet refs;
      const std::u16string& type = checker_.walk(d.expression, scope, refs, nullptr);
      if (!assignable(type, d.type)) {
        checker_.failNode(d.expression, "TYPE_MISMATCH",
                          "Derive " + base::toUtf8(d.name) + " is " + base::toUtf8(type) +
                              ", declared " + base::toUtf8(d.type));
      }
      orders.clear();
      orders = refs.orders;
      // An expression may use a name several times. With a, b, c at 0, 1, 2, the expression c + a
      // + c gives 2, 0, 2, which becomes 0, 2 and so the dependencies a, c.
      std::sort(orders.begin(), orders.end());
      orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
      Derive derive{d.name, d.type, d.expression, {}};
      derive.dependencies.reserve(orders.size());
      for (std::int32_t o : orders)
        derive.dependencies.push_back(*symbols[static_cast<std::size_t>(o)].name);
      // Position i here matches position i in module_.derives; orderDerives and compileChecked
      // index both lists with the same number.
      derives.push_back(std::move(derive));
    }
    return derives;
  }

  // Dependencies first; otherwise declaration order as far as the
  // depth-first walk allows.
  std::vector<std::size_t> orderDerives(const std::vector<Derive>& derives) const {
    const std::size_t n = derives.size();
    std::vector<char> state(n, 0);  // 0 new, 1 on the active path, 2 visited
    std::vector<std::size_t> ordered;
    ordered.reserve(n);
    // Depth-first walk that appends a derive after everything it depends on. With a declared
    // before b and a using b, visiting 0 first completes 1, and the result is 1, 0.
    auto visit = [&](auto& self, std::size_t i) -> void {
      if (state[i] == 1) {
        fail(module_.derives[i].nameOffset, "DERIVE_CYCLE",
             "Derive dependency cycle includes " + base::toUtf8(derives[i].name));
      }
      if (state[i] == 2) return;
      state[i] = 1;
      for (const std::u16string& dep : derives[i].dependencies) {
        auto it = module_.symbolIndex.find(dep);
        // Derive k is stored as -1 - k and inputs as zero or more. An entry of -3 is thus derive
        // 2, while inputs are skipped because they need no evaluation.
        if (it != module_.symbolIndex.end() && it->second < 0)
          self(self, static_cast<std::size_t>(-1 - it->second));
      }
      state[i] = 2;
      ordered.push_back(i);
    };
    for (std::size_t i = 0; i < n; ++i) visit(visit, i);
    return ordered;
  }

  const std::vector<std::u16string>& effectAdapters() const { return effectAdapters_; }
  const Checker& checker() const { return checker_; }

 private:
  bool isSchema(std::u16string_view type) const { return module_.findSchema(type) != nullptr; }
  bool isResult(std::u16string_view type) const { return module_.findResult(type) != nullptr; }

  std::u16string_view source_;
  const ParsedModule& module_;
  Checker checker_;
  // Filled by checkEffectFunctions and empty until then; indexed like module_.functions.
  std::vector<std::u16string> effectAdapters_;
};

}  // namespace

namespace {

// Runs the checks first and only then takes the module apart, since the checks hold references to
// both module and interfaces. A failure at any stage leaves before a Program has been created.
ProgramPtr compileChecked(std::u16string_view source, InterfaceTable interfaces,
                          const FailFn& failHere) {
  const TokenList tokens = tokenize(source, failHere);
  ParsedModule module = parseModule(source, tokens);

  ModuleCompiler checks(source, module, interfaces);
  checks.checkAnnotations();
  const bool named = !module.schemas.empty() || !module.results.empty();
  // With named types declared, outputs are resolved before the boundary
  // checks need their types.
  if (named) checks.checkOutputs();
  checks.checkBoundaries();
  checks.checkEffectFunctions();
  checks.checkFunctionBodies();
  checks.checkRecursion();
  std::vector<Input> inputs = checks.checkDefaults();
  std::vector<Derive> derives = checks.checkDerives();
  // Without named types an unknown output is reported only after faults in bodies, defaults and
  // derives, but still before a derive cycle.
  if (!named) checks.checkOutputs();
  const std::vector<std::size_t> order = checks.orderDerives(derives);

  auto program = std::make_unique<Program>();
  // Reads the whole module, so it must come before the moves below empty it. The textConcat answer
  // is complete only once every expression has been walked.
  program->version = featureLevel(module, checks.checker().textConcat());
  program->name = std::move(module.name);
  program->source = std::u16string(source);
  program->inputs = std::move(inputs);
  program->derives.reserve(derives.size());
  program->deriveRanges.reserve(derives.size());
  // Stores the derives in evaluation order. The name is copied into deriveRanges before the derive
  // is moved on the next line; swapping the two would record a moved-from name.
  for (std::size_t i : order) {
    program->deriveRanges.emplace_back(derives[i].name, module.derives[i].range);
    program->derives.push_back(std::move(derives[i]));
  }
  program->outputs.reserve(module.outputs.size());
  for (ParsedOutput& out : module.outputs) program->outputs.push_back(std::move(out.name));
  program->functions.reserve(module.functions.size());
  for (std::size_t i = 0; i < module.functions.size(); ++i) {
    Function fn = std::move(module.functions[i].function);
    // Only the function member has been moved out of the parsed record, so its effect flag can
    // still be read.
    if (module.functions[i].effect) fn.effectAdapter = checks.effectAdapters()[i];
    program->functions.push_back(std::move(fn));
  }
  program->interfaces = std::move(interfaces);
  program->schemas = std::move(module.schemas);
  program->results = std::move(module.results);
  // The functions and derives keep plain pointers to expression nodes, so the program has to own
  // the node store as well.
  program->nodes = std::move(module.nodes);
  return internal::issueProgram(std::move(program));
}

// The returned function captures the view and not the text, so it must not be used after the
// source has gone. Both callers keep it within their own call.
FailFn failIn(std::u16string_view source) {
  return [source](std::uint32_t offset, std::string_view code, std::string message) {
    failAt(source, offset, code, std::move(message));
  };
}

}  // namespace

ProgramPtr compileModule(std::u16string_view source, const base::Value& options) {
  // Comes before the table is copied, so a source over the limit is reported even when the table
  // is faulty too.
  checkSourceLimit(source);
  const base::Value* table = options.isMap() ? options.asMap().find(u"interfaces") : nullptr;
  const FailFn failHere = failIn(source);
  InterfaceTable interfaces = table ? copyInterfaces(*table, failHere) : InterfaceTable{};
  return compileChecked(source, std::move(interfaces), failHere);
}

ProgramPtr compileModule(std::u16string_view source, InterfaceTable validated) {
  checkSourceLimit(source);
  return compileChecked(source, std::move(validated), failIn(source));
}

ProgramPtr compileModule(const base::Value& source, const base::Value& options) {
  // Reported as a caller's mistake and not as a diagnostic, because there is no source text to
  // point into. The options are not looked at before this.
  if (!source.isText()) throw std::invalid_argument("source must be a string");
  return compileModule(std::u16string_view(source.asText()), options);
}

}  // namespace kestu::compiler
