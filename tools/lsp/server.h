// `kestu lsp`: a Language Server Protocol server for Kestu over stdio.
//
// The server holds the open documents and nothing it could not rebuild from
// them and the folder. Analyses are cached per project, at most
// ANALYSIS_LIMIT of them (the least recently used goes first); a change drops
// only the analyses it can affect (those holding the changed file, or rooted
// above it) and republishes only the documents of those projects and of the
// changed file's folder. Requests are answered in order on one thread; a
// reader thread reads ahead, so that a `$/cancelRequest` for a request still
// waiting, or still being analysed, is honoured (error -32800).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "lsp/project_analysis.h"

namespace kestu::lsp {

// Analyses kept at once: enough for the projects an editor shows together.
inline constexpr std::size_t ANALYSIS_LIMIT = 64;

class Server {
 public:
  // Asked before a request's work and again after its analysis: true when
  // the client has cancelled the request with this id (its JSON text).
  using CancelCheck = std::function<bool(const std::string& id)>;
  void setCancelCheck(CancelCheck check) { cancelled_ = std::move(check); }

  // Handles one message body and returns the messages to send, in order
  // (the response, if any, after the notifications it caused).
  std::vector<std::string> handle(std::string_view body);

  bool exitRequested() const { return exit_; }
  // The process status after `exit`: 0 when `shutdown` came first.
  int exitStatus() const { return shutdown_ ? 0 : 1; }

  // What the server retains, for tests of bounded growth.
  struct Retained {
    std::size_t documents = 0;
    std::size_t analyses = 0;
    std::size_t reported = 0;
    std::size_t projects = 0;  // projects remembered for open documents
  };
  Retained retained() const;

 private:
  struct Document {
    std::filesystem::path file;
    std::u16string text;
  };

  using Key = std::filesystem::path;  // a project's entry file

  std::map<std::string, Document> documents_;
  std::map<std::filesystem::path, std::string> openFiles_;  // file -> URI
  // Latest analysis per project, most recently used first.
  std::list<std::pair<Key, std::shared_ptr<const Analysis>>> analyses_;
  // The files each project published for reads or names in its imports,
  // and the other way round: what a change on disk reaches. Kept while one
  // of the project's files is open.
  std::map<Key, std::set<std::filesystem::path>> projectFiles_;
  std::map<std::filesystem::path, std::set<Key>> fileProjects_;
  // URIs that were last sent a non-empty diagnostic list, and by which
  // project; and those URIs by project.
  std::map<std::string, Key> reported_;
  std::map<Key, std::set<std::string>> reportedBy_;
  CancelCheck cancelled_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool exit_ = false;

  std::vector<std::string> out_;

  void dispatch(const std::string& method, const base::Value* id, const base::Value* params);
  void respond(const base::Value* id, base::Value result);
  void fail(const base::Value* id, int code, std::string message);
  void notify(std::string_view method, base::Value params);

  void changed(const std::string& uri);
  void watchedFilesChanged(const base::Value* params);
  // Drops the cached analyses a change of `file` can affect.
  void forget(const std::filesystem::path& file);
  void remember(const Key& key, const Analysis& a);
  void forgetClosed(const std::filesystem::path& file);
  void publish(const std::string& uri);
  bool isCancelled(const base::Value* id) const;

  TextSource texts() const;
  // The analysis of the project `uri` belongs to, or a one-file analysis
  // without a program for a file outside any project; null for a URI that
  // names no readable file.
  std::shared_ptr<const Analysis> analysisFor(const std::string& uri);
  std::optional<std::u16string> textOf(const std::filesystem::path& file) const;

  base::Value initializeResult() const;
  void didOpen(const base::Value* params);
  void didChange(const base::Value* params);
  void didClose(const base::Value* params);
  void didSave(const base::Value* params);
};

// Reads messages from `in` and writes to `out` until `exit` or the end of
// the input; returns the process status.
int serve(std::istream& in, std::ostream& out);

}  // namespace kestu::lsp
