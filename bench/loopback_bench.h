// What the loopback benchmark programs share: the address, an exact read on the bare stream and
// the record of a timed run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lorq-transport-quic/quic.h"

namespace lorq::bench {

inline SocketAddress loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Reads exactly into.size() bytes; false when the stream ends or fails first.
inline asio::awaitable<bool> read_exact(quic::Link& link, MutBytes into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto n = co_await link.read_some(into.subspan(done));
    if (!n || *n == 0) co_return false;
    done += *n;
  }
  co_return true;
}

// Round trips counted over a measured time, with the latency of each when it was taken.
struct Result {
  std::uint64_t round_trips = 0;
  double seconds = 0;
  std::vector<double> latencies_us;

  double rate() const { return seconds > 0 ? static_cast<double>(round_trips) / seconds : 0.0; }
  double mb_per_s(std::size_t bytes_per_round_trip) const {
    return seconds > 0 ? static_cast<double>(round_trips) * static_cast<double>(bytes_per_round_trip) / 1e6 / seconds
                       : 0.0;
  }
  // The p-quantile (0..1) of the latencies; sorts them.
  double percentile(double p) {
    if (latencies_us.empty()) return 0.0;
    std::sort(latencies_us.begin(), latencies_us.end());
    return latencies_us[static_cast<std::size_t>(p * static_cast<double>(latencies_us.size() - 1))];
  }
};

}  // namespace lorq::bench
