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

#include <bit>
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
constexpr std::size_t GRAIN = 16;
// Blocks of slots up to this size (requests up to 1016 bytes) come from the pool.
constexpr std::size_t SLOT_LIMIT = 1024;
// With huge pages, blocks up to this size come from the pool too, in eight
// slot sizes per doubling (a slot at most 1/8 larger than its block, since a
// touched huge page is resident whole), each counted at its slot's size.
constexpr std::size_t LARGE_LIMIT = std::size_t{256} << 10;
constexpr unsigned LARGE_CLASSES = 8 * 8;  // 1 KiB .. 256 KiB
// Address space only: pages are touched as the bump pointer reaches them. A
// region used up while the cap is not reached (blocks of one size freed and
// others taken) hands the rest to malloc.
constexpr std::size_t REGION_SIZE = std::size_t{512} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// The word before each block: its slot in the low half, the bytes it is
// counted for in the high half.
using Header = std::uint64_t;
constexpr std::size_t HEADER = sizeof(Header);

struct Pool {
  char* base = nullptr;
  char* end = nullptr;
  char* top = nullptr;  // the next block's header
  bool reserved = false;
  bool large = false;  // huge pages asked for: large blocks come from here too
  void* free[SLOT_LIMIT / GRAIN + 1] = {};
  void* largeFree[LARGE_CLASSES] = {};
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

// A large block's slot (`chunk` above SLOT_LIMIT) and its free list.
std::size_t largeSlot(std::size_t chunk) noexcept {
  const unsigned k = static_cast<unsigned>(std::bit_width(chunk - 1)) - 1;  // 2^k < chunk
  const std::size_t step = std::size_t{1} << (k - 3);
  return (chunk + step - 1) & ~(step - 1);
}

void*& freeList(std::size_t slot) noexcept {
  if (slot <= SLOT_LIMIT) return pool.free[slot / GRAIN];
  const unsigned k = static_cast<unsigned>(std::bit_width(slot - 1)) - 1;
  const std::size_t step = std::size_t{1} << (k - 3);
  return pool.largeFree[(k - 10) * 8 + ((slot - (std::size_t{1} << k)) / step) - 1];
}

// A pool block of `slot` bytes (header included) counted as `counted`, or
// null when the pool cannot give one.
void* poolAllocate(std::size_t slot, std::size_t counted) noexcept {
  void*& head = freeList(slot);
  void* p = head;
  if (p) {
    head = *static_cast<void**>(p);
  } else {
    if (!pool.reserved && !reserve()) return nullptr;
    if (static_cast<std::size_t>(pool.end - pool.top) < slot) return nullptr;
    p = pool.top + HEADER;
    pool.top += slot;
  }
  *reinterpret_cast<Header*>(static_cast<char*>(p) - HEADER) =
      slot | (static_cast<Header>(counted) << 32);
  return p;
}

Header headerOf(const void* p) noexcept {
  return *reinterpret_cast<const Header*>(static_cast<const char*>(p) - HEADER);
}
#endif

#ifdef KESTU_POOL
// The common case in a few instructions: a small block from its free list or
// the bump pointer, within the cap. Null sends the request the long way.
inline void* allocateSmall(std::size_t size) noexcept {
  if (size > SLOT_LIMIT - HEADER) return nullptr;
  std::size_t chunk = (size + HEADER + GRAIN - 1) & ~(GRAIN - 1);
  if (chunk < 2 * GRAIN) chunk = 2 * GRAIN;
  const std::size_t bytes = chunk + BLOCK_OVERHEAD - HEADER;
  if (inUse + bytes > limit) return nullptr;
  void*& head = pool.free[chunk / GRAIN];
  void* p = head;
  if (p) {
    head = *static_cast<void**>(p);  // its header is still the one of its class
  } else {
    if (static_cast<std::size_t>(pool.end - pool.top) < chunk) return nullptr;
    p = pool.top + HEADER;
    pool.top += chunk;
    *reinterpret_cast<Header*>(static_cast<char*>(p) - HEADER) =
        chunk | (static_cast<Header>(bytes) << 32);
  }
  inUse += bytes;
  return p;
}
#endif

void* allocate(std::size_t size, std::size_t align) noexcept {
#ifdef KESTU_POOL
  if (align <= GRAIN) {
    if (void* p = allocateSmall(size)) return p;
  }
#endif
  if (size == 0) size = 1;
  if (size > limit || limit - size < BLOCK_OVERHEAD || inUse > limit - size - BLOCK_OVERHEAD)
    return nullptr;
#ifdef KESTU_POOL
  if (align <= GRAIN &&
      (size <= SLOT_LIMIT - HEADER || (pool.large && size <= LARGE_LIMIT - HEADER))) {
    // glibc's chunk for the same request: the size and its header, rounded up, at least 32.
    std::size_t chunk = (size + HEADER + GRAIN - 1) & ~(GRAIN - 1);
    if (chunk < 2 * GRAIN) chunk = 2 * GRAIN;
    const std::size_t slot = chunk <= SLOT_LIMIT ? chunk : largeSlot(chunk);
    // Counted as malloc_usable_size (slot - HEADER) plus BLOCK_OVERHEAD would be.
    const std::size_t bytes = slot + BLOCK_OVERHEAD - HEADER;
    if (inUse + bytes > limit) return nullptr;
    if (void* p = poolAllocate(slot, bytes)) {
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
    const Header header = headerOf(p);
    inUse -= static_cast<std::size_t>(header >> 32);
    void*& head = freeList(static_cast<std::uint32_t>(header));
    *static_cast<void**>(p) = head;
    head = p;
    return;
  }
#endif
  inUse -= held(p);
  std::free(p);
}

#ifdef KESTU_POOL
// The whole region, reserved or not yet: pages it has not touched become huge
// pages as they are touched.
void adviseHugePages() noexcept {
  if (!pool.reserved) reserve();
  if (!pool.base || ::madvise(pool.base, REGION_SIZE, MADV_HUGEPAGE) != 0) return;
  pool.large = true;
  // The huge page the blocks so far lie in is made of small pages already:
  // the next block starts in a fresh one.
  const auto used = static_cast<std::size_t>(pool.top - pool.base);
  const std::size_t next = (used + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (next < REGION_SIZE) pool.top = pool.base + next + GRAIN - HEADER;
}
#endif

void* allocateOrThrow(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void kestu::host::preferHugePages() {
#ifdef KESTU_POOL
  adviseHugePages();
#endif
}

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
