/*
 * Answers editor messages one at a time: serve reads a body, handle parses it, dispatch routes it
 * by method, and respond, fail and notify queue finished JSON in out_, which handle returns.
 * Document notifications update documents_, drop the cached analyses and publish diagnostics
 * again. Queries go through analysisFor, which reuses a cached analysis or builds one from the
 * open documents over the disk. publish compares its new lists with reported_ to clear what no
 * longer holds. `initialize` must come before other methods except `exit`, and after `shutdown`
 * only `exit` is acted on.
 */
#include "lsp/server.h"

#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "lsp/features.h"
#include "lsp/protocol.h"

namespace kestu::lsp {
namespace fs = std::filesystem;
using base::MapBuilder;
using base::Value;

namespace {

// JSON-RPC and protocol error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int SERVER_NOT_INITIALIZED = -32002;

// Files larger than any project may hold are not read: the compiler would
// refuse them, and the editor should not stall on a stray large file.
constexpr std::uintmax_t FILE_READ_LIMIT = 1u << 20;

// Thrown when a required parameter is absent or has the wrong type. handle catches it ahead of
// std::exception, so a request gets INVALID_PARAMS rather than INTERNAL_ERROR; a notification gets
// no answer.
struct ParamsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string uriOf(const Value* params) {
  auto uri = textMember(member(params, u"textDocument"), u"uri");
  if (!uri) throw ParamsError("textDocument.uri is required");
  return *uri;
}

Position positionOf(const Value* params) {
  auto p = readPosition(member(params, u"position"));
  if (!p) throw ParamsError("position is required");
  return *p;
}

Value diagnosticValue(const Analysis& a, const ProjectFileState& file, const FileDiagnostic& d) {
  MapBuilder m;
  // The offsets count from the start of this file's indexed text, so `file` must be the one that
  // d.path names.
  m.set("range", rangeValue(LineMap(file.index.text), d.start, d.end));
  // Severity 1 is Error in the protocol.
  m.set("severity", base::number(1));
  m.set("code", base::text(d.code));
  m.set("source", base::text("kestu"));
  std::string message = d.message;
  // The help goes into the message as text and again under `data`, where a client can read it
  // without splitting the message.
  if (!d.help.empty()) message += "\nhelp: " + d.help;
  m.set("message", base::text(message));
  if (!d.help.empty()) {
    MapBuilder data;
    data.set("help", base::text(d.help));
    m.set("data", Value(data.build()));
  }
  // A noteLine of 0 means there is no note, and must not reach the subtraction below, where it
  // would wrap. A note in a file the analysis does not hold is left out.
  if (const ProjectFileState* note = d.noteLine ? a.file(d.notePath) : nullptr) {
    LineMap lines(note->index.text);
    std::uint32_t at = lines.offset(
        {static_cast<std::uint32_t>(d.noteLine - 1), static_cast<std::uint32_t>(d.noteColumn - 1)});
    Range r = tokenRangeAt(note->index, at);
    MapBuilder related;
    related.set("location", locationValue(*note, r));
    related.set("message", base::text(d.noteMessage));
    m.set("relatedInformation", Value(base::List{Value(related.build())}));
  }
  return Value(m.build());
}

}  // namespace

std::vector<std::string> Server::handle(std::string_view body) {
  // The previous call moved out_ away, which leaves its contents unspecified, so it is emptied
  // before use.
  out_.clear();
  Value message;
  try {
    message = base::parseJson(body);
  } catch (const std::exception&) {
    // The id cannot be known when the body does not parse, so the error carries a null one.
    fail(nullptr, PARSE_ERROR, "the message is not JSON");
    return std::move(out_);
  }
  const Value* method = member(&message, u"method");
  const Value* id = member(&message, u"id");
  // An id of another type, null included, counts as absent, and the message is then handled as a
  // notification.
  if (id && !id->isNumber() && !id->isText()) id = nullptr;
  if (!method || !method->isText()) {
    // A response to a request of ours (none are sent) needs no answer.
    if (!message.isMap() || (!member(&message, u"result") && !member(&message, u"error")))
      fail(id, INVALID_REQUEST, "a message needs a method");
    return std::move(out_);
  }
  std::string name = base::toUtf8(method->asText());
  try {
    // Messages queued before an exception stay in out_, so they are still sent, with the error
    // after them.
    dispatch(name, id, member(&message, u"params"));
  } catch (const ParamsError& e) {
    if (id) fail(id, INVALID_PARAMS, e.what());
  } catch (const std::exception& e) {
    if (id) fail(id, INTERNAL_ERROR, e.what());
  } catch (...) {
    if (id) fail(id, INTERNAL_ERROR, "unexpected failure");
  }
  return std::move(out_);
}

void Server::dispatch(const std::string& method, const Value* id, const Value* params) {
  // Tested before the two state checks below, so that `exit` works before `initialize` and after
  // `shutdown`. serve sees the flag once the current replies are written.
  if (method == "exit") {
    exit_ = true;
    return;
  }
  if (!initialized_ && method != "initialize") {
    if (id) fail(id, SERVER_NOT_INITIALIZED, "initialize comes first");
    return;
  }
  if (shutdown_) {
    if (id) fail(id, INVALID_REQUEST, "the server is shutting down");
    return;
  }
  if (method == "initialize") {
    // Without an id there is nobody to answer, and the server stays uninitialized.
    if (!id) return;
    initialized_ = true;
    respond(id, initializeResult());
  } else if (method == "initialized") {
  } else if (method == "shutdown") {
    shutdown_ = true;
    respond(id, Value());
  } else if (method == "textDocument/didOpen") {
    didOpen(params);
  } else if (method == "textDocument/didChange") {
    didChange(params);
  } else if (method == "textDocument/didSave") {
    didSave(params);
  } else if (method == "textDocument/didClose") {
    didClose(params);
  } else if (method == "workspace/didChangeWatchedFiles") {
    // Files changed on disk: one new analysis per project, shared by its
    // open documents.
    analyses_.clear();
    // The first document of a project builds its analysis and the later ones find it in analyses_.
    // publish does not touch documents_, so the loop's iterators stay valid.
    for (const auto& [uri, doc] : documents_) publish(uri);
  } else if (method == "textDocument/hover" || method == "textDocument/definition" ||
             method == "textDocument/references" || method == "textDocument/completion") {
    std::string uri = uriOf(params);
    Position pos = positionOf(params);
    auto a = analysisFor(uri);
    const ProjectFileState* file = a ? a->fileFor(uriToPath(uri)) : nullptr;
    if (!file) {
      // With no file to look in, the methods that return lists answer an empty list and the others
      // null.
      respond(id, method == "textDocument/references" || method == "textDocument/completion"
                      ? Value(base::List{})
                      : Value());
      return;
    }
    // Taken from the indexed text, because the features compare this offset with the token and
    // symbol ranges of that same index.
    std::uint32_t offset = LineMap(file->index.text).offset(pos);
    if (method == "textDocument/hover") {
      respond(id, hover(*a, *file, offset));
    } else if (method == "textDocument/definition") {
      respond(id, definition(*a, *file, offset));
    } else if (method == "textDocument/references") {
      // A missing or non-boolean includeDeclaration counts as false.
      const Value* include = member(member(params, u"context"), u"includeDeclaration");
      respond(id, references(*a, *file, offset,
                             include && include->isBoolean() && include->asBoolean()));
    } else {
      respond(id, completion(*a, *file, offset));
    }
  } else if (method == "textDocument/documentSymbol") {
    std::string uri = uriOf(params);
    auto a = analysisFor(uri);
    const ProjectFileState* file = a ? a->fileFor(uriToPath(uri)) : nullptr;
    respond(id, file ? documentSymbols(*file) : Value(base::List{}));
  } else if (id) {
    fail(id, METHOD_NOT_FOUND, "unknown method " + method);
  }
  // Unknown notifications ($/cancelRequest, $/setTrace, ...) need nothing.
}

Value Server::initializeResult() const {
  MapBuilder save;
  save.set("includeText", base::boolean(false));
  MapBuilder sync;
  sync.set("openClose", base::boolean(true));
  sync.set("change", base::number(1));  // whole documents
  sync.set("save", Value(save.build()));
  MapBuilder completionOptions;
  completionOptions.set("triggerCharacters",
                        Value(base::List{base::text(">"), base::text("\""), base::text("(")}));
  MapBuilder caps;
  caps.set("positionEncoding", base::text("utf-16"));
  caps.set("textDocumentSync", Value(sync.build()));
  caps.set("hoverProvider", base::boolean(true));
  caps.set("definitionProvider", base::boolean(true));
  caps.set("referencesProvider", base::boolean(true));
  caps.set("documentSymbolProvider", base::boolean(true));
  caps.set("completionProvider", Value(completionOptions.build()));
  MapBuilder info;
  info.set("name", base::text("kestu"));
  MapBuilder result;
  result.set("capabilities", Value(caps.build()));
  result.set("serverInfo", Value(info.build()));
  return Value(result.build());
}

void Server::didOpen(const Value* params) {
  std::string uri = uriOf(params);
  auto text = textMember(member(params, u"textDocument"), u"text");
  if (!text) throw ParamsError("textDocument.text is required");
  // Opening a URI that is already open replaces its document.
  documents_[uri] = Document{uriToPath(uri), base::fromUtf8(*text)};
  changed(uri);
}

void Server::didChange(const Value* params) {
  std::string uri = uriOf(params);
  auto it = documents_.find(uri);
  if (it == documents_.end()) return;  // a change to a document never opened
  const Value* changes = member(params, u"contentChanges");
  if (!changes || !changes->isList()) throw ParamsError("contentChanges is required");
  // Changes apply in order, each to the text the one before it left. That is why a ranged change
  // below builds its own LineMap.
  for (const Value& c : changes->asList()) {
    auto text = textMember(&c, u"text");
    if (!text) continue;
    const Value* range = member(&c, u"range");
    if (!range) {
      it->second.text = base::fromUtf8(*text);
      continue;
    }
    auto start = readPosition(member(range, u"start"));
    auto end = readPosition(member(range, u"end"));
    if (!start || !end) continue;
    LineMap lines(it->second.text);
    std::uint32_t s = lines.offset(*start), e = lines.offset(*end);
    // Puts a reversed range in order; the unsigned e - s would wrap otherwise.
    if (e < s) std::swap(s, e);
    it->second.text.replace(s, e - s, base::fromUtf8(*text));
  }
  changed(uri);
}

// Saving alters no open document, but dropping the cache makes the next analysis read the files on
// disk again.
void Server::didSave(const Value* params) { changed(uriOf(params)); }

void Server::didClose(const Value* params) {
  std::string uri = uriOf(params);
  documents_.erase(uri);
  // With the document gone, textOf falls back to the disk, so the diagnostics now describe the
  // saved file. If analysisFor finds nothing there, publish sends an empty list for the URI.
  changed(uri);
}

std::optional<std::u16string> Server::textOf(const fs::path& file) const {
  for (const auto& [uri, doc] : documents_)
    if (doc.file == file) return doc.text;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  // The error_code overloads turn a file that vanishes between these calls into nullopt instead of
  // an exception. The size is checked before any content is read.
  auto size = fs::file_size(file, ec);
  if (ec || size > FILE_READ_LIMIT) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return base::fromUtf8(s.str());
}

TextSource Server::texts() const {
  // The source captures `this` and looks at documents_ when it is called, so it must not outlive
  // the server.
  return [this](const fs::path& file) { return textOf(file); };
}

std::shared_ptr<const Analysis> Server::analysisFor(const std::string& uri) {
  fs::path file = uriToPath(uri);
  if (file.empty()) return nullptr;
  // A cached project that reached the file answers for it, without a new search of the folders.
  for (const auto& [entry, a] : analyses_)
    if (a->fileFor(file)) return a;
  std::vector<ProjectFileState> reached;
  auto location = findProject(file, texts(), &reached);
  if (location) {
    auto a = analyzeProject(*location, texts(), std::move(reached));
    // The analysis is kept only if it holds the file; otherwise the file is treated below as
    // standing alone.
    if (a->fileFor(file)) {
      // The key is the full path of the entry, so two entries in one folder keep separate
      // analyses.
      analyses_[location->root / base::toUtf8(location->entry)] = a;
      return a;
    }
  }
  // Outside any project: the file alone, for its own symbols and names.
  auto text = textOf(file);
  if (!text) return nullptr;
  auto a = std::make_shared<Analysis>();
  // The empty virtual path and the empty location mark a file without a project, which publish
  // tests for. This analysis is not cached, so each request builds it again.
  a->files.push_back({u"", file, indexSource(std::move(*text), u"")});
  return a;
}

void Server::changed(const std::string& uri) {
  // Drops the analyses of all projects, because more than one may have read the changed file.
  analyses_.clear();
  publish(uri);
}

void Server::publish(const std::string& uri) {
  auto a = analysisFor(uri);
  fs::path key = a && !a->location.entry.empty()
                     ? a->location.root / base::toUtf8(a->location.entry)
                     : fs::path();
  std::map<std::string, base::List> lists;
  if (a && !key.empty()) {
    // Indexing creates an empty list for each file of the project, so a file whose last error is
    // gone is sent an empty list and cleared.
    for (const auto& f : a->files) lists[pathToUri(f.file)];
    for (const auto& d : a->diagnostics) {
      const ProjectFileState* f = a->file(d.path);
      if (!f) continue;
      lists[pathToUri(f->file)].push_back(diagnosticValue(*a, *f, d));
    }
  } else {
    lists[uri];
  }
  // Clear what this project reported before and no longer does.
  for (auto it = reported_.begin(); it != reported_.end();) {
    // Suppose project P reported errors in a and b, and an edit removes the import of b. lists
    // then holds a alone, but b is still recorded under P, so it gets an empty list here. Entries
    // of other projects stay, unless they are for the URI being published.
    if (!lists.count(it->first) && (it->second == key || it->first == uri)) {
      lists[it->first];
      it = reported_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [target, list] : lists) {
    // Decided before the list is moved into the message below. Cleared URIs leave reported_, so it
    // does not grow with files that have no diagnostics.
    if (list.empty())
      reported_.erase(target);
    else
      reported_[target] = key;
    MapBuilder p;
    p.set("uri", base::text(target));
    p.set("diagnostics", Value(std::move(list)));
    notify("textDocument/publishDiagnostics", Value(p.build()));
  }
}

void Server::respond(const Value* id, Value result) {
  MapBuilder m;
  m.set("jsonrpc", base::text("2.0"));
  m.set("id", id ? *id : Value());
  m.set("result", std::move(result));
  out_.push_back(base::toJson(Value(m.build())));
}

void Server::fail(const Value* id, int code, std::string message) {
  MapBuilder e;
  e.set("code", base::number(code));
  e.set("message", base::text(message));
  MapBuilder m;
  m.set("jsonrpc", base::text("2.0"));
  m.set("id", id ? *id : Value());
  m.set("error", Value(e.build()));
  out_.push_back(base::toJson(Value(m.build())));
}

void Server::notify(std::string_view method, Value params) {
  MapBuilder m;
  m.set("jsonrpc", base::text("2.0"));
  m.set("method", base::text(method));
  m.set("params", std::move(params));
  out_.push_back(base::toJson(Value(m.build())));
}

Server::Retained Server::retained() const {
  return {documents_.size(), analyses_.size(), reported_.size()};
}

int serve(std::istream& in, std::ostream& out) {
  Server server;
  while (!server.exitRequested()) {
    auto body = readMessage(in);
    // Input that ends without `exit` gives the same status rule: 0 after `shutdown`, else 1.
    if (!body) return server.exitStatus();
    for (const auto& m : server.handle(*body)) writeMessage(out, m);
  }
  return server.exitStatus();
}

}  // namespace kestu::lsp
