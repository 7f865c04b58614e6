// Replaces the global allocation functions of a runner binary with an
// accounting allocator bounded by host::memory::limit (see memory.h). Linked
// into executables only: a library carrying these would impose the limit on
// whatever links it.
//
// Small blocks (the values, containers and program nodes of a request, most
// of them a few words) come from a request-lifetime pool: one reserved
// region, carved by a bump pointer, with a free list per size class, so an
// allocation or a release is a handful of instructions instead of a general
// allocator's bin search and coalescing. The pool lays blocks out as glibc's
// allocator does (a one-word header before a 16-byte aligned block of the
// request plus the header rounded up to 16 bytes), so it touches as many pages
// and is counted exactly as a heap block is. Larger and over-aligned blocks,
// and every block once the region is used up or could not be reserved, come
// from malloc. Sanitizer and fuzz builds take every block from malloc, so
// that their checks see each one.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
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

#ifdef KESTU_POOL
constexpr std::size_t HEADER = sizeof(std::size_t);
constexpr std::size_t GRAIN = 16;
// Blocks of slots up to this size (requests up to 1016 bytes) come from the pool.
constexpr std::size_t SLOT_LIMIT = 1024;
// Address space only: pages are touched as the bump pointer reaches them. A
// region used up while the cap is not reached (blocks of one size freed and
// others taken) hands the rest to malloc.
constexpr std::size_t REGION_SIZE = std::size_t{512} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

struct Pool {
  char* base = nullptr;
  char* end = nullptr;
  char* top = nullptr;  // the next block's header
  bool reserved = false;
  void* free[SLOT_LIMIT / GRAIN + 1] = {};
};
constinit Pool pool;

// The first small allocation reserves the region (before main, so before the
// filter, though the filter allows it too).
bool reserve() noexcept {
  pool.reserved = true;
  void* p = ::mmap(nullptr, REGION_SIZE + HUGE_PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  // Aligned to a huge page, so that a large request's advice can apply to all of it.
  const auto at = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  pool.base = reinterpret_cast<char*>(at);
  pool.end = pool.base + REGION_SIZE;
  pool.top = pool.base + GRAIN - HEADER;
  return true;
}

bool fromPool(const void* p) noexcept {
  return p >= static_cast<const void*>(pool.base) && p < static_cast<const void*>(pool.end);
}

// A pool block of `slot` bytes (header included), or null when the pool cannot give one.
void* poolAllocate(std::size_t slot) noexcept {
  void*& head = pool.free[slot / GRAIN];
  if (head) {
    void* p = head;
    head = *static_cast<void**>(p);
    return p;
  }
  if (!pool.reserved && !reserve()) return nullptr;
  if (static_cast<std::size_t>(pool.end - pool.top) < slot) return nullptr;
  char* header = pool.top;
  pool.top += slot;
  *reinterpret_cast<std::size_t*>(header) = slot;
  return header + HEADER;
}

std::size_t slotOf(const void* p) noexcept {
  return *reinterpret_cast<const std::size_t*>(static_cast<const char*>(p) - HEADER);
}
#endif

void* allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) size = 1;
  if (size > limit || limit - size < BLOCK_OVERHEAD || inUse > limit - size - BLOCK_OVERHEAD)
    return nullptr;
#ifdef KESTU_POOL
  if (align <= GRAIN && size <= SLOT_LIMIT - HEADER) {
    // glibc's chunk for the same request: the size and its header, rounded up, at least 32.
    std::size_t slot = (size + HEADER + GRAIN - 1) & ~(GRAIN - 1);
    if (slot < 2 * GRAIN) slot = 2 * GRAIN;
    // Counted as malloc_usable_size (slot - HEADER) plus BLOCK_OVERHEAD would be.
    const std::size_t bytes = slot + BLOCK_OVERHEAD - HEADER;
    if (inUse + bytes > limit) return nullptr;
    if (void* p = poolAllocate(slot)) {
      inUse += bytes;
      return p;
    }
  }
#endif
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
#ifdef KESTU_POOL
  if (fromPool(p)) {
    const std::size_t slot = slotOf(p);
    inUse -= slot + BLOCK_OVERHEAD - HEADER;
    void*& head = pool.free[slot / GRAIN];
    *static_cast<void**>(p) = head;
    head = p;
    return;
  }
#endif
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
