/* Preloaded into the runner by the syscall audit: reports on standard error
 * every environment lookup made through getenv or secure_getenv, marked
 * "before-main" or "after-main". The runner's first act in main is to ignore
 * SIGPIPE, so the first call of signal() marks the start of main. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static int mainStarted;

static void note(const char* what, const char* name) {
  const char* when = mainStarted ? " after-main " : " before-main ";
  (void)!write(2, what, strlen(what));
  (void)!write(2, when, strlen(when));
  (void)!write(2, name, strlen(name));
  (void)!write(2, "\n", 1);
}

char* getenv(const char* name) {
  static char* (*real)(const char*);
  if (!real) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  note("getenv", name);
  return real(name);
}

char* secure_getenv(const char* name) {
  static char* (*real)(const char*);
  if (!real) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  note("secure_getenv", name);
  return real(name);
}

sighandler_t signal(int sig, sighandler_t handler) {
  static sighandler_t (*real)(int, sighandler_t);
  if (!real) real = (sighandler_t(*)(int, sighandler_t))dlsym(RTLD_NEXT, "signal");
  mainStarted = 1;
  return real(sig, handler);
}
