// A connection on an endpoint of the test's own, with no socket: what the connection sends and
// what it tells its endpoint, seen from the endpoint's side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <asio/strand.hpp>

#include "lorq-transport-quic/conn_core.h"
#include "quic/virtual_time.h"

namespace {

using namespace lorq;
using namespace lorq::test;
using quic::detail::CidKey;
using quic::detail::ConnCore;
using quic::detail::SendOutcome;
using quic::detail::SockAddr;

// Port and address go in as network byte order, so 4433 (0x1151) is stored as the bytes 11 51. The
// length has to be set as well, to the size of the IPv4 form that was written into the storage.
SockAddr loopback_sockaddr(std::uint16_t port) {
  SockAddr out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.length = sizeof(sockaddr_in);
  return out;
}

// Records what its connection sends and tells it.
class RecordingEndpoint final : public quic::detail::ConnEndpoint {
 public:
  // Members are initialised in the order of their declaration, so `time_` must stay declared
  // before `clock_` and `timers_`, which are both built on it and so share one virtual time.
  explicit RecordingEndpoint(asio::io_context& io)
      : strand_(asio::make_strand(io.get_executor())),
        time_(std::make_shared<VirtualTime>()),
        clock_(std::make_shared<VirtualClock>(time_, std::chrono::hours(1))),
        timers_(time_, std::chrono::hours(1)),
        local_(loopback_sockaddr(4433)),
        tx_(quic::detail::tx_buffer_size) {}

  const quic::detail::Strand& strand() const override { return strand_; }
  const std::shared_ptr<const quic::Clock>& clock() const override { return clock_; }
  quic::TimerSource& timers() const override { return timers_; }
  bool is_server() const override { return false; }
  ngtcp2_duration idle_timeout() const override { return 30 * NGTCP2_SECONDS; }
  std::size_t max_udp_payload_size() const override { return quic::max_udp_payload; }
  const SockAddr& local() const override { return local_; }
  std::uint8_t* tx_buffer() override { return tx_.data(); }
  bool send_blocked() const override { return false; }
  // Only counts the request and flushes nothing, so a test that wants output has to call flush()
  // on the connection itself.
  void want_flush(std::shared_ptr<ConnCore>) override { ++want_flush_calls; }
  // One call may carry several datagrams back to back, each `segment` bytes long except perhaps
  // the last: 2500 bytes with a segment of 1200 are recorded as 1200, 1200 and 100. The segment
  // must not be zero when there is data, or the loop would not advance.
  SendOutcome send(const std::uint8_t*, std::size_t length, std::size_t segment, const ngtcp2_addr&) override {
    for (std::size_t off = 0; off < length; off += segment) datagrams.push_back(std::min(segment, length - off));
    return SendOutcome::Sent;
  }
  bool take_refused() override { return false; }
  void map_cid(const CidKey&, const std::shared_ptr<ConnCore>&) override { ++mapped; }
  void unmap_cid(const CidKey&) override { ++unmapped; }
  void on_handshake_done(const std::shared_ptr<ConnCore>&) override { ++handshakes; }
  void forget(ConnCore* conn) override { forgotten = conn; }
  void check_delivered() override {}

  std::vector<std::size_t> datagrams;  // the sizes of the datagrams sent
  int want_flush_calls = 0, mapped = 0, unmapped = 0, handshakes = 0;
  ConnCore* forgotten = nullptr;

 private:
  quic::detail::Strand strand_;
  std::shared_ptr<VirtualTime> time_;
  // Held as a pointer to the base type because clock() returns a reference to exactly this type; a
  // pointer to VirtualClock would need a conversion, and the reference would then be to a
  // temporary.
  std::shared_ptr<const quic::Clock> clock_;
  // Mutable because timers() is const but hands out a reference through which timers can be
  // changed.
  mutable VirtualTimerSource timers_;
  SockAddr local_;
  ByteVector tx_;
};

TEST(ConnCoreOnItsOwnEndpoint, AClientSendsOnePaddedInitialAndForgetsItselfWhenItEnds) {
  asio::io_context io;
  // Declared after the I/O context and before the connection: the strand needs the context's
  // executor, and the connection is given a reference to this endpoint.
  RecordingEndpoint endpoint(io);
  const TestCertificate cert = make_test_certificate("localhost", "127.0.0.1");
  auto crypto = quic::make_client_crypto("localhost", std::vector<ByteVector>(1, cert.certificate_der));
  ASSERT_TRUE(crypto);
  {
    auto core = std::make_shared<ConnCore>(endpoint, true);
    ASSERT_TRUE(core->start_client(*crypto, loopback_sockaddr(4434)));
    core->flush();
    // The first flight is one Initial, padded to the size every path carries, and a client maps
    // no connection IDs of its own.
    EXPECT_EQ(endpoint.datagrams, std::vector<std::size_t>{1200});
    EXPECT_EQ(endpoint.mapped, 0);
    EXPECT_TRUE(core->alive());
    EXPECT_FALSE(core->owes_peer());

    core->die("ended by the test");
    EXPECT_FALSE(core->alive());
    EXPECT_EQ(core->error_text(), "ended by the test");
    // The endpoint has been told by the time die() returns, without the I/O context having run.
    // `core` still owns the object, so the recorded pointer can be compared.
    EXPECT_EQ(endpoint.forgotten, core.get());
    EXPECT_EQ(endpoint.handshakes, 0);
    // Stays zero because the test called flush() directly.
    EXPECT_EQ(endpoint.want_flush_calls, 0);
  }
  // What the cancelled timers held is released on the strand.
  const std::size_t live = quic::live_connection_count();
  // Runs the handlers that are ready and returns without waiting; the count falls by one only
  // through them.
  io.poll();
  EXPECT_EQ(quic::live_connection_count(), live - 1);
}

}  // namespace
