// Replaces the global allocation functions of a runner binary with an
// accounting allocator bounded by host::memory::limit (see memory.h). Linked
// into executables only: a library carrying these would impose the limit on
// whatever links it.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "host/memory.h"

namespace {

using kestu::host::memory::inUse;
using kestu::host::memory::limit;

const bool installed = (kestu::host::memory::accounting = true);

// What the allocator holds for a block beyond its usable size: glibc's chunk
// header (one word for a heap chunk, two for a mapped one). Counting it is
// what makes the cap bound resident memory for many small blocks, where the
// header is a large share of each one.
constexpr std::size_t BLOCK_OVERHEAD = 2 * sizeof(std::size_t);

std::size_t held(void* p) noexcept { return malloc_usable_size(p) + BLOCK_OVERHEAD; }

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) size = 1;
  if (size > limit || limit - size < BLOCK_OVERHEAD || inUse > limit - size - BLOCK_OVERHEAD)
    return nullptr;
  void* p;
  if (align > alignof(std::max_align_t)) {
    std::size_t rounded = (size + align - 1) / align * align;
    p = std::aligned_alloc(align, rounded);
  } else {
    p = std::malloc(size);
  }
  if (!p) return nullptr;
  const std::size_t bytes = held(p);
  if (inUse + bytes > limit) {
    std::free(p);
    return nullptr;
  }
  inUse += bytes;
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  inUse -= held(p);
  std::free(p);
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
