#include "cvc_hashtable.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cvc_heap.h"
#include "tmr_system.h"

namespace {

const uint32_t kBucketCounts[] = {101,  199,  293,  397,   509,   1021,
                                  2053, 4093, 8191, 16381, 32771, 65521};

// lookup2's reversible mix of three 32-bit values.
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

inline uint32_t le32(const uint8_t *p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void *heap_alloc_or_die(size_t size) {
  void *p = cvc_heap_alloc(size);
  if (p == nullptr) tmr_system_out_of_memory("HeapAlloc()");
  return p;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Number keys have a fixed length whatever the caller passed.
size_t effective_length(const cvc_hashtable *t, size_t key_len) {
  if (t->key_type == CVC_HASHTABLE_KEY_U32) return 4;
  if (t->key_type == CVC_HASHTABLE_KEY_U64) return 8;
  return key_len;
}

uint32_t bucket_of(const cvc_hashtable *t, const void *key, size_t len) {
  return cvc_hash_lookup2(key, len, 0) % t->bucket_count;
}

bool same_key(const cvc_hashtable *t, const cvc_hashtable_entry *e,
              const void *key, size_t len) {
  if (e->key_len != len) return false;
  if (t->key_type == CVC_HASHTABLE_KEY_U32 || t->key_type == CVC_HASHTABLE_KEY_U64)
    return std::memcmp(e->key_inline, key, len) == 0;
  return len == 0 || std::memcmp(e->key, key, len) == 0;
}

// The entry for the key, or null; *prev_out receives its predecessor in
// the chain (or the chain's last entry when not found).
cvc_hashtable_entry *find(const cvc_hashtable *t, uint32_t bucket,
                          const void *key, size_t len,
                          cvc_hashtable_entry **prev_out) {
  cvc_hashtable_entry *prev = nullptr;
  for (cvc_hashtable_entry *e = t->buckets[bucket]; e != nullptr; e = e->next) {
    if (same_key(t, e, key, len)) {
      *prev_out = prev;
      return e;
    }
    prev = e;
  }
  *prev_out = prev;
  return nullptr;
}

void list_unlink(cvc_hashtable_list *l, cvc_hashtable_node *n) {
  if (n->prev != nullptr)
    n->prev->next = n->next;
  else
    l->first = n->next;
  if (n->next != nullptr)
    n->next->prev = n->prev;
  else
    l->last = n->prev;
  n->prev = n->next = nullptr;
}

void list_append(cvc_hashtable_list *l, cvc_hashtable_node *n) {
  n->prev = l->last;
  n->next = nullptr;
  if (l->last != nullptr)
    l->last->next = n;
  else
    l->first = n;
  l->last = n;
}

void move_to_end(cvc_hashtable_list *l, cvc_hashtable_node *n) {
  if (l->last == n) return;
  list_unlink(l, n);
  list_append(l, n);
}

void chain_unlink(cvc_hashtable *t, cvc_hashtable_entry *e) {
  uint32_t b = bucket_of(t, e->key, e->key_len);
  cvc_hashtable_entry **link = &t->buckets[b];
  while (*link != nullptr && *link != e) link = &(*link)->next;
  if (*link == e) *link = e->next;
}

// Frees the entry and its use-list node (already unlinked from both).
void destroy_entry(cvc_hashtable *t, cvc_hashtable_entry *e) {
  if (t->key_type == CVC_HASHTABLE_KEY_COPY)
    std::free(const_cast<void *>(e->key));
  cvc_heap_free(e->node);
  cvc_heap_free(e);
}

// Unlinks the least recently used entry and releases it; false when the
// table is empty.
bool drop_oldest(cvc_hashtable *t) {
  cvc_hashtable_node *n = t->use_list->first;
  if (n == nullptr) return false;
  cvc_hashtable_entry *e = n->entry;
  list_unlink(t->use_list, n);
  chain_unlink(t, e);
  t->entry_count--;
  if (t->release != nullptr) t->release(e->key, e->key_len, e->value);
  destroy_entry(t, e);
  return true;
}

void evict(cvc_hashtable *t) {
  uint64_t n = (t->max_entries <= 100 ? t->max_entries / 10 : t->max_entries / 100) + 1;
  for (uint64_t i = 0; i < n; i++)
    if (!drop_oldest(t)) break;
}

}  // namespace

uint32_t cvc_hash_lookup2(const void *key, size_t len, uint32_t initval) {
  const auto *k = static_cast<const uint8_t *>(key);
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
  size_t left = len;
  while (left >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    left -= 12;
  }
  c += static_cast<uint32_t>(len);
  // the lowest byte of c carries the length
  switch (left) {
    case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix(a, b, c);
  return c;
}

uint32_t cvc_hashtable_bucket_count_for(uint64_t size_hint) {
  for (uint32_t n : kBucketCounts)
    if (n >= size_hint) return n;
  return kBucketCounts[sizeof kBucketCounts / sizeof kBucketCounts[0] - 1];
}

cvc_hashtable *cvc_hashtable_new(uint64_t max_entries, uint64_t size_hint,
                                 uint64_t age_limit, int key_type,
                                 cvc_hashtable_release_fn release) {
  if (max_entries == 0)
    tmr_system_fatal(22, "Invalid hashtable parameters (%llu, %llu)",
                     static_cast<unsigned long long>(max_entries),
                     static_cast<unsigned long long>(size_hint));
  auto *t = static_cast<cvc_hashtable *>(std::calloc(1, sizeof(cvc_hashtable)));
  if (t == nullptr) tmr_system_out_of_memory("calloc()");
  t->key_type = key_type;
  t->max_entries = max_entries;
  t->age_limit = age_limit;
  t->release = release;
  t->bucket_count = cvc_hashtable_bucket_count_for(size_hint);
  t->buckets = static_cast<cvc_hashtable_entry **>(
      heap_alloc_or_die(t->bucket_count * sizeof(cvc_hashtable_entry *)));
  t->use_list =
      static_cast<cvc_hashtable_list *>(heap_alloc_or_die(sizeof(cvc_hashtable_list)));
  return t;
}

void *cvc_hashtable_get(cvc_hashtable *t, const void *key, size_t key_len,
                        bool *expired) {
  size_t len = effective_length(t, key_len);
  cvc_hashtable_entry *prev;
  cvc_hashtable_entry *e = find(t, bucket_of(t, key, len), key, len, &prev);
  if (e == nullptr) return nullptr;
  move_to_end(t->use_list, e->node);
  if (expired != nullptr) {
    int64_t now = now_seconds();
    // a clock that went back shows nothing as old
    *expired = now > e->stored &&
               static_cast<uint64_t>(now - e->stored) > t->age_limit;
  }
  return e->value;
}

void *cvc_hashtable_put(cvc_hashtable *t, const void *key, size_t key_len,
                        void *value) {
  size_t len = effective_length(t, key_len);
  uint32_t bucket = bucket_of(t, key, len);
  cvc_hashtable_entry *prev;
  cvc_hashtable_entry *e = find(t, bucket, key, len, &prev);
  if (e != nullptr) {
    void *old = e->value;
    move_to_end(t->use_list, e->node);
    e->stored = now_seconds();
    e->value = value;
    return old;
  }
  e = static_cast<cvc_hashtable_entry *>(heap_alloc_or_die(sizeof(cvc_hashtable_entry)));
  e->key_len = len;
  if (t->key_type == CVC_HASHTABLE_KEY_U32 || t->key_type == CVC_HASHTABLE_KEY_U64) {
    std::memcpy(e->key_inline, key, len);
    e->key = e->key_inline;
  } else if (t->key_type == CVC_HASHTABLE_KEY_COPY) {
    size_t cap = len == 0 ? 64 : (len + 63) / 64 * 64;
    void *copy = std::malloc(cap);
    if (copy == nullptr) tmr_system_out_of_memory("malloc()");
    if (len > 0) std::memcpy(copy, key, len);
    e->key = copy;
  } else {
    e->key = key;
  }
  // The time and value go in before a possible eviction: in a table of
  // maximum 1 the new entry is evicted at once and its value released.
  e->stored = now_seconds();
  e->value = value;
  if (prev != nullptr)
    prev->next = e;
  else
    t->buckets[bucket] = e;
  t->entry_count++;
  e->node = static_cast<cvc_hashtable_node *>(heap_alloc_or_die(sizeof(cvc_hashtable_node)));
  e->node->entry = e;
  list_append(t->use_list, e->node);
  if (t->entry_count >= t->max_entries) evict(t);
  return nullptr;
}

void *cvc_hashtable_remove(cvc_hashtable *t, const void *key, size_t key_len) {
  size_t len = effective_length(t, key_len);
  uint32_t bucket = bucket_of(t, key, len);
  cvc_hashtable_entry *prev;
  cvc_hashtable_entry *e = find(t, bucket, key, len, &prev);
  if (e == nullptr) return nullptr;
  if (prev != nullptr)
    prev->next = e->next;
  else
    t->buckets[bucket] = e->next;
  list_unlink(t->use_list, e->node);
  t->entry_count--;
  void *value = e->value;
  destroy_entry(t, e);
  return value;
}

void cvc_hashtable_clear(cvc_hashtable *t) {
  while (drop_oldest(t)) {
  }
}

void cvc_hashtable_free(cvc_hashtable *t, bool call_release) {
  if (t == nullptr) return;
  cvc_hashtable_node *n = t->use_list->first;
  while (n != nullptr) {
    cvc_hashtable_node *next = n->next;
    cvc_hashtable_entry *e = n->entry;
    if (call_release && t->release != nullptr) t->release(e->key, e->key_len, e->value);
    destroy_entry(t, e);
    n = next;
  }
  cvc_heap_free(t->buckets);
  cvc_heap_free(t->use_list);
  std::free(t);
}
