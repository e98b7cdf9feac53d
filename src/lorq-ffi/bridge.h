// The blocking bridge: carries one operation (or a series of awaited steps, such as the events
// of one batch) from an export on a host thread to a task on the shared runtime, each step under
// a time-out, and the outcome back.
//
// The time-outs live in the task: each counts from its step's start on a worker (the first step
// starts at the task's first run), and the waiting thread has no deadline of its own. It
// returns when the task has sent its outcome or has ended without one. The deadlines of every
// task share the runtime's one deadline book.
//
// A task runs on a strand of its own. One that writes on a session, called while no other call
// writes on the session's connection, starts inside the session's write
// home (its connection's transport strand, and the connection driver's strand within it):
// there its write goes straight to the transport, as the driver's own next write, instead of
// through the driver's command queue and two more trips through the runtime's queue. Writes
// of several callers at once go through the queue, where the driver's writer takes them
// together.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/futex.h"
#include "lorq-ffi/runtime.h"
#include "lorq-ffi/status.h"
#include "lorq-runtime/transport.h"

namespace lorq::ffi {

// A time-out of 0 selects this one.
inline constexpr std::uint32_t default_timeout_ms = 30000;

// The duration of an export's time-out in milliseconds, 0 meaning the default.
inline std::chrono::nanoseconds bridge_timeout(std::uint32_t timeout_ms) {
  const std::uint32_t ms = timeout_ms == 0 ? default_timeout_ms : timeout_ms;
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(std::uint64_t{ms % 1000} * 1000000);
}

namespace detail {

// The one-slot result channel between a task (sender) and the export thread (receiver). The
// receiver sleeps on one word that the sender's first send or close sets: one wake-up, and only
// when the receiver is asleep; no lock for the two sides to contend on.
template <class T>
class ResultSlot {
 public:
  // Stores the outcome unless one is there or the sender closed; wakes the receiver.
  void send(StatusResult<T> outcome) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    value_.emplace(std::move(outcome));
    publish();
  }
  // The sender is gone; a receiver still waiting sees no value.
  void close() {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    publish();
  }
  // Blocks until the outcome arrives or the sender is gone without one.
  std::optional<StatusResult<T>> receive() {
    std::uint32_t expected = empty;
    if (state_.compare_exchange_strong(expected, sleeping, std::memory_order_acquire)) {
      while (state_.load(std::memory_order_acquire) == sleeping) futex_wait(state_, sleeping);
    }
    return std::move(value_);
  }

 private:
  static constexpr std::uint32_t empty = 0, done = 1, sleeping = 2;

  void publish() {
    if (state_.exchange(done, std::memory_order_acq_rel) == sleeping) futex_wake_one(state_);
  }

  std::atomic<bool> claimed_{false};
  std::atomic<std::uint32_t> state_{empty};
  std::optional<StatusResult<T>> value_;
};

// The sending end: dropping it without a send tells the receiver so. The slot lives in the
// frame of the thread that receives, which stays until the slot is published; the sender lets
// go of it then, and the wake-up that follows names only the word's address.
template <class T>
class ResultSender {
 public:
  explicit ResultSender(ResultSlot<T>& slot) : slot_(&slot) {}
  ResultSender(ResultSender&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  ResultSender& operator=(ResultSender&&) = delete;
  ~ResultSender() { close(); }

  void send(StatusResult<T> outcome) {
    if (auto* slot = std::exchange(slot_, nullptr)) slot->send(std::move(outcome));
  }
  void close() {
    if (auto* slot = std::exchange(slot_, nullptr)) slot->close();
  }

 private:
  ResultSlot<T>* slot_;
};

// Runs what it is handed at once, where it is handed: the completion of a bridged task does
// nothing, so it runs where the task ends rather than in one more handler of the runtime.
struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    static_cast<F&&>(f)();
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

// A task's state; touched only on the task's strand, apart from its deadline's expiry, which
// the deadline book hands to that strand.
template <class T>
struct OpTaskState final : DeadlineBook::Entry, std::enable_shared_from_this<OpTaskState<T>> {
  using Strand = FfiRuntime::TaskStrand;

  OpTaskState(Strand strand, DeadlineBook& book, ResultSender<T> sender, HomeWriter writer)
      : strand(std::move(strand)), book(book), sender(std::move(sender)), writer(std::move(writer)) {}
  ~OpTaskState() { book.remove(*this); }

  // The task is done: a shutdown no longer waits for it.
  void end_registration() { registration.reset(); }

  void expire() override {
    // Read under the book's lock, as it was written before the entry went in.
    const std::uint64_t expired = booked_step;
    asio::post(strand, [weak = this->weak_from_this(), expired] {
      auto state = weak.lock();
      if (!state || state->finished || !state->in_step || state->step != expired) return;
      state->timed_out = true;
      state->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  Strand strand;
  DeadlineBook& book;
  asio::cancellation_signal cancel;
  ResultSender<T> sender;
  bool finished = false;
  // The step running now, by number, and whether its deadline passed.
  std::uint64_t step = 0;
  std::uint64_t booked_step = 0;
  bool in_step = false;
  bool timed_out = false;
  // Cancelled by a runtime shutdown: the caller gets no result, whatever the operation says.
  bool shut_down = false;
  // A step ended without a result (shutdown or fault): so does the task.
  bool abandoned = false;
  std::optional<sync::TaskSet::Entry> registration;
  // Counts the task among its home's writers until it ends.
  HomeWriter writer;
};

template <class R>
struct AwaitableValue;
template <class R>
struct AwaitableValue<asio::awaitable<R>> {
  using type = R;
};

// The operation's own result type, Expected<T, E> for an E that to_status maps.
template <class Operation>
using OperationResult = typename AwaitableValue<std::invoke_result_t<Operation&>>::type;

}  // namespace detail

// Runs the awaited steps of one bridged task, each under a deadline of its own that counts
// from the step's start. Only the task's own body uses it, on the task's strand.
template <class T>
class BridgeSteps {
 public:
  explicit BridgeSteps(detail::OpTaskState<T>& state) : state_(state) {}

  // Runs `operation` (as run_on_transport_runtime takes it) under `timeout_ms`: its success
  // value, even when the deadline passed meanwhile (both finished together); else (5,4,0,1)
  // when the deadline passed first; else its failure's status. Either way the body may run
  // further steps. (65535,4,0,1) when the step ended without a result (a fault, or the runtime
  // shut down): the task is then abandoned, and the body must return at once; its caller gets
  // no result.
  template <class Operation>
  asio::awaitable<StatusResult<typename detail::OperationResult<Operation>::value_type>> run(Operation operation,
                                                                                            std::uint32_t timeout_ms) {
    using V = typename detail::OperationResult<Operation>::value_type;
    auto& state = state_;
    if (state.abandoned || state.shut_down) {
      state.abandoned = true;
      co_return unexpected(status_no_result);
    }
    state.booked_step = ++state.step;
    state.in_step = true;
    state.timed_out = false;
    // The deadline starts now, at the step's start.
    state.book.add_after(state, bridge_timeout(timeout_ms));
    StatusResult<V> outcome = unexpected(status_no_result);
    bool answered = false;
    try {
      auto result = co_await operation();
      answered = true;
      if (result.has_value()) {
        if constexpr (std::is_void_v<V>)
          outcome = StatusResult<void>{};
        else
          outcome = StatusResult<V>(std::move(result).value());
      } else {
        outcome = unexpected(to_status(std::move(result).error()));
      }
    } catch (...) {
      // Cancellation surfaces as an exception from the wait the operation was in; any other
      // exception is a fault of the task, which then ends without a result.
    }
    state.in_step = false;
    state.book.remove(state);
    if (state.timed_out && !state.shut_down) {
      // The deadline's cancellation stays on the task's coroutine, and Asio would refuse every
      // later co_await of it, the next step's included; it may even have come after the
      // operation had finished, just before it resumed. No expiry reaches a step that has ended,
      // so this clears this step's cancellation only. A shutdown's stays: the task ends.
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (state.shut_down || (!answered && !state.timed_out)) {
      state.abandoned = true;
      co_return unexpected(status_no_result);
    }
    if (!outcome && state.timed_out) co_return unexpected(status_timed_out);
    co_return outcome;
  }

  // A step ended without a result; so does the task.
  bool abandoned() const { return state_.abandoned; }

 private:
  detail::OpTaskState<T>& state_;
};

namespace detail {

template <class T, class Body>
asio::awaitable<void> transport_steps_task(std::shared_ptr<OpTaskState<T>> state, Body body) {
  BridgeSteps<T> steps(*state);
  StatusResult<T> outcome = unexpected(status_no_result);
  bool answered = false;
  try {
    outcome = co_await body(steps);
    answered = true;
  } catch (...) {
    // A fault of the body itself: the task ends without a result.
  }
  state->finished = true;
  // Before the caller hears, so that its next call finds this one gone.
  state->writer.leave();
  if (answered && !state->abandoned && !state->shut_down)
    state->sender.send(std::move(outcome));
  else
    state->sender.close();
  state->end_registration();
}

}  // namespace detail

// Runs `body` (a callable taking BridgeSteps<T>& and returning asio::awaitable<StatusResult<T>>)
// as one task on the shared runtime, and blocks the calling thread until the task reports: the
// body's outcome, or (65535,4,0,1) when the task ended without one (a step that did, or a fault
// of the body). The body runs its awaited steps through the BridgeSteps, each under its own
// time-out; whatever else it does must not block. The body is moved into the task whole. Never
// call it with a store lock held.
//
// `home` is where the task starts (see the top of this file): a session's write home, or null
// for a task that writes on no session.
//
// On a worker of the runtime itself (a host callback calling an export) the worker blocks, as
// long as another worker stays free to run the task and its deadlines; when none would be, the
// call is refused with (65535,4,0,1) instead of deadlocking the runtime.
template <class T, class Body>
StatusResult<T> run_steps_on_transport_runtime(const WriteHomePtr& home, Body body) {
  detail::ResultSlot<T> slot;
  std::optional<FfiRuntime::Handle> runtime(FfiRuntime::handle());
  const bool on_worker = runtime->on_worker_thread();
  if (on_worker && !runtime->try_claim_blocking_worker()) return unexpected(status_no_result);
  {
    auto strand = runtime->task_strand();
    HomeWriter writer(home ? home->writers : nullptr);
    // Alone on the connection, the task starts in the home; with other writers there it would
    // queue behind them, and its write would not be taken at once anyway.
    const bool in_home = home && *home && writer.alone();
    auto state = std::make_shared<detail::OpTaskState<T>>(strand, runtime->deadlines(), detail::ResultSender<T>(slot),
                                                          std::move(writer));
    // The hook holds no more than the task's weak reference.
    auto registration = runtime->tasks().enter(sync::EntryHook{state, [](std::shared_ptr<void> held) {
      auto task = std::static_pointer_cast<detail::OpTaskState<T>>(std::move(held));
      asio::post(task->strand, [weak = std::weak_ptr(task)] {
        auto task = weak.lock();
        if (!task || task->finished) return;
        task->shut_down = true;
        task->cancel.emit(asio::cancellation_type::terminal);
      });
    }});
    // A shutdown under way when the export began, or begun since, may have taken the runtime
    // that the export's objects live on, and this one may be a new runtime: the task would wait
    // on a runtime that no longer runs. The export gets no result, as if the shutdown had
    // caught its task. Checked after the registration, so a shutdown that begins later finds
    // the task registered on the runtime it takes.
    if (!registration || overtaken_by_shutdown()) {
      // The slot goes with this frame, and the state may outlive it: a shutdown's hook may hold
      // it at this moment and drop it last. Its sender lets go of the slot here.
      state->sender.close();
      if (on_worker) runtime->release_blocking_worker();
      return unexpected(status_no_result);
    }
    state->registration.emplace(std::move(*registration));
    // The task starts on its strand, not here: co_spawn runs a coroutine's start inline, and a
    // shutdown's cancellation, which is emitted on the strand, may come at any moment after
    // the registration. On the strand the two cannot meet; a cancellation that came first is
    // recorded in `shut_down`, and the task then ends before its body starts.
    auto start = [state = std::move(state), body = std::move(body)]() mutable {
      if (state->shut_down) {
        state->finished = true;
        state->sender.close();
        state->end_registration();
        return;
      }
      auto& cancel = state->cancel;
      auto& task_strand = state->strand;
      asio::co_spawn(task_strand, detail::transport_steps_task<T>(std::move(state), std::move(body)),
                     asio::bind_executor(detail::InlineExecutor{},
                                         asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {})));
    };
    if (in_home) {
      post_into_write_home(home, [strand, start = std::move(start)]() mutable {
        asio::dispatch(strand, std::move(start));
      });
    } else {
      asio::post(strand, std::move(start));
    }
  }
  std::optional<FfiRuntime::Handle> held;
  // The task, queued on this worker, must not wait behind this worker's wait for it.
  std::optional<FfiRuntime::BlockingWait> blocking;
  if (on_worker) {
    blocking.emplace();
    held = runtime;
  }
  runtime.reset();

  auto outcome = slot.receive();
  blocking.reset();
  if (held) held->release_blocking_worker();
  if (!outcome) return unexpected(status_no_result);
  return std::move(*outcome);
}

// Runs `operation` (a callable with no argument returning asio::awaitable<Expected<T, E>>,
// E a RuntimeError, a ProtocolError or a lorq_status) as one task on the shared runtime under
// `timeout_ms` (0 means 30000), and blocks the calling thread until the task reports. The
// operation is moved into the task whole. Outcomes: its success value; its failure's status;
// (5,4,0,1) when the deadline passed first (the operation is cancelled where it waits, and must
// then fail); (65535,4,0,1) when the task ended without a result (internal fault, or the runtime
// shut down: the shutdown cancels the operation where it waits and drops whatever it then
// answers). The task starts in `home`, and on a worker behaves, as run_steps_on_transport_runtime
// says. Never call it with a store lock held.
template <class Operation>
auto run_on_transport_runtime(Operation operation, std::uint32_t timeout_ms, const WriteHomePtr& home)
    -> StatusResult<typename detail::OperationResult<Operation>::value_type> {
  using T = typename detail::OperationResult<Operation>::value_type;
  // Not a coroutine itself: the task awaits the one step directly, with no frame between.
  return run_steps_on_transport_runtime<T>(
      home, [operation = std::move(operation), timeout_ms](BridgeSteps<T>& steps) mutable {
        return steps.run(std::move(operation), timeout_ms);
      });
}

}  // namespace lorq::ffi
