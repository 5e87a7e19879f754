#include "cvc_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "tmr_system.h"

// GCC says it builds with the address sanitizer by a macro, clang by a
// feature test.
#if defined(__SANITIZE_ADDRESS__)
#define CVC_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CVC_HEAP_ASAN 1
#endif
#endif

#if defined(CVC_HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Blocks of this heap live in pages of its own, which the leak checker does
// not scan unless told: what only this heap points to would look leaked.
#define CVC_HEAP_ROOT(p, n) __lsan_register_root_region((p), (n))
#define CVC_HEAP_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#define CVC_HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CVC_HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CVC_HEAP_POISON(p, n) ((void)(p), (void)(n))
#define CVC_HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#define CVC_HEAP_ROOT(p, n) ((void)(p), (void)(n))
#define CVC_HEAP_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kInitialSize = 4000000;  // first segment
constexpr size_t kGrain = 16;             // size-class step and alignment
constexpr size_t kSmallMax = 1024;        // largest size-class block
constexpr size_t kClasses = kSmallMax / kGrain;
constexpr uint32_t kLarge = 0xFFFFFFFFu;
constexpr uint32_t kLive = 0x6C697665u;   // header marks
constexpr uint32_t kFreed = 0x66726565u;

// Every block is preceded by one of these (16 bytes, so blocks stay
// 16-byte aligned).
struct header {
  uint32_t size_class;  // index, or kLarge
  uint32_t mark;        // kLive or kFreed
  uint64_t map_len;     // large blocks: length of their mapping
};
static_assert(sizeof(header) == kGrain);

struct free_block {
  free_block *next;
};

struct heap_state {
  std::mutex mu;
  // current segment: bump allocation between pos and end
  unsigned char *pos = nullptr;
  unsigned char *end = nullptr;
  free_block *free_lists[kClasses] = {};
  cvc_heap_stats stats = {};
};

heap_state g_heap;
std::once_flag g_once;

size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

void *map_pages(size_t len) {
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  CVC_HEAP_ROOT(p, len);
  return p;
}

// A new segment for small blocks; the rest of the old one is left unused
// (less than one block). Called with the heap's mutex held.
bool add_segment(size_t len) {
  len = round_up(len, page_size());
  auto *p = static_cast<unsigned char *>(map_pages(len));
  if (p == nullptr) return false;
  CVC_HEAP_POISON(p, len);
  g_heap.pos = p;
  g_heap.end = p + len;
  g_heap.stats.segment_bytes += len;
  return true;
}

void create_heap() {
  std::lock_guard<std::mutex> lock(g_heap.mu);
  if (!add_segment(kInitialSize)) tmr_system_fatal(12, "%s", "HeapCreate()");
}

void *alloc_small(size_t cls) {
  size_t slot = sizeof(header) + (cls + 1) * kGrain;
  header *h = nullptr;
  if (free_block *f = g_heap.free_lists[cls]) {
    h = reinterpret_cast<header *>(f) - 1;
    CVC_HEAP_UNPOISON(h, slot);
    g_heap.free_lists[cls] = f->next;
    std::memset(f, 0, slot - sizeof(header));
  } else {
    if (static_cast<size_t>(g_heap.end - g_heap.pos) < slot &&
        !add_segment(kInitialSize))
      return nullptr;
    h = reinterpret_cast<header *>(g_heap.pos);
    CVC_HEAP_UNPOISON(h, slot);
    g_heap.pos += slot;  // fresh pages are zero already
  }
  h->size_class = static_cast<uint32_t>(cls);
  h->mark = kLive;
  h->map_len = 0;
  CVC_HEAP_POISON(h, sizeof(header));
  g_heap.stats.blocks_in_use++;
  g_heap.stats.bytes_in_use += (cls + 1) * kGrain;
  return h + 1;
}

void *alloc_large(size_t size) {
  size_t len = round_up(sizeof(header) + size, page_size());
  auto *h = static_cast<header *>(map_pages(len));
  if (h == nullptr) return nullptr;
  h->size_class = kLarge;
  h->mark = kLive;
  h->map_len = len;
  CVC_HEAP_POISON(h, sizeof(header));
  g_heap.stats.blocks_in_use++;
  g_heap.stats.bytes_in_use += len - sizeof(header);
  g_heap.stats.large_bytes += len;
  return h + 1;
}

}  // namespace

void cvc_heap_init() { std::call_once(g_once, create_heap); }

void *cvc_heap_alloc(size_t size) {
  cvc_heap_init();
  if (size == 0) size = 1;
  std::lock_guard<std::mutex> lock(g_heap.mu);
  if (size <= kSmallMax) return alloc_small((size - 1) / kGrain);
  return alloc_large(size);
}

void cvc_heap_free(void *block) {
  if (block == nullptr) return;
  header *h = static_cast<header *>(block) - 1;
  std::lock_guard<std::mutex> lock(g_heap.mu);
  CVC_HEAP_UNPOISON(h, sizeof(header));
  if (h->mark != kLive) {
    // A block freed twice, or not from this heap: the heap would be
    // corrupt from here on.
    tmr_system_fatal(87, "%s", "HeapFree()");
  }
  h->mark = kFreed;
  g_heap.stats.blocks_in_use--;
  if (h->size_class == kLarge) {
    size_t len = h->map_len;
    g_heap.stats.bytes_in_use -= len - sizeof(header);
    g_heap.stats.large_bytes -= len;
    CVC_HEAP_UNROOT(h, len);
    munmap(h, len);
    return;
  }
  size_t cls = h->size_class;
  g_heap.stats.bytes_in_use -= (cls + 1) * kGrain;
  auto *f = static_cast<free_block *>(block);
  f->next = g_heap.free_lists[cls];
  g_heap.free_lists[cls] = f;
  CVC_HEAP_POISON(h, sizeof(header) + (cls + 1) * kGrain);
}

cvc_heap_stats cvc_heap_get_stats() {
  cvc_heap_init();
  std::lock_guard<std::mutex> lock(g_heap.mu);
  return g_heap.stats;
}
