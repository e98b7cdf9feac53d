// The QUIC engine over a bad link: loss, duplication, reordering and delay on the way; the
// handshake, the idle time-out, the peer's stream reset and stop, stream limits, flow-control
// credit and the send-queue limit, on a simulated link on virtual time; and the sendmmsg
// fallback, on real sockets.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <asio/post.hpp>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "quic/lossy_link.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using quic::Link;
using quic::detail::LinkTestAccess;

// The byte at stream offset `i` in direction `dir`: a shifted, repeated or missing piece of the
// stream does not match.
std::uint8_t pattern(std::uint64_t i, std::uint8_t dir) {
  return static_cast<std::uint8_t>(i ^ ((i >> 8) * 13) ^ ((i >> 16) * 29) ^ dir);
}

asio::awaitable<bool> send_pattern(Link& link, std::uint64_t total, std::uint8_t dir, std::size_t chunk = 256 * 1024) {
  for (std::uint64_t at = 0; at < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - at));
    ByteVector bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern(at + i, dir);
    auto written = co_await link.write(std::move(bytes));
    if (!written) {
      ADD_FAILURE() << "write at " << at << ": " << written.error().message;
      co_return false;
    }
    at += n;
  }
  co_return true;
}

// Reads exactly `total` bytes of the pattern and then the end of the stream.
asio::awaitable<bool> receive_pattern(Link& link, std::uint64_t total, std::uint8_t dir) {
  ByteVector buffer(64 * 1024);
  std::uint64_t at = 0;
  for (;;) {
    auto got = co_await link.read_some(MutBytes(buffer));
    if (!got) {
      ADD_FAILURE() << "read at " << at << ": " << got.error().message;
      co_return false;
    }
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      if (buffer[i] != pattern(at + i, dir)) {
        ADD_FAILURE() << "byte " << at + i << " differs";
        co_return false;
      }
    }
    at += *got;
  }
  EXPECT_EQ(at, total);
  co_return at == total;
}

asio::awaitable<bool> send_and_finish(Link& link, std::uint64_t total, std::uint8_t dir) {
  if (!co_await send_pattern(link, total, dir)) co_return false;
  const bool delivered = co_await link.finish();
  EXPECT_TRUE(delivered);
  co_return delivered;
}

// Both ends send `total` bytes and read the other's at the same time.
asio::awaitable<void> transfer_both_ways(LossyPair& pair, std::uint64_t total) {
  auto executor = co_await asio::this_coro::executor;
  // The client's first bytes make the stream known to the server.
  CO_ASSERT_TRUE(co_await pair.client.ensure_stream());
  using asio::experimental::deferred;
  auto [order, e1, up_sent, e2, up_received, e3, down_sent, e4, down_received] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, send_and_finish(pair.client, total, 1), deferred),
          asio::co_spawn(executor, receive_pattern(pair.server, total, 1), deferred),
          asio::co_spawn(executor, send_and_finish(pair.server, total, 2), deferred),
          asio::co_spawn(executor, receive_pattern(pair.client, total, 2), deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  const std::array<std::exception_ptr, 4> failures{e1, e2, e3, e4};
  for (const auto& e : failures)
    if (e) std::rethrow_exception(e);
  EXPECT_TRUE(up_sent && up_received && down_sent && down_received);
}

struct LinkCase {
  const char* name;
  LinkFaults faults;
};

class LossyTransfer : public ::testing::TestWithParam<LinkCase> {};

// 16 MiB, 4 MiB under the sanitizers: either is more than the stream window.
constexpr std::uint64_t transfer_size = bulk_size(16ull, 4ull) << 20;

TEST_P(LossyTransfer, BulkBothWaysArrivesIntact) {
  const LinkFaults up = GetParam().faults;
  LinkFaults down = up;
  down.seed = up.seed * 7919 + 1;
  Sim sim;
  sim.run(
      [](Sim& sim, LinkFaults up, LinkFaults down) -> asio::awaitable<void> {
        auto pair = co_await lossy_pair(sim, up, down);
        CO_ASSERT_TRUE(pair);
        co_await transfer_both_ways(*pair, transfer_size);
        // The schedule did what the row says.
        if (up.drop > 0) {
          EXPECT_GT(pair->to_server->dropped.load() + pair->to_client->dropped.load(), 0u);
        }
        if (up.duplicate > 0) {
          EXPECT_GT(pair->to_server->duplicated.load() + pair->to_client->duplicated.load(), 0u);
        }
        if (up.reorder > 0) {
          EXPECT_GT(pair->to_server->held.load() + pair->to_client->held.load(), 0u);
        }
      }(sim, up, down),
      120s);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LossyTransfer,
    ::testing::Values(LinkCase{"Loss1Percent", {.drop = 0.01, .seed = 11}},
                      LinkCase{"Loss5Percent", {.drop = 0.05, .seed = 12}},
                      LinkCase{"Loss20Percent", {.drop = 0.20, .seed = 13}},
                      LinkCase{"ReorderAndDuplicate", {.duplicate = 0.05, .reorder = 0.2, .seed = 14}},
                      LinkCase{"Delay50ms", {.delay = std::chrono::milliseconds(50), .seed = 15}}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake crosses a link that loses 30 % of the datagrams each way. The data that follows
// only shows that the connection works, over a link that loses 5 %: under 30 % both ways, the
// last acknowledgement of a stream's end could take nine probe time-outs in a row, whose doubling
// outlasts the test's limit (it did, about one run in twenty under ASan).
TEST(LossyLink, HandshakeCompletesUnderHeavyLoss) {
  for (std::uint64_t seed : {21, 22, 23}) {
    Sim sim;
    sim.run(
        [](Sim& sim, std::uint64_t seed) -> asio::awaitable<void> {
          const LinkFaults faults{.drop = 0.3, .seed = seed};
          auto pair = co_await lossy_pair(sim, faults, LinkFaults{.drop = 0.3, .seed = seed + 100}, quic::default_idle_timeout, 15s);
          CO_ASSERT_TRUE(pair);
          // The writers run on this thread, as the test does.
          pair->to_server->faults.drop = 0.05;
          pair->to_client->faults.drop = 0.05;
          co_await transfer_both_ways(*pair, 64 * 1024);
        }(sim, seed),
        30s);
  }
}

TEST(LossyLink, DeadLinkEndsBothSidesAtTheIdleTimeOut) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {}, std::chrono::milliseconds(300));
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await pair->client.ensure_stream());
    pair->cut();
    ByteVector buffer(16);
    const std::array<Link*, 2> links{&pair->client, &pair->server};
    for (Link* link : links) {
      auto got = co_await sim.within(link->read_some(MutBytes(buffer)), 5s);
      CO_ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "QUIC connection idle time-out");
    }
  }(sim));
}

// The server takes the client's stream once the client's first bytes arrive.
asio::awaitable<bool> open_stream_both_sides(LossyPair& pair) {
  if (!co_await pair.client.ensure_stream()) co_return false;
  ByteVector first(1, 1);
  if (!co_await pair.client.write(std::move(first))) co_return false;
  ByteVector one(1);
  auto got = co_await pair.sim().within(pair.server.read_some(MutBytes(one)), 5s);
  co_return got && *got == 1;
}

TEST(LossyLink, PeerResettingTheStreamFailsTheRead) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
    CO_ASSERT_TRUE(co_await LinkTestAccess::shutdown_stream(pair->server, false, true, 7));
    ByteVector buffer(16);
    auto got = co_await sim.within(pair->client.read_some(MutBytes(buffer)), 5s);
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "QUIC stream reset by the peer with application error code 7");
  }(sim));
}

TEST(LossyLink, PeerStoppingTheStreamFailsWritesAndEndsTheFinish) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
    CO_ASSERT_TRUE(co_await LinkTestAccess::shutdown_stream(pair->server, true, false, 9));
    std::optional<IoError> failure;
    for (int i = 0; i < 200 && !failure; ++i) {
      auto written = co_await sim.within(pair->client.write(ByteVector(64 * 1024, 5)), 5s);
      if (!written) failure = written.error();
    }
    CO_ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "QUIC stream stopped by the peer");
    // Nothing more will be delivered, so there is nothing to wait for.
    EXPECT_TRUE(co_await sim.within(pair->client.finish(), 2s));
  }(sim));
}

TEST(LossyLink, ExtraStreamsAreRefusedAsTheTransportParametersSay) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    const std::array<Link*, 2> links{&pair->client, &pair->server};
    for (Link* link : links) {
      // No unidirectional stream at all, and a hundred bidirectional ones.
      auto uni = co_await LinkTestAccess::open_extra_stream(*link, false);
      CO_ASSERT_FALSE(uni);
      EXPECT_EQ(uni.error().message, "ERR_STREAM_ID_BLOCKED");
      int opened = 0;
      while (opened <= 100 && co_await LinkTestAccess::open_extra_stream(*link, true)) ++opened;
      EXPECT_EQ(opened, 100);
    }
  }(sim));
}

asio::awaitable<bool> write_counting(Link& link, std::uint64_t total, std::uint64_t& written) {
  constexpr std::size_t chunk = 1 << 20;
  for (std::uint64_t at = 0; at < total; at += chunk) {
    ByteVector bytes(chunk);
    for (std::size_t i = 0; i < chunk; ++i) bytes[i] = pattern(at + i, 3);
    if (!co_await link.write(std::move(bytes))) co_return false;
    written += chunk;
  }
  co_return co_await link.finish();
}

// Reads nothing for a while, then everything.
asio::awaitable<bool> read_late(Sim& sim, Link& link, std::uint64_t total, const std::uint64_t& written) {
  co_await sim.sleep(std::chrono::milliseconds(500));
  // Nobody read: the writer stopped at the receive window plus the send queue.
  EXPECT_LE(written, 8ull << 20) << "bytes written while the peer read nothing";
  // Reading returns the credit, window by window, until everything has arrived.
  co_return co_await receive_pattern(link, total, 3);
}

TEST(LossyLink, CreditReturnsAsTheReaderReadsAndNotBefore) {
  Sim sim;
  sim.run(
      [](Sim& sim) -> asio::awaitable<void> {
        auto pair = co_await lossy_pair(sim, {}, {});
        CO_ASSERT_TRUE(pair);
        CO_ASSERT_TRUE(co_await pair->client.ensure_stream());
        constexpr std::uint64_t total = 24ull << 20;  // more than the largest stream window
        std::uint64_t written = 0;  // one thread runs both tasks
        auto [sent, received] =
            co_await both(write_counting(pair->client, total, written), read_late(sim, pair->server, total, written));
        EXPECT_TRUE(sent);
        EXPECT_TRUE(received);
      }(sim),
      60s);
}

TEST(LossyLink, WritesWaitAtTheSendQueueLimit) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
    // Nothing leaves any more, so queued bytes stay unsent.
    pair->cut();
    int accepted = 0;
    std::optional<IoError> waited;
    while (accepted < 16) {
      auto written = co_await sim.within(pair->client.write(ByteVector(1 << 20, 7)), std::chrono::milliseconds(300));
      if (!written) {
        waited = written.error();
        break;
      }
      ++accepted;
    }
    // Writes are taken while less than 4 MiB is unsent; what the congestion window let out
    // before the link went dead makes room for one more write, or two.
    EXPECT_GE(accepted, 4);
    EXPECT_LE(accepted, 6);
    CO_ASSERT_TRUE(waited);
    EXPECT_EQ(waited->kind, IoErrorKind::Interrupted);
  }(sim));
}

asio::awaitable<bool> read_full(Link& link, std::size_t count) {
  ByteVector buffer(count);
  for (std::size_t at = 0; at < count;) {
    auto got = co_await link.read_some(MutBytes(buffer.data() + at, count - at));
    if (!got || *got == 0) co_return false;
    at += *got;
  }
  co_return true;
}

// Writes back what it reads, one write per read, until `count` bytes have gone back; with
// `hop`, each write starts after a trip through the executor's queue, as a server's does.
asio::awaitable<bool> echo(Link& link, std::size_t count, bool hop) {
  ByteVector buffer(4096);
  for (std::size_t done = 0; done < count;) {
    auto got = co_await link.read_some(MutBytes(buffer));
    if (!got || *got == 0) co_return false;
    if (hop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!co_await link.write(ByteVector(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got))))
      co_return false;
    done += *got;
  }
  co_return true;
}

constexpr int burst_rounds = 16;
constexpr std::size_t burst_request = 64;

// Each round sends two requests a hop apart, so in two datagrams, which the delayed link hands
// to the server in one read batch, and waits for both answers.
asio::awaitable<bool> request_bursts(LossyPair& pair) {
  for (int round = 0; round < burst_rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      if (i > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (!co_await pair.client.write(ByteVector(burst_request, static_cast<std::uint8_t>(round)))) co_return false;
    }
    if (!co_await read_full(pair.client, 2 * burst_request)) co_return false;
  }
  co_return true;
}

TEST(LossyLink, TheAnswerToABatchCarriesItsAcknowledgement) {
  // Written while the batch is read, or a hop later.
  for (const bool hop : {false, true}) {
    SCOPED_TRACE(hop ? "after a hop" : "at once");
    Sim sim;
    sim.run([](Sim& sim, bool hop) -> asio::awaitable<void> {
      auto pair = co_await lossy_pair(sim, LinkFaults{.delay = 2ms, .together = 1ms}, {});
      CO_ASSERT_TRUE(pair);
      CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
      const std::uint64_t before = pair->to_client->seen.load();
      const auto start = sim.time->elapsed();
      auto [asked, echoed] =
          co_await both(request_bursts(*pair), echo(pair->server, burst_rounds * 2 * burst_request, hop));
      CO_ASSERT_TRUE(asked);
      CO_ASSERT_TRUE(echoed);
      // A round takes about 2 ms of virtual time on the delayed link, however slow the machine.
      EXPECT_LE(sim.time->elapsed() - start, burst_rounds * 3ms);
      // Per round the server sends its answer with the acknowledgement of both requests in it,
      // not an acknowledgement alone and then the answer, which would make two datagrams in
      // every round. On virtual time no round's requests are split into two reads, so every
      // round shows it.
      EXPECT_LE(pair->to_client->seen.load() - before, std::uint64_t{burst_rounds + burst_rounds / 8});
    }(sim, hop));
  }
}

TEST(LossyLink, ARequestWrittenAtOnceOnItsAnswerCarriesTheAcknowledgement) {
  // A round trip here is far shorter than its acknowledgement may wait, so the next request is
  // written before the acknowledgement of the answer is due.
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
    constexpr int round_trips = 64;
    const std::uint64_t before = pair->to_server->seen.load();
    const auto start = sim.time->elapsed();
    auto [asked, echoed] = co_await both(
        [](Link& link) -> asio::awaitable<bool> {
          for (int i = 0; i < round_trips; ++i) {
            if (!co_await link.write(ByteVector(burst_request, static_cast<std::uint8_t>(i)))) co_return false;
            if (!co_await read_full(link, burst_request)) co_return false;
          }
          co_return true;
        }(pair->client),
        echo(pair->server, round_trips * burst_request, false));
    CO_ASSERT_TRUE(asked);
    CO_ASSERT_TRUE(echoed);
    // A round trip takes far less virtual time than an acknowledgement may wait for the next
    // request (1 ms), however slow the machine.
    EXPECT_LE(sim.time->elapsed() - start, round_trips * 500us);
    // One datagram per request: no acknowledgement of an answer goes alone after it.
    EXPECT_LE(pair->to_server->seen.load() - before, std::uint64_t{round_trips + round_trips / 16});
  }(sim));
}

TEST(LossyLink, SmallWritesMadeOneAfterAnotherShareDatagrams) {
  // Each write waits for the one before, as a session submitting frame after frame does.
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
    constexpr int writes = 64;
    const std::uint64_t before = pair->to_server->seen.load();
    auto [wrote, read] = co_await both(
        [](Link& link) -> asio::awaitable<bool> {
          for (int i = 0; i < writes; ++i)
            if (!co_await link.write(ByteVector(burst_request, static_cast<std::uint8_t>(i)))) co_return false;
          co_return true;
        }(pair->client),
        read_full(pair->server, writes * burst_request));
    CO_ASSERT_TRUE(wrote);
    CO_ASSERT_TRUE(read);
    EXPECT_LE(pair->to_server->seen.load() - before, std::uint64_t{writes / 2});
  }(sim));
}

// Writes taken at once under a hold on the flush: the first leaves at once, later ones when as
// many more have come as before them (up to 16) or when a datagram's worth waits, and the rest
// when the hold ends.
TEST(LossyLink, WritesTakenAtOnceUnderAFlushHoldLeaveTogether) {
  struct Case {
    const char* name;
    std::size_t thirds;  // each write's size in thirds of a datagram (0: 8 bytes)
    int writes;
    std::vector<int> leaving;  // the writes at which datagrams left, counted from 1
  };
  const Case cases[] = {
      // The third waiting write fills a datagram before the count says so.
      {"a little over a third of a datagram each", 1, 7, {1, 3, 6}},
      {"small writes", 0, 50, {1, 3, 7, 15, 31, 47}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    sim.run([](Sim& sim, const Case& c) -> asio::awaitable<void> {
      auto pair = co_await lossy_pair(sim, {}, {});
      CO_ASSERT_TRUE(pair);
      CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
      Link& server = pair->server;
      const std::size_t size = c.thirds == 0 ? 8 : (co_await server.stats()).max_udp_payload / 3 + 1;
      std::vector<int> leaving;
      bool left_at_release = false;
      co_await asio::co_spawn(
          server.strand(),
          [&]() -> asio::awaitable<void> {
            const Link::FlushHold hold = server.flush_hold();
            std::uint64_t seen = pair->to_client->seen.load();
            const auto left = [&] {
              const std::uint64_t now = pair->to_client->seen.load();
              return std::exchange(seen, now) < now;
            };
            hold.hold();
            for (int i = 1; i <= c.writes; ++i) {
              ByteVector head(size, static_cast<std::uint8_t>(i)), tail;
              const auto taken = server.try_write(head, tail);
              EXPECT_TRUE(taken && *taken);
              if (left()) leaving.push_back(i);
            }
            hold.release();
            left_at_release = left();
            co_return;
          },
          asio::use_awaitable);
      EXPECT_EQ(leaving, c.leaving);
      EXPECT_TRUE(left_at_release);
      CO_ASSERT_TRUE(co_await read_full(pair->client, c.writes * size));
    }(sim, c));
  }
}

TEST(LossyLink, HandshakeDatagramsFitEveryPathAndLaterOnesTheLoopbackRoute) {
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    auto pair = co_await lossy_pair(sim, {}, {});
    CO_ASSERT_TRUE(pair);
    // A padded Initial as large as the loopback route would be paced out for milliseconds.
    EXPECT_EQ(pair->to_server->largest.load(), std::size_t{1200});
    EXPECT_LE(pair->to_client->largest.load(), std::size_t{1200});
    CO_ASSERT_TRUE(co_await pair->client.ensure_stream());
    CO_ASSERT_TRUE(co_await pair->client.write(ByteVector(256 * 1024, 1)));
    CO_ASSERT_TRUE(co_await read_full(pair->server, 256 * 1024));
    EXPECT_GT(pair->to_server->largest.load(), std::size_t{1452});
  }(sim));
}

TEST(LossyLink, DatagramsToAPeerThatTakesLessLeaveInBatchesOfItsSize) {
  // Some QUIC stacks announce 1480 bytes as the largest datagram they take, on loopback too.
  Sim sim;
  sim.run([](Sim& sim) -> asio::awaitable<void> {
    constexpr std::size_t announced = 1480;
    auto pair = co_await lossy_pair(sim, {}, {}, quic::default_idle_timeout, 20s, announced);
    CO_ASSERT_TRUE(pair);
    CO_ASSERT_TRUE(co_await open_stream_both_sides(*pair));
    constexpr std::size_t total = 1 << 20;
    const std::uint64_t seen_before = pair->to_client->seen.load();
    const std::uint64_t batches_before = pair->to_client->batches.load();
    auto [wrote, read] = co_await both(
        [](Link& link) -> asio::awaitable<bool> { co_return bool(co_await link.write(ByteVector(total, 7))); }(
            pair->server),
        read_full(pair->client, total));
    CO_ASSERT_TRUE(wrote);
    CO_ASSERT_TRUE(read);
    EXPECT_LE(pair->to_client->largest.load(), announced);
    const std::uint64_t datagrams = pair->to_client->seen.load() - seen_before;
    const std::uint64_t batches = pair->to_client->batches.load() - batches_before;
    EXPECT_GE(datagrams, total / announced);
    // A flush sends what the congestion window lets out, many datagrams of the peer's size, not
    // one datagram as if each took the loopback route's 65000 bytes.
    EXPECT_GE(datagrams, 4 * batches) << datagrams << " datagrams in " << batches << " batches";
  }(sim));
}

// Refuses every batch of more than one datagram, as a kernel without segmentation offload does.
class NoOffloadWriter final : public quic::PacketWriter {
 public:
  NoOffloadWriter(int fd, std::shared_ptr<std::atomic<int>> refused) : single_(fd), refused_(std::move(refused)) {}
  quic::WriteResult write(const quic::DatagramBatch& batch) override {
    if (batch.count() > 1) {
      ++*refused_;
      return quic::WriteResult{quic::WriteStatus::Unsupported, 0, EIO};
    }
    return single_.write(batch);
  }

 private:
  quic::OffloadWriter single_;
  std::shared_ptr<std::atomic<int>> refused_;
};

// An IPv4 address of this machine other than loopback: towards it datagrams stay at path MTU
// size, so they go out in batches of several.
std::optional<asio::ip::address> non_loopback_v4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) found = address;
  }
  freeifaddrs(list);
  return found;
}

TEST(LossyLink, BatchesGoOutBySendmmsgWhenSegmentationOffloadIsRefused) {
  const auto address = non_loopback_v4();
  if (!address) GTEST_SKIP() << "no IPv4 address besides loopback";
  run_quic(
      [](asio::ip::address address) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto refused = std::make_shared<std::atomic<int>>(0);
        quic::EndpointOptions options;
        options.make_writer = [refused](int fd, asio::any_io_executor) -> std::unique_ptr<quic::PacketWriter> {
          return std::make_unique<quic::FallbackWriter>(std::make_unique<NoOffloadWriter>(fd, refused),
                                                        std::make_unique<quic::MmsgWriter>(fd));
        };
        const TestCertificate& cert = server_certificate();
        const std::vector<ByteVector> certificates(1, cert.certificate_der);
        const SocketAddress listen_at{address, 0};
        auto listener = quic::LinkListener::bind(
            executor, *quic::make_server_crypto(certificates, cert.private_key_pkcs8_der), listen_at, options);
        CO_ASSERT_TRUE(listener);
        const SocketAddress server_at{address, listener->local_addr()->port};
        auto client_crypto = *quic::make_client_crypto("localhost", certificates);
        auto client = co_await quic::Link::connect(std::move(client_crypto), any_v4(), server_at, options);
        CO_ASSERT_TRUE(client);
        auto server = co_await within(listener->accept(), 5s);
        CO_ASSERT_TRUE(server);
        LossyPair pair;
        pair.client = std::move(*client);
        pair.server = std::move(*server);
        co_await transfer_both_ways(pair, 4 << 20);
        // Each endpoint was refused once and then sent every batch by sendmmsg.
        EXPECT_EQ(refused->load(), 2);
      }(*address),
      60s);
}

}  // namespace
