// Receiving a UDP socket's datagrams in batches, woken by Asio's reactor itself. Asio's socket
// wait re-registers the socket with epoll on every call (epoll_ctl), one system call per datagram
// that wakes the endpoint. A ReceivingSocket's wait receives instead: the reactor runs the
// receive at once when it saw the socket readable since the last run, else when epoll reports
// it, and a batch that drained the socket tells the reactor to wait for the next report. Asio
// offers no public interface for that, so this reaches into its reactor (asio::detail); this
// file and its source are the only ones of the engine that do.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <system_error>

namespace lorq::quic::detail {

// What a ReceivingSocket's wait calls.
class DatagramReceiver {
 public:
  // Receives one batch from the socket without blocking: the count of datagrams, or -errno
  // (-EAGAIN or -EWOULDBLOCK when none were there). Run by the reactor during a wait, possibly
  // off the socket's executor.
  virtual int receive_batch() = 0;
  // The wait ended with `ec`, or with the `count` datagrams of the batch that ended it. Runs on
  // the socket's executor.
  virtual void on_readable(std::error_code ec, std::size_t count) = 0;

 protected:
  ~DatagramReceiver() = default;
};

class ReceivingSocket : public asio::ip::udp::socket {
 public:
  // A receive_batch that brings fewer than `batch` datagrams has drained the socket.
  ReceivingSocket(const asio::any_io_executor& executor, std::size_t batch);
  ~ReceivingSocket();

  // Waits until `receiver` has received a batch of at least one datagram, or the socket failed
  // or closed, and then tells it. The socket belongs to `receiver`, which the wait keeps alive;
  // one wait at a time, started on the socket's executor.
  void wait_readable(std::shared_ptr<DatagramReceiver> receiver);

 private:
  class ReceiveOp;
  const std::size_t batch_;
  // The receive operation between two waits: one serves every wait of the socket. It comes back
  // here when it completes and is started again by the next wait.
  std::unique_ptr<ReceiveOp> spare_;
};

}  // namespace lorq::quic::detail
