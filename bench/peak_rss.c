/* Runs the program named by argv[2] with no arguments and the descriptors it
 * was given, and writes the child's peak resident set in KiB to the file
 * argv[1]. A spawned child's peak includes the resident set of the process
 * that spawned it (the kernel keeps the larger of the two across exec), so a
 * benchmark process measures a runner through this small program instead of
 * directly. Exits with the child's status. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 125;
  pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    char* args[] = {argv[2], NULL};
    execv(argv[2], args);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 126;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 126;
  fprintf(out, "%ld\n", usage.ru_maxrss);
  fclose(out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
