// The one store behind the display caches: values found again by their exact key text, most recently used
// first, bounded by a total cost (a count when every entry costs 1, decoded bytes for images) and, where the
// owner sets one, by the bytes its entries hold.
// JS thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavrin::player::display {

struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t cost = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
};

template <typename T>
class LruCache {
 public:
  // byteBudget bounds the sum of the bytes given with each insert, beside the cost.
  explicit LruCache(std::uint64_t capacity, std::uint64_t byteBudget = UINT64_MAX)
      : capacity_(capacity), byteBudget_(byteBudget) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value stored under key, now the most recently used; null when absent. Counts a hit or a miss.
  // The pointer stays valid until the next insert, erase or clear.
  T* find(std::string_view key) {
    const auto row = index_.find(key);
    if (row == index_.end()) {
      ++misses_;
      return nullptr;
    }
    ++hits_;
    if (row->second != entries_.begin()) entries_.splice(entries_.begin(), entries_, row->second);
    return &row->second->value;
  }

  // The value stored under key without counting a look-up or making it the most recently used.
  const T* peek(std::string_view key) const {
    const auto row = index_.find(key);
    return row == index_.end() ? nullptr : &row->second->value;
  }

  // Calls visit(value) for every entry, most recently used first; counts nothing.
  template <typename Visit>
  void forEach(Visit&& visit) {
    for (Entry& entry : entries_) visit(entry.value);
  }

  // Stores value under key (replacing an entry already there, which is no eviction), then evicts the least
  // recently used entries while the cost passes the capacity or the bytes pass the byte budget; the new entry
  // itself always stays.
  T* insert(std::string_view key, T value, std::uint64_t cost, std::uint64_t bytes = 0) {
    std::string owned(key);  // key may view the entry that erase destroys
    erase(owned);
    entries_.push_front(Entry{std::move(owned), std::move(value), cost, bytes});
    Entry& entry = entries_.front();
    // The index's key views the entry's own key, which never moves while the entry lives.
    index_.emplace(std::string_view(entry.key), entries_.begin());
    cost_ += cost;
    bytes_ += bytes;
    while ((cost_ > capacity_ || bytes_ > byteBudget_) && entries_.size() >= 2) {
      Entry& oldest = entries_.back();
      cost_ -= oldest.cost;
      bytes_ -= oldest.bytes;
      index_.erase(std::string_view(oldest.key));
      entries_.pop_back();
      ++evictions_;
    }
    return &entry.value;
  }

  void erase(std::string_view key) {
    const auto row = index_.find(key);
    if (row == index_.end()) return;
    const auto position = row->second;
    cost_ -= position->cost;
    bytes_ -= position->bytes;
    index_.erase(row);
    entries_.erase(position);
  }

  // Counters of hits, misses and evictions run over the cache's whole life.
  void clear() {
    index_.clear();
    entries_.clear();
    cost_ = 0;
    bytes_ = 0;
  }

  CacheStats stats() const { return {entries_.size(), cost_, hits_, misses_, evictions_}; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t byteBudget() const { return byteBudget_; }
  // The bytes the entries hold, as their inserts gave them.
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string key;
    T value;
    std::uint64_t cost;
    std::uint64_t bytes;
  };

  std::uint64_t capacity_;
  std::uint64_t byteBudget_;
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
  std::uint64_t cost_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace tavrin::player::display
