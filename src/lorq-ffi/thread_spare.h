// A list lent from one that the calling thread keeps, for work that fills a list on every call
// of an export and empties it before the call returns: once the thread has had a list as large,
// the call allocates no room for it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace lorq::ffi {

// Takes the thread's spare list of T, empty, when made; when it goes, it clears the list and
// gives its room back to the thread, unless the list grew past `kept` elements (then the room is
// let go rather than held for the thread's life). A use nested inside another on the same thread
// starts from an empty list, and the last to go leaves its room with the thread.
template <class T, std::size_t kept>
class ThreadSpareList {
 public:
  ThreadSpareList() : items_(std::exchange(spare(), {})) {}
  ThreadSpareList(const ThreadSpareList&) = delete;
  ThreadSpareList& operator=(const ThreadSpareList&) = delete;
  ~ThreadSpareList() {
    items_.clear();
    if (items_.capacity() <= kept) spare() = std::move(items_);
  }

  std::vector<T>& items() { return items_; }

 private:
  static std::vector<T>& spare() {
    thread_local std::vector<T> list;
    return list;
  }
  std::vector<T> items_;
};

}  // namespace lorq::ffi
