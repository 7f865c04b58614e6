/* The floor: the least a runner must do. The same descriptor checks, the
 * whole request read from standard input, one line written back (the request
 * after its first space, as the test runner's "emit" does).
 *
 * The request benchmark's floors are built from this file too, linked
 * statically as the runner is: with KESTU_FLOOR_EXCHANGE the floor also
 * exchanges one frame with the broker (a frame out on 4, the whole reply
 * frame in on 3) before its line, as a request with one tool call does; with
 * KESTU_FLOOR_CONFINED as well, after intake it confines itself as the
 * runner does (no core file, at most 5 descriptors, no_new_privs and a
 * seccomp filter of the runner's calls, as the same balanced search on the
 * call number), so that the cost of confinement itself is in the floor a
 * confined runner is measured against. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef KESTU_FLOOR_EXCHANGE
#include <poll.h>

/* Waits for `fd` to be ready for `events`, then moves up to `size` bytes. */
static ssize_t move(int fd, short events, char* data, size_t size) {
  struct pollfd p = {fd, events, 0};
  if (poll(&p, 1, 30000) != 1) return -1;
  return events == POLLIN ? read(fd, data, size) : write(fd, data, size);
}

static int exchange(void) {
  static char frame[] = {0, 0, 0, 2, '{', '}'};
  for (size_t sent = 0; sent < sizeof frame;) {
    ssize_t n = move(4, POLLOUT, frame + sent, sizeof frame - sent);
    if (n <= 0) return 0;
    sent += (size_t)n;
  }
  unsigned char prefix[4];
  for (size_t got = 0; got < 4;) {
    ssize_t n = move(3, POLLIN, (char*)prefix + got, 4 - got);
    if (n <= 0) return 0;
    got += (size_t)n;
  }
  size_t size =
      ((size_t)prefix[0] << 24) | ((size_t)prefix[1] << 16) | ((size_t)prefix[2] << 8) | prefix[3];
  static char body[65536];
  if (size == 0 || size > sizeof body) return 0;
  for (size_t got = 0; got < size;) {
    ssize_t n = move(3, POLLIN, body + got, size - got);
    if (n <= 0) return 0;
    got += (size_t)n;
  }
  return 1;
}
#endif

#ifdef KESTU_FLOOR_CONFINED
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
#define FLOOR_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FLOOR_ARCH AUDIT_ARCH_AARCH64
#endif

enum { ANY, ONE_OF, BITS_CLEAR };
struct rule {
  long nr;
  uint32_t pass;
  int check;
  unsigned arg;
  uint32_t values[3];
  unsigned count;
};

/* The runner's table (src/host/seccomp.cpp), sorted by call number below. */
static struct rule rules[] = {
    {SYS_read, SECCOMP_RET_ALLOW, ONE_OF, 0, {3}, 1},
    {SYS_write, SECCOMP_RET_ALLOW, ONE_OF, 0, {1, 2, 4}, 3},
#ifdef SYS_poll
    {SYS_poll, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
#else
    {SYS_ppoll, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
#endif
    {SYS_mmap, SECCOMP_RET_ALLOW, BITS_CLEAR, 2, {PROT_EXEC}, 1},
    {SYS_munmap, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
    {SYS_brk, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
    {SYS_futex, SECCOMP_RET_ALLOW, ONE_OF, 1, {FUTEX_WAKE_PRIVATE}, 1},
    {SYS_clock_gettime, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
    {SYS_close, SECCOMP_RET_ALLOW, ONE_OF, 0, {3, 4}, 2},
    {SYS_rt_sigreturn, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
    {SYS_exit_group, SECCOMP_RET_ALLOW, ANY, 0, {0}, 0},
    {SYS_execve, SECCOMP_RET_KILL_PROCESS, ANY, 0, {0}, 0},
    {SYS_execveat, SECCOMP_RET_KILL_PROCESS, ANY, 0, {0}, 0},
    {SYS_ptrace, SECCOMP_RET_KILL_PROCESS, ANY, 0, {0}, 0},
    {SYS_process_vm_readv, SECCOMP_RET_KILL_PROCESS, ANY, 0, {0}, 0},
    {SYS_process_vm_writev, SECCOMP_RET_KILL_PROCESS, ANY, 0, {0}, 0},
};
#define RULE_COUNT (sizeof rules / sizeof rules[0])
#define REFUSE (SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA))

static struct sock_filter code[256];
static unsigned length;

static void emit(uint16_t op, uint32_t k, uint8_t t, uint8_t f) {
  code[length++] = (struct sock_filter){op, t, f, k};
}

static uint32_t argLow(unsigned arg) {
  return (uint32_t)(offsetof(struct seccomp_data, args) + 8 * arg);
}

static unsigned bodySize(const struct rule* r) {
  return r->check == ANY ? 1 : r->check == ONE_OF ? r->count + 3 : 4;
}

static void body(const struct rule* r) {
  if (r->check == ANY) {
    emit(BPF_RET | BPF_K, r->pass, 0, 0);
    return;
  }
  emit(BPF_LD | BPF_W | BPF_ABS, argLow(r->arg), 0, 0);
  if (r->check == ONE_OF)
    for (unsigned i = 0; i < r->count; ++i)
      emit(BPF_JMP | BPF_JEQ | BPF_K, r->values[i], (uint8_t)(r->count - i), 0);
  else
    emit(BPF_JMP | BPF_JSET | BPF_K, r->values[0], 0, 1);
  emit(BPF_RET | BPF_K, REFUSE, 0, 0);
  emit(BPF_RET | BPF_K, r->pass, 0, 0);
}

static unsigned searchSize(size_t from, size_t to) {
  if (to - from <= 2) {
    unsigned n = 1;
    for (size_t i = from; i < to; ++i) n += 1 + bodySize(&rules[i]);
    return n;
  }
  size_t mid = (from + to) / 2;
  return 1 + searchSize(from, mid) + searchSize(mid, to);
}

static void search(size_t from, size_t to) {
  if (to - from <= 2) {
    for (size_t i = from; i < to; ++i) {
      emit(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)rules[i].nr, 0, (uint8_t)bodySize(&rules[i]));
      body(&rules[i]);
    }
    emit(BPF_RET | BPF_K, REFUSE, 0, 0);
    return;
  }
  size_t mid = (from + to) / 2;
  emit(BPF_JMP | BPF_JGE | BPF_K, (uint32_t)rules[mid].nr, (uint8_t)searchSize(from, mid), 0);
  search(from, mid);
  search(mid, to);
}

static int byNumber(const void* a, const void* b) {
  long x = ((const struct rule*)a)->nr, y = ((const struct rule*)b)->nr;
  return (x > y) - (x < y);
}

static int confine(void) {
  struct rlimit core = {0, 0}, files = {5, 5};
  if (setrlimit(RLIMIT_CORE, &core) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
  qsort(rules, RULE_COUNT, sizeof rules[0], byNumber);
  emit(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch), 0, 0);
  emit(BPF_JMP | BPF_JEQ | BPF_K, FLOOR_ARCH, 1, 0);
  emit(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS, 0, 0);
  emit(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr), 0, 0);
  search(0, RULE_COUNT);
  struct sock_fprog program = {(unsigned short)length, code};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}
#endif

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
#ifdef KESTU_FLOOR_CONFINED
  /* stdio would probe standard output with fstat, which the filter refuses. */
  static char out[BUFSIZ];
  if (setvbuf(stdout, out, _IOFBF, sizeof out) != 0 || !confine()) return 1;
#endif
#ifdef KESTU_FLOOR_EXCHANGE
  if (!exchange()) return 1;
#endif
  char* space = memchr(buf, ' ', held);
  size_t start = space ? (size_t)(space - buf) + 1 : held;
  buf[held] = '\n';
  size_t size = held + 1 - start;
  if (fwrite(buf + start, 1, size, stdout) != size || fflush(stdout) != 0) return 1;
  close(3);
  close(4);
  return 0;
}
