// A UDP socket's wait that receives in batches, as an operation of Asio's reactor (see
// reactor_receive.h).
#include "lorq-transport-quic/reactor_receive.h"

// After the socket: Asio's reactor header needs the rest of Asio in place first.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <cerrno>

namespace lorq::quic::detail {

class ReceivingSocket::ReceiveOp final : public asio::detail::reactor_op {
 public:
  ReceiveOp() : reactor_op(asio::error_code(), &perform, &finish) {}

  void arm(ReceivingSocket* socket, std::shared_ptr<DatagramReceiver> receiver) {
    socket_ = socket;
    receiver_ = std::move(receiver);
    ec_ = asio::error_code();
    bytes_transferred_ = 0;
  }

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    const int n = op->receiver_->receive_batch();
    if (n == -EAGAIN || n == -EWOULDBLOCK) return not_done;
    if (n < 0) {
      op->ec_ = asio::error_code(-n, asio::error::get_system_category());
      return done;
    }
    op->bytes_transferred_ = static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n) < op->socket_->batch_ ? done_and_exhausted : done;
  }

  // `owner` is null when the reactor drops the operation unrun (its context shutting down).
  static void finish(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    std::unique_ptr<ReceiveOp> op(static_cast<ReceiveOp*>(base));
    if (!owner) return;
    auto receiver = std::move(op->receiver_);
    ReceivingSocket* const socket = op->socket_;
    const std::error_code ec = op->ec_;
    const std::size_t count = op->bytes_transferred_;
    // Handed back before the executor can start the next wait.
    socket->spare_ = std::move(op);
    asio::dispatch(socket->get_executor(),
                   [receiver = std::move(receiver), ec, count] { receiver->on_readable(ec, count); });
  }

  ReceivingSocket* socket_ = nullptr;
  std::shared_ptr<DatagramReceiver> receiver_;
};

ReceivingSocket::ReceivingSocket(const asio::any_io_executor& executor, std::size_t batch)
    : asio::ip::udp::socket(executor), batch_(batch) {}

ReceivingSocket::~ReceivingSocket() = default;

void ReceivingSocket::wait_readable(std::shared_ptr<DatagramReceiver> receiver) {
  auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(get_executor(), asio::execution::context));
  std::unique_ptr<ReceiveOp> op = spare_ ? std::move(spare_) : std::make_unique<ReceiveOp>();
  op->arm(this, std::move(receiver));
  reactor.start_op(asio::detail::reactor::read_op, native_handle(), impl_.get_implementation().reactor_data_,
                   op.release(), false, true);
}

}  // namespace lorq::quic::detail
