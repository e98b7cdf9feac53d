// A UDP socket's wait that receives in batches as an operation of Asio's reactor. It reaches
// into Asio's internals, so these tests are the first to fail when a new Asio changes them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "lorq-transport-quic/reactor_receive.h"

namespace {

using lorq::quic::detail::DatagramReceiver;
using lorq::quic::detail::ReceivingSocket;

constexpr std::size_t batch_of_four = 4;

// Receives up to four datagrams a batch on a socket of its own, bound on loopback, and records
// how each wait ended.
class RecordingReceiver final : public DatagramReceiver {
 public:
  explicit RecordingReceiver(asio::io_context& io) : socket(io.get_executor(), batch_of_four) {
    socket.open(asio::ip::udp::v4());
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.non_blocking(true);
  }

  int receive_batch() override {
    ++receives;
    int n = 0;
    char datagram[64];
    while (static_cast<std::size_t>(n) < batch_of_four) {
      if (recv(socket.native_handle(), datagram, sizeof datagram, MSG_DONTWAIT) < 0) return n > 0 ? n : -errno;
      ++n;
    }
    return n;
  }
  void on_readable(std::error_code ec, std::size_t count) override { waits.emplace_back(ec, count); }

  ReceivingSocket socket;
  int receives = 0;
  std::vector<std::pair<std::error_code, std::size_t>> waits;
};

// Sends `count` datagrams to `to`. On loopback each is in the receiver's queue once sent.
void send_datagrams(asio::io_context& io, const asio::ip::udp::endpoint& to, int count) {
  asio::ip::udp::socket sender(io, asio::ip::udp::v4());
  for (int i = 0; i < count; ++i) sender.send_to(asio::buffer("ping", 4), to);
}

// Runs `io` until `receiver` has seen `waits` waits end. The tests hold a work guard on `io`, so
// it never runs out of work and stops between two waits.
void run_until_waits(asio::io_context& io, const RecordingReceiver& receiver, std::size_t waits) {
  while (receiver.waits.size() < waits) io.run_one();
}

TEST(ReceivingSocket, AWaitReceivesABatchAndTheNextWaitsUntilTheSocketIsReadable) {
  asio::io_context io;
  const auto work = asio::make_work_guard(io);
  auto receiver = std::make_shared<RecordingReceiver>(io);
  const auto address = receiver->socket.local_endpoint();
  send_datagrams(io, address, 6);

  // Datagrams already there: the wait receives a full batch, then the rest.
  receiver->socket.wait_readable(receiver);
  run_until_waits(io, *receiver, 1);
  receiver->socket.wait_readable(receiver);
  run_until_waits(io, *receiver, 2);
  using Wait = std::pair<std::error_code, std::size_t>;
  EXPECT_EQ(receiver->waits, (std::vector<Wait>{{std::error_code(), 4}, {std::error_code(), 2}}));

  // Nothing there: the wait ends only once a datagram comes.
  receiver->socket.wait_readable(receiver);
  io.poll();
  EXPECT_EQ(receiver->waits.size(), 2u);
  send_datagrams(io, address, 1);
  run_until_waits(io, *receiver, 3);
  EXPECT_EQ(receiver->waits.back(), Wait(std::error_code(), 1));
}

TEST(ReceivingSocket, ClosingTheSocketEndsAWaitAndReleasesTheReceiver) {
  asio::io_context io;
  const auto work = asio::make_work_guard(io);
  auto receiver = std::make_shared<RecordingReceiver>(io);
  receiver->socket.wait_readable(receiver);
  io.poll();
  const int receives = receiver->receives;
  receiver->socket.close();
  run_until_waits(io, *receiver, 1);
  EXPECT_EQ(receiver->waits.front().first, asio::error::operation_aborted);
  EXPECT_EQ(receiver->receives, receives);
  const std::weak_ptr<RecordingReceiver> weak = receiver;
  receiver.reset();
  io.poll();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
