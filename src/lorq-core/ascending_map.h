// An ordered map for keys that mostly arrive in ascending order, as operation and frame ids do,
// and whose recent keys are the ones looked up: a session's tables, which keep every operation
// it ever had.
//
// The entries lie sorted in chunks of at most `chunk_size`, contiguous in memory, with the first
// key of every chunk in an index of their own. A key above every other one joins the last chunk,
// or starts a new one when that is full; a lookup of a key in the last chunk searches only that
// chunk, which is hot in the cache. A key that comes out of order splits a full chunk in two:
// no insertion moves more than one chunk and the index, whatever order a peer chooses. A chunk
// that empties goes, unless it is the only one: a map that fills and empties again and again, as
// a table of what is in flight does, keeps its room instead of allocating it anew each time.
//
// Pointers and references to values stay valid until the next insertion or erasure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace lorq {

template <class K, class V, std::size_t chunk_size = 64>
class AscendingMap {
  static_assert(chunk_size >= 2);

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;

 private:
  using Chunk = std::vector<value_type>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AscendingMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return (*chunks_)[chunk_][entry_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++entry_ == (*chunks_)[chunk_].size()) {
        ++chunk_;
        entry_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.entry_ == b.entry_;
    }

   private:
    friend class AscendingMap;
    const_iterator(const std::vector<Chunk>* chunks, std::size_t chunk, std::size_t entry)
        : chunks_(chunks), chunk_(chunk), entry_(entry) {}
    const std::vector<Chunk>* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t entry_ = 0;
  };

  AscendingMap() = default;
  AscendingMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) insert(key, value);
  }

  V* find(const K& key) {
    auto [chunk, at] = locate(key);
    return at == nullptr || at->first != key ? nullptr : &at->second;
  }
  const V* find(const K& key) const { return const_cast<AscendingMap&>(*this).find(key); }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Inserts `value` under `key` unless the key is there: whether it was inserted.
  bool insert(const K& key, V value) {
    if (size_ == 0 || chunks_.back().back().first < key) return append(key, std::move(value));
    // Below the first key, the entry goes to the first chunk.
    const std::size_t chunk = chunk_for(key).value_or(0);
    auto& entries = chunks_[chunk];
    auto at = lower_in(entries, key);
    if (at != entries.end() && at->first == key) return false;
    std::size_t index = static_cast<std::size_t>(at - entries.begin());
    std::size_t target = chunk;
    if (entries.size() == chunk_size) {
      split(chunk);
      if (index > chunks_[chunk].size()) {
        index -= chunks_[chunk].size();
        target = chunk + 1;
      }
    }
    auto& into = chunks_[target];
    into.insert(into.begin() + static_cast<std::ptrdiff_t>(index), value_type(key, std::move(value)));
    firsts_[target] = into.front().first;
    ++size_;
    return true;
  }

  // Erases the entry under `key`: whether there was one.
  bool erase(const K& key) {
    auto [chunk, at] = locate(key);
    if (at == nullptr || at->first != key) return false;
    auto& entries = chunks_[chunk];
    entries.erase(entries.begin() + (at - entries.data()));
    --size_;
    if (!entries.empty()) {
      firsts_[chunk] = entries.front().first;
    } else if (chunks_.size() > 1) {
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk));
      firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
    return true;
  }

  // The first entry whose key is not below `key`.
  const_iterator lower_bound(const K& key) const {
    const std::size_t chunk = chunk_for(key).value_or(0);
    if (chunk == chunks_.size()) return end();
    const auto& entries = chunks_[chunk];
    const auto entry = static_cast<std::size_t>(lower_in(entries, key) - entries.begin());
    if (entry == entries.size()) return const_iterator(&chunks_, chunk + 1, 0);
    return const_iterator(&chunks_, chunk, entry);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const { return size_ == 0 ? end() : const_iterator(&chunks_, 0, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size(), 0); }

  friend bool operator==(const AscendingMap& a, const AscendingMap& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  template <class Entries>
  static auto lower_in(Entries& entries, const K& key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const value_type& entry, const K& k) { return entry.first < k; });
  }

  // The chunk that holds `key` if any does: the last whose first key is not above it. Nothing
  // when the key is below every chunk.
  std::optional<std::size_t> chunk_for(const K& key) const {
    if (size_ == 0 || key < firsts_.front()) return std::nullopt;
    if (!(key < firsts_.back())) return chunks_.size() - 1;
    const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), key);
    return static_cast<std::size_t>(after - firsts_.begin()) - 1;
  }

  // The chunk that would hold `key` and the first entry there not below it (null when none is).
  std::pair<std::size_t, value_type*> locate(const K& key) {
    const auto chunk = chunk_for(key);
    if (!chunk) return {0, nullptr};
    auto& entries = chunks_[*chunk];
    auto at = lower_in(entries, key);
    return {*chunk, at == entries.end() ? nullptr : &*at};
  }

  bool append(const K& key, V value) {
    if (chunks_.empty() || chunks_.back().size() == chunk_size) {
      chunks_.emplace_back();
      firsts_.push_back(key);
    } else if (size_ == 0) {
      firsts_.back() = key;  // the chunk an emptied map kept
    }
    chunks_.back().emplace_back(key, std::move(value));
    ++size_;
    return true;
  }

  // Moves the upper half of a full chunk into a new chunk after it.
  void split(std::size_t chunk) {
    auto& entries = chunks_[chunk];
    const auto half = entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2);
    Chunk upper(std::make_move_iterator(half), std::make_move_iterator(entries.end()));
    entries.erase(half, entries.end());
    const K first = upper.front().first;
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(chunk) + 1, std::move(upper));
    firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(chunk) + 1, first);
  }

  // No chunk is empty, but the one an emptied map keeps.
  std::vector<Chunk> chunks_;
  std::vector<K> firsts_;  // the first key of each chunk, ascending; stale in an emptied map's
  std::size_t size_ = 0;
};

}  // namespace lorq
