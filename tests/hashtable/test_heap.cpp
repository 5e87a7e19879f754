// The private heap: zeroed, aligned, non-overlapping blocks; reuse of freed
// blocks; growth past the first segment; large blocks; double frees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cvc_heap.h"

namespace {

bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

TEST(heap, BlocksAreZeroedAlignedAndDisjoint) {
  cvc_heap_init();
  cvc_heap_stats before = cvc_heap_get_stats();
  std::mt19937 rng(7);
  struct block {
    unsigned char *p;
    size_t size;
  };
  std::vector<block> blocks;
  // Sizes across the small classes and past them; each block gets its own
  // fill byte, and every block still holds it at the end.
  for (int i = 0; i < 3000; i++) {
    size_t size = i % 100 == 0 ? 5000 + rng() % 70000 : 1 + rng() % 1024;
    auto *p = static_cast<unsigned char *>(cvc_heap_alloc(size));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    ASSERT_TRUE(all_zero(p, size));
    std::memset(p, i % 251 + 1, size);
    blocks.push_back({p, size});
    // free some as we go so that later blocks reuse them
    if (i % 3 == 2) {
      size_t victim = rng() % blocks.size();
      cvc_heap_free(blocks[victim].p);
      blocks.erase(blocks.begin() + static_cast<long>(victim));
    }
  }
  for (const block &b : blocks) {
    unsigned char fill = b.p[0];
    for (size_t j = 0; j < b.size; j++) ASSERT_EQ(b.p[j], fill);
  }
  for (const block &b : blocks) cvc_heap_free(b.p);
  cvc_heap_stats after = cvc_heap_get_stats();
  EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
  EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
  EXPECT_EQ(after.large_bytes, before.large_bytes) << "large blocks give their pages back";
}

TEST(heap, FreedBlockIsReusedZeroed) {
  auto *a = static_cast<unsigned char *>(cvc_heap_alloc(40));
  std::memset(a, 0xAB, 40);
  cvc_heap_free(a);
  // 33 to 48 bytes share a size class: the freed block comes back
  auto *b = static_cast<unsigned char *>(cvc_heap_alloc(48));
  EXPECT_EQ(b, a);
  EXPECT_TRUE(all_zero(b, 48));
  cvc_heap_free(b);
}

TEST(heap, GrowsPastTheFirstSegment) {
  cvc_heap_stats before = cvc_heap_get_stats();
  std::vector<void *> blocks;
  // more than 4000000 bytes of small blocks
  for (int i = 0; i < 5000; i++) {
    void *p = cvc_heap_alloc(1000);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 1000);
    blocks.push_back(p);
  }
  EXPECT_GT(cvc_heap_get_stats().segment_bytes, before.segment_bytes);
  for (void *p : blocks) cvc_heap_free(p);
  EXPECT_EQ(cvc_heap_get_stats().blocks_in_use, before.blocks_in_use);
}

TEST(heap_death, DoubleFreeIsFatal) {
  EXPECT_DEATH(
      {
        void *p = cvc_heap_alloc(24);
        cvc_heap_free(p);
        cvc_heap_free(p);
      },
      "HeapFree\\(\\)");
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed blocks and block headers are poisoned, so
// the sanitizer sees misuse of private-heap memory as it does for malloc.
TEST(heap_death, SanitizerSeesUseAfterFreeAndOverflow) {
  EXPECT_DEATH(
      {
        auto *p = static_cast<volatile char *>(cvc_heap_alloc(32));
        cvc_heap_free(const_cast<char *>(p));
        p[0] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        auto *p = static_cast<volatile char *>(cvc_heap_alloc(32));
        p[32] = 1;  // the next block's header
      },
      "use-after-poison");
}
#endif

}  // namespace
