/*
 * Keeps computed values under a byte bound and an entry bound, and decides what to admit and what
 * to evict. createRuntimeCache checks the options and issues the token; lookup then reads without
 * side effects, while hit and put change the state. Each key has one node in order_ and one slot
 * in index_ that points at that node, and bytes_ is the sum of the held entries' sizes, so the
 * three must change together. Fifo and lru evict from the front of order_, whereas cost-aware
 * ranks entries by compute time per byte before anything is removed.
 */
#include "runtime/cache.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text.h"
#include "runtime/limits.h"
#include "runtime/values.h"

namespace kestu::runtime {

namespace {

// Both ends are inclusive. Fractions and out-of-range numbers are refused here, which is what lets
// the callers cast to size_t without loss.
bool safeIntegerIn(const base::Value& v, double lo, double hi) {
  if (!v.isNumber()) return false;
  double x = v.asNumber();
  return isSafeInteger(x) && x >= lo && x <= hi;
}

std::u16string_view policyName(CachePolicy policy) {
  switch (policy) {
    case CachePolicy::Fifo:
      return u"fifo";
    case CachePolicy::Lru:
      return u"lru";
    case CachePolicy::CostAware:
      return u"cost-aware";
  }
  return u"fifo";
}

}  // namespace

// An absent version adds nothing, just as an empty one does. Lengths are in UTF-8 bytes, not code
// units: the key "clé" counts 4.
std::size_t cacheEntryBytes(std::u16string_view key, const base::Value& value,
                            const std::optional<std::u16string>& version) {
  return base::utf8Length(key) + byteSize(value) + (version ? base::utf8Length(*version) : 0);
}

base::Value createRuntimeCache() {
  return createRuntimeCache(base::Value(std::make_shared<const base::Map>()));
}

base::Value createRuntimeCache(const base::Value& options) {
  const base::Map& members = dataKeys(options, "CACHE_SCHEMA");
  for (const auto& [key, value] : members) {
    // Unknown names are refused first; after that, a missing option keeps its default. Zero is a
    // valid bound and gives a cache that admits nothing.
    if (key != u"policy" && key != u"maxBytes" && key != u"maxEntries")
      fail("CACHE_SCHEMA", "Неизвестная настройка кеша.");
  }
  const char* bad = "Неверная политика или границы кеша.";
  CachePolicy policy = CachePolicy::Fifo;
  if (const base::Value* p = members.find(u"policy")) {
    if (!p->isText()) fail("CACHE_SCHEMA", bad);
    const std::u16string& name = p->asText();
    if (name == u"fifo")
      policy = CachePolicy::Fifo;
    else if (name == u"lru")
      policy = CachePolicy::Lru;
    else if (name == u"cost-aware")
      policy = CachePolicy::CostAware;
    else
      fail("CACHE_SCHEMA", bad);
  }
  std::size_t maxBytes = RUNTIME_LIMITS.cacheBytes;
  if (const base::Value* b = members.find(u"maxBytes")) {
    if (!safeIntegerIn(*b, 0, static_cast<double>(RUNTIME_CACHE_LIMITS.maxBytes)))
      fail("CACHE_SCHEMA", bad);
    maxBytes = static_cast<std::size_t>(b->asNumber());
  }
  std::size_t maxEntries = 1024;
  if (const base::Value* e = members.find(u"maxEntries")) {
    if (!safeIntegerIn(*e, 0, static_cast<double>(RUNTIME_CACHE_LIMITS.maxEntries)))
      fail("CACHE_SCHEMA", bad);
    maxEntries = static_cast<std::size_t>(e->asNumber());
  }
  return base::Value(std::static_pointer_cast<base::HostObject>(
      std::make_shared<RuntimeCache>(RuntimeCache::Passkey(), policy, maxBytes, maxEntries)));
}

RuntimeCache* cacheOf(const base::Value& token) { return token.objectAs<RuntimeCache>(); }

base::Value runtimeCacheStats(const base::Value& token) {
  const RuntimeCache* cache = cacheOf(token);
  if (!cache) fail("CACHE_SCHEMA", "Кеш должен быть создан createRuntimeCache().");
  // The counters are copied into a new map, so a result already handed out does not follow later
  // changes to the cache.
  const CacheStats& s = cache->stats();
  base::MapBuilder out;
  out.set("policy", base::Value(std::u16string(policyName(cache->policy()))));
  out.set("maxBytes", base::number(static_cast<double>(cache->maxBytes())));
  out.set("maxEntries", base::number(static_cast<double>(cache->maxEntries())));
  out.set("accounting", base::text("v03-utf8-key-json-value-version-estimate"));
  out.set("accountedBytes", base::number(static_cast<double>(cache->bytes())));
  out.set("entries", base::number(static_cast<double>(cache->entryCount())));
  out.set("hits", base::number(s.hits));
  out.set("misses", base::number(s.misses));
  out.set("admissions", base::number(s.admissions));
  out.set("evictions", base::number(s.evictions));
  out.set("rejections", base::number(s.rejections));
  out.set("oversizedEntries", base::number(s.oversizedEntries));
  out.set("computedEntries", base::number(s.computedEntries));
  out.set("computeMs", base::number(s.computeMs));
  out.set("estimatedAvoidedComputeMs", base::number(s.estimatedAvoidedComputeMs));
  out.set("invalidTimings", base::number(s.invalidTimings));
  out.set("countersSaturated", base::boolean(s.countersSaturated));
  return base::Value(out.build());
}

// The returned pointer shares ownership, so a run can go on using the entry after it has been
// evicted or replaced.
CacheEntryPtr RuntimeCache::lookup(std::u16string_view key) const {
  auto it = index_.find(std::u16string(key));
  return it == index_.end() ? nullptr : it->second.entry;
}

std::vector<std::u16string> RuntimeCache::keys() const { return {order_.begin(), order_.end()}; }

void RuntimeCache::count(double CacheStats::*counter, double amount) {
  double next = stats_.*counter + amount;
  // A sum that is not finite also lands on the ceiling. The flag is never cleared here, so once
  // set it marks the statistics as lower bounds for good.
  if (!std::isfinite(next) || next > MAX_SAFE_INTEGER) {
    stats_.*counter = MAX_SAFE_INTEGER;
    stats_.countersSaturated = true;
  } else {
    stats_.*counter = next;
  }
}

void RuntimeCache::removeSlot(std::unordered_map<std::u16string, Slot>::iterator it) {
  // The size and the list position are read through the iterator, so the index slot has to be
  // erased last.
  bytes_ -= it->second.entry->bytes;
  order_.erase(it->second.position);
  index_.erase(it);
}

void RuntimeCache::hit(const std::u16string& key, const CacheEntryPtr& entry) {
  // Counted before the check below, because the run did use the value even if the entry has since
  // left the cache.
  count(&CacheStats::hits);
  count(&CacheStats::estimatedAvoidedComputeMs, entry->costMs);
  auto it = index_.find(key);
  if (it == index_.end() || it->second.entry != entry)
    return;  // replaced or evicted since the lookup
  entry->access = ++tick_;
  // splice relinks the node without invalidating the position stored in the slot. Under fifo a hit
  // leaves the order alone, and cost-aware uses only the access tick, to break ties.
  if (policy_ == CachePolicy::Lru) order_.splice(order_.end(), order_, it->second.position);
}

void RuntimeCache::put(const std::u16string& key, base::Value value,
                       std::optional<std::u16string> version, std::optional<double> costMs) {
  count(&CacheStats::computedEntries);
  // Without a measured time the value cannot be ranked, so it is turned away under every policy.
  // Here, as in the other rejections, an entry already held under the key stays.
  if (!costMs) {
    count(&CacheStats::invalidTimings);
    count(&CacheStats::rejections);
    return;
  }
  count(&CacheStats::computeMs, *costMs);
  // Measured before the value and version are moved into the candidate.
  const std::size_t size = cacheEntryBytes(key, value, version);
  if (size > maxBytes_) {
    count(&CacheStats::oversizedEntries);
    count(&CacheStats::rejections);
    return;
  }
  // Without this test a bound of zero entries would admit the value and evict it again at once,
  // distorting both counters.
  if (maxEntries_ == 0 || maxBytes_ == 0) {
    count(&CacheStats::rejections);
    return;
  }
  auto old = index_.find(key);
  const CacheEntry* oldEntry = old == index_.end() ? nullptr : old->second.entry.get();
  auto candidate = std::make_shared<CacheEntry>();
  candidate->value = std::move(value);
  candidate->version = std::move(version);
  candidate->bytes = size;
  candidate->costMs = *costMs;
  candidate->access = ++tick_;

  // An entry under the same key will be replaced, so its share comes off first: with 90 bytes
  // held, an old entry of 30 and a new one of 40, the projection is 100, not 130.
  std::size_t projectedBytes = bytes_ - (oldEntry ? oldEntry->bytes : 0) + size;
  std::size_t projectedEntries = index_.size() - (oldEntry ? 1 : 0) + 1;

  if (policy_ == CachePolicy::CostAware &&
      (projectedBytes > maxBytes_ || projectedEntries > maxEntries_)) {
    struct Ranked {
      const std::u16string* key;  // null for the candidate
      const CacheEntry* entry;
    };
    // Example with maxBytes 100: A has 60 bytes and cost 6 (0.1 per byte), B has 30 and 30 (1.0),
    // the candidate 40 and 20 (0.5). The projection of 130 is too large, A goes first and leaves
    // 70, which fits. At cost 2 (0.05) the candidate would rank lowest and be rejected.
    std::vector<Ranked> ranking;
    ranking.reserve(index_.size() + 1);
    for (const auto& [k, slot] : index_)
      if (slot.entry.get() != oldEntry) ranking.push_back(Ranked{&k, slot.entry.get()});
    ranking.push_back(Ranked{nullptr, candidate.get()});
    auto density = [](const CacheEntry* e) {
      return e->bytes == 0 ? 0.0 : e->costMs / static_cast<double>(e->bytes);
    };
    // Equal densities fall back to the older access. Ticks are unique, and the candidate holds the
    // newest, so it outlasts held entries of the same density.
    std::sort(ranking.begin(), ranking.end(), [&](const Ranked& a, const Ranked& b) {
      double da = density(a.entry), db = density(b.entry);
      if (da != db) return da < db;
      return a.entry->access < b.entry->access;
    });
    // Victims are only collected while the outcome is open; if the candidate's turn comes before
    // everything fits, the return leaves all held entries in place.
    std::vector<std::u16string> victims;
    for (const Ranked& r : ranking) {
      if (projectedBytes <= maxBytes_ && projectedEntries <= maxEntries_) break;
      if (!r.key) {
        count(&CacheStats::rejections);
        return;
      }
      victims.push_back(*r.key);
      projectedBytes -= r.entry->bytes;
      projectedEntries -= 1;
    }
    for (const std::u16string& victim : victims) {
      removeSlot(index_.find(victim));
      count(&CacheStats::evictions);
    }
  }

  old = index_.find(key);
  // The old slot must go before the insert: emplace does nothing for a key already present, and
  // order_ would then list the key twice. A replaced key moves to the back under fifo too.
  if (old != index_.end()) removeSlot(old);
  order_.push_back(key);
  index_.emplace(key, Slot{std::prev(order_.end()), std::move(candidate)});
  bytes_ += size;
  count(&CacheStats::admissions);

  // Cost-aware has already made room, so this serves fifo and lru. The new entry is at the back
  // and fits on its own, so the loop stops before reaching it.
  while (bytes_ > maxBytes_ || index_.size() > maxEntries_) {
    removeSlot(index_.find(order_.front()));
    count(&CacheStats::evictions);
  }
}

}  // namespace kestu::runtime
