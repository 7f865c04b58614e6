// The runtime cache: values of cacheable derives, keyed by the program's
// source digest, the adapter-version hash, the derive's name and the versions
// of its dependencies, under one of three eviction policies.
//
// A run only looks entries up while it runs; it commits its hits and offers
// its computed entries in one uninterrupted step after it has succeeded, so
// a failed run leaves the cache as it found it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/value.h"
#include "runtime/runtime.h"

namespace kestu::runtime {

struct CacheEntry {
  base::Value value;
  std::optional<std::u16string> version;
  std::size_t bytes = 0;
  double costMs = 0;
  // Bookkeeping only: a hit records its tick without replacing the entry,
  // so runs holding the entry still recognise it at their commit.
  mutable std::uint64_t access = 0;
};
using CacheEntryPtr = std::shared_ptr<const CacheEntry>;

enum class CachePolicy { Fifo, Lru, CostAware };

struct CacheStats {
  double hits = 0;
  double misses = 0;
  double admissions = 0;
  double evictions = 0;
  double rejections = 0;
  double oversizedEntries = 0;
  double computedEntries = 0;
  double computeMs = 0;
  double estimatedAvoidedComputeMs = 0;
  double invalidTimings = 0;
  bool countersSaturated = false;
};

// The cache token and its state in one host object. Only createRuntimeCache
// makes one, so a token cannot be forged from data.
class RuntimeCache : public base::HostObject {
 public:
  CachePolicy policy() const { return policy_; }
  std::size_t maxBytes() const { return maxBytes_; }
  std::size_t maxEntries() const { return maxEntries_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t entryCount() const { return index_.size(); }
  const CacheStats& stats() const { return stats_; }

  // A plain lookup: no counters, no reordering.
  CacheEntryPtr lookup(std::u16string_view key) const;

  // Commit operations; they never fail.
  void hit(const std::u16string& key, const CacheEntryPtr& entry);
  void put(const std::u16string& key, base::Value value, std::optional<std::u16string> version,
           std::optional<double> costMs);
  // Adds to a counter, saturating at 2^53 - 1.
  void count(double CacheStats::*counter, double amount = 1);

  // Keys in eviction order (first = next to evict).
  std::vector<std::u16string> keys() const;

  // Only createRuntimeCache can name the key, so only it constructs caches.
  class Passkey {
    Passkey() = default;
    friend base::Value createRuntimeCache(const base::Value& options);
  };
  RuntimeCache(Passkey, CachePolicy policy, std::size_t maxBytes, std::size_t maxEntries)
      : policy_(policy), maxBytes_(maxBytes), maxEntries_(maxEntries) {}

 private:
  struct Slot {
    std::list<std::u16string>::iterator position;
    CacheEntryPtr entry;
  };
  void removeSlot(std::unordered_map<std::u16string, Slot>::iterator it);

  CachePolicy policy_;
  std::size_t maxBytes_;
  std::size_t maxEntries_;
  std::size_t bytes_ = 0;
  std::uint64_t tick_ = 0;
  CacheStats stats_;
  std::list<std::u16string> order_;
  std::unordered_map<std::u16string, Slot> index_;
};

// The cache behind a token, or null when `token` is not one that
// createRuntimeCache issued.
RuntimeCache* cacheOf(const base::Value& token);

// The entry size: UTF-8 bytes of the key, of the value's JSON text form and
// of the version text.
std::size_t cacheEntryBytes(std::u16string_view key, const base::Value& value,
                            const std::optional<std::u16string>& version);

}  // namespace kestu::runtime
