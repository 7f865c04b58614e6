/*
 * Starts RUNNER on four pipes and collects its output, exit status and peak memory. runPaced works
 * in a fixed order: spawn, request, one framed tool call, reply in single bytes, output to its
 * end, wait. The helpers below it keep the pipe ends clear of the child's descriptor numbers and
 * make up for short reads and writes.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace kestu::reliability {
namespace {

void pipeAbove(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  for (int i = 0; i < 2; ++i) {
    // Ends at 10 or higher cannot collide with the targets 0, 1, 3 and 4, so no dup2 in the child
    // overwrites a source still needed.
    int high = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    ::close(fds[i]);
    fds[i] = high;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads `size` bytes within 10 s.
bool readExactly(int fd, std::string& out, std::size_t size) {
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    // Never asks for more than is missing, so bytes after a 4-byte header stay in the pipe for the
    // next call.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

PacedResult runPaced(const std::string& request, const std::string& replyFrame) {
  int in[2], out[2], to[2], from[2];
  pipeAbove(in);
  pipeAbove(out);
  pipeAbove(to);
  pipeAbove(from);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, to[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from[1], 4);
  char* argv[] = {const_cast<char*>(RUNNER.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, RUNNER.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held out[1], the read loop below would never see end of file.
  for (int fd : {in[0], out[1], to[0], from[1]}) ::close(fd);
  if (rc != 0) throw std::runtime_error("spawn");
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // Set after the spawn because an ignored signal stays ignored across exec; a runner that exits
  // early now makes writeAll return false.
  sigaction(SIGPIPE, &ignore, &previous);

  PacedResult result;
  writeAll(in[1], request);
  ::close(in[1]);
  std::string head, body;
  if (readExactly(from[0], head, 4)) {
    const auto b = [&](int i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(head[i]));
    };
    // The length is big-endian: bytes 0, 0, 1, 44 give 300.
    readExactly(from[0], body, (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
    for (char byte : replyFrame) {
      if (!writeAll(to[1], std::string_view(&byte, 1))) break;
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
  // Drained before waiting, since a child blocked on a full pipe would not exit.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.response.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  for (int fd : {out[0], to[1], from[0]}) ::close(fd);
  sigaction(SIGPIPE, &previous, nullptr);
  result.peakRssKb = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace kestu::reliability
