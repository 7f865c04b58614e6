// Runs a runner binary as a child with chosen standard input, standard output
// and descriptors 3 and 4, the way a broker would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace kestu::host::testing {

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected pair; end[0] is the child's side, end[1] the broker's.
struct Channel {
  int child = -1;
  int broker = -1;
};

inline Channel makePipe(bool childReads) {
  int p[2];
  if (pipe(p) != 0) return {};
  return childReads ? Channel{p[0], p[1]} : Channel{p[1], p[0]};
}

inline Channel makeSocket() {
  int s[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return {};
  return Channel{s[0], s[1]};
}

inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most `timeoutMs` in total.
inline bool readExactly(int fd, std::string& out, std::size_t size, int timeoutMs = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A frame from the runner: its body, or "" when none arrived in time.
inline std::string readFrame(int fd) {
  std::string head;
  if (!readExactly(fd, head, 4)) return "";
  std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                    (std::uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                    (std::uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                    std::uint32_t{static_cast<unsigned char>(head[3])};
  std::string body;
  if (!readExactly(fd, body, n)) return "";
  return body;
}

struct ChildOptions {
  std::vector<std::string> args = {};
  // Descriptors the child gets as 3 and 4; -1 leaves the slot closed.
  int fd3 = -1;
  int fd4 = -1;
  bool closeStdoutEarly = false;
  int stdinFd = -1;  // a descriptor to hand over as is, instead of a pipe
  int fd7 = -1;      // a descriptor the child inherits as 7 (one it should not keep)
};

class Child {
 public:
  // Starts `path`; the caller then feeds standard input and plays the broker.
  Child(const std::string& path, const ChildOptions& options) {
    int in[2] = {-1, -1}, out[2];
    if (options.stdinFd < 0 && pipe(in) != 0) return;
    if (pipe(out) != 0) return;
    const int childIn = options.stdinFd >= 0 ? options.stdinFd : in[0];
    // The runner may stop reading standard input early (past the size limit);
    // the broker side must see EPIPE, not die of the signal.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      // Move every source above the targets first, so no dup2 clobbers one.
      int src[4] = {childIn, out[1], options.fd3, options.fd4};
      for (int& fd : src)
        if (fd >= 0) fd = fcntl(fd, F_DUPFD, 100);
      const int target[4] = {0, 1, 3, 4};
      for (int i = 0; i < 4; ++i) {
        if (src[i] >= 0)
          dup2(src[i], target[i]);
        else
          close(target[i]);
      }
      const int extra = options.fd7 >= 0 ? fcntl(options.fd7, F_DUPFD, 100) : -1;
      for (int fd = 5; fd < 1024; ++fd)
        if (fd != extra) close(fd);
      if (extra >= 0) {
        dup2(extra, 7);
        close(extra);
      }
      signal(SIGPIPE, SIG_DFL);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    if (in[0] >= 0) close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (options.closeStdoutEarly) {
      close(stdout_);
      stdout_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeStdin();
    if (stdout_ >= 0) close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int stdinFd() const { return stdin_; }

  // Writes the request and closes standard input; a child that stops reading
  // early only cuts the write short.
  void send(std::string_view request) {
    if (stdin_ >= 0) writeAll(stdin_, request);
    closeStdin();
  }
  void closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Waits for the exit; collects standard output and the wait status.
  void finish() {
    if (stdout_ >= 0) {
      char buf[65536];
      for (;;) {
        ssize_t n = read(stdout_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
      }
    }
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }

  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

  std::string output;
  int status = -1;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

}  // namespace kestu::host::testing
