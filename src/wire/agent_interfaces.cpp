#include "wire/agent_interfaces.h"

#include <string>
#include <vector>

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
  static const base::Value table = [] {
    std::vector<base::Map::Entry> entries;
    auto add = [&](std::u16string_view name, base::Value sig) {
      entries.emplace_back(std::u16string(name), std::move(sig));
    };
    add(u"models.list", signature({}, u"Record[]"));
    add(u"skills.list", signature({}, u"Record[]"));
    add(u"skills.get", signature({u"Text"}, u"Record"));
    add(u"tools.list", signature({}, u"Record[]"));
    add(u"tools.call", signature({u"Record"}, u"Record", {u"tool.call"}));
    add(u"llm.complete", signature({u"Record"}, u"Record", {u"model.call"}));
    add(u"agents.list", signature({}, u"Record[]"));
    add(u"agents.ask", signature({u"Record"}, u"Record", {u"agent.call"}));
    add(u"context.select", signature({u"Record", u"Text[]"}, u"Record"));
    add(u"context.text", signature({u"Record"}, u"Text"));
    add(u"context.delta", signature({u"Record", u"Record"}, u"Record"));
    add(u"context.apply", signature({u"Record", u"Record"}, u"Record"));
    add(u"context.pack", signature({u"Record"}, u"Record"));
    add(u"context.unpack", signature({u"Record"}, u"Record"));
    add(u"context.summary", signature({u"Record", u"Text"}, u"Record"));
    add(u"memory.inspect", signature({}, u"Record", {u"memory.read"}));
    add(u"memory.get", signature({u"Text"}, u"Record", {u"memory.read"}));
    add(u"memory.append", signature({u"Record"}, u"Record", {u"memory.write"}));
    add(u"memory.select", signature({u"Record"}, u"Record", {u"memory.read"}));
    // No name is an array index, so this order is record key order.
    return base::Value(std::make_shared<const base::Map>(std::move(entries)));
  }();
  return table;
}

}  // namespace kestu::wire
