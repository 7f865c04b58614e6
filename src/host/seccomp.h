// The runner's confinement, installed once right after request intake and
// before any request byte is interpreted: resource limits (no core file, no
// descriptor above 4, no child process), PR_SET_NO_NEW_PRIVS and a
// seccomp-bpf filter that allows only the system calls of the runner's own
// work from then on (seccomp.cpp holds the list, each call with its reason).
//
// A refused call fails with EPERM, so the code that made it takes its
// ordinary error path and the runner still answers its one line
// (NATIVE_HOST_FAILURE / host). Calls no correct path makes at all
// (execve, ptrace, reaching into another process's memory) end the process
// with SIGSYS instead: reaching one means the runner's own code is no longer
// what runs.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace kestu::host {

// Whether this build confines the runner (the KESTU_CONFINE option: off only
// in builds for tools that must trace it, such as valgrind, the sanitizers
// and the fuzz driver, whose runtimes open files and start threads).
bool confinementEnabled();

// Applies the resource limits and installs the filter; does nothing when
// confinement is off. False when either could not be set up: the runner
// then answers its host error line instead of running unconfined.
bool confine();

// The filter's program as confine() installs it. Throws std::length_error
// when a jump would not fit the eight bits classic BPF gives it.
std::vector<sock_filter> buildFilter();

}  // namespace kestu::host
