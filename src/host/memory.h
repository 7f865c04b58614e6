// The toolchain's resource limits in a native build.
//
// Memory: the runner binaries replace the global operator new/delete with an
// accounting allocator (accounting_allocator.cpp, linked into the
// executables only, never into a library). It counts what the allocator
// holds for every live block (its usable size and its header) and refuses,
// with std::bad_alloc, an allocation that would take the total past the
// limit. The host's own fixed buffers (request
// reservation, bridge frames) come from mmap and are not counted.
//
// Stack: the host raises the soft stack limit of the main thread so that the
// toolchain's allowance plus the host's own frames fit, and arms
// base::setStackLimit; recursion that follows the data calls
// base::checkStack (pollInterrupt does too) and fails with
// base::StackExhausted, an ordinary failure, well before the real end of the
// stack.
#pragma once

#include <cstddef>

namespace kestu::host {

inline constexpr std::size_t TOOLCHAIN_MEMORY_LIMIT = 268435456;
inline constexpr std::size_t TOOLCHAIN_STACK_LIMIT = 8388608;
// The least allowance the toolchain is started with. Below it a stack limit
// leaves too little even for the frames that come before the first check
// (the JSON parser's alone takes 16 KiB), so the host answers its failure
// line instead of starting work it cannot finish.
inline constexpr std::size_t TOOLCHAIN_STACK_MINIMUM = 32768;

namespace memory {
// Owned here so that the host can arm the limit whether or not the
// accounting allocator is linked in (tests link the host without it).
extern std::size_t inUse;
extern std::size_t limit;  // SIZE_MAX until armed
extern bool accounting;    // true when the accounting allocator is linked in
}  // namespace memory

// Requests at least this large have the allocator's pool backed by huge
// pages where the kernel offers them: a few faults instead of hundreds. A
// smaller request keeps 4 KiB pages, so that it stays small in memory.
inline constexpr std::size_t HUGE_PAGE_REQUEST = 131072;
// Asks for huge pages on the accounting allocator's pool (a no-op without
// it). Made before confinement: the filter does not allow madvise.
void preferHugePages();

inline void setMemoryLimit(std::size_t bytes) { memory::limit = bytes; }
inline std::size_t memoryInUse() { return memory::inUse; }
inline bool memoryAccounted() { return memory::accounting; }

// Raises RLIMIT_STACK's soft value as far as needed (and allowed) and arms
// base::setStackLimit from the caller's frame. Returns the allowance armed:
// `bytes`, or less when the limit cannot be raised that far, after the stack
// already in use above the caller and a headroom below the allowance.
std::size_t armStackLimit(std::size_t bytes);

}  // namespace kestu::host
