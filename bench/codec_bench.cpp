// Header and record codec throughput: decode and encode in place, no allocation.
#include <benchmark/benchmark.h>

#include <vector>

#include "lorq-core/header.h"
#include "lorq-core/session_messages.h"

namespace {

using namespace lorq;

void BM_HeaderDecode(benchmark::State& state) {
  auto header = PacketHeader::make(MessageType::FrameSubmit, 3, 4);
  header.meta_len = 72;
  // Encoded once before the timed loop, so only the decode is measured; the dereference relies on
  // this header encoding successfully.
  auto bytes = *header.encode();
  for (auto _ : state) {
    auto decoded = PacketHeader::decode(bytes);
    // Nothing else reads the result, so without this the optimizer could drop the decode and time
    // an empty loop.
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_HeaderDecode);

void BM_HeaderEncode(benchmark::State& state) {
  auto header = PacketHeader::make(MessageType::FrameSubmit, 3, 4);
  for (auto _ : state) {
    // A new frame id on each pass keeps the input from being a loop constant whose encoding could
    // be computed just once.
    header.frame_id++;
    auto bytes = header.encode();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_HeaderEncode);

void BM_SessionOpenAckDecode(benchmark::State& state) {
  SessionOpenAck ack;
  ack.session_id = 9;
  ack.flags = 1;
  auto bytes = *encode_session_open_ack(ack);
  for (auto _ : state) {
    auto decoded = decode_session_open_ack(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_SessionOpenAckDecode);

void BM_SessionOpenEncodeInto(benchmark::State& state) {
  SessionOpen open;
  open.flags = 1;
  // Allocated once and overwritten on every pass, which keeps allocation out of the timing.
  std::vector<std::uint8_t> buffer(48);
  for (auto _ : state) {
    open.requested_session_id++;
    auto status = encode_session_open_into(open, buffer);
    benchmark::DoNotOptimize(status);
    // The status alone does not expose the bytes written; passing the buffer's address too helps
    // keep those stores from being discarded.
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_SessionOpenEncodeInto);

}  // namespace
