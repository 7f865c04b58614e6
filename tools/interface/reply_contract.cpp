// The reply contract: an abstract run of the compiled program in which the
// only thing followed is where each Record (and list of Records) came from in
// the tool's reply. Every read of such a record adds to the contract at its
// place in the reply: the field it reads, the type the read requires, and
// whether the read fails without the field. Functions are followed per call
// with the places of their arguments (programs have no recursion); stages
// call their callbacks with the places of the list's items.
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "compiler/types.h"
#include "interface.h"

namespace kestu::tools {

using base::Value;
using compiler::Node;
using compiler::NodeKind;

namespace {

// A place in the reply: field keys and list items from the top.
struct Segment {
  bool item = false;
  std::u16string key;
  bool operator<(const Segment& o) const { return item != o.item ? item < o.item : key < o.key; }
};
using Path = std::vector<Segment>;

Path child(Path p, std::u16string key) {
  p.push_back({false, std::move(key)});
  return p;
}
Path itemOf(Path p) {
  p.push_back({true, u""});
  return p;
}

std::string showPath(const Path& p) {
  if (p.empty()) return "the reply";
  std::string out;
  for (const auto& s : p) {
    if (s.item) {
      out += "[]";
    } else {
      if (!out.empty()) out += '.';
      out += base::toUtf8(s.key);
    }
  }
  return out;
}

// What is known of a value: the places of the reply it is, the fields of a
// record literal, and (for a list) the same of its items. A field is a
// struct of its own, defined once Origin is complete (clang with libstdc++
// refuses a std::pair of a type still being defined), and so are the
// member functions that use it.
struct OriginField;

struct Origin {
  std::set<Path> places;
  std::vector<OriginField> fields;
  std::vector<Origin> items;  // empty, or the one origin of every item

  bool empty() const;
  // Adds `other`; true when something was new.
  bool merge(const Origin& other);
  const Origin* field(std::u16string_view key) const;
  Origin item() const;
  std::string key() const;
};

struct OriginField {
  std::u16string first;
  Origin second;
};

bool Origin::empty() const { return places.empty() && fields.empty() && items.empty(); }

bool Origin::merge(const Origin& other) {
  bool grew = false;
  for (const auto& p : other.places) grew = places.insert(p).second || grew;
  for (const auto& f : other.fields) {
    auto at = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& mine) { return mine.first == f.first; });
    if (at == fields.end()) {
      fields.push_back(f);
      grew = true;
    } else {
      grew = at->second.merge(f.second) || grew;
    }
  }
  if (!other.items.empty()) {
    if (items.empty()) {
      items.push_back(other.items[0]);
      grew = true;
    } else {
      grew = items[0].merge(other.items[0]) || grew;
    }
  }
  return grew;
}

const Origin* Origin::field(std::u16string_view key) const {
  for (const auto& [k, o] : fields)
    if (k == key) return &o;
  return nullptr;
}

Origin Origin::item() const { return items.empty() ? Origin{} : items[0]; }

std::string Origin::key() const {
  std::string out = "{";
  for (const auto& p : places) out += showPath(p) + ";";
  for (const auto& [k, o] : fields) out += base::toUtf8(k) + "=" + o.key() + ",";
  if (!items.empty()) out += "[" + items[0].key() + "]";
  return out + "}";
}

Origin listOf(Origin item) {
  Origin out;
  if (!item.empty()) out.items.push_back(std::move(item));
  return out;
}

// The contract at one place of the reply.
struct Need {
  std::set<std::u16string> domains;  // reader domains the value must fit
  std::map<std::u16string, std::unique_ptr<Need>> properties;
  std::set<std::u16string> required;
  std::unique_ptr<Need> items;
  std::vector<std::string> unseen;
};

using Env = std::map<std::u16string, Origin>;

class Follower {
 public:
  explicit Follower(const compiler::Program& program) : program_(program) {}

  void run() {
    for (const auto& d : program_.derives) derives_[d.name] = eval(d.expression, derives_);
  }

  const Need& root() const { return root_; }
  const std::vector<std::string>& unseen() const { return unseen_; }

 private:
  Need& at(const Path& p) {
    Need* n = &root_;
    for (const auto& s : p) {
      std::unique_ptr<Need>& next = s.item ? n->items : n->properties[s.key];
      if (!next) next = std::make_unique<Need>();
      n = next.get();
    }
    return *n;
  }

  // The value at `p` must fit the reader domain `domain`.
  void needDomain(const Path& p, std::u16string_view domain) {
    at(p).domains.insert(std::u16string(domain));
    if (domain.ends_with(u"[]")) needDomain(itemOf(p), domain.substr(0, domain.size() - 2));
  }

  // The record at `p` is read at `key`: the field must be there (`required`)
  // and fit `domain` (any value when empty).
  void needField(const Path& p, const std::u16string& key, std::u16string_view domain,
                 bool required) {
    needDomain(p, u"Record");
    Need& record = at(p);
    std::unique_ptr<Need>& slot = record.properties[key];
    if (!slot) slot = std::make_unique<Need>();
    if (required) record.required.insert(key);
    if (!domain.empty()) needDomain(child(p, key), domain);
  }

  void unseenAt(const Path& p, const std::string& why) {
    Need& n = at(p);
    if (std::find(n.unseen.begin(), n.unseen.end(), why) != n.unseen.end()) return;
    n.unseen.push_back(why);
    unseen_.push_back(showPath(p) + ": " + why);
  }

  static const std::u16string* literalText(const Node* n) {
    if (n && n->kind == NodeKind::Literal && n->value.isText()) return &n->value.asText();
    return nullptr;
  }

  // The origin of `record`'s field `key` read as `domain`, recording the read.
  Origin readField(const Origin& record, const std::u16string* key, std::u16string_view domain,
                   bool required) {
    Origin out;
    if (!key) {
      for (const auto& p : record.places) {
        needDomain(p, u"Record");
        unseenAt(p, "a field read through a computed name");
      }
      return out;
    }
    for (const auto& p : record.places) {
      needField(p, *key, domain, required);
      if (domain == u"Record") out.places.insert(child(p, *key));
      if (domain == u"Record[]") {
        Origin item;
        item.places.insert(itemOf(child(p, *key)));
        out.merge(listOf(std::move(item)));
      }
    }
    if (const Origin* f = record.field(*key)) out.merge(*f);
    return out;
  }

  Origin call(const compiler::Function& f, std::vector<Origin> args) {
    std::string memo = base::toUtf8(f.name) + "(";
    for (const auto& a : args) memo += a.key() + ",";
    if (auto hit = calls_.find(memo); hit != calls_.end()) return hit->second;
    Env env;
    for (std::size_t i = 0; i < f.params.size() && i < args.size(); ++i)
      env[f.params[i].name] = args[i];
    for (const auto& local : f.locals) env[local.name] = eval(local.expression, env);
    Origin out = eval(f.expression, env);
    calls_[memo] = out;
    return out;
  }

  Origin callback(const std::u16string& name, std::vector<Origin> args) {
    if (const compiler::Function* f = program_.findFunction(name)) return call(*f, std::move(args));
    return {};
  }

  // A state carried from one callback call to the next (fold, repeat): taken
  // round until it stops growing; a state that keeps growing (a walk ever
  // deeper into the reply) is cut short and marked.
  Origin carried(const std::u16string& name, Origin state, const Origin& second) {
    std::set<Path> added;
    for (int round = 0; round < 4; ++round) {
      std::set<Path> before = state.places;
      if (!state.merge(callback(name, {state, second}))) return state;
      added.clear();
      std::set_difference(state.places.begin(), state.places.end(), before.begin(), before.end(),
                          std::inserter(added, added.end()));
    }
    for (const auto& p : added) unseenAt(p, "a record carried through fold or repeat");
    return state;
  }

  Origin eval(const Node* n, Env& env) {
    if (!n) return {};
    switch (n->kind) {
      case NodeKind::Ref: {
        auto found = env.find(n->name);
        return found == env.end() ? Origin{} : found->second;
      }
      case NodeKind::Record: {
        Origin out;
        for (const auto& f : n->fields) {
          Origin o = eval(f.expression, env);
          if (!o.empty()) out.fields.push_back({f.key, std::move(o)});
        }
        return out;
      }
      case NodeKind::Array: {
        Origin item;
        for (const Node* i : n->items) item.merge(eval(i, env));
        return listOf(std::move(item));
      }
      case NodeKind::Call:
        return evalCall(n, env);
      case NodeKind::ResultValue:
        return eval(n->first, env);
      case NodeKind::ResultMatch: {
        Origin payload = eval(n->first, env);
        Origin out = callback(n->ok, {payload});
        out.merge(callback(n->err, {Origin{}}));
        return out;
      }
      case NodeKind::AsSchema: {
        Origin record = eval(n->first, env);
        if (const compiler::Schema* s = program_.findSchema(n->schema))
          for (const auto& p : record.places) {
            needDomain(p, u"Record");
            for (const auto& f : s->fields) needField(p, f.key, f.type, true);
          }
        return record;
      }
      case NodeKind::SchemaField: {
        Origin value = eval(n->first, env);
        std::u16string type;
        if (const compiler::Schema* s = program_.findSchema(n->schema))
          for (const auto& f : s->fields)
            if (f.key == n->field) type = f.type;
        return readField(value, &n->field, type, true);
      }
      case NodeKind::ToRecord:
      case NodeKind::Require:
        return eval(n->first, env);
      case NodeKind::CheckFields: {
        Origin record = eval(n->first, env);
        for (const auto& check : n->checks)
          for (const auto& p : record.places) needField(p, check.key, check.type, false);
        return {};
      }
      case NodeKind::WithField: {
        Origin record = eval(n->first, env);
        eval(n->second, env);
        Origin value = eval(n->third, env);
        // Which field a read of the result gets depends on the key; the
        // record's own fields are no longer followed.
        for (const auto& p : record.places) unseenAt(p, "a record changed with withField");
        Origin out;
        const std::u16string* key = literalText(n->second);
        for (auto& [k, o] : record.fields)
          if (!key || k != *key) out.fields.push_back({k, o});
        if (key && !value.empty()) out.fields.push_back({*key, value});
        return out;
      }
      case NodeKind::WithoutField: {
        Origin record = eval(n->first, env);
        eval(n->second, env);
        const std::u16string* key = literalText(n->second);
        if (key) std::erase_if(record.fields, [&](auto& f) { return f.first == *key; });
        return record;
      }
      case NodeKind::OrElse: {
        Origin out = eval(n->first, env);
        out.merge(eval(n->second, env));
        return out;
      }
      case NodeKind::Concat:
      case NodeKind::Append: {
        Origin out = eval(n->first, env);
        Origin other = eval(n->second, env);
        out.merge(n->kind == NodeKind::Concat ? other : listOf(std::move(other)));
        return out;
      }
      case NodeKind::At: {
        Origin list = eval(n->first, env);
        eval(n->second, env);
        return list.item();
      }
      case NodeKind::SortBy:
      case NodeKind::Filter: {
        Origin list = eval(n->first, env);
        callback(n->name, {list.item()});
        return list;
      }
      case NodeKind::Each: {
        Origin list = eval(n->first, env);
        return listOf(callback(n->name, {list.item()}));
      }
      case NodeKind::Fold: {
        Origin list = eval(n->first, env);
        return carried(n->name, eval(n->second, env), list.item());
      }
      case NodeKind::Repeat: {
        eval(n->first, env);
        return carried(n->name, eval(n->second, env), Origin{});
      }
      default: {
        // Scalars: only the reads inside matter.
        eval(n->first, env);
        eval(n->second, env);
        eval(n->third, env);
        for (const Node* i : n->items) eval(i, env);
        for (const auto& f : n->fields) eval(f.expression, env);
        return {};
      }
    }
  }

  Origin evalCall(const Node* n, Env& env) {
    std::vector<Origin> args;
    for (const Node* a : n->items) args.push_back(eval(a, env));
    const std::u16string& name = n->name;
    if (name == u"tools.call") {
      Origin reply;
      reply.places.insert(Path{});
      needDomain({}, u"Record");
      return reply;
    }
    const std::u16string* key = n->items.size() > 1 ? literalText(n->items[1]) : nullptr;
    if (auto domain = compiler::readerDomain(name))
      return args.empty() ? Origin{} : readField(args[0], key, *domain, true);
    if (name == u"hasField") {
      if (!args.empty()) readField(args[0], key, u"", false);
      return {};
    }
    if (name == u"choose") {
      Origin out;
      for (std::size_t i = 1; i < args.size(); ++i) out.merge(args[i]);
      return out;
    }
    if (name == u"take") return args.empty() ? Origin{} : args[0];
    if (const compiler::Function* f = program_.findFunction(name)) return call(*f, std::move(args));
    return {};
  }

  const compiler::Program& program_;
  Need root_;
  std::vector<std::string> unseen_;
  Env derives_;
  std::map<std::string, Origin> calls_;
};

Value domainSchema(std::u16string_view domain) {
  base::MapBuilder s;
  if (domain == u"Int") {
    s.set("type", base::text("integer"));
    s.set("minimum", Value(-9007199254740991.0));
    s.set("maximum", Value(9007199254740991.0));
  } else if (domain == u"Float") {
    s.set("type", base::text("number"));
  } else if (domain == u"Text") {
    s.set("type", base::text("string"));
    s.set("maxLength", Value(65536.0));
  } else if (domain == u"Truth") {
    // yes, no, unknown or null, or the unknown marker record.
    base::MapBuilder marker;
    marker.set("type", base::text("object"));
    base::MapBuilder kind;
    kind.set("const", base::text("kestu-unknown"));
    base::MapBuilder props;
    props.set("kind", Value(kind.build()));
    marker.set("properties", Value(props.build()));
    marker.set("required", base::list({base::text("kind")}));
    marker.set("additionalProperties", Value(false));
    base::MapBuilder texts;
    texts.set("enum",
              base::list({base::text("yes"), base::text("no"), base::text("unknown"), Value()}));
    s.set("anyOf", base::list({Value(texts.build()), Value(marker.build())}));
  }
  return Value(s.build());
}

Value render(const Need& n) {
  base::List parts;
  bool object = false, array = false;
  for (const auto& d : n.domains) {
    if (d == u"Record")
      object = true;
    else if (d.ends_with(u"[]"))
      array = true;
    else
      parts.push_back(domainSchema(d));
  }
  if (object || !n.properties.empty()) {
    base::MapBuilder s;
    s.set("type", base::text("object"));
    base::MapBuilder props;
    for (const auto& [key, need] : n.properties) props.set(key, render(*need));
    s.set("properties", Value(props.build()));
    base::List required;
    for (const auto& key : n.required) required.push_back(Value(key));
    if (!required.empty()) s.set("required", base::list(std::move(required)));
    parts.insert(parts.begin(), Value(s.build()));
  }
  if (array) {
    base::MapBuilder s;
    s.set("type", base::text("array"));
    s.set("maxItems", Value(4096.0));
    if (n.items) s.set("items", render(*n.items));
    parts.push_back(Value(s.build()));
  }
  Value out;
  if (parts.size() == 1) {
    out = parts[0];
  } else {
    base::MapBuilder s;
    if (!parts.empty()) s.set("allOf", base::list(std::move(parts)));
    out = Value(s.build());
  }
  if (n.unseen.empty()) return out;
  std::string why = "partial: also read in ways not listed here (";
  for (std::size_t i = 0; i < n.unseen.size(); ++i) why += (i ? "; " : "") + n.unseen[i];
  base::MapBuilder s(out.asMap());
  s.set("description", base::text(why + ")"));
  return Value(s.build());
}

}  // namespace

ReplyContract replyContract(const compiler::Program& program) {
  Follower follower(program);
  follower.run();
  Value body = render(follower.root());
  base::MapBuilder schema;
  schema.set("$schema", base::text(JSON_SCHEMA_DIALECT));
  if (body.asMap().find(u"type") == nullptr && body.asMap().find(u"allOf") == nullptr)
    schema.set("type", base::text("object"));  // a tool result is always a record
  for (const auto& [key, value] : body.asMap()) schema.set(key, value);
  return {Value(schema.build()), follower.unseen()};
}

}  // namespace kestu::tools
