// The one wall clock of both roles. Pre-submit deadlines, result expiries, registry record
// expiries and the timestamps of transport probes all read the current time from a WallClock:
// a server takes it in its configuration, a client connection when it is made, and the C API's
// transport adapters when they are built. Tests hand in a clock they move by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace lorq {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Microseconds since the Unix epoch; 0 before it.
  virtual std::uint64_t unix_us() const = 0;
  // Milliseconds since the Unix epoch, the microseconds truncated.
  std::uint64_t unix_ms() const { return unix_us() / 1000; }
};

// The system's real-time clock.
class SystemWallClock final : public WallClock {
 public:
  std::uint64_t unix_us() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    return whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
  }
};

using WallClockPtr = std::shared_ptr<const WallClock>;

inline const WallClockPtr& system_wall_clock() {
  static const WallClockPtr clock = std::make_shared<const SystemWallClock>();
  return clock;
}

}  // namespace lorq
