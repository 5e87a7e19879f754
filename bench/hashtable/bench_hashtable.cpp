// Cache table throughput: lookups (hits and misses) by key type and table
// size, stores into a full table (each one evicting in bursts), the churn
// of put-then-remove, and the private heap against the process heap for
// node-sized blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cvc_hashtable.h"
#include "cvc_heap.h"

namespace {

void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

std::vector<std::string> text_keys(size_t n, size_t len) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; i++) {
    // distinct in their first bytes whatever the length
    std::string k = std::to_string(i * 7919) + "\\Windows\\System32\\winevt\\Logs\\";
    k.resize(len, 'x');
    keys.push_back(k);
  }
  return keys;
}

// Lookups of present text keys: state.range(0) entries, key length
// state.range(1) bytes; the size hint equals the entry count.
void BM_GetHitText(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto keys = text_keys(n, static_cast<size_t>(state.range(1)));
  cvc_hashtable *t = cvc_hashtable_new(n * 2, n, 172800, CVC_HASHTABLE_KEY_COPY, nullptr);
  for (size_t i = 0; i < n; i++) cvc_hashtable_put(t, keys[i].data(), keys[i].size(), val(i + 1));
  size_t i = 0;
  bool expired;
  for (auto _ : state) {
    const std::string &k = keys[i];
    benchmark::DoNotOptimize(cvc_hashtable_get(t, k.data(), k.size(), &expired));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  cvc_hashtable_free(t, false);
}
BENCHMARK(BM_GetHitText)
    ->Args({100, 16})
    ->Args({1000, 16})
    ->Args({50000, 16})
    ->Args({50000, 64})
    ->Args({50000, 256});

// Lookups of absent keys: a whole chain is walked each time.
void BM_GetMissText(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto keys = text_keys(n * 2, 24);
  cvc_hashtable *t = cvc_hashtable_new(n * 2, n, 172800, CVC_HASHTABLE_KEY_COPY, nullptr);
  for (size_t i = 0; i < n; i++) cvc_hashtable_put(t, keys[i].data(), keys[i].size(), val(i + 1));
  size_t i = n;
  for (auto _ : state) {
    const std::string &k = keys[i];
    benchmark::DoNotOptimize(cvc_hashtable_get(t, k.data(), k.size(), nullptr));
    if (++i == 2 * n) i = n;
  }
  state.SetItemsProcessed(state.iterations());
  cvc_hashtable_free(t, false);
}
BENCHMARK(BM_GetMissText)->Arg(1000)->Arg(50000);

// 64-bit number keys, as the template caches use.
void BM_GetHitU64(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  cvc_hashtable *t = cvc_hashtable_new(n * 2, n, 172800, CVC_HASHTABLE_KEY_U64, nullptr);
  for (uint64_t k = 0; k < n; k++) cvc_hashtable_put(t, &k, 8, val(k + 1));
  uint64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvc_hashtable_get(t, &k, 8, nullptr));
    if (++k == n) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
  cvc_hashtable_free(t, false);
}
BENCHMARK(BM_GetHitU64)->Arg(1000)->Arg(65521);

// Stores of new keys into a table kept at its maximum: every store
// allocates an entry, a node and a key copy; every (max/100 + 1)th store
// reaches the maximum and evicts that many entries.
void BM_PutEvict(benchmark::State &state) {
  uint64_t max = static_cast<uint64_t>(state.range(0));
  cvc_hashtable *t = cvc_hashtable_new(max, max, 172800, CVC_HASHTABLE_KEY_COPY, nullptr);
  auto keys = text_keys(static_cast<size_t>(max) * 4, 32);
  size_t i = 0;
  for (auto _ : state) {
    const std::string &k = keys[i];
    cvc_hashtable_put(t, k.data(), k.size(), val(i + 1));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(t->entry_count);
  cvc_hashtable_free(t, false);
}
BENCHMARK(BM_PutEvict)->Arg(100)->Arg(50000);

// Replacing the value of present keys (no allocation).
void BM_PutReplace(benchmark::State &state) {
  size_t n = 10000;
  auto keys = text_keys(n, 32);
  cvc_hashtable *t = cvc_hashtable_new(n * 2, n, 172800, CVC_HASHTABLE_KEY_COPY, nullptr);
  for (size_t i = 0; i < n; i++) cvc_hashtable_put(t, keys[i].data(), keys[i].size(), val(i + 1));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvc_hashtable_put(t, keys[i].data(), keys[i].size(), val(i + 2)));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  cvc_hashtable_free(t, false);
}
BENCHMARK(BM_PutReplace);

// Insert then remove: allocation and release of one entry and node.
void BM_PutRemove(benchmark::State &state) {
  cvc_hashtable *t = cvc_hashtable_new(1u << 20, 4093, 172800, CVC_HASHTABLE_KEY_U32, nullptr);
  for (uint32_t k = 0; k < 4000; k++) cvc_hashtable_put(t, &k, 4, val(k + 1));
  uint32_t k = 100000;
  for (auto _ : state) {
    cvc_hashtable_put(t, &k, 4, val(1));
    benchmark::DoNotOptimize(cvc_hashtable_remove(t, &k, 4));
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
  cvc_hashtable_free(t, false);
}
BENCHMARK(BM_PutRemove);

// Node-sized blocks: private heap versus the process heap, allocated in a
// batch and freed in another order.
template <bool Private>
void BM_NodeAlloc(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void *> blocks(4096);
  auto release = [](void *p) {
    if constexpr (Private)
      cvc_heap_free(p);
    else
      std::free(p);
  };
  for (auto _ : state) {
    for (void *&p : blocks) {
      if constexpr (Private)
        p = cvc_heap_alloc(size);
      else
        p = std::calloc(1, size);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) release(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) release(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}
BENCHMARK(BM_NodeAlloc<true>)->Name("BM_NodeAlloc/private_heap")->Arg(24)->Arg(56);
BENCHMARK(BM_NodeAlloc<false>)->Name("BM_NodeAlloc/calloc")->Arg(24)->Arg(56);

}  // namespace

BENCHMARK_MAIN();
