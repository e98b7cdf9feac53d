/*
 * Carries packets between stored transports and the coroutines that use them, and answers
 * transport probes on the way. A read looks first at the pending queue, then at a kept failure,
 * and only then goes to the responder, which answers probes in a loop until another packet or an
 * error ends it. Each reply is written by its own task under the write lock that the connection
 * and the responder share. The adapters add no locking of their own; they call the shared methods,
 * while batches first take both locks, read before write, and pass them along as proof.
 */
#include "lorq-ffi/transport_adapters.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "lorq-core/header.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-runtime/server/handshake.h"
#include "lorq-runtime/sync/oneshot.h"

namespace lorq::ffi {

namespace {

// What a reply's task hands back to the read that asked for it.
struct ReplyOutcome {
  // An error here also ends the read that met the probe.
  RuntimeStatus status;
  std::optional<Guard> write_guard;
};

// Writes one reply, whole, as a task of its own: it is not cancelled with the read that asked
// for it. A borrowed guard goes back with the outcome; when the reader is gone, it is released
// here, after the reply is written.
asio::awaitable<void> write_reply(std::shared_ptr<TransportConnection> inner, std::shared_ptr<sync::AsyncMutex> lock,
                                  std::optional<Guard> guard, Packet reply, sync::OneShotSender<ReplyOutcome> done) {
  // A lent guard has to skip this step, because the task would otherwise wait for a lock that it
  // holds itself.
  if (!guard) guard = co_await lock->lock();
  // The wait for the lock was given up, so nothing was written. The outcome is still sent, which
  // lets the reader report this error rather than a dropped reply.
  if (!guard) {
    done.send(ReplyOutcome{unexpected(operation_abandoned_error()), std::nullopt});
    co_return;
  }
  // The guard stays in this frame for the whole write, so no other writer can get in between the
  // parts of the reply.
  RuntimeStatus status = co_await inner->write_packet(std::move(reply));
  done.send(ReplyOutcome{std::move(status), std::move(guard)});
}

}  // namespace

ProbeResponder::ProbeResponder(std::unique_ptr<TransportConnection> inner, std::shared_ptr<sync::AsyncMutex> write_lock,
                               WallClockPtr clock)
    : inner_(std::move(inner)), write_lock_(std::move(write_lock)), clock_(std::move(clock)) {}

asio::awaitable<RuntimeResult<Packet>> ProbeResponder::read_packet() {
  std::optional<Guard> none;
  co_return co_await read_packet(none);
}

asio::awaitable<RuntimeResult<Packet>> ProbeResponder::read_packet(std::optional<Guard>& write_guard) {
  for (;;) {
    auto packet = co_await inner_->read_packet();
    if (!packet) co_return unexpected(std::move(packet).error());
    // Only probes keep the loop going. For two probes followed by a data packet, two replies are
    // written one after the other and then the data packet is returned.
    if (packet->header.message_type != static_cast<std::uint8_t>(MessageType::TransportProbe))
      co_return std::move(*packet);
    auto reply = transport_probe_reply(*packet, *clock_);
    // A probe that no reply can be made for fails the read, and that probe is already consumed.
    if (!reply) co_return unexpected(std::move(reply).error());

    auto [sender, receiver] = sync::make_oneshot<ReplyOutcome>();
    auto executor = co_await asio::this_coro::executor;
    // The task gets its own shared pointers, so it can outlive this responder. The exchange leaves
    // the caller's optional empty; a plain move would leave it engaged with a moved-from guard,
    // and the later tests for a missing write lock would not notice the loan.
    asio::co_spawn(executor,
                   write_reply(inner_, write_lock_, std::exchange(write_guard, std::nullopt), std::move(*reply),
                               std::move(sender)),
                   asio::detached);
    // Abandoned from here on, the read leaves the reply to its task.
    if (sync::is_cancelled(co_await asio::this_coro::cancellation_state))
      co_return unexpected(read_abandoned_error());
    auto outcome = co_await receiver.recv();
    if (!outcome) {
      // Cancellation while waiting is the reader's own end, and the reply still goes out. Any
      // other error means that the task ended without sending its outcome.
      if (outcome.error() == sync::WaitError::Cancelled) co_return unexpected(read_abandoned_error());
      co_return unexpected(RuntimeError::internal("transport probe reply was dropped unwritten"));
    }
    write_guard = std::move(outcome->write_guard);
    if (!outcome->status) co_return unexpected(std::move(outcome->status).error());
  }
}

// Takes no lock. FfiConnection calls this with the write lock held, so locking here would wait for
// the caller's own guard.
asio::awaitable<RuntimeStatus> ProbeResponder::write_packet(Packet packet) {
  co_return co_await inner_->write_packet(std::move(packet));
}

// Both references are used across suspensions, so the caller must keep the list and the counter
// alive until the coroutine ends.
asio::awaitable<RuntimeStatus> ProbeResponder::write_packets(std::vector<Packet>& packets, std::size_t& written) {
  co_return co_await inner_->write_packets(packets, written);
}

asio::awaitable<RuntimeStatus> ProbeResponder::close() { co_return co_await inner_->close(); }

// Members are initialised in the order of their declaration: write_lock_ comes before transport_,
// which copies it, and kind_ after transport_, which it asks. Reordering the fields would break
// this.
FfiConnection::FfiConnection(std::unique_ptr<TransportConnection> transport, std::uint64_t max_packet_size,
                             WallClockPtr clock)
    : write_lock_(std::make_shared<sync::AsyncMutex>()),
      transport_(std::move(transport), write_lock_, std::move(clock)),
      max_packet_size_(max_packet_size),
      kind_(transport_.kind()) {}

// make_shared calls the constructor from outside the class, which is why the constructor is
// public.
std::shared_ptr<FfiConnection> FfiConnection::make(std::unique_ptr<TransportConnection> transport,
                                                   std::uint64_t max_packet_size, WallClockPtr clock) {
  return std::make_shared<FfiConnection>(std::move(transport), max_packet_size, std::move(clock));
}

// The read lock must come first. A reader already holds it when its probe reply asks for the write
// lock, so the opposite order could leave the two waiting for each other.
asio::awaitable<std::optional<FfiConnection::Exclusive>> FfiConnection::lock_exclusive() {
  auto read = co_await read_lock_.lock();
  if (!read) co_return std::nullopt;
  auto write = co_await write_lock_->lock();
  // Returning here drops the read guard, so a cancelled wait leaves neither lock held.
  if (!write) co_return std::nullopt;
  co_return Exclusive{std::move(*read), std::move(write)};
}

std::optional<FfiConnection::Exclusive> FfiConnection::try_lock_exclusive() {
  auto read = read_lock_.try_lock();
  if (!read) return std::nullopt;
  auto write = write_lock_->try_lock();
  if (!write) return std::nullopt;
  return Exclusive{std::move(*read), std::move(write)};
}

// With two packets pending and a failure kept, the next two reads deliver the packets, the third
// reports the failure and the fourth goes to the transport.
asio::awaitable<RuntimeResult<Packet>> FfiConnection::read_packet(Exclusive& held) {
  if (!pending_.empty()) {
    Packet packet = std::move(pending_.front());
    pending_.pop_front();
    co_return packet;
  }
  if (kept_failure_) co_return unexpected(*std::exchange(kept_failure_, std::nullopt));
  // Lends the write guard to a probe reply, which would otherwise wait for the lock this caller
  // holds.
  co_return co_await transport_.read_packet(held.write);
}

// Several packets must be put back last one first, or they would be delivered in reverse.
void FfiConnection::put_back(Exclusive&, Packet packet) { pending_.push_front(std::move(packet)); }

// There is room for one failure; a second replaces the first if no read has reported it yet.
void FfiConnection::keep_failure(Exclusive&, RuntimeError failure) { kept_failure_ = std::move(failure); }

// The unnamed argument only shows that the caller holds the read lock, which guards the queue.
std::size_t FfiConnection::pending_count(const Exclusive&) const { return pending_.size(); }

asio::awaitable<RuntimeStatus> FfiConnection::write_packet(Exclusive& held, Packet packet) {
  // Taken again after a reply of an abandoned read took it along. No co_await inside a
  // condition: g++ 12 resumes such a frame in a state it has left.
  if (!held.write) held.write = co_await write_lock_->lock();
  if (!held.write) co_return unexpected(operation_abandoned_error());
  auto written = co_await transport_.write_packet(std::move(packet));
  co_return written;
}

asio::awaitable<RuntimeStatus> FfiConnection::write_packets(Exclusive& held, std::vector<Packet>& packets,
                                                            std::size_t& written) {
  // Reset before the lock is awaited, so a wait that is given up reports no packets written rather
  // than an old count.
  written = 0;
  // Taken again after a reply of an abandoned read took it along. No co_await inside a
  // condition: g++ 12 resumes such a frame in a state it has left.
  if (!held.write) held.write = co_await write_lock_->lock();
  if (!held.write) co_return unexpected(operation_abandoned_error());
  auto status = co_await transport_.write_packets(packets, written);
  co_return status;
}

asio::awaitable<RuntimeStatus> FfiConnection::close(Exclusive& held) {
  // Taken again after a reply of an abandoned read took it along. No co_await inside a
  // condition: g++ 12 resumes such a frame in a state it has left.
  if (!held.write) held.write = co_await write_lock_->lock();
  // The transport is left open in this case.
  if (!held.write) co_return unexpected(operation_abandoned_error());
  auto closed = co_await transport_.close();
  co_return closed;
}

asio::awaitable<RuntimeResult<Packet>> FfiConnection::shared_read() {
  // Held until the read ends, so concurrent reads take turns and each packet goes to one of them.
  auto guard = co_await read_lock_.lock();
  if (!guard) co_return unexpected(read_abandoned_error());
  if (!pending_.empty()) {
    Packet packet = std::move(pending_.front());
    pending_.pop_front();
    co_return packet;
  }
  if (kept_failure_) co_return unexpected(*std::exchange(kept_failure_, std::nullopt));
  co_return co_await transport_.read_packet();
}

asio::awaitable<RuntimeStatus> FfiConnection::shared_write(Packet packet) {
  auto guard = co_await write_lock_->lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  co_return co_await transport_.write_packet(std::move(packet));
}

// False means either that the lock was busy, in which case the transport was not asked, or that
// the transport declined.
bool FfiConnection::shared_try_write_now(Packet& packet) {
  auto guard = write_lock_->try_lock();
  return guard && transport_.try_write_now(packet);
}

asio::awaitable<RuntimeStatus> FfiConnection::shared_write_packets(std::vector<Packet>& packets, std::size_t& written) {
  written = 0;
  auto guard = co_await write_lock_->lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  co_return co_await transport_.write_packets(packets, written);
}

// Leaves the read lock alone: a read waiting for a packet holds it, and the close would have to
// wait for that packet.
asio::awaitable<RuntimeStatus> FfiConnection::shared_close() {
  auto guard = co_await write_lock_->lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  co_return co_await transport_.close();
}

// The copy is made when the coroutine first runs, not when it is called, so the adapter must still
// exist at that moment.
asio::awaitable<RuntimeResult<Packet>> FfiConnectionAdapter::read_packet() {
  auto connection = connection_;
  co_return co_await connection->shared_read();
}

asio::awaitable<RuntimeStatus> FfiConnectionAdapter::write_packet(Packet packet) {
  auto connection = connection_;
  co_return co_await connection->shared_write(std::move(packet));
}

asio::awaitable<RuntimeStatus> FfiConnectionAdapter::write_packets(std::vector<Packet>& packets, std::size_t& written) {
  auto connection = connection_;
  co_return co_await connection->shared_write_packets(packets, written);
}

asio::awaitable<RuntimeStatus> FfiConnectionAdapter::close() {
  auto connection = connection_;
  co_return co_await connection->shared_close();
}

StatusResult<std::unique_ptr<FfiConnectionAdapter>> connection_adapter_from_handle(TransportStore& store,
                                                                                   const lorq_transport_handle& handle) {
  auto connection = store.connection(handle);
  if (!connection) return unexpected(connection.error());
  // Only a test: the guards are released at the end of the condition. It also fails while a read
  // through an earlier adapter is waiting, since that read holds the read lock.
  if (!(*connection)->try_lock_exclusive())
    return unexpected(make_status(LORQ_STATUS_INVALID_STATE, LORQ_CATEGORY_PROTOCOL, 0, check_connection_in_use));
  // Read before the pointer is moved from, because the order in which the arguments below are
  // evaluated is not fixed.
  const RuntimeTransportKind kind = (*connection)->kind();
  return std::make_unique<FfiConnectionAdapter>(std::move(*connection), kind);
}

// Passes on only the listener itself, not the endpoint text or packet limit stored beside it, and
// makes no in-use check.
StatusResult<std::unique_ptr<FfiListenerAdapter>> listener_adapter_from_handle(TransportStore& store,
                                                                               const lorq_transport_handle& handle) {
  auto listener = store.listener(handle);
  if (!listener) return unexpected(listener.error());
  return std::make_unique<FfiListenerAdapter>(std::move(listener->listener));
}

}  // namespace lorq::ffi
