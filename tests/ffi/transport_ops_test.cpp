// The transport exports' work below the C boundary: endpoint texts to addresses, host frames
// to packets, read batches over a stored connection (limits, packets put back, a failure after
// the first packet kept for the next read), the probe's median, and a shutdown that reaches a
// task waiting on one of the library's own primitives.
#include <algorithm>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lorq-ffi/bridge.h"
#include "lorq-ffi/runtime.h"
#include "lorq-ffi/transport_ops.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "support/in_process_transport.h"
#include "support/run_coro.h"

namespace lorq::ffi {
namespace {

using namespace std::chrono_literals;

Packet marked_packet(std::uint8_t marker, std::size_t body_bytes = 1) {
  auto built = packet_build(PacketHeader::make(MessageType::FrameSubmit, 1, marker), ByteVector(4, marker),
                            ByteVector(body_bytes, marker));
  if (!built) fatal("test packet must build");
  return std::move(*built);
}

ByteVector wire(const Packet& packet) { return packet_serialize(packet).value(); }

TEST(TransportEndpointTest, TextsToAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> address;  // the text form; nothing for a failure
    std::size_t error_index;             // RuntimeError variant of a failure
  };
  constexpr std::size_t io = 0, unsupported = 12;
  const Case cases[] = {
      {"quic://127.0.0.1:443", "127.0.0.1:443", 0},
      {"quic://[::1]:8443", "[::1]:8443", 0},
      {"quic://127.0.0.1:0", "127.0.0.1:0", 0},
      {"quic://localhost:7", std::nullopt, 0},  // resolved: checked below
      {"quic://", std::nullopt, unsupported},
      {"tcp://127.0.0.1:1", std::nullopt, unsupported},
      {"QUIC://127.0.0.1:1", std::nullopt, unsupported},
      {"quic://127.0.0.1", std::nullopt, io},
      {"quic://127.0.0.1:", std::nullopt, io},
      {"quic://127.0.0.1:65536", std::nullopt, io},
      {"quic://127.0.0.1:+1", std::nullopt, io},
      {"quic://[::1:80", std::nullopt, io},
      {"quic://[zz]:80", std::nullopt, io},
      {"quic://no-such-host.invalid:1", std::nullopt, io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = endpoint_address(c.text);
    if (std::string(c.text) == "quic://localhost:7") {
      ASSERT_TRUE(address.has_value()) << address.error().to_string();
      EXPECT_EQ(address->port, 7);
      EXPECT_TRUE(address->ip.is_loopback());
    } else if (c.address) {
      ASSERT_TRUE(address.has_value()) << address.error().to_string();
      EXPECT_EQ(endpoint_text(*address), std::string("quic://") + *c.address);
    } else {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error().index(), c.error_index) << address.error().to_string();
    }
  }
}

TEST(PacketFrameTest, HostFramesBecomePacketsOrTheirFailure) {
  const ByteVector good = wire(marked_packet(3, 10));  // 40 + 4 + 10
  ByteVector long_declared = good;
  long_declared[16] = 11;  // body_len one more than the frame holds
  ByteVector bad_magic = good;
  bad_magic[0] = 'X';
  ByteVector overflowing = good;
  for (std::size_t i = 12; i < 20; ++i) overflowing[i] = 0xff;  // meta_len + body_len beyond 32 bits

  struct Case {
    const char* what;
    ByteVector frame;
    std::uint64_t limit;
    std::optional<RuntimeError> error;
  };
  const Case cases[] = {
      {"whole packet", good, 54, std::nullopt},
      {"39 bytes", ByteVector(good.begin(), good.begin() + 39), 1000,
       RuntimeError::protocol(ProtocolError::source_too_short(40, 39))},
      {"above the limit", good, 53, RuntimeError(RuntimeError::FrameTooLarge{54, 53})},
      {"declares more than it holds", long_declared, 1000,
       RuntimeError::protocol(ProtocolError::packet_length_mismatch(55, 54))},
      {"bad magic", bad_magic, 1000, RuntimeError::protocol(ProtocolError::invalid_magic())},
      {"lengths overflow", overflowing, 1000, RuntimeError::protocol(ProtocolError::length_overflow())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = decode_packet_frame(Bytes(c.frame), c.limit);
    if (!c.error) {
      ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
      EXPECT_EQ(*packet, marked_packet(3, 10));
    } else {
      ASSERT_FALSE(packet.has_value());
      EXPECT_EQ(packet.error(), *c.error) << packet.error().to_string();
    }
  }
  // The status of a failing frame keeps code, category and aux, with its index as detail.
  EXPECT_EQ(to_status(RuntimeError(RuntimeError::FrameTooLarge{54, 53})), make_status(1, 4, 0, 104));
}

TEST(ReadBatchTest, BufferFormatIsLengthThenPacket) {
  auto joined = concatenate_batch({ByteVector{1, 2, 3}, ByteVector{}, ByteVector(300, 9)});
  ASSERT_TRUE(joined.has_value());
  // Sized once: g++ 12 at -O3 reports a false -Warray-bounds for an insert that grows it.
  ByteVector expected(15 + 300, 9);
  const ByteVector head{3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0x2c, 1, 0, 0};
  std::copy(head.begin(), head.end(), expected.begin());
  EXPECT_EQ(*joined, expected);
}

// A stored connection whose peer end the test writes to.
struct StoredPair {
  std::shared_ptr<FfiConnection> connection;
  std::unique_ptr<lorq::test::InProcessConnection> peer;
};

StoredPair stored_pair() {
  auto pair = lorq::test::make_in_process_pair();
  return {FfiConnection::make(std::move(pair.local), 1 << 20), std::move(pair.remote)};
}

asio::awaitable<void> peer_sends(lorq::test::InProcessConnection& peer, std::vector<Packet> packets) {
  for (auto& packet : packets) {
    auto written = co_await peer.write_packet(std::move(packet));
    EXPECT_TRUE(written.has_value());
  }
}

std::vector<ByteVector> wires(std::initializer_list<std::uint8_t> markers, std::size_t body_bytes = 1) {
  std::vector<ByteVector> out;
  for (auto marker : markers) out.push_back(wire(marked_packet(marker, body_bytes)));
  return out;
}

TEST(ReadBatchTest, CountAndByteLimitsPutTheNextPacketBack) {
  auto stored = stored_pair();
  lorq::test::run_coro([&]() -> asio::awaitable<void> {
    std::vector<Packet> five;
    for (std::uint8_t m = 1; m <= 5; ++m) five.push_back(marked_packet(m));
    co_await peer_sends(*stored.peer, std::move(five));
    auto first = co_await read_packet_batch(stored.connection, 3, default_batch_bytes);
    EXPECT_EQ(first.value(), wires({1, 2, 3}));
    auto rest = co_await read_packet_batch(stored.connection, 3, default_batch_bytes);
    EXPECT_EQ(rest.value(), wires({4, 5}));

    // 100-byte packets: 104 of the budget each.
    std::vector<Packet> two{marked_packet(6, 56), marked_packet(7, 56)};
    co_await peer_sends(*stored.peer, std::move(two));
    auto too_small = co_await read_packet_batch(stored.connection, 16, 103);
    EXPECT_EQ(too_small.error(), RuntimeError(RuntimeError::FrameTooLarge{104, 103}));
    auto one = co_await read_packet_batch(stored.connection, 16, 200);
    EXPECT_EQ(one.value(), wires({6}, 56));
    auto other = co_await read_packet_batch(stored.connection, 16, 104);
    EXPECT_EQ(other.value(), wires({7}, 56));
  }());
}

TEST(ReadBatchTest, AFailureAfterTheFirstPacketIsReportedByTheNextRead) {
  for (const bool next_is_adapter : {false, true}) {
    SCOPED_TRACE(next_is_adapter ? "next read through the adapter" : "next read is a batch");
    auto stored = stored_pair();
    lorq::test::run_coro([&]() -> asio::awaitable<void> {
      std::vector<Packet> last{marked_packet(1), marked_packet(2)};
      co_await peer_sends(*stored.peer, std::move(last));
      stored.peer->finish_outgoing();  // the peer's last packets, then the end of its stream

      auto batch = co_await read_packet_batch(stored.connection, 16, default_batch_bytes);
      EXPECT_EQ(batch.value(), wires({1, 2}));
      RuntimeResult<Packet> next = marked_packet(9);
      if (next_is_adapter) {
        FfiConnectionAdapter adapter(stored.connection, stored.connection->kind());
        next = co_await adapter.read_packet();
      } else {
        auto failed = co_await read_packet_batch(stored.connection, 16, default_batch_bytes);
        EXPECT_FALSE(failed.has_value());
        if (!failed) next = unexpected(failed.error());
      }
      EXPECT_FALSE(next.has_value());
      if (!next) {
        EXPECT_EQ(next.error(), stream_closed_error());
      }
      // And every read after it.
      auto again = co_await read_packet_batch(stored.connection, 16, default_batch_bytes);
      EXPECT_EQ(again.error(), stream_closed_error());
    }());
  }
}

TEST(ProbeMedianTest, UpperMiddleForAnEvenCount) {
  EXPECT_EQ(median_sample({40, 10, 30, 20}), 30u);
  EXPECT_EQ(median_sample({5, 1, 3}), 3u);
  EXPECT_EQ(median_sample({7}), 7u);
}

TEST(ShutdownTest, ATaskWaitingOnALibraryPrimitiveIsCancelledAndItsCallerReturns) {
  // The task waits on an asynchronous mutex the test holds: nothing in the I/O context holds
  // its frame, so only the shutdown's cancellation can end it.
  auto mutex = std::make_shared<sync::AsyncMutex>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held);
  auto started = std::make_shared<std::promise<void>>();
  auto waiting = [mutex, started]() -> asio::awaitable<RuntimeResult<int>> {
    started->set_value();
    auto guard = co_await mutex->lock();
    co_return guard ? 1 : 2;  // a cancelled wait still answers; the caller must not see it
  };
  auto caller = std::async(std::launch::async, [&] { return run_on_transport_runtime(waiting, 0, WriteHomePtr{}); });
  started->get_future().wait();
  const auto begun = std::chrono::steady_clock::now();
  auto runtime = FfiRuntime::take();
  ASSERT_TRUE(runtime);
  runtime->shutdown(1s);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 900ms);  // the task unwound, no waiting out
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(caller.get(), StatusResult<int>(unexpected(status_no_result)));

  // The next call builds a new runtime.
  auto answer = []() -> asio::awaitable<RuntimeResult<int>> { co_return 3; };
  EXPECT_EQ(run_on_transport_runtime(answer, 0, WriteHomePtr{}), StatusResult<int>(3));
  if (auto again = FfiRuntime::take()) again->shutdown(1s);
}

}  // namespace
}  // namespace lorq::ffi
