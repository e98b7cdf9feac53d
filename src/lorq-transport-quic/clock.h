// The one source of time of the QUIC layer. Every timestamp the engine hands to ngtcp2 and every
// instant it arms a timer for comes from an endpoint's Clock; the endpoint's timers (timer.h)
// work on the same scale.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace lorq::quic {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds on a monotonic scale of the clock's own choosing.
  virtual std::uint64_t now_ns() const = 0;
};

// The monotonic system clock.
class SteadyClock final : public Clock {
 public:
  std::uint64_t now_ns() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
};

inline std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace lorq::quic
