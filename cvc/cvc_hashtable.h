// The collectors' cache table: separate chaining over a prime number of
// buckets, bounded by a maximum entry count with least-recently-used
// eviction, and an age limit that lookups report (the caller decides what
// an old entry means). Entries and use-list nodes live on the private heap
// (cvc_heap.h). A table is used by one thread; it takes no lock.
//
// Keys are byte strings given by address and length. Four key types:
//   CVC_HASHTABLE_KEY_U32  a 32-bit number held in the entry (length 4)
//   CVC_HASHTABLE_KEY_U64  a 64-bit number held in the entry (length 8)
//   CVC_HASHTABLE_KEY_COPY bytes copied into a buffer the entry owns
//   any other value        bytes referenced: the caller keeps them alive
// For the two number types the length passed is ignored (forced to 4 or
// 8). UTF-16 text keys are the bytes of their char16_t units without a
// terminator; the _u16 helpers below pass them so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum {
  CVC_HASHTABLE_KEY_REF = 0,
  CVC_HASHTABLE_KEY_U32 = 1,
  CVC_HASHTABLE_KEY_U64 = 2,
  CVC_HASHTABLE_KEY_COPY = 3,
};

// Called when an entry goes away by eviction, clear, or free with the
// callback flag; never for remove or for a value replaced by put.
typedef void (*cvc_hashtable_release_fn)(const void *key, size_t key_len,
                                         void *value);

struct cvc_hashtable_entry;

// Node of the use list: least recently used first.
struct cvc_hashtable_node {
  cvc_hashtable_node *prev;
  cvc_hashtable_node *next;
  cvc_hashtable_entry *entry;
};

struct cvc_hashtable_list {
  cvc_hashtable_node *first;
  cvc_hashtable_node *last;
};

struct cvc_hashtable_entry {
  const void *key;         // key_inline, the owned copy, or the caller's
  size_t key_len;
  uint8_t key_inline[8];   // number keys
  void *value;
  int64_t stored;          // time of the last put, seconds since 1970
  cvc_hashtable_entry *next;  // in the bucket's chain
  cvc_hashtable_node *node;   // in the use list
};

struct cvc_hashtable {
  int key_type;
  uint32_t bucket_count;
  uint64_t entry_count;
  uint64_t max_entries;  // reaching it evicts
  uint64_t age_limit;    // seconds
  cvc_hashtable_release_fn release;
  cvc_hashtable_entry **buckets;
  cvc_hashtable_list *use_list;
};

// Bob Jenkins' lookup2 hash (1996) of the bytes, with the given initial
// value (the tables use 0).
uint32_t cvc_hash_lookup2(const void *key, size_t len, uint32_t initval);

// The bucket count for a size hint: the first of 101, 199, 293, 397, 509,
// 1021, 2053, 4093, 8191, 16381, 32771, 65521 not below the hint; 65521
// for any larger hint.
uint32_t cvc_hashtable_bucket_count_for(uint64_t size_hint);

// A new empty table. max_entries 0 is fatal (code 22).
cvc_hashtable *cvc_hashtable_new(uint64_t max_entries, uint64_t size_hint,
                                 uint64_t age_limit, int key_type,
                                 cvc_hashtable_release_fn release);

// The value stored under the key, or null. A hit becomes the most recently
// used entry; *expired (when given) tells whether more than the age limit
// has passed since the entry was last stored. An expired value is still
// returned.
void *cvc_hashtable_get(cvc_hashtable *t, const void *key, size_t key_len,
                        bool *expired);
// Stores the value under the key (now, most recently used) and returns the
// value it replaced, or null for a new entry. A new entry that brings the
// table to its maximum evicts the least recently used entries: a tenth of
// the maximum (a hundredth above 100 entries) plus one.
void *cvc_hashtable_put(cvc_hashtable *t, const void *key, size_t key_len,
                        void *value);
// Takes the entry out and returns its value (null when there is none).
void *cvc_hashtable_remove(cvc_hashtable *t, const void *key, size_t key_len);
// Removes every entry, least recently used first, releasing each value.
void cvc_hashtable_clear(cvc_hashtable *t);
// Frees the table and its entries; with call_release every value is
// released first. Null is ignored.
void cvc_hashtable_free(cvc_hashtable *t, bool call_release);

// UTF-16 text keys.
inline void *cvc_hashtable_get_u16(cvc_hashtable *t, std::u16string_view key,
                                   bool *expired) {
  return cvc_hashtable_get(t, key.data(), key.size() * sizeof(char16_t), expired);
}
inline void *cvc_hashtable_put_u16(cvc_hashtable *t, std::u16string_view key,
                                   void *value) {
  return cvc_hashtable_put(t, key.data(), key.size() * sizeof(char16_t), value);
}
inline void *cvc_hashtable_remove_u16(cvc_hashtable *t, std::u16string_view key) {
  return cvc_hashtable_remove(t, key.data(), key.size() * sizeof(char16_t));
}
