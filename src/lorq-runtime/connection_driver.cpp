#include "lorq-runtime/connection_driver.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "lorq-core/format.h"
#include "lorq-runtime/session_transport.h"
#include "lorq-runtime/sync/strand.h"

namespace lorq {

namespace {

// A strand of the driver's own, made by sync::new_strand.
using Strand = asio::any_io_executor;

constexpr std::string_view command_channel_closed = "connection driver command channel closed";

// A batch of writes performed together: at most this many packets, and this many bytes unless
// its first packet alone is larger.
constexpr std::size_t max_batch_writes = 64;
constexpr std::size_t max_batch_bytes = 16384;

bool is_session_open_ack(const Packet& packet) {
  return packet.header.message_type == static_cast<std::uint8_t>(MessageType::SessionOpenAck);
}

// The driver is two tasks on one strand over one shared state: a reader that reads packets and
// routes them, and a writer that performs the writes and the close. Neither waits for the other,
// so the connection keeps reading while a write waits for the peer to take bytes, and two ends
// that both write more than the windows hold never wait on each other.
//
// Commands are taken in order by whichever task runs (take_commands, synchronous): a
// registration or unregistration is applied at once, a write or a close is queued for the
// writer. The reader takes them before routing each packet, so commands win every tie; the
// writer takes them whenever it is free; and while it waits in a write a watch on the command
// queue takes them from a step of its own, so no command but a later write waits for a write.
//
// Between the two tasks stands the connection's phase (see Phase): what either task may still
// do follows from it alone, and it changes only through the four transitions below it. The
// writer is the one that ends the driver gracefully (after it has stopped the reader); the
// failures that end it at once end it from whichever task meets them. The transport is dropped
// when both tasks have left it (with the shared state).
class Driver final : public DriverDirectWrites,
                     public detail::DriverWakes,
                     public std::enable_shared_from_this<Driver> {
 public:
  Driver(DriverParts parts, Strand strand)
      : strand_(std::move(strand)),
        transport_(std::move(parts.transport)),
        commands_(std::move(parts.commands)),
        control_(std::move(parts.control)),
        kind_(parts.kind),
        budget_(parts.budget ? std::move(parts.budget) : std::make_shared<InboundBudget>()) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void start() {
    auto [exited_tx, exited_rx] = sync::make_oneshot<bool>();
    reader_exited_ = std::move(exited_rx);
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self, std::move(exited_tx)),
                   asio::bind_cancellation_slot(reader_cancel_.slot(), [self](std::exception_ptr) {}));
    asio::co_spawn(strand_, write_loop(self),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), [self](std::exception_ptr) {}));
  }

 private:
  // ---- the phase
  //
  //   Open --fail--> Failed --begin_ending--> Ending --begin_closing--> Closing --end--> Ended
  //   Open --begin_ending--> Ending --fail--> Ending (the failure kept)
  //   Open, Failed, Ending --end (at once)--> Ended
  //
  // Reading, serving commands, performing writes and the end: each asks the phase whether it
  // may go on.

  // Reading and serving every command.
  struct Open {};
  // The reader met a failure and stopped. Every write is answered with it, every session
  // registered from now on finds it on its queue, and the transport stays until the end.
  struct Failed {
    DriverError failure;
  };
  // A graceful end the writer performs once it is free: a Close command (with its completion),
  // the end of the command queue, or the reader's finding that nobody uses the connection any
  // more (`now`: no queued write goes first, and the reader stops). No command is taken any more;
  // the reader reads on unless it has failed (`failure`, before or meanwhile) or `now` is set.
  struct Ending {
    std::optional<DriverCompletion> close;
    bool now = false;
    std::optional<DriverError> failure;
  };
  // The writer has stopped the reader and closes the transport.
  struct Closing {};
  // Over: the command queue is closed and every queue dropped. `reason`: the failure that ended
  // the driver at once, without the graceful close.
  struct Ended {
    std::optional<DriverError> reason;
  };
  using Phase = std::variant<Open, Failed, Ending, Closing, Ended>;

  template <class P>
  bool in() const {
    return std::holds_alternative<P>(phase_);
  }
  // Commands are taken while nothing has begun to end the driver.
  bool taking_commands() const { return in<Open>() || in<Failed>(); }
  // The reader goes on while it has met no failure and is not stopped for the end.
  bool reader_goes_on() const {
    if (in<Open>()) return true;
    const auto* ending = std::get_if<Ending>(&phase_);
    return ending && !ending->now && !ending->failure;
  }
  // A graceful end that abandons the queued writes.
  bool ending_now() const {
    const auto* ending = std::get_if<Ending>(&phase_);
    return ending && ending->now;
  }
  // The failure the reader met, while it answers writes and registrations.
  const DriverError* failure() const {
    if (const auto* failed = std::get_if<Failed>(&phase_)) return &failed->failure;
    if (const auto* ending = std::get_if<Ending>(&phase_); ending && ending->failure) return &*ending->failure;
    return nullptr;
  }

  // The reader's failure, from Open or Ending: it reaches everyone, then stays.
  void fail(DriverError failure) {
    if (!in<Open>() && !in<Ending>()) fatal("connection driver failed outside the open or ending phase");
    broadcast(failure);
    if (auto* ending = std::get_if<Ending>(&phase_)) {
      ending->failure = std::move(failure);
      return;
    }
    phase_ = Failed{std::move(failure)};
  }

  // The start of a graceful end, from Open or Failed (whose failure it keeps).
  void begin_ending(std::optional<DriverCompletion> close, bool now) {
    if (!taking_commands()) fatal("connection driver began to end twice");
    Ending ending;
    ending.close = std::move(close);
    ending.now = now;
    if (auto* failed = std::get_if<Failed>(&phase_)) ending.failure = std::move(failed->failure);
    phase_ = std::move(ending);
  }

  // The writer takes over the graceful end, from Ending; what it has to answer comes along.
  Ending begin_closing() {
    auto* ending = std::get_if<Ending>(&phase_);
    if (!ending) fatal("connection driver closed without ending first");
    Ending taken = std::move(*ending);
    phase_ = Closing{};
    return taken;
  }

  // The end, from any phase but Ended. Completions are answered only after this, and the command
  // queue is closed first, so that anyone who has seen the end (an answer, a failure, a session
  // queue ending) finds every later command refused with "connection driver command channel
  // closed". The transport itself goes when both tasks have left it.
  void end(std::optional<DriverError> reason = std::nullopt) {
    if (in<Ended>()) fatal("connection driver ended twice");
    Phase before = std::exchange(phase_, Ended{std::move(reason)});
    commands_.reset();
    writes_.clear();
    before = Ended{};  // a Close's completion goes unanswered
    for (const auto& [id, buffered] : pre_registration_) budget_->release(buffered.byte_count);
    pre_registration_.clear();
    opening_.clear();
    sessions_.clear();
    control_.reset();
  }

  // Ends now, from either task: the other one is stopped where it waits and leaves the
  // transport, which goes with the shared state, unclosed.
  void end_at_once(DriverError reason) {
    end(std::move(reason));
    if (reader_at_ == ReaderAt::Waiting) reader_cancel_.emit(asio::cancellation_type::terminal);
    interrupt_writer();
  }

  // What each task is suspended in, as far as the other one needs to know: the reader waits in
  // a read or for room in the budget, or routes what a read gave; the writer waits for a command
  // or in a write.
  enum class ReaderAt : std::uint8_t { Running, Waiting, Routing };
  enum class WriterAt : std::uint8_t { Running, Waiting, Writing };

  // ---- the reader

  asio::awaitable<void> read_loop(std::shared_ptr<Driver>, sync::OneShotSender<bool> exited) {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (reader_goes_on()) {
      if (budget_->spent()) {
        co_await wait_for_room();
        continue;
      }
      std::optional<RuntimeResult<Packet>> result;
      reader_at_ = ReaderAt::Waiting;
      try {
        result = co_await transport_->read_packet();
      } catch (...) {
      }
      reader_at_ = ReaderAt::Running;
      if (!reader_goes_on()) break;  // stopped for the end: what the read gave is dropped
      reader_at_ = ReaderAt::Routing;
      if (!result) {
        fail(failure_of(RuntimeError::internal("transport read raised an exception")));
      } else if (!*result) {
        fail(failure_of(std::move(*result).error()));
      } else {
        take_commands();  // commands win every tie
        route(std::move(**result));
      }
      reader_at_ = ReaderAt::Running;
      if (auto wake = std::exchange(deferred_wake_, nullptr)) wake->finish({}, sync::Resume::Dispatch);
    }
    exited.send(true);
  }

  // While the connection holds more than its budget allows, nothing is read: the transport's
  // flow control stops the peer. The readers of the queues wake the reader again once they
  // have taken enough; the end stops it here as it stops a read.
  asio::awaitable<void> wait_for_room() {
    reader_at_ = ReaderAt::Waiting;
    std::error_code ec;
    co_await budget_->async_wait_room(asio::redirect_error(asio::use_awaitable, ec));
    reader_at_ = ReaderAt::Running;
  }

  // The connection's failures, in the connection's kind.
  DriverError failure_of(std::string sentence) const { return DriverError::make(std::move(sentence), kind_); }
  DriverError failure_of(const RuntimeError& error) const { return DriverError::from(error, kind_); }

  void route(Packet packet) {
    const std::uint32_t id = packet.header.session_id;
    const bool open_ack = is_session_open_ack(packet);
    if (open_ack && id != 0) opening_.insert(id);
    if (id == 0) {
      to_control(std::move(packet));
      return;
    }
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (!send_charged(it->second, std::move(packet))) forget(id);
      return;
    }
    if (opening_.contains(id)) {
      if (open_ack) {
        to_control(std::move(packet));
        return;
      }
      const std::uint64_t cost = InboundBudget::cost(packet);
      auto pushed = pre_registration_buffer_push(pre_registration_[id], std::move(packet));
      if (pushed) {
        budget_->charge(cost);
      } else {
        DriverError failure = failure_of(std::string(pushed.error()));
        broadcast(failure);
        end_at_once(std::move(failure));
      }
      return;
    }
    std::string text = "received packet for unknown session ";
    append_decimal(text, id);
    fail(failure_of(std::move(text)));
  }

  // With the control receiver gone and no session left, nobody can use the connection: the
  // writer closes it gracefully, without the writes still queued.
  //
  // A packet resumes the control reader in this routing step when it may run here, as a session
  // queue's reader is: a handshake that answers at once has its command taken on the driver's
  // next turn. Failures and the end of the queue still reach it through its executor, after the
  // driver has finished what it does with them.
  void to_control(Packet packet) {
    if (send_charged(control_, std::move(packet), sync::Resume::Dispatch)) return;
    if (!sessions_.empty() || !taking_commands()) return;
    begin_ending(std::nullopt, true);
    interrupt_writer();
  }

  // Queues a packet, counted against the budget from before it can be taken; false when the
  // receiver is gone (the packet dropped, not counted). `resume`, when given, overrides the
  // queue's own way of resuming its reader.
  bool send_charged(sync::UnboundedSender<DriverItem>& queue, Packet packet,
                    std::optional<sync::Resume> resume = std::nullopt) {
    const std::uint64_t cost = InboundBudget::cost(packet);
    budget_->charge(cost);
    DriverItem item(std::move(packet));
    if (resume ? queue.send(std::move(item), *resume) : queue.send(std::move(item))) return true;
    budget_->release(cost);
    return false;
  }

  // Drops a pre-registration buffer, which leaves the budget with its packets.
  void drop_buffered(std::uint32_t id) {
    auto it = pre_registration_.find(id);
    if (it == pre_registration_.end()) return;
    budget_->release(it->second.byte_count);
    pre_registration_.erase(it);
  }

  // ---- commands, on the strand from either task or the write watch

  void take_commands() {
    while (taking_commands()) {
      auto command = commands_.try_recv();
      if (!command) {
        if (command.error() == sync::UnboundedReceiver<DriverCommand>::Empty::Closed)
          begin_ending(std::nullopt, false);
        return;
      }
      if (auto* write = std::get_if<DriverCommand::Write>(&command->value)) {
        if (const DriverError* failed = failure()) {
          write->completion.send(unexpected(*failed));
          continue;
        }
        if (is_session_open_ack(write->packet) && write->packet.header.session_id != 0)
          opening_.insert(write->packet.header.session_id);
        writes_.push_back(std::move(*write));
      } else if (auto* reg = std::get_if<DriverCommand::Register>(&command->value)) {
        handle_register(std::move(*reg));
      } else if (auto* unreg = std::get_if<DriverCommand::Unregister>(&command->value)) {
        forget(unreg->session_id);
      } else if (auto* close = std::get_if<DriverCommand::Close>(&command->value)) {
        begin_ending(std::move(close->completion), false);
      }
    }
  }

  void handle_register(DriverCommand::Register reg) {
    const std::uint32_t id = reg.session_id;
    if (sessions_.contains(id)) {
      std::string text = "session ";
      append_decimal(text, id);
      text += " is already registered";
      reg.completion.send(unexpected(failure_of(std::move(text))));
      return;
    }
    opening_.erase(id);
    if (auto it = pre_registration_.find(id); it != pre_registration_.end()) {
      // Still counted on the session's queue; those that find no receiver leave the budget.
      PreRegistrationBuffer buffered = std::move(it->second);
      pre_registration_.erase(it);
      bool open = true;
      for (auto& packet : buffered.packets) {
        if (open && reg.queue.send(DriverItem(std::move(packet)))) continue;
        open = false;
        budget_->release(packet);
      }
    }
    if (const DriverError* failed = failure()) reg.queue.send(DriverItem(*failed));
    sessions_.emplace(id, std::move(reg.queue));
    update_keep_alive();
    if (reg.door) {
      reg.door->writer = weak_from_this();
      reg.door->strand = strand_;
      reg.door->home = session_home();
    }
    reg.completion.send(DriverReply());
  }

  // The sessions' write home: inside the transport's (whose own home is one strand at most),
  // inside this strand, with the transport's hold on its flush.
  const WriteHomePtr& session_home() {
    if (!session_home_) {
      WriteHome home;
      if (const WriteHomePtr transport_home = transport_->write_home()) {
        home.outer = transport_home->outer ? transport_home->outer : transport_home->inner;
        home.hold = transport_home->hold;
      }
      home.inner = strand_;
      home.writers = std::make_shared<std::atomic<std::uint32_t>>(0);
      session_home_ = std::make_shared<const WriteHome>(std::move(home));
    }
    return session_home_;
  }

  // A write performed in the writer's stead, on the strand (see DriverDoor): only while nothing
  // could come before it (the writer waits for work, no command is queued, the driver is open)
  // and the transport takes the packet at once. This may run inside the reader's routing, so it
  // changes nothing the reader holds.
  bool write_now(Packet& packet) override {
    if (!in<Open>() || writer_at_ != WriterAt::Waiting || !writes_.empty() || commands_.ready()) return false;
    const bool open_ack = is_session_open_ack(packet) && packet.header.session_id != 0;
    const std::uint32_t id = packet.header.session_id;
    if (!transport_->try_write_now(packet)) return false;
    if (open_ack) opening_.insert(id);
    return true;
  }

  // A command arrived while the writer waits in the write watch `watch` covers.
  void on_command_while_writing(std::uint64_t watch) override {
    if (in<Ended>() || writer_at_ != WriterAt::Writing || watch != watches_) return;
    take_commands();
    if (taking_commands()) watch_commands();
  }

  // The writer's wake, from inside the reader's routing step: kept for the end of that step.
  bool defer_writer_wake(sync::WaitNodePtr waiter) override {
    if (reader_at_ != ReaderAt::Routing) return false;
    deferred_wake_ = std::move(waiter);
    return true;
  }

  void watch_commands() {
    if (write_watch_) write_watch_->retire();
    write_watch_ = sync::make_recycled_shared<detail::WriteWatch>(wakes(), strand_, ++watches_);
    commands_.watch(write_watch_);
  }

  // ---- the writer

  asio::awaitable<void> write_loop(std::shared_ptr<Driver>) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      take_commands();
      if (in<Ended>()) co_return;
      if (in<Ending>() && (ending_now() || writes_.empty())) break;
      if (!writes_.empty()) {
        take_write_batch();
        co_await perform();
        batch_.clear();
        continue;
      }
      co_await wait_for_command();
    }
    co_await end_gracefully();
  }

  asio::awaitable<void> wait_for_command() {
    writer_at_ = WriterAt::Waiting;
    std::error_code ec;
    auto enlist = [this](sync::WaitNodePtr waiter) {
      commands_.watch(sync::make_recycled_shared<detail::WriterWake>(wakes(), strand_, std::move(waiter)));
    };
    co_await sync::async_wait(std::move(enlist), asio::redirect_error(asio::use_awaitable, ec));
    writer_at_ = WriterAt::Running;
    if (ec) co_await asio::this_coro::reset_cancellation_state();
  }

  // Moves the writes to perform together into batch_: the first queued one, and the small ones
  // queued behind it while they fit in one batch. A large packet goes alone, its body never
  // copied.
  void take_write_batch() {
    std::vector<DriverCommand::Write>& batch = batch_;
    std::size_t bytes = 0;
    while (!writes_.empty() && batch.size() < max_batch_writes) {
      const Packet& next = writes_.front().packet;
      const std::size_t size = packet_header_size + next.metadata.size() + next.body.size();
      if (!batch.empty() && bytes + size > max_batch_bytes) break;
      bytes += size;
      batch.push_back(std::move(writes_.front()));
      writes_.pop_front();
      if (bytes > max_batch_bytes) break;
    }
  }

  // Answers the first `written` writes of a batch: they were handed over.
  static void answer_written(std::vector<DriverCommand::Write>& batch, std::size_t written) {
    for (std::size_t i = 0; i < written && i < batch.size(); ++i) answer_ok(batch[i].completion);
  }
  // Out of line: g++ 12 sees an uninitialised string in the success reply once the send is
  // inlined into a loop under the sanitizers.
  [[gnu::noinline]] static void answer_ok(DriverCompletion& completion) { completion.send(DriverReply()); }

  // Writes a batch. Its writes end as each would alone: those handed over are answered, the one
  // a failure concerns gets that failure, and the ones behind it go unanswered, as queued writes
  // do when the driver ends.
  asio::awaitable<void> perform() {
    std::vector<DriverCommand::Write>& batch = batch_;
    if (const DriverError* failed = failure()) {
      for (auto& write : batch) write.completion.send(unexpected(*failed));
      co_return;
    }
    writer_at_ = WriterAt::Writing;
    watch_commands();
    std::size_t written = 0;
    RuntimeStatus status;
    if (batch.size() == 1) {
      status = co_await transport_->write_packet(std::move(batch.front().packet));
      if (status) written = 1;
    } else {
      std::vector<Packet>& packets = batch_packets_;
      for (auto& write : batch) packets.push_back(std::move(write.packet));
      status = co_await transport_->write_packets(packets, written);
      packets.clear();
    }
    writer_at_ = WriterAt::Running;
    std::exchange(write_watch_, nullptr)->retire();
    if (const auto* ended = std::get_if<Ended>(&phase_)) {
      // Ended by the reader meanwhile; a write it abandoned gets the reason.
      std::optional<DriverError> reason = ended->reason;
      co_await asio::this_coro::reset_cancellation_state();
      answer_written(batch, written);
      if (!status && written < batch.size() && reason) batch[written].completion.send(unexpected(std::move(*reason)));
      co_return;
    }
    if (ending_now()) co_await asio::this_coro::reset_cancellation_state();
    answer_written(batch, written);
    if (status) co_return;
    if (ending_now()) co_return;  // abandoned for the graceful end: not written
    DriverError failure = failure_of(status.error());
    broadcast(failure);
    end_at_once(failure);
    if (written < batch.size()) batch[written].completion.send(unexpected(std::move(failure)));
  }

  // Stops the reader, then closes the transport (unless a Close finds a failure) and ends.
  asio::awaitable<void> end_gracefully() {
    Ending ending = begin_closing();
    if (reader_at_ == ReaderAt::Waiting) reader_cancel_.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await reader_exited_.recv();
    if (ending.close && ending.failure) {
      DriverError failure = std::move(*ending.failure);
      end();
      ending.close->send(unexpected(std::move(failure)));
      co_return;
    }
    auto closed = co_await transport_->close();
    end();
    if (!ending.close) co_return;
    if (closed) {
      ending.close->send(DriverReply());
    } else {
      ending.close->send(unexpected(failure_of(closed.error())));
    }
  }

  // ---- helpers of both tasks

  std::weak_ptr<detail::DriverWakes> wakes() { return weak_from_this(); }

  void interrupt_writer() {
    if (writer_at_ == WriterAt::Waiting || writer_at_ == WriterAt::Writing)
      writer_cancel_.emit(asio::cancellation_type::terminal);
  }

  void forget(std::uint32_t id) {
    sessions_.erase(id);
    opening_.erase(id);
    drop_buffered(id);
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

  // What both tasks share.
  Strand strand_;
  std::unique_ptr<TransportConnection> transport_;
  sync::UnboundedReceiver<DriverCommand> commands_;
  sync::UnboundedSender<DriverItem> control_;
  RuntimeTransportKind kind_;
  std::shared_ptr<InboundBudget> budget_;
  // Shared by every registered session's door; made at the first registration.
  WriteHomePtr session_home_;
  Phase phase_;
  std::map<std::uint32_t, sync::UnboundedSender<DriverItem>> sessions_;
  std::set<std::uint32_t> opening_;
  std::map<std::uint32_t, PreRegistrationBuffer> pre_registration_;
  bool keep_alive_ = false;

  // The reader's.
  ReaderAt reader_at_ = ReaderAt::Running;
  asio::cancellation_signal reader_cancel_;
  sync::OneShotReceiver<bool> reader_exited_;
  // A writer's wake that came during the routing step, for the end of that step.
  sync::WaitNodePtr deferred_wake_;

  // The writer's.
  WriterAt writer_at_ = WriterAt::Running;
  asio::cancellation_signal writer_cancel_;
  // Writes taken and not yet performed, in the order taken.
  std::deque<DriverCommand::Write> writes_;
  // The writes being performed, and their packets when there are several; kept between batches
  // with their room.
  std::vector<DriverCommand::Write> batch_;
  std::vector<Packet> batch_packets_;
  std::shared_ptr<detail::WriteWatch> write_watch_;
  // The number of the latest write watch.
  std::uint64_t watches_ = 0;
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

void spawn_connection_driver(asio::any_io_executor strand, DriverParts parts) {
  auto driver = std::make_shared<Driver>(std::move(parts), strand);
  // Both tasks start from the strand, so neither runs before the other is set up. The strand is
  // new: a caller that runs on the runtime starts them at once, and what is already there to
  // read is read before the caller's next wait.
  asio::dispatch(strand, [driver] { driver->start(); });
}

namespace {

// What the caller of a command gets from its answer.
RuntimeStatus command_status(Expected<DriverReply, sync::WaitError> answer, RuntimeTransportKind kind,
                             std::string_view dropped_text) {
  if (!answer) {
    if (answer.error() == sync::WaitError::Cancelled) return unexpected(operation_abandoned_error());
    return unexpected(RuntimeError::transport_closed(kind, std::string(dropped_text)));
  }
  if (!*answer) return unexpected(answer->error().to_runtime_error());
  return RuntimeStatus();
}

constexpr std::string_view dropped_write = "connection driver dropped write completion";

}  // namespace

asio::awaitable<RuntimeStatus> write_through_driver(sync::UnboundedSender<DriverCommand>& commands, Packet packet,
                                                    RuntimeTransportKind kind, const DriverDoor* door) {
  if (door && door->write_now(packet)) co_return RuntimeStatus();
  auto [completion, reply] = sync::make_oneshot<DriverReply>(sync::Resume::Dispatch);
  DriverCommand::Write write;
  write.packet = std::move(packet);
  write.completion = std::move(completion);
  DriverCommand command;
  command.value = std::move(write);
  if (!commands.send(std::move(command)))
    co_return unexpected(RuntimeError::transport_closed(kind, std::string(command_channel_closed)));
  auto answer = co_await reply.recv();
  co_return command_status(std::move(answer), kind, dropped_write);
}

asio::awaitable<RuntimeStatus> send_driver_command(sync::UnboundedSender<DriverCommand>& commands,
                                                   DriverCommand command, sync::OneShotReceiver<DriverReply> reply,
                                                   RuntimeTransportKind kind, std::string_view dropped_text) {
  if (!commands.send(std::move(command)))
    co_return unexpected(RuntimeError::transport_closed(kind, std::string(command_channel_closed)));
  auto answer = co_await reply.recv();
  co_return command_status(std::move(answer), kind, dropped_text);
}

ConnectionHandle::ConnectionHandle(std::unique_ptr<TransportConnection> transport)
    : budget_(std::make_shared<InboundBudget>()),
      control_(std::make_shared<ControlCell>(budget_)),
      parts_(std::make_shared<PartsCell>()) {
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
  parts.budget = budget_;
  parts_->parts.emplace(std::move(parts));
}

ConnectionHandle::ControlCell::~ControlCell() {
  for (const DriverItem& item : held)
    if (const auto* packet = std::get_if<Packet>(&item)) budget->release(*packet);
  for (const DriverItem& item : receiver.reset_taking())
    if (const auto* packet = std::get_if<Packet>(&item)) budget->release(*packet);
}

RuntimeResult<Packet> ConnectionHandle::ControlCell::taken(DriverItem item) {
  if (auto* packet = std::get_if<Packet>(&item)) {
    budget->release(*packet);
    return std::move(*packet);
  }
  return unexpected(std::get<DriverError>(item).to_runtime_error());
}

asio::awaitable<void> ConnectionHandle::ensure_driver_started() {
  auto cell = parts_;
  auto guard = co_await cell->mutex.lock();
  if (!guard || !cell->parts) co_return;
  DriverParts parts = std::move(*cell->parts);
  cell->parts.reset();
  spawn_connection_driver(sync::new_strand(co_await asio::this_coro::executor), std::move(parts));
}

asio::awaitable<RuntimeStatus> ConnectionHandle::write_packet(Packet packet) {
  co_await ensure_driver_started();
  co_return co_await write_through_driver(commands_, std::move(packet), kind_);
}

asio::awaitable<RuntimeResult<SessionTransport>> ConnectionHandle::register_session(std::uint32_t session_id,
                                                                                   sync::Resume answer) {
  if (session_id == 0)
    co_return unexpected(RuntimeError::unexpected_message("multiplexed session id must be non-zero"));
  co_await ensure_driver_started();
  auto [queue_tx, queue_rx] = sync::make_unbounded_channel<DriverItem>(sync::Resume::Dispatch);
  auto [completion, reply] = sync::make_oneshot<DriverReply>(answer);
  DriverCommand::Register reg;
  reg.completion = std::move(completion);
  reg.queue = std::move(queue_tx);
  reg.session_id = session_id;
  auto door = std::make_shared<DriverDoor>();
  reg.door = door;
  DriverCommand command;
  command.value = std::move(reg);
  auto registered = co_await send_driver_command(commands_, std::move(command), std::move(reply), kind_,
                                                 "connection driver dropped register completion");
  if (!registered) co_return unexpected(std::move(registered).error());
  co_return SessionTransport(commands_, std::move(queue_rx), session_id, kind_, std::move(door), budget_);
}

asio::awaitable<RuntimeResult<Packet>> ConnectionHandle::recv_control() {
  co_await ensure_driver_started();
  auto cell = control_;
  auto guard = co_await cell->mutex.lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  if (!cell->held.empty()) {
    DriverItem held = std::move(cell->held.front());
    cell->held.pop_front();
    co_return cell->taken(std::move(held));
  }
  auto item = co_await cell->receiver.recv();
  if (!item) {
    if (item.error() == sync::WaitError::Cancelled) co_return unexpected(operation_abandoned_error());
    co_return unexpected(RuntimeError::transport_closed(kind_, "connection driver control channel closed"));
  }
  co_return cell->taken(std::move(*item));
}

asio::awaitable<RuntimeError> ConnectionHandle::wait_closed() {
  co_await ensure_driver_started();
  auto cell = control_;
  auto guard = co_await cell->mutex.lock();
  if (!guard) co_return operation_abandoned_error();
  for (const DriverItem& held : cell->held)
    if (const auto* failure = std::get_if<DriverError>(&held)) co_return failure->to_runtime_error();
  for (;;) {
    // Taken as soon as it is there, so that an abandoned wait leaves every item held.
    auto item = cell->receiver.try_recv();
    if (item) {
      const auto* failure = std::get_if<DriverError>(&*item);
      std::optional<RuntimeError> ended;
      if (failure) ended = failure->to_runtime_error();
      cell->held.push_back(std::move(*item));
      if (ended) co_return std::move(*ended);
      continue;
    }
    if (item.error() == sync::UnboundedReceiver<DriverItem>::Empty::Closed)
      co_return RuntimeError::transport_closed(kind_, "connection driver control channel closed");
    if (!co_await cell->receiver.wait_ready()) co_return operation_abandoned_error();
  }
}

asio::awaitable<RuntimeStatus> ConnectionHandle::close_connection() {
  co_await ensure_driver_started();
  auto [completion, reply] = sync::make_oneshot<DriverReply>();
  DriverCommand::Close close;
  close.completion = std::move(completion);
  DriverCommand command;
  command.value = std::move(close);
  co_return co_await send_driver_command(commands_, std::move(command), std::move(reply), kind_,
                                         "connection driver dropped close completion");
}

}  // namespace lorq
