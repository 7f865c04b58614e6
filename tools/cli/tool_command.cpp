/*
 * Runs a shell command as a child in its own process group, feeding its input and collecting its
 * output through two pipes in one poll loop. The loop ends when the output is closed and the shell
 * has been reaped, or earlier at the deadline or the size limit; the whole group is then killed
 * and the exit status turned into an output or a reason. The group's id is kept in a global while
 * the command runs, so that a signal handler can end the group too. There is one such slot, so
 * commands have to run one at a time.
 */
#include "tool_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/limits.h"
#include "base/loop.h"
#include "base/text.h"

extern char** environ;

namespace kestu::tools {
namespace {

// The process group of a running tool command. It is not in the terminal's
// foreground group, so an interrupt of kestu ends it here.
volatile sig_atomic_t toolGroup = 0;

extern "C" void endToolGroup(int signal) {
  // The test matters: with 0 the call would be kill(0), which signals kestu's own group. A
  // negative number addresses the whole group.
  if (toolGroup > 0) kill(-static_cast<pid_t>(toolGroup), SIGKILL);
  ::signal(signal, SIG_DFL);
  // With the default action restored, the repeated signal ends kestu as if it had not been caught,
  // and its parent sees a death by that signal.
  raise(signal);
}

}  // namespace

void endToolCommandsOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, endToolGroup);
}

ToolOutcome runToolCommand(const std::string& command, const std::string& input, double timeoutMs) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the command. If it inherited the write end
  // of its own input, it would not see the end of that input. The copies made by dup2 below don't
  // carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return {std::nullopt, "cannot make a pipe"};
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {std::nullopt, "cannot make a pipe"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid, which is why -pid addresses it further
  // down.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default for the
  // command.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop the child's ends: while it held the write end of the output itself,
  // reading would not come to an end.
  close(in[0]);
  close(out[1]);
  if (rc == 0) toolGroup = pid;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return {std::nullopt, std::string("cannot start /bin/sh: ") + std::strerror(rc)};
  }
  // A blocking write of a large input could wait for a command that is itself waiting for its
  // output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  std::string result;
  int writeFd = in[1];
  // Closing at once gives the command an immediate end of input.
  if (input.empty()) {
    close(writeFd);
    writeFd = -1;
  }
  const double deadline = base::monotonicMs() + timeoutMs;
  bool timedOut = false;
  bool tooLong = false;
  bool outputOpen = true;
  int status = 0;
  bool reaped = false;
  while (outputOpen || !reaped) {
    double left = deadline - base::monotonicMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (!outputOpen) {
      // Output closed; wait for the exit itself.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        break;
      }
      timespec ts{0, 2000000};
      nanosleep(&ts, nullptr);
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out[0], POLLIN, 0};
    if (writeFd >= 0) fds[n++] = {writeFd, POLLOUT, 0};
    // The added millisecond keeps the last wait from rounding down to 0 and spinning: 0.4 ms left
    // waits 1 ms. The cap of 100 brings the loop back to its deadline check.
    int wait = static_cast<int>(left < 100 ? left + 1 : 100);
    if (poll(fds, n, wait) < 0 && errno != EINTR) break;
    if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(writeFd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // Closing after the last byte signals the end of input. An error such as EPIPE, from a
      // command that doesn't read its input, just stops the sending and is not a failure of the
      // command.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(writeFd);
        writeFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r > 0) {
        result.append(buf, static_cast<std::size_t>(r));
        // What a reply frame cannot hold is not read on.
        if (result.size() > base::FRAME_LIMIT) {
          tooLong = true;
          break;
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      }
    }
  }
  if (writeFd >= 0) close(writeFd);
  close(out[0]);
  // Whatever the command left running in its group goes with it.
  kill(-pid, SIGKILL);
  toolGroup = 0;
  if (timedOut || tooLong) {
    // The loop leaves at once after reaping, so on these two paths the shell has not been waited
    // for yet and its pid is still its own.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (tooLong)
      return {std::nullopt, "the tool command printed more than " +
                                std::to_string(base::FRAME_LIMIT) +
                                " bytes, more than a reply frame holds, and was ended"};
    return {std::nullopt, "the tool command did not finish within " + base::numberText(timeoutMs) +
                              " ms and was ended"};
  }
  if (!reaped) waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {std::nullopt,
            "the tool command failed (" +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                ")"};
  return {result, ""};
}

}  // namespace kestu::tools
