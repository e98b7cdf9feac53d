#include "lorq-runtime/connection_driver.h"

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <set>

#include "lorq-core/format.h"
#include "lorq-runtime/session_transport.h"
#include "lorq-runtime/sync/strand.h"

namespace lorq {

namespace {

constexpr std::string_view command_channel_closed = "connection driver command channel closed";

bool is_session_open_ack(const Packet& packet) {
  return packet.header.message_type == static_cast<std::uint8_t>(MessageType::SessionOpenAck);
}

// What the driver shares with its watch on the command queue and with the completion of its own
// task, both of which may outlive it.
struct DriverSignals {
  // Bound to the driver task: cancelling it abandons the read the driver is waiting in.
  asio::cancellation_signal abandon_read;
  // The driver's strand; fixed before the driver starts, so a watch may read it from any thread.
  asio::any_io_executor executor;
  // True while the driver waits in a read; read by the watch from the sender's thread.
  std::atomic<bool> reading{false};
  // True while a watch is enlisted on the command queue; the watch clears it when it fires.
  std::atomic<bool> watching{false};
  // On the strand only. The queue is cleared when the driver ends.
  sync::UnboundedReceiver<DriverCommand>* commands = nullptr;
  bool read_abandoned = false;
};

// A waiter on the command queue that costs nothing unless the driver is reading: only then must a
// new command interrupt it, which takes a step on the driver's strand. A driver that is not
// reading looks at the queue itself before its next read.
class CommandWatch final : public sync::WaitNode {
 public:
  explicit CommandWatch(std::shared_ptr<DriverSignals> signals) : signals_(std::move(signals)) {}

 private:
  void complete(std::error_code, sync::Resume) override {
    signals_->watching = false;
    if (!signals_->reading) return;
    asio::post(signals_->executor, [signals = signals_] {
      if (!signals->commands || !signals->reading || signals->read_abandoned) return;
      signals->read_abandoned = true;
      signals->abandon_read.emit(asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<DriverSignals> signals_;
};

class Driver {
 public:
  Driver(DriverParts parts, std::shared_ptr<DriverSignals> signals)
      : signals_(std::move(signals)),
        transport_(std::move(parts.transport)),
        commands_(std::move(parts.commands)),
        control_(std::move(parts.control)),
        kind_(parts.kind) {
    signals_->commands = &commands_;
  }
  ~Driver() { signals_->commands = nullptr; }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  asio::awaitable<void> run() {
    while (!ended_) {
      // Commands win every tie.
      auto command = commands_.try_recv();
      if (command) {
        co_await handle(std::move(*command));
        continue;
      }
      if (command.error() == sync::UnboundedReceiver<DriverCommand>::Empty::Closed) {
        (void)co_await transport_->close();
        end();
        break;
      }
      if (held_packet_) {
        Packet packet = std::move(*held_packet_);
        held_packet_.reset();
        co_await route(std::move(packet));
        continue;
      }
      if (stored_error_) {
        (void)co_await commands_.wait_ready();
        continue;
      }
      co_await read_until_packet_or_command();
    }
  }

 private:
  // Reads until a packet arrives or a command does. A command abandons the read (the watch on
  // the command queue cancels this task's read); a packet that the read completed all the same
  // is kept and routed after the command. The watch stays registered across packets, and the
  // read runs in this task itself, so a packet costs no further task or wait.
  asio::awaitable<void> read_until_packet_or_command() {
    if (!signals_->watching) {
      signals_->watching = true;
      commands_.watch(std::make_shared<CommandWatch>(signals_));
    }
    signals_->reading = true;
    // A command queued before `reading` was set found the watch not interrupting: look once more.
    if (commands_.ready()) {
      signals_->reading = false;
      co_return;
    }
    std::optional<RuntimeResult<Packet>> result;
    bool raised = false;
    try {
      result = co_await transport_->read_packet();
    } catch (...) {
      raised = true;
    }
    signals_->reading = false;
    const bool abandoned = std::exchange(signals_->read_abandoned, false);
    if (abandoned) co_await asio::this_coro::reset_cancellation_state();
    if (raised) {
      if (!abandoned) co_await fail_read(RuntimeError::internal("transport read raised an exception"));
      co_return;
    }
    if (*result) {
      held_packet_ = std::move(**result);
    } else if (!abandoned) {
      co_await fail_read(std::move(*result).error());
    }
    // A read error after a command arrived belongs to the abandoned read: a lasting failure
    // shows again on the next read.
  }

  asio::awaitable<void> fail_read(RuntimeError error) {
    DriverError failure = DriverError::from(error, kind_);
    broadcast(failure);
    stored_error_ = std::move(failure);
    co_return;
  }

  asio::awaitable<void> handle(DriverCommand command) {
    if (auto* write = std::get_if<DriverCommand::Write>(&command.value)) {
      co_await handle_write(std::move(*write));
    } else if (auto* reg = std::get_if<DriverCommand::Register>(&command.value)) {
      handle_register(std::move(*reg));
    } else if (auto* unreg = std::get_if<DriverCommand::Unregister>(&command.value)) {
      forget(unreg->session_id);
    } else if (auto* close = std::get_if<DriverCommand::Close>(&command.value)) {
      co_await handle_close(std::move(*close));
    }
  }

  asio::awaitable<void> handle_write(DriverCommand::Write write) {
    if (stored_error_) {
      write.completion.send(unexpected(*stored_error_));
      co_return;
    }
    if (is_session_open_ack(write.packet) && write.packet.header.session_id != 0)
      opening_.insert(write.packet.header.session_id);
    auto written = co_await transport_->write_packet(std::move(write.packet));
    if (written) {
      write.completion.send(DriverReply());
      co_return;
    }
    DriverError failure = DriverError::from(written.error(), kind_);
    broadcast(failure);
    end();
    write.completion.send(unexpected(std::move(failure)));
  }

  void handle_register(DriverCommand::Register reg) {
    const std::uint32_t id = reg.session_id;
    if (sessions_.contains(id)) {
      std::string text = "session ";
      append_decimal(text, id);
      text += " is already registered";
      DriverError failure;
      failure.message = std::move(text);
      failure.kind = kind_;
      reg.completion.send(unexpected(std::move(failure)));
      return;
    }
    opening_.erase(id);
    if (auto it = pre_registration_.find(id); it != pre_registration_.end()) {
      PreRegistrationBuffer buffered = std::move(it->second);
      pre_registration_.erase(it);
      for (auto& packet : buffered.packets)
        if (!reg.queue.send(DriverItem(std::move(packet)))) break;
    }
    if (stored_error_) reg.queue.send(DriverItem(*stored_error_));
    sessions_.emplace(id, std::move(reg.queue));
    update_keep_alive();
    reg.completion.send(DriverReply());
  }

  asio::awaitable<void> handle_close(DriverCommand::Close close) {
    if (stored_error_) {
      DriverError failure = *stored_error_;
      end();
      close.completion.send(unexpected(std::move(failure)));
      co_return;
    }
    auto closed = co_await transport_->close();
    end();
    if (closed) {
      close.completion.send(DriverReply());
    } else {
      close.completion.send(unexpected(DriverError::from(closed.error(), kind_)));
    }
  }

  asio::awaitable<void> route(Packet packet) {
    const std::uint32_t id = packet.header.session_id;
    const bool open_ack = is_session_open_ack(packet);
    if (open_ack && id != 0) opening_.insert(id);
    if (id == 0) {
      co_await to_control(std::move(packet));
      co_return;
    }
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (!it->second.send(DriverItem(std::move(packet)))) forget(id);
      co_return;
    }
    if (opening_.contains(id)) {
      if (open_ack) {
        co_await to_control(std::move(packet));
        co_return;
      }
      auto pushed = pre_registration_buffer_push(pre_registration_[id], std::move(packet));
      if (!pushed) {
        DriverError failure;
        failure.message = std::string(pushed.error());
        failure.kind = kind_;
        broadcast(failure);
        end();
      }
      co_return;
    }
    std::string text = "received packet for unknown session ";
    append_decimal(text, id);
    DriverError failure;
    failure.message = std::move(text);
    failure.kind = kind_;
    broadcast(failure);
    stored_error_ = std::move(failure);
  }

  // With the control receiver gone and no session left, nobody can use the connection.
  asio::awaitable<void> to_control(Packet packet) {
    if (control_.send(DriverItem(std::move(packet)))) co_return;
    if (sessions_.empty()) {
      (void)co_await transport_->close();
      end();
    }
  }

  void forget(std::uint32_t id) {
    sessions_.erase(id);
    opening_.erase(id);
    pre_registration_.erase(id);
    update_keep_alive();
  }

  // A connection that holds a registered session is kept up through silences; one without
  // sessions may lapse as its transport decides.
  void update_keep_alive() {
    const bool wanted = !sessions_.empty();
    if (wanted == keep_alive_ || !transport_) return;
    keep_alive_ = wanted;
    transport_->set_keep_alive(wanted);
  }

  // The control queue first, then every session in ascending id order; failed sends ignored.
  void broadcast(const DriverError& failure) {
    control_.send(DriverItem(failure));
    for (auto& [id, queue] : sessions_) queue.send(DriverItem(failure));
  }

  // Completions are answered only after this, and the command queue is closed first, so that
  // anyone who has seen the end (an answer, a failure, a session queue ending) finds every later
  // command refused with "connection driver command channel closed".
  void end() {
    ended_ = true;
    signals_->commands = nullptr;
    commands_.reset();
    stored_error_.reset();
    held_packet_.reset();
    pre_registration_.clear();
    opening_.clear();
    sessions_.clear();
    control_.reset();
    transport_.reset();
  }

  std::shared_ptr<DriverSignals> signals_;
  std::unique_ptr<TransportConnection> transport_;
  sync::UnboundedReceiver<DriverCommand> commands_;
  sync::UnboundedSender<DriverItem> control_;
  RuntimeTransportKind kind_;
  std::map<std::uint32_t, sync::UnboundedSender<DriverItem>> sessions_;
  std::set<std::uint32_t> opening_;
  std::map<std::uint32_t, PreRegistrationBuffer> pre_registration_;
  std::optional<DriverError> stored_error_;
  std::optional<Packet> held_packet_;
  bool keep_alive_ = false;
  bool ended_ = false;
};

}  // namespace

Expected<void, std::string_view> pre_registration_buffer_push(PreRegistrationBuffer& buffer, Packet packet) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::string_view overflow = "pre-registration packet byte count overflowed";
  const std::uint64_t parts = std::uint64_t{packet.metadata.size()} + packet.body.size();
  if (parts > u64_max - packet_header_size) return unexpected(overflow);
  const std::uint64_t counted = parts + packet_header_size;
  if (buffer.byte_count > u64_max - counted) return unexpected(overflow);
  const std::uint64_t total = buffer.byte_count + counted;
  if (buffer.packets.size() >= PreRegistrationBuffer::max_packets || total > PreRegistrationBuffer::max_bytes)
    return unexpected(std::string_view("pre-registration packet buffer limit exceeded"));
  buffer.byte_count = total;
  buffer.packets.push_back(std::move(packet));
  return {};
}

namespace {

asio::awaitable<void> run_driver(DriverParts parts, std::shared_ptr<DriverSignals> signals) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Driver driver(std::move(parts), std::move(signals));
  co_await driver.run();
}

}  // namespace

void spawn_connection_driver(asio::strand<asio::any_io_executor> strand, DriverParts parts) {
  auto signals = std::make_shared<DriverSignals>();
  signals->executor = strand;
  auto slot = signals->abandon_read.slot();
  asio::co_spawn(strand, run_driver(std::move(parts), signals),
                 asio::bind_cancellation_slot(slot, [signals](std::exception_ptr) {}));
}

ConnectionHandle::ConnectionHandle(std::unique_ptr<TransportConnection> transport)
    : control_(std::make_shared<ControlCell>()), parts_(std::make_shared<PartsCell>()) {
  if (!transport) fatal("connection handle made without a transport");
  kind_ = transport->kind();
  auto [command_tx, command_rx] = sync::make_unbounded_channel<DriverCommand>();
  auto [control_tx, control_rx] = sync::make_unbounded_channel<DriverItem>();
  commands_ = std::move(command_tx);
  control_->receiver = std::move(control_rx);
  DriverParts parts;
  parts.transport = std::move(transport);
  parts.commands = std::move(command_rx);
  parts.control = std::move(control_tx);
  parts.kind = kind_;
  parts_->parts.emplace(std::move(parts));
}

asio::awaitable<void> ConnectionHandle::ensure_driver_started() {
  auto cell = parts_;
  auto guard = co_await cell->mutex.lock();
  if (!guard || !cell->parts) co_return;
  DriverParts parts = std::move(*cell->parts);
  cell->parts.reset();
  spawn_connection_driver(sync::new_strand(co_await asio::this_coro::executor), std::move(parts));
}

asio::awaitable<RuntimeStatus> ConnectionHandle::send_and_wait(DriverCommand command,
                                                               sync::OneShotReceiver<DriverReply> reply,
                                                               std::string_view dropped_text) {
  if (!commands_.send(std::move(command)))
    co_return unexpected(RuntimeError::transport_closed(kind_, std::string(command_channel_closed)));
  auto answer = co_await reply.recv();
  if (!answer) {
    if (answer.error() == sync::WaitError::Cancelled) co_return unexpected(operation_abandoned_error());
    co_return unexpected(RuntimeError::transport_closed(kind_, std::string(dropped_text)));
  }
  if (!*answer) co_return unexpected(answer->error().to_runtime_error());
  co_return RuntimeStatus();
}

asio::awaitable<RuntimeStatus> ConnectionHandle::write_packet(Packet packet) {
  co_await ensure_driver_started();
  auto [completion, reply] = sync::make_oneshot<DriverReply>(sync::Resume::Dispatch);
  DriverCommand::Write write;
  write.packet = std::move(packet);
  write.completion = std::move(completion);
  DriverCommand command;
  command.value = std::move(write);
  co_return co_await send_and_wait(std::move(command), std::move(reply),
                                   "connection driver dropped write completion");
}

asio::awaitable<RuntimeResult<SessionTransport>> ConnectionHandle::register_session(std::uint32_t session_id) {
  if (session_id == 0)
    co_return unexpected(RuntimeError::unexpected_message("multiplexed session id must be non-zero"));
  co_await ensure_driver_started();
  auto [queue_tx, queue_rx] = sync::make_unbounded_channel<DriverItem>(sync::Resume::Dispatch);
  auto [completion, reply] = sync::make_oneshot<DriverReply>();
  DriverCommand::Register reg;
  reg.completion = std::move(completion);
  reg.queue = std::move(queue_tx);
  reg.session_id = session_id;
  DriverCommand command;
  command.value = std::move(reg);
  auto registered = co_await send_and_wait(std::move(command), std::move(reply),
                                           "connection driver dropped register completion");
  if (!registered) co_return unexpected(std::move(registered).error());
  co_return SessionTransport(commands_, std::move(queue_rx), session_id, kind_);
}

asio::awaitable<RuntimeResult<Packet>> ConnectionHandle::recv_control() {
  co_await ensure_driver_started();
  auto cell = control_;
  auto guard = co_await cell->mutex.lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  auto item = co_await cell->receiver.recv();
  if (!item) {
    if (item.error() == sync::WaitError::Cancelled) co_return unexpected(operation_abandoned_error());
    co_return unexpected(RuntimeError::transport_closed(kind_, "connection driver control channel closed"));
  }
  if (auto* packet = std::get_if<Packet>(&*item)) co_return std::move(*packet);
  co_return unexpected(std::get<DriverError>(*item).to_runtime_error());
}

asio::awaitable<RuntimeStatus> ConnectionHandle::close_connection() {
  co_await ensure_driver_started();
  auto [completion, reply] = sync::make_oneshot<DriverReply>();
  DriverCommand::Close close;
  close.completion = std::move(completion);
  DriverCommand command;
  command.value = std::move(close);
  co_return co_await send_and_wait(std::move(command), std::move(reply),
                                   "connection driver dropped close completion");
}

}  // namespace lorq
