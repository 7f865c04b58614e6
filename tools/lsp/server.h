// `kestu lsp`: a Language Server Protocol server for Kestu over stdio.
//
// The server holds the open documents and nothing it could not rebuild from
// them and the folder: every analysis is recomputed from those texts after a
// change (a cache of the latest analysis per project is dropped on any
// change). Requests are answered in order on one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "lsp/project_analysis.h"

namespace kestu::lsp {

class Server {
 public:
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
  };
  Retained retained() const;

 private:
  struct Document {
    std::filesystem::path file;
    std::u16string text;
  };

  std::map<std::string, Document> documents_;
  // Latest analysis per project entry file; dropped on every change.
  std::map<std::filesystem::path, std::shared_ptr<const Analysis>> analyses_;
  // URIs that were last sent a non-empty diagnostic list, and by which project.
  std::map<std::string, std::filesystem::path> reported_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool exit_ = false;

  std::vector<std::string> out_;

  void dispatch(const std::string& method, const base::Value* id, const base::Value* params);
  void respond(const base::Value* id, base::Value result);
  void fail(const base::Value* id, int code, std::string message);
  void notify(std::string_view method, base::Value params);

  void changed(const std::string& uri);
  void publish(const std::string& uri);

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
