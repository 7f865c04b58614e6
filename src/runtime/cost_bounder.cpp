#include "runtime/cost_bounder.h"

namespace kestu::runtime::cost {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

CostPlace placeOf(const compiler::Program& program, std::uint32_t offset) {
  CostPlace p;
  p.offset = offset;
  p.line = 1;
  p.column = 1;
  const std::u16string& src = program.source;
  for (std::uint32_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == u'\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

const Sh* lookup(const ShapeEnv& env, std::u16string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (*it->first == name) return &it->second;
  return nullptr;
}

bool isStageKind(NodeKind k) {
  switch (k) {
    case NodeKind::Literal:
    case NodeKind::Ref:
    case NodeKind::Unary:
    case NodeKind::Binary:
    case NodeKind::Array:
    case NodeKind::Record:
    case NodeKind::Present:
    case NodeKind::Require:
    case NodeKind::OrElse:
    case NodeKind::Quotient:
    case NodeKind::Remainder:
      return false;
    default:
      return true;
  }
}

}  // namespace kestu::runtime::cost
