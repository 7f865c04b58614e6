// Building requests and replies the way a broker does: project folders read
// into the `sources` record with their digests, JSON data turned into value
// trees, and the reply frames that answer a tool call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace kestu::tools {

using base::Value;

inline constexpr std::string_view REQUEST_FORMAT = "kestu-native-project-tools-json-v1";
inline constexpr std::string_view IPC_FORMAT = "kestu-native-project-tools-ipc-v1";

// The `.kestu` files below `dir`, as virtual paths ("lib/text.kestu") with
// their UTF-8 texts, in ascending path order.
struct ProjectFile {
  std::string path;
  std::string source;
};
std::vector<ProjectFile> readProject(const std::filesystem::path& dir);

// The request's `sources` record: path -> {source, sha256}.
Value sourcesRecord(const std::vector<ProjectFile>& files);

// Value trees of plain JSON data: numbers, texts, booleans, null, lists and
// records (no truth trees).
Value jsonTree(const Value& json);
// The tree of a JSON value for a declared type text: "yes", "no", "unknown"
// and null become truth trees where the type's base is Truth; everything
// else is jsonTree (the runner decides whether it fits).
Value typedTree(const Value& json, std::u16string_view type);
// Plain JSON of a tree: truth values become their texts ("unknown" too).
// Throws std::invalid_argument for something that is not a tree.
Value treeJson(const Value& tree);
// A readable one-line rendering of a tree: JSON, with truth values written
// bare (yes, no, unknown).
std::string renderTree(const Value& tree);

struct RequestSpec {
  std::string entry;
  Value sources;                                      // sourcesRecord(...)
  std::vector<std::pair<std::string, Value>> inputs;  // name -> tree
  std::string adapterVersion;                         // "agent-scope-v1:" + 64 hex digits
  Value budget;                                       // a map; null means the empty record
};
std::string buildRequest(const RequestSpec& request);

// The adapter version the command line announces: fixed, so that runs of the
// same project are comparable.
std::string defaultAdapterVersion();

// The most a reply frame's body may hold, in bytes of its JSON (the tagged
// value form of the result, so about half of that as plain JSON).
inline constexpr std::size_t REPLY_FRAME_LIMIT = 65536;

// `json` with every JSON boolean turned into the Truth text "yes" or "no":
// the language never reads a boolean as a Truth, so a broker may offer this
// for tools that answer with booleans. It changes the reply's data, so it is
// the caller's explicit choice.
Value booleansAsTruth(const Value& json);

// Reply frame bodies for the tool call with `sequence`.
std::string plainResultReply(double sequence, const Value& record);
std::string envelopeResultReply(double sequence, const Value& record);
std::string toolErrorReply(double sequence, std::string_view code);

}  // namespace kestu::tools
