// A small protocol client for the tests: starts the real `kestu lsp`
// process on two pipes, frames requests and notifications, and reads the
// server's messages with a deadline so a silent server fails a test instead
// of hanging it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/value.h"

namespace kestu::lsp::testing {

using base::Value;

// Owns the child process and one end of each pipe. Messages read while waiting for another one are
// kept in arrival order, so a test can ask for a response first and for diagnostics afterwards.
class LspClient {
 public:
  explicit LspClient(const std::string& binary) {
    // The server reads from `in` and writes to `out`; the client keeps in[1] and out[0].
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept this write end of its own input, it would not see end of file when the
    // client closes its copy.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string lsp = "lsp";
    char* argv[] = {const_cast<char*>(binary.c_str()), lsp.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + binary);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While the client held this end, reading the server's output would not report end of stream
    // after the server exits.
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    // Makes a write to a server that has exited fail with an error, which sendRaw throws, instead
    // of killing the test process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
  }
  ~LspClient() {
    if (toServer_ >= 0) close(toServer_);
    if (fromServer_ >= 0) close(fromServer_);
    // After finish() the child is already reaped and its pid may belong to another process, so it
    // must not be signalled.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;

  void sendRaw(std::string_view bytes) {
    // A pipe may take only part of the bytes, so the rest is sent in further writes.
    while (!bytes.empty()) {
      ssize_t n = write(toServer_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("the server closed its input");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void sendBody(std::string_view body) {
    // The length counts bytes, not characters: an "é" in UTF-8 counts as two.
    sendRaw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    sendRaw(body);
  }
  int request(std::string_view method, const std::string& paramsJson) {
    int id = ++lastId_;
    // The method and the parameters are spliced in unescaped, so paramsJson must already be valid
    // JSON.
    sendBody(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
             std::string(method) + R"(","params":)" + paramsJson + "}");
    return id;
  }
  void notify(std::string_view method, const std::string& paramsJson) {
    sendBody(R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
             paramsJson + "}");
  }

  // The next message from the server; nullopt at end of stream or timeout.
  std::optional<Value> next(int timeoutMs = 10000) {
    // Fixed once, so a server that trickles bytes cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      // The buffer is tried before polling, as one read may have brought several messages.
      auto header = buffer_.find("\r\n\r\n");
      if (header != std::string::npos) {
        auto colon = buffer_.find(':');
        // For "Content-Length: 17" the number is the text after the first colon and the blank line
        // is found at 18, so the message is complete at 18 + 4 + 17 = 39 bytes. The length must be
        // the first header field.
        std::size_t length = std::stoul(buffer_.substr(colon + 1, header - colon - 1));
        if (buffer_.size() >= header + 4 + length) {
          std::string body = buffer_.substr(header + 4, length);
          // Bytes after this message are the start of the next one and stay.
          buffer_.erase(0, header + 4 + length);
          return base::parseJson(body);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return std::nullopt;
      pollfd p{fromServer_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check decides.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(fromServer_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads until the response to `id`, keeping the notifications met on the way.
  Value response(int id) {
    // Each message gets a fresh ten seconds, so the total wait can be longer.
    while (auto m = next()) {
      const Value* mid = m->asMap().find(u"id");
      // A request from the server may carry the same number as its id; it has a method, which a
      // response has not.
      if (mid && mid->isNumber() && mid->asNumber() == id && !m->asMap().find(u"method")) return *m;
      // Responses to other ids land here as well, and response() does not search them, so wait for
      // responses in the order they arrive.
      notifications_.push_back(*m);
    }
    throw std::runtime_error("no response to request " + std::to_string(id));
  }

  // The diagnostics published next for `uri` (from kept notifications first).
  Value diagnosticsFor(const std::string& uri) {
    for (std::size_t i = 0; i < notifications_.size(); ++i)
      if (auto d = publishedFor(notifications_[i], uri)) {
        // Removed once used, so a second call for the same file gets the next publication and not
        // this one again.
        notifications_.erase(notifications_.begin() + static_cast<long>(i));
        return *d;
      }
    while (auto m = next()) {
      if (auto d = publishedFor(*m, uri)) return *d;
      notifications_.push_back(*m);
    }
    throw std::runtime_error("no diagnostics for " + uri);
  }
  // Lets the next diagnosticsFor skip what was published before this point and already read.
  void dropNotifications() { notifications_.clear(); }

  // Closes the server's input and returns its exit status.
  int finish() {
    close(toServer_);
    toServer_ = -1;
    int status = 0;
    // Waits without a deadline: the server must exit once its input ends.
    waitpid(pid_, &status, 0);
    waited_ = true;
    // A server ended by a signal gives 128 plus its number, for example 137 for SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // With WNOHANG the call does not wait, and gives 0 while the child is still running.
  bool alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  bool waited_ = false;
  int lastId_ = 0;
  std::string buffer_;
  std::vector<Value> notifications_;

  static std::optional<Value> publishedFor(const Value& m, const std::string& uri) {
    const Value* method = m.asMap().find(u"method");
    if (!method || !method->isText() || method->asText() != u"textDocument/publishDiagnostics")
      return std::nullopt;
    const Value& params = *m.asMap().find(u"params");
    // Compared as plain text, so the caller must spell the uri exactly as the server does.
    if (params.asMap().find(u"uri")->asText() != base::fromUtf8(uri)) return std::nullopt;
    return *params.asMap().find(u"diagnostics");
  }
};

// JSON text of a string.
inline std::string jsonText(std::string_view text) {
  return base::quotedText(base::fromUtf8(text));
}

}  // namespace kestu::lsp::testing
