/*
 * Builds interface signatures as runtime values. One function makes a single signature from given
 * lists; the other turns the constant table into a map from name to signature, once, and keeps it
 * for later calls. Both write params, result and effects in the same order.
 */
#include "wire/agent_interfaces.h"

#include <string>
#include <vector>

#include "wire/agent_interface_table.h"

namespace kestu::wire {

namespace {

base::Value texts(std::initializer_list<std::u16string_view> items) {
  base::List out;
  out.reserve(items.size());
  for (std::u16string_view item : items) out.push_back(base::Value(std::u16string(item)));
  return base::Value(std::move(out));
}

}  // namespace

base::Value signature(std::initializer_list<std::u16string_view> params, std::u16string_view result,
                      std::initializer_list<std::u16string_view> effects) {
  std::vector<base::Map::Entry> entries;
  entries.emplace_back(u"params", texts(params));
  entries.emplace_back(u"result", base::Value(std::u16string(result)));
  entries.emplace_back(u"effects", texts(effects));
  return base::Value(std::make_shared<const base::Map>(std::move(entries)));
}

const base::Value& agentInterfaces() {
  // AGENT_INTERFACES in the header binds to this result during static initialization, so the table
  // is a function-local static: it is built whenever the first caller arrives, whatever the order
  // of initialization.
  static const base::Value table = [] {
    std::vector<base::Map::Entry> entries;
    for (const AgentInterface& entry : AGENT_INTERFACE_TABLE) {
      base::List params, effects;
      for (std::size_t i = 0; i < entry.paramCount; ++i)
        params.push_back(base::Value(std::u16string(entry.params[i])));
      // No effect must give an empty list, not a list with one empty text: sameTexts compares
      // sizes, so the two would not match.
      if (!entry.effect.empty()) effects.push_back(base::Value(std::u16string(entry.effect)));
      std::vector<base::Map::Entry> record;
      record.emplace_back(u"params", base::Value(std::move(params)));
      record.emplace_back(u"result", base::Value(std::u16string(entry.result)));
      record.emplace_back(u"effects", base::Value(std::move(effects)));
      entries.emplace_back(std::u16string(entry.name),
                           base::Value(std::make_shared<const base::Map>(std::move(record))));
    }
    // No name is an array index, so this order is record key order.
    return base::Value(std::make_shared<const base::Map>(std::move(entries)));
  }();
  return table;
}

}  // namespace kestu::wire
