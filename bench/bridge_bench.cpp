// One bridged no-op round trip: a host thread hands an operation that completes at once to the
// shared runtime through the blocking bridge and waits for its outcome (task spawned on a
// strand of its own, deadline entered in the runtime's deadline book and taken out again,
// one-slot channel back). Reports p50, p99 and the mean over about two seconds of back-to-back
// calls, after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lorq-ffi/bridge.h"
#include "lorq-ffi/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lorq;
using namespace lorq::ffi;

asio::awaitable<RuntimeResult<int>> noop() { co_return 1; }

double to_us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  for (int i = 0; i < 2000; ++i) (void)run_on_transport_runtime(noop, 0, WriteHomePtr{});

  std::vector<Clock::duration> samples;
  samples.reserve(1 << 20);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(2);
  for (Clock::time_point now = start; now < end && samples.size() < samples.capacity();) {
    auto outcome = run_on_transport_runtime(noop, 0, WriteHomePtr{});
    const auto after = Clock::now();
    if (!outcome) {
      std::fprintf(stderr, "bridged call failed\n");
      return 1;
    }
    samples.push_back(after - now);
    now = after;
  }
  const auto total = Clock::now() - start;
  std::sort(samples.begin(), samples.end());
  const auto pick = [&](double q) { return to_us(samples[static_cast<std::size_t>(q * (samples.size() - 1))]); };
  std::printf("bridged no-op round trip: %zu calls, p50 %.1f us, p99 %.1f us, mean %.1f us\n", samples.size(),
              pick(0.5), pick(0.99), to_us(total) / static_cast<double>(samples.size()));
  if (auto runtime = FfiRuntime::take()) runtime->shutdown(std::chrono::seconds(1));
  return 0;
}
