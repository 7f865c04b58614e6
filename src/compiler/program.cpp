/*
 * Renders a compiled program, or a single node of it, as JSON text, looks declarations up by name
 * and supplies the memory that nodes live in. renderProgram walks the declaration lists in a fixed
 * order and hands their expressions to one Writer, whose node() recurses through the child
 * pointers. The lookups are linear scans that return pointers into the program's own vectors. Node
 * allocation draws on one free list shared by the whole process, refilled in chunks and given each
 * block back on delete.
 */
#include "compiler/program.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace kestu::compiler {

namespace {

// Indexed by the numeric value of NodeKind, so the order must follow the enum exactly. Two swapped
// entries would still compile and mislabel nodes, and a missing one would leave an empty name at
// the end.
constexpr std::array<std::string_view, NODE_KIND_COUNT> KIND_NAMES{
    "literal",  "unary",       "binary",      "record",   "array",      "ref",
    "call",     "resultValue", "resultMatch", "intBits",  "asSchema",   "schemaField",
    "toRecord", "toJson",      "checkFields", "concat",   "withField",  "withoutField",
    "textOp",   "keys",        "slice",       "parseInt", "parseFloat", "toText",
    "quotient", "remainder",   "present",     "require",  "orElse",     "append",
    "at",       "sortBy",      "filter",      "each",     "fold",       "repeat"};

// Scans from the front, so the first of several equal names wins. The result points into the
// vector and is good only while the vector lives and does not grow.
template <class T>
const T* findByName(const std::vector<T>& items, std::u16string_view n) {
  for (const T& item : items) {
    if (item.name == n) return &item;
  }
  return nullptr;
}

// The program form's records, written node by node through the JSON
// module's streaming writer.
class Writer : public base::JsonWriter {
 public:
  using JsonWriter::JsonWriter;

  void field(std::string_view k, std::u16string_view t) {
    key(k);
    text(t);
  }
  void field(std::string_view k, const Node* n) {
    key(k);
    node(n);
  }
  void textList(std::string_view k, const std::vector<std::u16string>& items) {
    key(k);
    openList();
    for (const auto& t : items) {
      item();
      text(t);
    }
    closeList();
  }

  // Writes an object that starts with the kind and recurses into the children, so call depth
  // follows expression nesting. The switch has no default, which lets compiler warnings point at a
  // kind added to the enum but not here; such a node would render with its kind alone.
  void node(const Node* n) {
    // An unset child becomes a JSON null, so the key written just before it still gets a value.
    if (n == nullptr) {
      raw("null");
      return;
    }
    const Node& x = *n;
    open();
    key("kind");
    asciiText(nodeKindName(x.kind));
    switch (x.kind) {
      case NodeKind::Literal:
        key("value");
        value(x.value);
        field("type", x.type);
        break;
      case NodeKind::Unary:
        field("operator", x.op);
        field("value", x.first);
        break;
      case NodeKind::Binary:
        field("operator", x.op);
        field("left", x.first);
        field("right", x.second);
        // Written only when set: other binary nodes have no such key, rather than one that says
        // false.
        if (x.textConcat) {
          key("textConcat");
          raw("true");
        }
        break;
      case NodeKind::Record:
        key("fields");
        openList();
        for (const RecordField& f : x.fields) {
          item();
          open();
          field("key", f.key);
          field("expression", f.expression);
          close();
        }
        closeList();
        break;
      case NodeKind::Array:
        nodeList("items", x.items);
        break;
      case NodeKind::Ref:
        field("name", x.name);
        break;
      case NodeKind::Call:
        field("name", x.name);
        nodeList("args", x.items);
        break;
      case NodeKind::ResultValue:
        field("name", x.name);
        field("tag", x.op);
        field("value", x.first);
        break;
      case NodeKind::ResultMatch:
        field("value", x.first);
        field("ok", x.ok);
        field("err", x.err);
        break;
      case NodeKind::IntBits:
        field("op", x.op);
        field("value", x.first);
        // For "not" the key is left out altogether, unlike textOp below, which writes its argument
        // even when that is null.
        if (x.op != u"not") field("argument", x.second);
        break;
      case NodeKind::AsSchema:
        field("record", x.first);
        // Written as it stands: an empty text stays an empty text here, while schemaField and
        // toRecord turn it into null.
        field("schema", x.schema);
        break;
      case NodeKind::SchemaField:
        field("value", x.first);
        field("field", x.field);
        optionalSchema(x);
        break;
      case NodeKind::ToRecord:
        field("value", x.first);
        optionalSchema(x);
        break;
      case NodeKind::ToJson:
        field("record", x.first);
        break;
      case NodeKind::CheckFields:
        field("record", x.first);
        key("fields");
        openList();
        for (const FieldType& f : x.checks) {
          item();
          open();
          field("key", f.key);
          field("type", f.type);
          close();
        }
        closeList();
        break;
      case NodeKind::Concat:
      case NodeKind::Quotient:
      case NodeKind::Remainder:
        field("left", x.first);
        field("right", x.second);
        break;
      case NodeKind::WithField:
        field("record", x.first);
        field("key", x.second);
        field("value", x.third);
        break;
      case NodeKind::WithoutField:
        field("record", x.first);
        field("key", x.second);
        break;
      case NodeKind::TextOp:
        field("op", x.op);
        field("value", x.first);
        field("argument", x.second);
        break;
      case NodeKind::Keys:
      case NodeKind::ParseInt:
      case NodeKind::ParseFloat:
      case NodeKind::ToText:
      case NodeKind::Present:
      case NodeKind::Require:
        field("value", x.first);
        break;
      case NodeKind::Slice:
        field("value", x.first);
        field("start", x.second);
        field("count", x.third);
        break;
      case NodeKind::OrElse:
        field("value", x.first);
        field("fallback", x.second);
        break;
      case NodeKind::Append:
        field("array", x.first);
        field("item", x.second);
        break;
      case NodeKind::At:
        field("array", x.first);
        field("index", x.second);
        break;
      case NodeKind::SortBy:
      case NodeKind::Filter:
      case NodeKind::Each:
        field("array", x.first);
        field("name", x.name);
        break;
      case NodeKind::Fold:
        field("array", x.first);
        field("name", x.name);
        field("initial", x.second);
        break;
      case NodeKind::Repeat:
        field("count", x.first);
        field("name", x.name);
        field("initial", x.second);
        break;
    }
    close();
  }

 private:
  void nodeList(std::string_view k, const std::vector<const Node*>& items) {
    key(k);
    openList();
    for (const Node* n : items) {
      item();
      node(n);
    }
    closeList();
  }
  // schemaField and toRecord hold null until the checker names the schema.
  void optionalSchema(const Node& x) {
    key("schema");
    if (x.schema.empty())
      raw("null");
    else
      text(x.schema);
  }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool NODE_POOL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test needs its own nested #if: a preprocessor without __has_feature could not parse
// the call, even after a defined() check on the same line.
constexpr bool NODE_POOL = false;
#else
constexpr bool NODE_POOL = true;
#endif
#else
constexpr bool NODE_POOL = true;
#endif

// A free block stores the link in the node's own memory, so the list costs no extra space; the
// assertion below makes sure that a link fits.
struct FreeBlock {
  FreeBlock* next;
};
static_assert(sizeof(Node) >= sizeof(FreeBlock));

// Starting from an empty pool, a module with 2000 nodes takes 32 chunks: 31 give 1984 blocks, 32
// give 2048.
constexpr std::size_t NODES_PER_CHUNK = 64;
// Chunks are never returned: the pool only ever holds as many nodes as were
// alive at once.
FreeBlock* freeNodes = nullptr;

}  // namespace

// Takes the head of the free list, refilling the list first when it is empty. Another size, as
// from a derived type, goes to the general allocator because pool blocks have just one size. The
// list has no lock, so nodes must not be created or deleted on two threads at once.
void* Node::operator new(std::size_t size) {
  if (!NODE_POOL || size != sizeof(Node)) return ::operator new(size);
  if (freeNodes == nullptr) {
    // If this allocation throws, freeNodes is still null and the pool is unchanged.
    auto* chunk = static_cast<unsigned char*>(::operator new(NODES_PER_CHUNK * sizeof(Node)));
    for (std::size_t i = 0; i < NODES_PER_CHUNK; ++i) {
      // sizeof(Node) is a multiple of the node's alignment, so these steps keep each block
      // aligned. Pushing in ascending order leaves the last block at the head: a fresh chunk hands
      // out index 63 first, then 62.
      auto* block = reinterpret_cast<FreeBlock*>(chunk + i * sizeof(Node));
      block->next = freeNodes;
      freeNodes = block;
    }
  }
  FreeBlock* block = freeNodes;
  // The link must be read before the block is handed out, because constructing the node overwrites
  // it.
  freeNodes = block->next;
  return block;
}

// Runs after the destructor, so the node's bytes are free to hold a link. The block becomes the
// head and is the next one reused.
void Node::operator delete(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  // Must stay the same test as in operator new: size is the only clue to a block's origin, and a
  // mismatch would give it to the wrong allocator.
  if (!NODE_POOL || size != sizeof(Node)) {
    ::operator delete(block);
    return;
  }
  auto* free = static_cast<FreeBlock*>(block);
  free->next = freeNodes;
  freeNodes = free;
}

// The kind must be one of the enumerators, since it indexes the table with no range check.
std::string_view nodeKindName(NodeKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

const Function* Program::findFunction(std::u16string_view n) const {
  return findByName(functions, n);
}
const Schema* Program::findSchema(std::u16string_view n) const { return findByName(schemas, n); }
const ResultDecl* Program::findResult(std::u16string_view n) const {
  return findByName(results, n);
}
const Input* Program::findInput(std::u16string_view n) const { return findByName(inputs, n); }
const Derive* Program::findDerive(std::u16string_view n) const { return findByName(derives, n); }
const Interface* Program::findInterface(std::u16string_view n) const {
  // Interfaces are pairs without a name member, so findByName does not fit. The scan does not
  // depend on the sorted order.
  for (const auto& [name, entry] : interfaces) {
    if (name == n) return &entry;
  }
  return nullptr;
}

std::string renderNode(const Node& node) {
  std::string out;
  Writer(out).node(&node);
  return out;
}

// The order of the calls is the order of the keys. Inputs, derives, outputs, functions and
// interfaces are written even when empty; deriveRanges and the nodes' offsets are not rendered.
std::string renderProgram(const Program& p) {
  std::string out;
  Writer w(out);
  w.open();
  w.field("kind", Program::kind);
  w.key("version");
  // The number goes in as a double, which holds a 32-bit int exactly.
  w.value(Value(static_cast<double>(p.version)));
  w.field("name", p.name);
  w.field("source", p.source);

  w.key("inputs");
  w.openList();
  for (const Input& in : p.inputs) {
    w.item();
    w.open();
    w.field("name", in.name);
    w.field("type", in.type);
    // Without a default the key is absent, which keeps such an input distinct from one whose
    // default is null.
    if (in.defaultValue) {
      w.key("defaultValue");
      w.value(*in.defaultValue);
    }
    w.close();
  }
  w.closeList();

  w.key("derives");
  w.openList();
  for (const Derive& d : p.derives) {
    w.item();
    w.open();
    w.field("name", d.name);
    w.field("type", d.type);
    w.field("expression", d.expression);
    w.textList("dependencies", d.dependencies);
    w.close();
  }
  w.closeList();

  w.textList("outputs", p.outputs);

  w.key("functions");
  w.openList();
  for (const Function& f : p.functions) {
    w.item();
    w.open();
    w.field("name", f.name);
    w.key("params");
    w.openList();
    for (const Param& param : f.params) {
      w.item();
      w.open();
      w.field("name", param.name);
      w.field("type", param.type);
      w.close();
    }
    w.closeList();
    w.field("returnType", f.returnType);
    // A function without locals has no such key, whereas empty params still give an empty list.
    if (!f.locals.empty()) {
      w.key("locals");
      w.openList();
      for (const Local& l : f.locals) {
        w.item();
        w.open();
        w.field("name", l.name);
        w.field("type", l.type);
        w.field("expression", l.expression);
        w.close();
      }
      w.closeList();
    }
    w.field("expression", f.expression);
    if (f.effectAdapter) {
      w.key("effect");
      w.open();
      w.field("adapter", *f.effectAdapter);
      w.close();
    }
    w.close();
  }
  w.closeList();

  w.key("interfaces");
  w.open();
  for (const auto& [name, entry] : p.interfaces) {
    w.item();
    // The interfaces form an object keyed by name. These keys are UTF-16 data, so they go through
    // text() with the colon added by hand, where the fixed narrow keys use key().
    w.text(name);
    w.raw(":");
    w.open();
    w.textList("params", entry.params);
    w.field("result", entry.result);
    w.textList("effects", entry.effects);
    w.close();
  }
  w.close();

  if (!p.schemas.empty()) {
    w.key("schemas");
    w.openList();
    for (const Schema& s : p.schemas) {
      w.item();
      w.open();
      w.field("name", s.name);
      w.key("fields");
      // Fields go out as a list of objects, not as one object keyed by name, so their order in the
      // vector is kept.
      w.openList();
      for (const SchemaFieldDecl& f : s.fields) {
        w.item();
        w.open();
        w.field("key", f.key);
        w.field("type", f.type);
        w.close();
      }
      w.closeList();
      w.close();
    }
    w.closeList();
  }
  if (!p.results.empty()) {
    w.key("results");
    w.openList();
    for (const ResultDecl& r : p.results) {
      w.item();
      w.open();
      w.field("name", r.name);
      w.field("successType", r.successType);
      w.close();
    }
    w.closeList();
  }
  w.close();
  return out;
}

}  // namespace kestu::compiler
