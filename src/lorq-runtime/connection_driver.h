// The connection driver: the one task that owns a connection's transport, performs every write
// on it, reads every inbound packet and routes it by session id, either to the control queue
// (read by the handshake side through its ConnectionHandle) or to a registered session's queue
// (read through that session's SessionTransport). Everything else reaches it as a command.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lorq-runtime/driver_door.h"
#include "lorq-runtime/inbound_budget.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/runtime_error.h"
#include "lorq-runtime/sync/async_mutex.h"
#include "lorq-runtime/sync/oneshot.h"
#include "lorq-runtime/sync/unbounded_channel.h"
#include "lorq-runtime/transport.h"

namespace lorq {

class SessionTransport;

// A connection failure as the driver hands it out: the display text of the causing error (or
// one of the driver's own sentences) and the connection's kind. Receivers turn it into
// RuntimeError::TransportClosed with that kind and text.
struct DriverError {
  std::string message;
  RuntimeTransportKind kind = RuntimeTransportKind::Quic;

  // Every DriverError is made here: from a sentence of the driver's own, or from the error
  // that caused it.
  static DriverError make(std::string message, RuntimeTransportKind kind) {
    DriverError out;
    out.message = std::move(message);
    out.kind = kind;
    return out;
  }
  static DriverError from(const RuntimeError& error, RuntimeTransportKind kind) { return make(error.to_string(), kind); }
  RuntimeError to_runtime_error() const { return RuntimeError::transport_closed(kind, message); }
  bool operator==(const DriverError&) const = default;
};

// An item of the control queue and of every session queue.
using DriverItem = std::variant<Packet, DriverError>;
// The answer to a write, registration or close command.
using DriverReply = Expected<void, DriverError>;
using DriverCompletion = sync::OneShotSender<DriverReply>;

struct DriverCommand {
  struct Write {
    Packet packet;
    DriverCompletion completion;
  };
  struct Register {
    DriverCompletion completion;
    sync::UnboundedSender<DriverItem> queue;
    std::uint32_t session_id = 0;
    // Filled by the driver before it answers.
    std::shared_ptr<DriverDoor> door;
  };
  struct Unregister {
    std::uint32_t session_id = 0;
  };
  struct Close {
    DriverCompletion completion;
  };

  std::variant<Write, Register, Unregister, Close> value;
};

// The packets that arrived for an announced session id before its registration.
struct PreRegistrationBuffer {
  static constexpr std::size_t max_packets = 4096;
  static constexpr std::uint64_t max_bytes = 8388608;

  std::deque<Packet> packets;
  // The sum over the packets of 40 + metadata length + body length.
  std::uint64_t byte_count = 0;
};

// Appends the packet, or refuses it (the packet dropped) with the sentence to report.
Expected<void, std::string_view> pre_registration_buffer_push(PreRegistrationBuffer& buffer, Packet packet);

// The parts of a driver that has not been started yet.
struct DriverParts {
  std::unique_ptr<TransportConnection> transport;
  sync::UnboundedReceiver<DriverCommand> commands;
  sync::UnboundedSender<DriverItem> control;
  RuntimeTransportKind kind = RuntimeTransportKind::Quic;
  // Shared with the readers of the control queue and of every session queue.
  std::shared_ptr<InboundBudget> budget;
};

// Starts the driver on `strand`, a strand of its own made by sync::new_strand: a reader task
// that reads and routes every packet and a writer task that performs the writes and the close,
// so the connection is read while a write waits for the peer. It ends by itself (see the handle).
void spawn_connection_driver(asio::any_io_executor strand, DriverParts parts);

// The one way a command carrying a completion reaches a driver: sends it through `commands` and
// waits for the answer. A closed queue fails with "connection driver command channel closed",
// a completion dropped unanswered with `dropped_text`, a DriverError as TransportClosed with its
// kind and text. `commands` must outlive the wait.
asio::awaitable<RuntimeStatus> send_driver_command(sync::UnboundedSender<DriverCommand>& commands,
                                                   DriverCommand command, sync::OneShotReceiver<DriverReply> reply,
                                                   RuntimeTransportKind kind, std::string_view dropped_text);
// A DriverCommand::Write of `packet` through send_driver_command, for the handle and every
// session transport alike, or through `door` (when given) where the driver takes it at once.
// A write already sent is performed even if its caller stops waiting.
asio::awaitable<RuntimeStatus> write_through_driver(sync::UnboundedSender<DriverCommand>& commands, Packet packet,
                                                    RuntimeTransportKind kind, const DriverDoor* door = nullptr);

// The handshake side's handle to one connection's driver. Copies share the connection: the
// driver parts, the control queue and the command queue. The first operation starts the driver
// on a new strand of the calling coroutine's executor; dropping every copy before any operation
// drops the transport unclosed. The driver ends when told to close or once every command sender
// (every handle copy and every SessionTransport) is gone, closing the transport gracefully; it
// also ends after a write failure or a refused pre-registration packet, without that close.
//
// Session queues, the control queue's packets and write completions resume their waiter in the
// driver's own context when the waiter may run there (sync::Resume::Dispatch): the driver hands
// them over as the last step of routing a packet or answering a write, so a session or a
// handshake that answers at once finds its command taken on the driver's next turn, without a
// trip through the executor's queue. What a control reader runs before its next wait holds up
// the driver: the handshake sides leave the driver's context before anything not their own
// (a policy's evaluation, the caller of an open that failed) runs. A failure or the end reaches
// the control reader through its executor; so does a registration's answer unless its caller
// asks otherwise.
//
// Inbound packets are read and routed while a write waits, so what arrives meanwhile is held
// only where it always is: in the session and control queues (emptied by their readers) and,
// for an announced session not yet registered, in its pre-registration buffer (at most 4096
// packets and 8 MiB). All of it together is the connection's InboundBudget: once that is spent
// the driver reads nothing until the readers have taken enough, while writes go on. Commands
// other than writes are never held up by a write.
//
// Operations are member coroutines: the handle must outlive each co_await.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(std::unique_ptr<TransportConnection> transport);

  RuntimeTransportKind kind() const { return kind_; }
  // What the connection holds of what its peer sent and nobody has taken yet.
  const InboundBudget& inbound() const { return *budget_; }

  // Writes through the driver, in the order the write commands are taken.
  asio::awaitable<RuntimeStatus> write_packet(Packet packet);
  // Registers session `session_id` (never 0) and returns its transport. Packets buffered for
  // the id since its SESSION_OPEN_ACK come first on its queue, then a stored failure, if any.
  // `answer` is how the caller resumes: Dispatch only for a caller whose code up to its next
  // wait is its own, since it then runs inside the driver's step.
  asio::awaitable<RuntimeResult<SessionTransport>> register_session(std::uint32_t session_id,
                                                                    sync::Resume answer = sync::Resume::Post);
  // The next packet of the control queue: session id 0, and SESSION_OPEN_ACKs of sessions not
  // registered yet. Concurrent callers are served one after the other.
  asio::awaitable<RuntimeResult<Packet>> recv_control();
  // Tells the driver to close the transport gracefully and end.
  asio::awaitable<RuntimeStatus> close_connection();
  // Completes when the connection has ended (its failure, or the driver gone), with the error a
  // receive would give. What arrives on the control queue meanwhile is held, in order, for the
  // next recv_control, and counts against the budget until then. A cancelled wait ends with operation_abandoned_error() and loses nothing.
  asio::awaitable<RuntimeError> wait_closed();

 private:
  struct ControlCell {
    explicit ControlCell(std::shared_ptr<InboundBudget> b) : budget(std::move(b)) {}
    ControlCell(const ControlCell&) = delete;
    ControlCell& operator=(const ControlCell&) = delete;
    // Packets nobody received still count until they go.
    ~ControlCell();
    // An item received off the queue or out of `held`, as recv_control returns it; a packet
    // leaves the budget here.
    RuntimeResult<Packet> taken(DriverItem item);

    std::shared_ptr<InboundBudget> budget;
    sync::AsyncMutex mutex;
    sync::UnboundedReceiver<DriverItem> receiver;
    // Taken off the queue by wait_closed and not received yet.
    std::deque<DriverItem> held;
  };
  struct PartsCell {
    sync::AsyncMutex mutex;
    std::optional<DriverParts> parts;
  };

  asio::awaitable<void> ensure_driver_started();

  std::shared_ptr<InboundBudget> budget_;
  std::shared_ptr<ControlCell> control_;
  std::shared_ptr<PartsCell> parts_;
  sync::UnboundedSender<DriverCommand> commands_;
  RuntimeTransportKind kind_;
};

}  // namespace lorq
