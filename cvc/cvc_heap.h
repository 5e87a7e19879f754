// The process's private heap: the memory of the hash tables' nodes, kept
// apart from the process heap so that caches with many small, short-lived
// nodes do not fragment it.
//
// Small blocks (up to 1024 bytes) come from size classes of 16 bytes, each
// with its own free list, carved from large segments (the first one of
// 4000000 bytes, more as needed, never returned): a freed node is reused by
// the next node of its size, as a low-fragmentation heap does. Larger
// blocks get pages of their own and return them when freed. Every block is
// handed out zeroed. The heap serialises its callers.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates the heap once per process (later calls do nothing). A heap that
// cannot be created is fatal: code 12, "HeapCreate()".
void cvc_heap_init();

// A zeroed block of at least size bytes (16-byte aligned), or null when no
// memory is left; callers report that as fatal with "HeapAlloc()". Creates
// the heap first when cvc_heap_init was not called yet.
void *cvc_heap_alloc(size_t size);
// Returns a block to the heap; null is ignored.
void cvc_heap_free(void *block);

// Counters of the heap, for tests and benchmarks.
struct cvc_heap_stats {
  uint64_t blocks_in_use;   // allocated and not freed
  uint64_t bytes_in_use;    // their usable sizes
  uint64_t segment_bytes;   // reserved for small blocks
  uint64_t large_bytes;     // pages held by large blocks
};
cvc_heap_stats cvc_heap_get_stats();
