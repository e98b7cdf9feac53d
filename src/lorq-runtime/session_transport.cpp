/*
 * Carries one session's reads and writes over a connection that a driver shares among sessions.
 * Reads take items off the session's queue, give each packet's share back to the budget, and turn
 * a queued driver error into the read's failure. Writes go to the driver until closed_ is set;
 * reads do not look at that flag. Explicit close and destruction both end in close_now(), and
 * destruction also returns the budget of packets never read.
 */
#include "lorq-runtime/session_transport.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lorq {

SessionTransport::SessionTransport(sync::UnboundedSender<DriverCommand> commands,
                                   sync::UnboundedReceiver<DriverItem> queue, std::uint32_t session_id,
                                   RuntimeTransportKind kind, std::shared_ptr<const DriverDoor> door,
                                   std::shared_ptr<InboundBudget> budget)
    : commands_(std::move(commands)),
      queue_(std::move(queue)),
      door_(std::move(door)),
      budget_(std::move(budget)),
      session_id_(session_id),
      kind_(kind) {}

SessionTransport::SessionTransport(SessionTransport&& other) noexcept
    : commands_(std::move(other.commands_)),
      queue_(std::move(other.queue_)),
      door_(std::move(other.door_)),
      budget_(std::move(other.budget_)),
      session_id_(other.session_id_),
      kind_(other.kind_),
      closed_(other.closed_) {
  other.closed_ = true;  // the moved-from shell unregisters nothing
}

SessionTransport::~SessionTransport() {
  close_now();
  // What the session never read leaves the connection's budget with it.
  if (!budget_) return;
  // A moved-from transport has a null budget_ and has already returned, so each unread packet is
  // released once, by the final owner. Queued errors hold no budget.
  for (const DriverItem& item : queue_.reset_taking())
    if (const auto* packet = std::get_if<Packet>(&item)) budget_->release(*packet);
}

void SessionTransport::close_now() {
  if (closed_) return;
  // Set before the send, so close() followed by destruction queues one Unregister, not two.
  closed_ = true;
  DriverCommand command;
  command.value = DriverCommand::Unregister{session_id_};
  (void)commands_.send(std::move(command));
}

RuntimeResult<std::optional<Packet>> SessionTransport::try_read_packet() {
  auto item = queue_.try_recv();
  if (!item) {
    // An empty queue is a success holding no packet, which read_packet() takes as its cue to wait.
    if (item.error() == sync::UnboundedReceiver<DriverItem>::Empty::Pending) return std::optional<Packet>{};
    return unexpected(RuntimeError::transport_closed(kind_, "session event channel closed"));
  }
  if (auto* packet = std::get_if<Packet>(&*item)) {
    // Must precede the move below, since the budget has to see the packet intact.
    if (budget_) budget_->release(*packet);
    return std::optional<Packet>(std::move(*packet));
  }
  return unexpected(from_item(std::get<DriverError>(std::move(*item))));
}

// Waits on the queue itself rather than through its recv(), so a packet costs one coroutine
// frame here and none below.
asio::awaitable<RuntimeResult<Packet>> SessionTransport::read_packet() {
  // Readiness carries no item, so each wake-up goes back to try_read_packet(). Trying first also
  // means a packet already queued is returned even to a cancelled caller.
  for (;;) {
    auto packet = try_read_packet();
    if (!packet) co_return unexpected(std::move(packet).error());
    if (*packet) co_return std::move(**packet);
    if (sync::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return unexpected(read_abandoned_error());
    std::error_code ec;
    co_await queue_.async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(read_abandoned_error());
  }
}

namespace {

asio::awaitable<RuntimeStatus> refused_write(RuntimeTransportKind kind) {
  co_return unexpected(RuntimeError::transport_closed(kind, "session transport is closed"));
}

}  // namespace

// Not a coroutine itself, so a write costs no frame of its own: the caller awaits the driver's
// write directly.
asio::awaitable<RuntimeStatus> SessionTransport::write_packet(Packet packet) {
  if (closed_) return refused_write(kind_);
  return write_through_driver(commands_, std::move(packet), kind_, door_.get());
}

WriteHomePtr SessionTransport::write_home() const { return door_ ? door_->home : nullptr; }

// With the session closed or no door, the packet is left untouched for the caller.
bool SessionTransport::try_write_now(Packet& packet) { return !closed_ && door_ && door_->write_now(packet); }

asio::awaitable<RuntimeStatus> SessionTransport::write_packets(std::vector<Packet>& packets, std::size_t& written) {
  return write_packets_in_turn(*this, packets, written);
}

// The body runs only when awaited; a close() never awaited leaves unregistering to the destructor.
asio::awaitable<RuntimeStatus> SessionTransport::close() {
  close_now();
  co_return RuntimeStatus();
}

}  // namespace lorq
