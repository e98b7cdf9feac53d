// A blocking lock that remembers when a holder left it by an exception, so later holders can
// tell that what it guards may be half changed.
#pragma once

#include <exception>
#include <mutex>

namespace lorq::ffi {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& mutex)
        : mutex_(&mutex), lock_(mutex.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_at_entry_) mutex_->poisoned_ = true;
    }

    // An earlier holder failed while holding the lock.
    bool poisoned() const { return mutex_->poisoned_; }

   private:
    PoisonMutex* mutex_;
    std::lock_guard<std::mutex> lock_;
    int unwinding_at_entry_;
  };

  Guard lock() { return Guard(*this); }

  // Whether nobody holds the lock at this moment: for a test that asks from a thread of its own.
  bool is_free() {
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace lorq::ffi
