/* The floor: the least a runner must do. The same descriptor checks, the
 * whole request read from standard input, one line written back (the request
 * after its first space, as the test runner's "emit" does). */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int prepare(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return 0;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int main(int argc, char** argv) {
  (void)argv;
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 || !prepare(3) || !prepare(4)) return 1;
  size_t cap = 1 << 16, held = 0;
  char* buf = malloc(cap + 1);
  if (!buf) return 1;
  for (;;) {
    if (held == cap) {
      char* grown = realloc(buf, cap * 2 + 1);
      if (!grown) return 1;
      buf = grown;
      cap *= 2;
    }
    ssize_t n = read(0, buf + held, cap - held);
    if (n < 0) return 1;
    if (n == 0) break;
    held += (size_t)n;
  }
  char* space = memchr(buf, ' ', held);
  size_t start = space ? (size_t)(space - buf) + 1 : held;
  buf[held] = '\n';
  size_t size = held + 1 - start;
  if (fwrite(buf + start, 1, size, stdout) != size || fflush(stdout) != 0) return 1;
  close(3);
  close(4);
  return 0;
}
