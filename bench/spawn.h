// Runs a runner-like program once the way a broker does (request on standard
// input, pipes on descriptors 3 and 4, one line back) and measures it: wall
// time from fork to reaping, and the child's peak resident set from wait4.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kestu::bench {

struct SpawnResult {
  int status = -1;      // as from waitpid
  std::string output;   // everything written to standard output
  double wallMs = 0;    // fork to reaping
  long peakRssKiB = 0;  // ru_maxrss of the child
  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Plays the broker between sending the request and reading the answer:
// `toRunner` is the write end of the runner's descriptor 3, `fromRunner` the
// read end of its descriptor 4. It must not close them; spawn() does.
using Broker = std::function<void(int toRunner, int fromRunner)>;

inline bool writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline SpawnResult spawn(const std::string& path, std::string_view request,
                         const Broker& broker = {}) {
  ::signal(SIGPIPE, SIG_IGN);
  SpawnResult result;
  int in[2], out[2], d3[2], d4[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(d3, O_CLOEXEC) ||
      ::pipe2(d4, O_CLOEXEC))
    return result;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Sources above the targets first, so that no dup2 clobbers another.
    int src[4] = {in[0], out[1], d3[0], d4[1]};
    for (int& fd : src) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    const int target[4] = {0, 1, 3, 4};
    for (int i = 0; i < 4; ++i) ::dup2(src[i], target[i]);  // dup2 clears close-on-exec
    ::signal(SIGPIPE, SIG_DFL);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(d3[0]);
  ::close(d4[1]);
  writeAllTo(in[1], request);
  ::close(in[1]);
  if (broker) broker(d3[1], d4[0]);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  rusage usage{};
  ::wait4(pid, &result.status, 0, &usage);
  result.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  result.peakRssKiB = usage.ru_maxrss;
  ::close(out[0]);
  ::close(d3[1]);
  ::close(d4[0]);
  return result;
}

}  // namespace kestu::bench
