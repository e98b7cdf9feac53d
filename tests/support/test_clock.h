// A wall clock that stands still until a test moves it; safe to read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lorq-runtime/wall_clock.h"

namespace lorq::test {

class TestClock final : public WallClock {
 public:
  explicit TestClock(std::uint64_t unix_ms = 1'700'000'000'000) : unix_us_(unix_ms * 1000) {}

  std::uint64_t unix_us() const override { return unix_us_.load(std::memory_order_acquire); }
  void set_ms(std::uint64_t unix_ms) { unix_us_.store(unix_ms * 1000, std::memory_order_release); }
  void advance_ms(std::uint64_t ms) { unix_us_.fetch_add(ms * 1000, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> unix_us_;
};

inline std::shared_ptr<TestClock> make_test_clock(std::uint64_t unix_ms = 1'700'000'000'000) {
  return std::make_shared<TestClock>(unix_ms);
}

}  // namespace lorq::test
