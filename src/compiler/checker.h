// Expression typing: every node of a parsed module gets its static type text
// (Node::inferredType), and ill-typed expressions are refused with the first
// CompileDiagnostic, placed at the node's location.
//
// One Checker serves one module. Operands, operators and calls are typed in
// checker.cpp; the pipe stages in checker_stages.cpp, with the same helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/interfaces.h"
#include "compiler/parser.h"
#include "compiler/program.h"

namespace kestu::compiler {

// Names visible to an expression, with their declared types. `order` is the
// declaration position of an input or derive (for `dependencies`), -1 for
// parameters and locals. Function scopes hold a few dozen names at most and
// are scanned; a derive scope (every input and derive) is indexed.
class Scope {
 public:
  struct Entry {
    std::u16string_view type;
    std::int32_t order = -1;
  };
  void reserve(std::size_t n) { entries_.reserve(n); }
  // The views must outlive the scope (they point into the parsed module).
  // A name added again replaces the earlier entry.
  void add(std::u16string_view name, std::u16string_view type, std::int32_t order = -1);
  const Entry* find(std::u16string_view name) const;

 private:
  static constexpr std::size_t SCAN_LIMIT = 24;
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t indexOf(std::u16string_view name) const;
  std::vector<std::pair<std::u16string_view, Entry>> entries_;
  std::unordered_map<std::u16string_view, std::size_t> index_;  // only past SCAN_LIMIT entries
};

// Receives the declaration position of every name an expression resolves
// through its scope; a name may be recorded more than once.
struct RefSet {
  std::vector<std::int32_t> orders;
};

class Checker {
 public:
  // The module and the table must outlive the checker.
  Checker(std::u16string_view source, const ParsedModule& module, const InterfaceTable& interfaces);

  // Types `node` and its operands and returns its type (a view of the
  // node's inferredType). `currentFn` is the function whose body is being
  // typed, null at module level.
  const std::u16string& walk(const Node* node, const Scope& scope, RefSet& refs,
                             const ParsedFunction* currentFn, std::size_t depth = 1);

  // The user functions each function's body uses (calls, callbacks, match
  // handlers), by index into the module's functions, in the order first met.
  const std::vector<std::vector<std::size_t>>& functionCalls() const { return functionCalls_; }
  // Whether some "+" was typed as text concatenation.
  bool textConcat() const { return textConcat_; }

  // Raises the diagnostic at the node's location.
  [[noreturn]] void failNode(const Node* node, std::string_view code, std::string message) const;

 private:
  using Type = std::u16string;
  using Args = std::span<const Type* const>;

  const Type& set(const Node* node, std::u16string type) const;
  [[noreturn]] void mismatch(const Node* node, std::string message) const;
  void noResult(const Node* node, std::initializer_list<std::u16string_view> types) const;
  bool isResult(std::u16string_view type) const;
  bool isSchema(std::u16string_view type) const;
  void addCall(const ParsedFunction* currentFn, const ParsedFunction* callee);
  // The callback of a higher-order stage or a match handler: it must exist
  // and must not be an effect function.
  const ParsedFunction& callback(const Node* node, std::u16string_view name) const;

  const Type& literal(const Node* node);
  const Type& ref(const Node* node, const Scope& scope, RefSet& refs);
  const Type& record(const Node* node, const Scope& scope, RefSet& refs, const ParsedFunction* fn,
                     std::size_t depth);
  const Type& array(const Node* node, const Scope& scope, RefSet& refs, const ParsedFunction* fn,
                    std::size_t depth);
  const Type& unary(const Node* node, const Scope& scope, RefSet& refs, const ParsedFunction* fn,
                    std::size_t depth);
  const Type& binary(const Node* node, const Scope& scope, RefSet& refs, const ParsedFunction* fn,
                     std::size_t depth);
  const Type& call(const Node* node, const Scope& scope, RefSet& refs, const ParsedFunction* fn,
                   std::size_t depth);
  const Type& builtin(const Node* node, Args args);
  const Type& adapterCall(const Node* node, Args args, const ParsedFunction* fn);
  const Type& userCall(const Node* node, Args args, const ParsedFunction* fn);
  // Every pipe stage kind (checker_stages.cpp).
  const Type& stage(const Node* node, const Scope& scope, RefSet& refs, const ParsedFunction* fn,
                    std::size_t depth);
  const Type& higherOrder(const Node* node, const Scope& scope, RefSet& refs,
                          const ParsedFunction* fn, std::size_t depth);

  std::u16string_view source_;
  const ParsedModule& module_;
  const InterfaceTable& interfaces_;
  std::vector<std::vector<std::size_t>> functionCalls_;
  bool textConcat_ = false;
};

}  // namespace kestu::compiler
