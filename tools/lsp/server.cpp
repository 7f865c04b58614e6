/*
 * Answers an editor's JSON-RPC messages about kestu projects. serve() runs a reader thread that
 * queues message bodies and notes cancellations, while the calling thread takes one body at a time
 * through handle() and dispatch() and writes out the messages collected in out_. Document
 * notifications update the open texts, drop the cached analyses they touch and publish
 * diagnostics; requests that need an analysis get it through analysisFor(), from the cache or
 * built anew. The Server is used by the handling thread alone; the two threads share a ReadAhead,
 * under its mutex.
 */
#include "lsp/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "lsp/features.h"
#include "lsp/formatting.h"
#include "lsp/graph_command.h"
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
constexpr int REQUEST_CANCELLED = -32800;

// Files larger than any project may hold are not read: the compiler would
// refuse them, and the editor should not stall on a stray large file.
constexpr std::uintmax_t FILE_READ_LIMIT = 1u << 20;

// Thrown when a required parameter is missing; handle() turns it into INVALID_PARAMS for a request
// and drops it for a notification, which has no id to answer.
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
  m.set("range", rangeValue(LineMap(file.index.text), d.start, d.end));
  m.set("severity", base::number(1));
  m.set("code", base::text(d.code));
  m.set("source", base::text("kestu"));
  std::string message = d.message;
  if (!d.help.empty()) message += "\nhelp: " + d.help;
  m.set("message", base::text(message));
  if (!d.help.empty()) {
    MapBuilder data;
    data.set("help", base::text(d.help));
    m.set("data", Value(data.build()));
  }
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

// Takes one message and returns the messages to send, in order. Exceptions from the handlers end
// here, so one bad request does not stop the server, and whatever was put in out_ before a throw
// is still returned.
std::vector<std::string> Server::handle(std::string_view body) {
  out_.clear();
  Value message;
  try {
    message = base::parseJson(body);
  } catch (const std::exception&) {
    fail(nullptr, PARSE_ERROR, "the message is not JSON");
    return std::move(out_);
  }
  const Value* method = member(&message, u"method");
  const Value* id = member(&message, u"id");
  // An id of another kind, null included, counts as absent, so the message is taken as a
  // notification and an exception from its handler goes unanswered.
  if (id && !id->isNumber() && !id->isText()) id = nullptr;
  if (!method || !method->isText()) {
    // A response to a request of ours (none are sent) needs no answer.
    if (!message.isMap() || (!member(&message, u"result") && !member(&message, u"error")))
      fail(id, INVALID_REQUEST, "a message needs a method");
    return std::move(out_);
  }
  std::string name = base::toUtf8(method->asText());
  try {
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
  // Checked before the state tests, so exit works before initialize and after shutdown alike.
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
  // initialize and shutdown are exempt: skipping either would leave its flag unset, and without
  // initialized_ each later request would be refused.
  if (id && method != "initialize" && method != "shutdown" && isCancelled(id)) {
    fail(id, REQUEST_CANCELLED, "the request was cancelled");
    return;
  }
  if (method == "initialize") {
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
    watchedFilesChanged(params);
  } else if (method == "textDocument/hover" || method == "textDocument/definition" ||
             method == "textDocument/references" || method == "textDocument/completion") {
    std::string uri = uriOf(params);
    Position pos = positionOf(params);
    auto a = analysisFor(uri);
    // Asked again because the analysis may have taken long, and the reader thread can have
    // recorded a cancellation meanwhile.
    if (isCancelled(id)) {
      fail(id, REQUEST_CANCELLED, "the request was cancelled");
      return;
    }
    const ProjectFileState* file = a ? a->fileFor(uriToPath(uri)) : nullptr;
    // Reached when the URI is no local file or its text cannot be read. The requests that return
    // lists then answer an empty list, the others null.
    if (!file) {
      respond(id, method == "textDocument/references" || method == "textDocument/completion"
                      ? Value(base::List{})
                      : Value());
      return;
    }
    std::uint32_t offset = LineMap(file->index.text).offset(pos);
    if (method == "textDocument/hover") {
      respond(id, hover(*a, *file, offset));
    } else if (method == "textDocument/definition") {
      respond(id, definition(*a, *file, offset));
    } else if (method == "textDocument/references") {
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
  } else if (method == "workspace/executeCommand") {
    auto command = textMember(params, u"command");
    if (!command || *command != GRAPH_COMMAND) {
      fail(id, INVALID_PARAMS, "unknown command " + command.value_or(""));
      return;
    }
    const Value* args = member(params, u"arguments");
    const Value* first =
        args && args->isList() && !args->asList().empty() ? &args->asList()[0] : nullptr;
    if (!first || !first->isText()) {
      fail(id, INVALID_PARAMS, "kestu.graph takes the document's URI");
      return;
    }
    auto a = analysisFor(base::toUtf8(first->asText()));
    // A one-file analysis has an empty root and no project to draw, so it is passed on as none.
    respond(id, graphResult(a && !a->location.root.empty() ? a.get() : nullptr));
  } else if (method == "textDocument/codeAction") {
    std::string uri = uriOf(params);
    auto a = analysisFor(uri);
    const ProjectFileState* file = a ? a->fileFor(uriToPath(uri)) : nullptr;
    const Value* range = member(params, u"range");
    auto from = readPosition(member(range, u"start")), to = readPosition(member(range, u"end"));
    if (!from || !to) throw ParamsError("range is required");
    if (!file) {
      respond(id, Value(base::List{}));
    } else {
      LineMap lines(file->index.text);
      respond(id,
              codeActions(*a, *file, lines.offset(*from), lines.offset(*to),
                          [&](const FileDiagnostic& d) { return diagnosticValue(*a, *file, d); }));
    }
  } else if (method == "textDocument/formatting") {
    // Formatting needs the text alone, so no analysis is built for it.
    auto text = textOf(uriToPath(uriOf(params)));
    respond(id, text ? formattingEdits(*text) : Value(base::List{}));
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
  caps.set("documentFormattingProvider", base::boolean(true));
  MapBuilder commands;
  commands.set("commands", Value(base::List{base::text(GRAPH_COMMAND)}));
  caps.set("executeCommandProvider", Value(commands.build()));
  MapBuilder codeActionOptions;
  codeActionOptions.set("codeActionKinds", Value(base::List{base::text("quickfix")}));
  caps.set("codeActionProvider", Value(codeActionOptions.build()));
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
  fs::path file = uriToPath(uri);
  // The text is kept by URI, and openFiles_ leads from the path to that URI, which is how textOf()
  // finds it. A URI that is no local file gets no path entry, so textOf() does not reach its text.
  documents_[uri] = Document{file, base::fromUtf8(*text)};
  if (!file.empty()) openFiles_[file] = uri;
  changed(uri);
}

void Server::didChange(const Value* params) {
  std::string uri = uriOf(params);
  auto it = documents_.find(uri);
  if (it == documents_.end()) return;  // a change to a document never opened
  const Value* changes = member(params, u"contentChanges");
  if (!changes || !changes->isList()) throw ParamsError("contentChanges is required");
  // Changes apply in order, each to the text the one before left, which is why the LineMap is
  // rebuilt for each range. In `abc`, replacing characters 1 to 2 with `XY` gives `aXYc`.
  // initializeResult() asks for whole documents, but a range is honoured too.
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
    if (e < s) std::swap(s, e);
    it->second.text.replace(s, e - s, base::fromUtf8(*text));
  }
  changed(uri);
}

void Server::didSave(const Value* params) { changed(uriOf(params)); }

void Server::didClose(const Value* params) {
  std::string uri = uriOf(params);
  fs::path file = uriToPath(uri);
  auto it = openFiles_.find(file);
  // Two URIs can name one path, such as an escaped and a plain spelling; the path entry goes only
  // if it still belongs to this URI.
  if (it != openFiles_.end() && it->second == uri) openFiles_.erase(it);
  documents_.erase(uri);
  // The document is gone by now, so a new analysis reads the file from disk. Publishing can also
  // run remember() again, so forgetClosed() has to come after it, or the links it removes would be
  // put back.
  changed(uri);
  forgetClosed(file);
}

std::optional<std::u16string> Server::textOf(const fs::path& file) const {
  if (auto open = openFiles_.find(file); open != openFiles_.end()) {
    auto doc = documents_.find(open->second);
    if (doc != documents_.end()) return doc->second.text;
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto size = fs::file_size(file, ec);
  // A file of exactly 1 << 20 bytes is still read. The limit is for the disk only; open documents
  // were returned above at whatever size they have.
  if (ec || size > FILE_READ_LIMIT) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return base::fromUtf8(s.str());
}

TextSource Server::texts() const {
  return [this](const fs::path& file) { return textOf(file); };
}

// The most recently used analysis stands first in the list, and the last is evicted past the
// limit. A cached analysis serves each file it reached, so it must be forgotten when one of the
// texts it read changes.
std::shared_ptr<const Analysis> Server::analysisFor(const std::string& uri) {
  fs::path file = uriToPath(uri);
  if (file.empty()) return nullptr;
  for (auto it = analyses_.begin(); it != analyses_.end(); ++it)
    if (it->second->fileFor(file)) {
      analyses_.splice(analyses_.begin(), analyses_, it);
      return it->second;
    }
  std::vector<ProjectFileState> reached;
  auto location = findProject(file, texts(), &reached);
  if (location) {
    auto a = analyzeProject(*location, texts(), std::move(reached));
    // The project found may turn out not to hold the file; then nothing is cached and the file is
    // handled alone below.
    if (a->fileFor(file)) {
      Key key = location->root / base::toUtf8(location->entry);
      analyses_.remove_if([&](const auto& entry) { return entry.first == key; });
      analyses_.emplace_front(key, a);
      if (analyses_.size() > ANALYSIS_LIMIT) analyses_.pop_back();
      return a;
    }
  }
  // Outside any project: the file alone, for its own symbols and names.
  auto text = textOf(file);
  if (!text) return nullptr;
  auto a = std::make_shared<Analysis>();
  // The location stays empty and there is no program; publish() and the graph command recognise
  // the case by the empty location. It is not cached, so the file is indexed again on each call.
  a->files.push_back({u"", file, indexSource(std::move(*text), u"")});
  return a;
}

namespace {

// The files a project's analysis depends on: those it read, and those its
// imports name that could not be read (a file created later joins it).
std::set<fs::path> touchedFiles(const Analysis& a) {
  std::set<fs::path> files;
  for (const auto& f : a.files) {
    files.insert(f.file);
    for (const auto& imp : f.index.imports)
      if (!imp.path.empty()) files.insert(a.location.root / base::toUtf8(imp.path));
  }
  return files;
}

bool within(const fs::path& file, const fs::path& dir) {
  if (dir.empty()) return false;
  // Purely lexical: `/p/sub/a` relative to `/p` is `sub/a`, inside, while `/q/a` gives `../q/a`,
  // outside. The folder itself gives `.` and counts as within.
  auto rel = file.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// Drops cached analyses only. The links in projectFiles_ and fileProjects_ stay, since
// watchedFilesChanged() still needs them afterwards to find the documents to republish, even for
// an analysis already evicted.
void Server::forget(const fs::path& file) {
  analyses_.remove_if([&](const auto& entry) {
    const Analysis& a = *entry.second;
    // Rooted above the file: the file may now be an entry, or be reached.
    return within(file, a.location.root) || touchedFiles(a).count(file) > 0;
  });
}

// Keeps projectFiles_ (project to files) and fileProjects_ (file to projects) as mirrors of each
// other. The old links are removed before the new set is stored, or a file no longer imported
// would go on pointing at this project. A file entry is erased with its last project.
void Server::remember(const Key& key, const Analysis& a) {
  auto& files = projectFiles_[key];
  for (const auto& f : files) {
    auto it = fileProjects_.find(f);
    if (it != fileProjects_.end() && it->second.erase(key) && it->second.empty())
      fileProjects_.erase(it);
  }
  files = touchedFiles(a);
  for (const auto& f : files) fileProjects_[f].insert(key);
}

// Drops the links of each project that touches the closed file and has no open document left, so
// closed projects do not pile up. A project with another open file keeps its links, as changes on
// disk must still lead to that document.
void Server::forgetClosed(const fs::path& file) {
  auto it = fileProjects_.find(file);
  if (it == fileProjects_.end()) return;
  // Walks a copy: the loop erases from fileProjects_, and the entry `it` points at may go with it.
  for (Key key : std::set<Key>(it->second)) {
    auto& files = projectFiles_[key];
    bool open = false;
    for (const auto& f : files) open = open || openFiles_.count(f) > 0;
    if (open) continue;
    for (const auto& f : files) {
      auto fp = fileProjects_.find(f);
      if (fp != fileProjects_.end() && fp->second.erase(key) && fp->second.empty())
        fileProjects_.erase(fp);
    }
    projectFiles_.erase(key);
  }
}

void Server::changed(const std::string& uri) {
  // Forgetting comes first, or publish() would find the stale analysis in the cache.
  forget(uriToPath(uri));
  publish(uri);
}

// Files changed on disk. What they can affect is republished: the open
// documents of the projects that read them or name them in an import, and
// the open documents in their folders (a new entry file there may take them
// into its project).
void Server::watchedFilesChanged(const Value* params) {
  const Value* changes = member(params, u"changes");
  if (!changes || !changes->isList()) throw ParamsError("changes is required");
  std::set<std::string> affected;
  for (const Value& c : changes->asList()) {
    auto uri = textMember(&c, u"uri");
    if (!uri) continue;
    fs::path file = uriToPath(*uri);
    if (file.empty()) continue;
    forget(file);
    if (auto fp = fileProjects_.find(file); fp != fileProjects_.end())
      for (const Key& key : fp->second)
        for (const auto& f : projectFiles_[key])
          if (auto open = openFiles_.find(f); open != openFiles_.end())
            affected.insert(open->second);
    fs::path dir = file.parent_path();
    // Path order keeps the files below a folder together, so the walk starts at the folder and can
    // stop at the first path outside it.
    for (auto it = openFiles_.lower_bound(dir); it != openFiles_.end() && within(it->first, dir);
         ++it)
      affected.insert(it->second);
  }
  // Published after the loop, when the stale analyses of all the changes are gone; the set also
  // takes each document through once even if several changes affect it.
  for (const auto& uri : affected) publish(uri);
}

// Builds one list per URI and sends each, also the empty ones, because an empty list is what makes
// the editor clear old marks. If a project reported on files a and b and b is no longer part of
// it, b enters from reportedBy_ with an empty list and is cleared.
void Server::publish(const std::string& uri) {
  auto a = analysisFor(uri);
  Key key =
      a && !a->location.entry.empty() ? a->location.root / base::toUtf8(a->location.entry) : Key();
  std::map<std::string, base::List> lists;
  if (a && !key.empty()) {
    remember(key, *a);
    for (const auto& f : a->files) lists[pathToUri(f.file)];
    for (const auto& d : a->diagnostics) {
      const ProjectFileState* f = a->file(d.path);
      if (!f) continue;
      lists[pathToUri(f->file)].push_back(diagnosticValue(*a, *f, d));
    }
  } else {
    lists[uri];
  }
  // Clear what this project reported before and no longer does, and what
  // another project reported for this URI.
  if (auto by = reportedBy_.find(key); by != reportedBy_.end())
    for (const auto& target : by->second) lists[target];
  if (reported_.count(uri)) lists[uri];
  for (auto& [target, list] : lists) {
    // The old owner's record is dropped first and a new one made only for a non-empty list, so
    // reported_ and reportedBy_ hold just the URIs that show diagnostics, each with one owner.
    if (auto was = reported_.find(target); was != reported_.end()) {
      auto by = reportedBy_.find(was->second);
      if (by != reportedBy_.end() && by->second.erase(target) && by->second.empty())
        reportedBy_.erase(by);
      reported_.erase(was);
    }
    if (!list.empty()) {
      reported_[target] = key;
      reportedBy_[key].insert(target);
    }
    MapBuilder p;
    p.set("uri", base::text(target));
    p.set("diagnostics", Value(std::move(list)));
    notify("textDocument/publishDiagnostics", Value(p.build()));
  }
}

bool Server::isCancelled(const Value* id) const {
  // The id is looked up as JSON text, the form cancelledId() returns: the number 7 is `7` and the
  // text 7 is `"7"`, so the two do not mix.
  return id && cancelled_ && cancelled_(base::toJson(*id));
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
  return {documents_.size(), analyses_.size(), reported_.size(), projectFiles_.size()};
}

namespace {

// Messages read ahead of the one being handled, at most; past that the
// reader waits.
constexpr std::size_t READ_AHEAD = 256;
// Cancelled request ids remembered, at most (the oldest go first).
constexpr std::size_t CANCELLED_KEPT = 1024;

// The id (as JSON text) a $/cancelRequest notification names.
std::optional<std::string> cancelledId(const std::string& body) {
  // A plain search comes first, so that a body without this name is not parsed here and then again
  // in handle().
  if (body.find("$/cancelRequest") == std::string::npos) return std::nullopt;
  try {
    Value m = base::parseJson(body);
    auto method = textMember(&m, u"method");
    const Value* id = member(member(&m, u"params"), u"id");
    if (method != "$/cancelRequest" || !id || !(id->isNumber() || id->isText()))
      return std::nullopt;
    return base::toJson(*id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the two threads of serve() share. The mutex guards each field, and `changed` signals both
// ways: a new message, room in the queue, or the end on either side. cancelled and cancelledOrder
// hold the same ids, one for lookup and one for age.
struct ReadAhead {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::deque<std::string> cancelledOrder;
  std::set<std::string> cancelled;
  bool ended = false;     // the input ended
  bool stopping = false;  // the server is done; read no more
  bool finished = false;  // the reader has returned
};

}  // namespace

int serve(std::istream& in, std::ostream& out) {
  // Shared ownership, since a detached reader can outlive serve(). The reader holds `in` by
  // reference, so the caller must keep the stream alive for that case.
  auto shared = std::make_shared<ReadAhead>();
  // The reader sees a cancellation as soon as it arrives, while the
  // request it names still waits here or is being worked on.
  std::thread reader([shared, &in] {
    while (true) {
      auto body = readMessage(in);
      std::unique_lock lock(shared->mutex);
      if (!body) break;
      // Noted before the wait for room, so a full queue does not hold this cancellation back. The
      // message itself is queued all the same, though dispatch() has nothing to do for it.
      if (auto id = cancelledId(*body)) {
        if (shared->cancelled.insert(*id).second) shared->cancelledOrder.push_back(*id);
        if (shared->cancelledOrder.size() > CANCELLED_KEPT) {
          shared->cancelled.erase(shared->cancelledOrder.front());
          shared->cancelledOrder.pop_front();
        }
      }
      // With 256 bodies waiting, reading pauses here until handling catches up. stopping ends the
      // wait too, so the reader does not hang on a queue that is no longer emptied.
      shared->changed.wait(lock,
                           [&] { return shared->queue.size() < READ_AHEAD || shared->stopping; });
      if (shared->stopping) break;
      shared->queue.push_back(std::move(*body));
      shared->changed.notify_all();
    }
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->finished = true;
    shared->changed.notify_all();
  });
  Server server;
  server.setCancelCheck([shared](const std::string& id) {
    std::lock_guard lock(shared->mutex);
    return shared->cancelled.count(id) > 0;
  });
  while (!server.exitRequested()) {
    std::string body;
    {
      std::unique_lock lock(shared->mutex);
      // Bodies already queued when the input ends are still handled; the loop stops once the queue
      // is empty.
      shared->changed.wait(lock, [&] { return !shared->queue.empty() || shared->ended; });
      if (shared->queue.empty()) break;
      body = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->changed.notify_all();
    }
    // Runs without the mutex: isCancelled() takes it from inside handle(), and the reader needs it
    // to record cancellations meanwhile.
    for (const auto& m : server.handle(body)) writeMessage(out, m);
  }
  // A reader still blocked on the input (the client keeps it open after
  // `exit`) is left to the process's end; one that can finish is joined.
  std::unique_lock lock(shared->mutex);
  // Wakes a reader waiting for room. One blocked in readMessage() does not see the signal, so the
  // wait is limited to 200 milliseconds. The thread must then be joined or detached, because
  // destroying a joinable std::thread ends the process.
  shared->stopping = true;
  shared->changed.notify_all();
  bool finished = shared->changed.wait_for(lock, std::chrono::milliseconds(200),
                                           [&] { return shared->finished; });
  lock.unlock();
  if (finished)
    reader.join();
  else
    reader.detach();
  return server.exitStatus();
}

}  // namespace kestu::lsp
