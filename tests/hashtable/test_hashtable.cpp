// The cache table: hash, bucket counts, the four key types, least recently
// used eviction (checked against a reference model), ages, release
// callbacks and the return of every node to the private heap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cvc_hashtable.h"
#include "cvc_heap.h"

namespace {

// What the release callback saw, in order.
struct released_item {
  std::string key;
  const void *key_ptr;
  void *value;
};
std::vector<released_item> g_released;

void record_release(const void *key, size_t len, void *value) {
  g_released.push_back({std::string(static_cast<const char *>(key), len), key, value});
}

void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

std::string key_of(const cvc_hashtable_entry *e) {
  return std::string(static_cast<const char *>(e->key), e->key_len);
}

// Keys from least to most recently used, by walking the use list.
std::vector<std::string> use_order(const cvc_hashtable *t) {
  std::vector<std::string> out;
  for (const cvc_hashtable_node *n = t->use_list->first; n != nullptr; n = n->next)
    out.push_back(key_of(n->entry));
  return out;
}

void wait_next_second() {
  time_t t0 = time(nullptr);
  while (time(nullptr) == t0) usleep(2000);
}

class hashtable_test : public ::testing::Test {
 protected:
  void SetUp() override {
    cvc_heap_init();
    g_released.clear();
    baseline_ = cvc_heap_get_stats();
  }
  // Every node of freed tables went back to the heap.
  void expect_heap_back_to_baseline() {
    cvc_heap_stats now = cvc_heap_get_stats();
    EXPECT_EQ(now.blocks_in_use, baseline_.blocks_in_use);
    EXPECT_EQ(now.bytes_in_use, baseline_.bytes_in_use);
  }
  cvc_heap_stats baseline_{};
};

TEST(hash_lookup2, KnownValues) {
  // Published results of lookup2's hash() with initial value 0; together
  // they cover whole 12-byte blocks and tails of 6, 11 and 11 bytes.
  const struct {
    const char *text;
    uint32_t hash;
  } cases[] = {
      {"foobar", 0x9D3FFA02u},
      {"hello world", 0x1AA919E6u},
      {"           ", 0xF55976FAu},
      {"1234567890abcdefghijklmnopqstuvwxyz", 0x49EAEE3Eu},
  };
  for (const auto &c : cases)
    EXPECT_EQ(cvc_hash_lookup2(c.text, std::strlen(c.text), 0), c.hash) << c.text;
  // the initial value enters the hash
  EXPECT_NE(cvc_hash_lookup2("foobar", 6, 1), 0x9D3FFA02u);
}

TEST(hash_lookup2, BucketCountForSizeHint) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 101},      {1, 101},      {100, 101},       {101, 101},   {102, 199},
      {1000, 1021},  {4094, 8191},  {65521, 65521},   {65522, 65521},
      {70000, 65521}, {UINT64_MAX, 65521},
  };
  for (const auto &[hint, buckets] : cases) {
    EXPECT_EQ(cvc_hashtable_bucket_count_for(hint), buckets) << "hint " << hint;
  }
  cvc_hashtable *t = cvc_hashtable_new(10, 70000, 0, CVC_HASHTABLE_KEY_COPY, nullptr);
  EXPECT_EQ(t->bucket_count, 65521u);
  cvc_hashtable_free(t, false);
}

TEST_F(hashtable_test, NumberKeysHaveFixedLength) {
  cvc_hashtable *t32 = cvc_hashtable_new(100, 10, 60, CVC_HASHTABLE_KEY_U32, record_release);
  uint32_t k32 = 0x01020304;
  EXPECT_EQ(cvc_hashtable_put(t32, &k32, 1, val(1)), nullptr);  // length ignored
  EXPECT_EQ(cvc_hashtable_get(t32, &k32, 4, nullptr), val(1));
  EXPECT_EQ(cvc_hashtable_get(t32, &k32, 99, nullptr), val(1));
  EXPECT_EQ(t32->use_list->first->entry->key_len, 4u);
  uint32_t other = 0x01020305;
  EXPECT_EQ(cvc_hashtable_get(t32, &other, 4, nullptr), nullptr);

  cvc_hashtable *t64 = cvc_hashtable_new(100, 10, 60, CVC_HASHTABLE_KEY_U64, record_release);
  uint64_t k64 = 0x1122334455667788ull;
  uint64_t low_same = 0x0000000055667788ull;  // same low 32 bits
  EXPECT_EQ(cvc_hashtable_put(t64, &k64, 0, val(2)), nullptr);
  EXPECT_EQ(cvc_hashtable_get(t64, &k64, 0, nullptr), val(2));
  EXPECT_EQ(cvc_hashtable_get(t64, &low_same, 8, nullptr), nullptr);
  // the key lives in the entry: the caller's variable may change
  k64 = 7;
  uint64_t again = 0x1122334455667788ull;
  EXPECT_EQ(cvc_hashtable_remove(t64, &again, 8), val(2));
  EXPECT_EQ(t64->entry_count, 0u);

  cvc_hashtable_free(t32, false);
  cvc_hashtable_free(t64, false);
  EXPECT_TRUE(g_released.empty()) << "remove and free without the flag release nothing";
  expect_heap_back_to_baseline();
}

TEST_F(hashtable_test, CopiedAndReferencedKeys) {
  cvc_hashtable *copy = cvc_hashtable_new(100, 10, 60, CVC_HASHTABLE_KEY_COPY, record_release);
  cvc_hashtable *ref = cvc_hashtable_new(100, 10, 60, CVC_HASHTABLE_KEY_REF, record_release);
  char buf[80];
  std::memset(buf, 'k', sizeof buf);
  EXPECT_EQ(cvc_hashtable_put(copy, buf, 70, val(1)), nullptr);
  EXPECT_EQ(cvc_hashtable_put(ref, buf, 70, val(2)), nullptr);
  // keys differ by length alone
  EXPECT_EQ(cvc_hashtable_get(copy, buf, 69, nullptr), nullptr);
  EXPECT_EQ(cvc_hashtable_put(copy, buf, 0, val(3)), nullptr);  // empty key
  EXPECT_EQ(cvc_hashtable_get(copy, "", 0, nullptr), val(3));

  std::string original(buf, 70);
  std::memset(buf, 'x', sizeof buf);
  // the copied key kept the old bytes; the referenced one sees the new ones
  EXPECT_EQ(cvc_hashtable_get(copy, original.data(), 70, nullptr), val(1));
  EXPECT_EQ(cvc_hashtable_get(copy, buf, 70, nullptr), nullptr);
  EXPECT_NE(copy->use_list->last->entry->key, static_cast<const void *>(original.data()));
  EXPECT_EQ(ref->use_list->first->entry->key, static_cast<const void *>(buf));

  cvc_hashtable_free(copy, true);
  cvc_hashtable_free(ref, true);
  // released in use order: the empty key, then the looked-up long one
  ASSERT_EQ(g_released.size(), 3u);
  EXPECT_EQ(g_released[0].key, "");
  EXPECT_EQ(g_released[1].key, std::string(70, 'k'));
  EXPECT_EQ(g_released[1].value, val(1));
  EXPECT_EQ(g_released[2].key_ptr, static_cast<const void *>(buf));
  expect_heap_back_to_baseline();
}

TEST_F(hashtable_test, Utf16TextKeys) {
  cvc_hashtable *t = cvc_hashtable_new(100, 100, 60, CVC_HASHTABLE_KEY_COPY, nullptr);
  EXPECT_EQ(cvc_hashtable_put_u16(t, u"Security", val(1)), nullptr);
  EXPECT_EQ(cvc_hashtable_put_u16(t, u"Sécurité", val(2)), nullptr);
  EXPECT_EQ(cvc_hashtable_get_u16(t, u"Security", nullptr), val(1));
  EXPECT_EQ(cvc_hashtable_get_u16(t, u"Sécurité", nullptr), val(2));
  EXPECT_EQ(t->use_list->first->entry->key_len, 16u) << "two bytes per unit";
  // the same letters in 8-bit text are another key
  EXPECT_EQ(cvc_hashtable_get(t, "Security", 8, nullptr), nullptr);
  EXPECT_EQ(cvc_hashtable_get_u16(t, u"security", nullptr), nullptr);
  EXPECT_EQ(cvc_hashtable_remove_u16(t, u"Security"), val(1));
  EXPECT_EQ(cvc_hashtable_get_u16(t, u"Security", nullptr), nullptr);
  cvc_hashtable_free(t, false);
}

TEST_F(hashtable_test, PutReplacesWithoutReleasing) {
  cvc_hashtable *t = cvc_hashtable_new(100, 10, 60, CVC_HASHTABLE_KEY_COPY, record_release);
  EXPECT_EQ(cvc_hashtable_put(t, "a", 1, val(1)), nullptr);
  EXPECT_EQ(cvc_hashtable_put(t, "b", 1, val(2)), nullptr);
  EXPECT_EQ(cvc_hashtable_put(t, "a", 1, val(3)), val(1));
  EXPECT_EQ(t->entry_count, 2u);
  EXPECT_EQ(use_order(t), (std::vector<std::string>{"b", "a"})) << "a store refreshes the use";
  EXPECT_EQ(cvc_hashtable_get(t, "a", 1, nullptr), val(3));
  EXPECT_TRUE(g_released.empty());
  cvc_hashtable_free(t, false);
}

TEST_F(hashtable_test, StoreThatReachesTheMaximumEvictsOldestUses) {
  const struct {
    uint64_t max;
    size_t evicted;
  } cases[] = {{50, 6}, {100, 11}, {101, 2}, {1000, 11}, {2, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE("maximum " + std::to_string(c.max));
    g_released.clear();
    cvc_hashtable *t = cvc_hashtable_new(c.max, c.max, 60, CVC_HASHTABLE_KEY_U32, record_release);
    for (uint32_t k = 0; k + 1 < c.max; k++) cvc_hashtable_put(t, &k, 4, val(k + 1));
    EXPECT_TRUE(g_released.empty());
    // Touch key 0: it is no longer the least recently used.
    uint32_t zero = 0;
    cvc_hashtable_get(t, &zero, 4, nullptr);
    uint32_t last = static_cast<uint32_t>(c.max - 1);
    EXPECT_EQ(cvc_hashtable_put(t, &last, 4, val(c.max)), nullptr);
    ASSERT_EQ(g_released.size(), c.evicted);
    EXPECT_EQ(t->entry_count, c.max - c.evicted);
    for (size_t i = 0; i < c.evicted; i++) {
      uint32_t expect = c.max == 2 ? 0 : static_cast<uint32_t>(i + 1);
      uint32_t got;
      std::memcpy(&got, g_released[i].key.data(), 4);
      EXPECT_EQ(got, expect);
      EXPECT_EQ(g_released[i].value, val(expect + 1));
    }
    if (c.max > 2) {
      EXPECT_EQ(cvc_hashtable_get(t, &zero, 4, nullptr), val(1));
    }
    EXPECT_EQ(cvc_hashtable_get(t, &last, 4, nullptr), val(c.max));
    cvc_hashtable_free(t, false);
  }
  expect_heap_back_to_baseline();
}

TEST_F(hashtable_test, TableOfMaximumOneKeepsNothing) {
  cvc_hashtable *t = cvc_hashtable_new(1, 1, 60, CVC_HASHTABLE_KEY_COPY, record_release);
  EXPECT_EQ(cvc_hashtable_put(t, "k", 1, val(5)), nullptr);
  EXPECT_EQ(t->entry_count, 0u);
  EXPECT_EQ(cvc_hashtable_get(t, "k", 1, nullptr), nullptr);
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].value, val(5)) << "the stored value is released, not lost";
  cvc_hashtable_free(t, true);
  EXPECT_EQ(g_released.size(), 1u);
  expect_heap_back_to_baseline();
}

TEST_F(hashtable_test, AgeIsReportedAndOnlyAStoreRenewsIt) {
  cvc_hashtable *t = cvc_hashtable_new(100, 10, 0, CVC_HASHTABLE_KEY_COPY, nullptr);
  cvc_hashtable *forever = cvc_hashtable_new(100, 10, UINT64_MAX, CVC_HASHTABLE_KEY_COPY, nullptr);
  wait_next_second();
  cvc_hashtable_put(t, "k", 1, val(1));
  cvc_hashtable_put(forever, "k", 1, val(1));
  bool expired = true;
  EXPECT_EQ(cvc_hashtable_get(t, "k", 1, &expired), val(1));
  EXPECT_FALSE(expired) << "stored this second";

  wait_next_second();
  EXPECT_EQ(cvc_hashtable_get(t, "k", 1, &expired), val(1)) << "old values are still returned";
  EXPECT_TRUE(expired);
  EXPECT_EQ(cvc_hashtable_get(t, "k", 1, &expired), val(1));
  EXPECT_TRUE(expired) << "a lookup does not renew the age";
  EXPECT_EQ(cvc_hashtable_get(forever, "k", 1, &expired), val(1));
  EXPECT_FALSE(expired) << "the largest age limit does not wrap around";

  EXPECT_EQ(cvc_hashtable_put(t, "k", 1, val(2)), val(1));
  EXPECT_EQ(cvc_hashtable_get(t, "k", 1, &expired), val(2));
  EXPECT_FALSE(expired) << "a store renews the age";
  cvc_hashtable_free(t, false);
  cvc_hashtable_free(forever, false);
}

TEST_F(hashtable_test, ClearReleasesOldestFirstAndLeavesAUsableTable) {
  cvc_hashtable *t = cvc_hashtable_new(100, 10, 60, CVC_HASHTABLE_KEY_COPY, record_release);
  const char *keys[] = {"one", "two", "three", "four"};
  for (uintptr_t i = 0; i < 4; i++) cvc_hashtable_put(t, keys[i], std::strlen(keys[i]), val(i + 1));
  cvc_hashtable_get(t, "one", 3, nullptr);
  cvc_hashtable_clear(t);
  ASSERT_EQ(g_released.size(), 4u);
  EXPECT_EQ(g_released[0].key, "two");
  EXPECT_EQ(g_released[3].key, "one");
  EXPECT_EQ(t->entry_count, 0u);
  EXPECT_EQ(t->use_list->first, nullptr);
  EXPECT_EQ(cvc_hashtable_get(t, "two", 3, nullptr), nullptr);
  EXPECT_EQ(cvc_hashtable_put(t, "two", 3, val(9)), nullptr);
  EXPECT_EQ(cvc_hashtable_get(t, "two", 3, nullptr), val(9));
  g_released.clear();
  cvc_hashtable_free(t, true);
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].value, val(9));
  expect_heap_back_to_baseline();
}

TEST(hashtable_death, ZeroMaximumIsFatal) {
  EXPECT_DEATH(cvc_hashtable_new(0, 100, 60, CVC_HASHTABLE_KEY_COPY, nullptr),
               "\\(22\\) Invalid hashtable parameters \\(0, 100\\)");
}

// A reference model of the table: a map and a recency list.
struct model {
  uint64_t max;
  std::list<std::string> lru;
  std::map<std::string, std::pair<std::list<std::string>::iterator, void *>> m;
  std::vector<std::string> evicted;

  void *get(const std::string &k) {
    auto it = m.find(k);
    if (it == m.end()) return nullptr;
    lru.splice(lru.end(), lru, it->second.first);
    return it->second.second;
  }
  void *put(const std::string &k, void *v) {
    auto it = m.find(k);
    if (it != m.end()) {
      void *old = it->second.second;
      lru.splice(lru.end(), lru, it->second.first);
      it->second.second = v;
      return old;
    }
    lru.push_back(k);
    m[k] = {std::prev(lru.end()), v};
    if (m.size() >= max) {
      uint64_t n = (max <= 100 ? max / 10 : max / 100) + 1;
      for (uint64_t i = 0; i < n && !lru.empty(); i++) {
        evicted.push_back(lru.front());
        m.erase(lru.front());
        lru.pop_front();
      }
    }
    return nullptr;
  }
  void *remove(const std::string &k) {
    auto it = m.find(k);
    if (it == m.end()) return nullptr;
    void *v = it->second.second;
    lru.erase(it->second.first);
    m.erase(it);
    return v;
  }
};

// Random puts, gets and removes against the model: same results, same
// evictions, same recency order, for every key type.
TEST_F(hashtable_test, MatchesReferenceModel) {
  const struct {
    int key_type;
    uint64_t max;
    size_t pool;
  } cases[] = {
      {CVC_HASHTABLE_KEY_COPY, 23, 60},   {CVC_HASHTABLE_KEY_COPY, 1000, 3000},
      {CVC_HASHTABLE_KEY_REF, 150, 300},  {CVC_HASHTABLE_KEY_U32, 37, 100},
      {CVC_HASHTABLE_KEY_U64, 400, 900},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("key type " + std::to_string(c.key_type) + ", maximum " +
                 std::to_string(c.max));
    std::mt19937 rng(1234);
    // Keys: text of 0..40 bytes (lengths on both sides of the hash's
    // 12-byte blocks) or numbers; many collide in the 101 buckets.
    std::vector<std::string> pool;
    for (size_t i = 0; i < c.pool; i++) {
      if (c.key_type == CVC_HASHTABLE_KEY_U32) {
        uint32_t v = static_cast<uint32_t>(i * 2654435761u);
        pool.emplace_back(reinterpret_cast<const char *>(&v), 4);
      } else if (c.key_type == CVC_HASHTABLE_KEY_U64) {
        uint64_t v = (static_cast<uint64_t>(i) << 32) | 7;
        pool.emplace_back(reinterpret_cast<const char *>(&v), 8);
      } else {
        std::string k = "key-" + std::to_string(i);
        k.resize(i % 41, static_cast<char>('a' + i % 26));
        if (std::find(pool.begin(), pool.end(), k) != pool.end()) k += "#" + std::to_string(i);
        pool.push_back(k);
      }
    }
    g_released.clear();
    cvc_hashtable *t = cvc_hashtable_new(c.max, 1, 3600, c.key_type, record_release);
    model ref{c.max, {}, {}, {}};
    uintptr_t next_value = 1;
    for (int step = 0; step < 20000; step++) {
      const std::string &k = pool[rng() % pool.size()];
      unsigned op = rng() % 10;
      if (op < 5) {
        void *v = val(next_value++);
        ASSERT_EQ(cvc_hashtable_put(t, k.data(), k.size(), v), ref.put(k, v)) << "step " << step;
      } else if (op < 8) {
        ASSERT_EQ(cvc_hashtable_get(t, k.data(), k.size(), nullptr), ref.get(k)) << "step " << step;
      } else {
        ASSERT_EQ(cvc_hashtable_remove(t, k.data(), k.size()), ref.remove(k)) << "step " << step;
      }
      ASSERT_EQ(t->entry_count, ref.m.size()) << "step " << step;
    }
    ASSERT_FALSE(ref.evicted.empty());
    std::vector<std::string> released;
    for (const auto &r : g_released) released.push_back(r.key);
    EXPECT_EQ(released, ref.evicted);
    EXPECT_EQ(use_order(t), std::vector<std::string>(ref.lru.begin(), ref.lru.end()));
    // every chain holds exactly the entries that hash to it
    uint64_t chained = 0;
    for (uint32_t b = 0; b < t->bucket_count; b++)
      for (const cvc_hashtable_entry *e = t->buckets[b]; e != nullptr; e = e->next, chained++)
        EXPECT_EQ(cvc_hash_lookup2(e->key, e->key_len, 0) % t->bucket_count, b);
    EXPECT_EQ(chained, ref.m.size());
    cvc_hashtable_free(t, false);
  }
  expect_heap_back_to_baseline();
}

}  // namespace
