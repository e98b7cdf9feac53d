// The runtime's worker core: the workers, their io_context, and the shutdown and halt that stop
// them.
#include "lorq-ffi/runtime.h"

#include <asio/detail/call_stack.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/detail/scheduler_thread_info.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lorq-core/invariant.h"
#include "lorq-ffi/futex.h"
#include "lorq-transport-quic/quic.h"

namespace lorq::ffi {

namespace detail {

// How many strands a runtime keeps for the host threads' tasks.
constexpr std::size_t host_strand_count = 64;
using TaskStrand = FfiRuntime::TaskStrand;

struct RuntimeCore {
  explicit RuntimeCore(RuntimeTime time) : time(std::move(time)) {}
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  // The book's timer goes before the io_context; the book itself after it, since tasks dropped
  // with the io_context take their entries out.
  ~RuntimeCore() { deadlines.stop(); }

  RuntimeTime time;
  std::optional<DeadlineBook> deadlines_storage;
  // Built for one thread: Asio then keeps what a worker posts, and what its reactor run
  // completes, on that worker's own queue, and a worker that takes a handler while more are
  // queued wakes nobody. A connection's work stays on the worker it runs on.
  //
  // The first worker runs the io_context all the time; the second, the standby, waits outside it
  // (on `standby_calls`) and runs it only while a BlockingWait is held (`blocking_waits` above
  // zero). What a host thread posts goes to the shared queue and wakes the first worker only when
  // it waits in the reactor; found busy, it waits behind that worker's handler, which costs no
  // system call and no switch.
  //
  // Why no work is left behind: a worker puts work on the shared queue only when a handler or its
  // reactor run ends, and then goes on taking from that queue itself; the first worker sleeps only
  // when the queue is empty, and waits in the reactor only when nothing else is queued. So queued
  // work waits for a worker only while a handler runs, and runs once that handler returns. A
  // handler that runs long delays its worker's queue and strands nothing. A handler that waits
  // for other work of this runtime would wait for ever on work queued behind it, so every wait
  // inside a handler holds a BlockingWait: it moves the worker's own queue to the shared one,
  // wakes a worker waiting in the runtime, and calls the standby in, which runs the io_context
  // (reactor included) until the last wait has ended. The standby then runs what is ready without
  // blocking (`poll_one`), whose last reactor run signals a worker waiting on the scheduler to take
  // the reactor over, and only then stands by again, so nothing it left on the shared queue waits
  // for a worker that sleeps. Waits: the bridge when a worker blocks in an export, the host
  // callback of a server policy, a blocking name lookup; an export that a worker calls inside a
  // host callback hands its queue over as it ends. The deadline book's timer completes in
  // whichever worker's reactor run sees it, and that worker runs the expiry. The shutdown's run
  // until no work is left and the halt's stop are Asio's own, unchanged by where the work is
  // queued; the first worker calls the standby in as it leaves, so both leave together. The waits
  // of a shutdown and a halt are made on a host thread, or skipped on a worker.
  asio::io_context io{1};
  DeadlineBook& deadlines = deadlines_storage.emplace(io.get_executor(), time.clock, *time.timers);
  // The strands of the tasks that host threads hand over, made once: a host thread's calls follow
  // one another, so each thread takes the same one for every call. (Destroyed before `io`.)
  std::vector<TaskStrand> host_strands = [this] {
    std::vector<TaskStrand> strands;
    for (std::size_t i = 0; i < host_strand_count; ++i) strands.push_back(asio::make_strand(io.get_executor()));
    return strands;
  }();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  // Workers currently blocked in a wait for another task of this runtime.
  std::atomic<int> blocked_workers{0};

  // BlockingWaits held now: while there is one, the standby worker runs the io_context.
  std::atomic<int> blocking_waits{0};
  // Bumped for every call of the standby; it sleeps on it, with `standby_asleep` set, when it has
  // nothing to do.
  std::atomic<std::uint32_t> standby_calls{0};
  std::atomic<bool> standby_asleep{false};
  // Set by the first worker as it leaves the io_context: the standby leaves too.
  std::atomic<bool> first_worker_out{false};

  // Calls the standby in: it looks at `blocking_waits` and `first_worker_out` again. A system call
  // only when it sleeps.
  void call_standby() {
    standby_calls.fetch_add(1, std::memory_order_seq_cst);
    if (standby_asleep.load(std::memory_order_seq_cst)) futex_wake_one(standby_calls);
  }

  std::mutex exit_mutex;
  std::condition_variable exit_cv;
  int workers_left = 0;  // guarded by exit_mutex

  // Waits until `count` workers have left their run loop, or until `deadline`: whether they have.
  bool workers_out_by(std::chrono::steady_clock::time_point deadline, int count) {
    std::unique_lock lock(exit_mutex);
    return exit_cv.wait_until(lock, deadline, [&] { return workers_left >= count; });
  }

  // The tasks a shutdown cancels and waits for.
  sync::TaskSet tasks;
};

namespace {

thread_local const RuntimeCore* current_worker_core = nullptr;
// Which of a runtime's host strands this thread takes; given out in turn as threads first ask.
std::atomic<std::size_t> next_host_strand{0};
thread_local const std::size_t host_strand_of_thread =
    next_host_strand.fetch_add(1, std::memory_order_relaxed) % host_strand_count;
thread_local std::shared_ptr<RuntimeCore>* current_worker_owner = nullptr;

// The first worker: runs the io_context until it stops or runs out of work.
void run_first_worker(RuntimeCore& core) {
  core.io.run();
  core.first_worker_out.store(true, std::memory_order_seq_cst);
  core.call_standby();
}

// The standby: runs the io_context while a BlockingWait is held, and otherwise sleeps until it is
// called in; leaves with the first worker.
void run_standby_worker(RuntimeCore& core) {
  for (;;) {
    const std::uint32_t seen = core.standby_calls.load(std::memory_order_seq_cst);
    if (core.first_worker_out.load(std::memory_order_seq_cst) || core.io.stopped()) return;
    if (core.blocking_waits.load(std::memory_order_seq_cst) > 0) {
      while (core.blocking_waits.load(std::memory_order_seq_cst) > 0 && core.io.run_one() != 0) {
      }
      // What is ready runs here, and the last reactor run hands the reactor to a worker that
      // waits on the scheduler, so nothing queued waits for this one.
      while (core.io.poll_one() != 0) {
      }
      continue;
    }
    core.standby_asleep.store(true, std::memory_order_seq_cst);
    // A call after `seen` was read changed the word: no sleep then, and the loop looks again.
    if (core.blocking_waits.load(std::memory_order_seq_cst) == 0 &&
        !core.first_worker_out.load(std::memory_order_seq_cst))
      futex_wait(core.standby_calls, seen);
    core.standby_asleep.store(false, std::memory_order_seq_cst);
  }
}

void run_worker(std::shared_ptr<RuntimeCore> core, bool first) {
  pthread_setname_np(pthread_self(), runtime_thread_name);
  current_worker_core = core.get();
  current_worker_owner = &core;
  try {
    if (first)
      run_first_worker(*core);
    else
      run_standby_worker(*core);
  } catch (...) {
    fatal("transport runtime task ended by an internal fault");
  }
  current_worker_core = nullptr;
  current_worker_owner = nullptr;
  {
    std::lock_guard lock(core->exit_mutex);
    ++core->workers_left;
  }
  core->exit_cv.notify_all();
  // The last reference may be this one, for a worker left behind by a shutdown: the io_context
  // and every task still queued on it are dropped here.
  core.reset();
}

// Waits until no connection on the runtime's QUIC endpoints owes its peer anything (bytes
// written, the end of a stream, the close of a dropped connection), or until `until`.
void wait_for_deliveries(asio::io_context& io, std::chrono::steady_clock::time_point until) {
  struct Delivered {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
  };
  auto delivered = std::make_shared<Delivered>();
  quic::when_delivered(io, [delivered] {
    {
      std::lock_guard lock(delivered->mutex);
      delivered->done = true;
    }
    delivered->cv.notify_all();
  });
  std::unique_lock lock(delivered->mutex);
  delivered->cv.wait_until(lock, until, [&] { return delivered->done; });
}

}  // namespace
}  // namespace detail

asio::io_context::executor_type FfiRuntime::Handle::executor() const { return core_->io.get_executor(); }

DeadlineBook& FfiRuntime::Handle::deadlines() const { return core_->deadlines; }

bool FfiRuntime::Handle::on_worker_thread() const { return detail::current_worker_core == core_.get(); }

// A worker's call gets a strand of its own: its task may be the one that a handler of this
// worker, blocked in a wait, waits for. A host thread's tasks never block a handler, so two host
// threads that share a strand (beyond the first host_strand_count) only take turns.
FfiRuntime::TaskStrand FfiRuntime::Handle::task_strand() const {
  if (detail::current_worker_core != nullptr) return asio::make_strand(core_->io.get_executor());
  return core_->host_strands[detail::host_strand_of_thread];
}

bool FfiRuntime::Handle::try_claim_blocking_worker() const {
  if (core_->blocked_workers.fetch_add(1, std::memory_order_acq_rel) + 1 < runtime_worker_count) return true;
  core_->blocked_workers.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void FfiRuntime::Handle::release_blocking_worker() const {
  core_->blocked_workers.fetch_sub(1, std::memory_order_acq_rel);
}

sync::TaskSet& FfiRuntime::Handle::tasks() const { return core_->tasks; }

namespace {

// A handler that does nothing: the scheduler's wake-up for the shared queue, on its own.
struct WakeUp final : asio::detail::scheduler_operation {
  WakeUp() : scheduler_operation(&WakeUp::finish) {}
  static void finish(void*, scheduler_operation* base, const asio::error_code&, std::size_t) {
    delete static_cast<WakeUp*>(base);
  }
};

}  // namespace

void FfiRuntime::hand_over_queued_work(bool wake_always) {
  if (detail::current_worker_owner == nullptr) return;
  using asio::detail::scheduler;
  auto& scheduler_of = asio::use_service<scheduler>((*detail::current_worker_owner)->io);
  auto* self = static_cast<asio::detail::scheduler_thread_info*>(
      asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::contains(&scheduler_of));
  if (self == nullptr) return;
  // Each handler goes to the shared queue through the scheduler's dispatch, which counts it as
  // outstanding work there and wakes a worker. A posted handler was counted in this worker's own
  // count, which the worker adds to the shared count when its handler returns; a completion was
  // counted in the shared count already. This worker's count gives up what moved, and what it
  // then owes the shared count is settled there at once.
  long moved = 0;
  while (auto* handler = self->private_op_queue.front()) {
    self->private_op_queue.pop();
    scheduler_of.do_dispatch(handler);
    ++moved;
  }
  self->private_outstanding_work -= moved;
  for (; self->private_outstanding_work < 0; ++self->private_outstanding_work) scheduler_of.work_finished();
  // Work this worker put on the shared queue when its last handler or reactor run ended woke
  // nobody: a worker waiting in the runtime is woken for it.
  if (moved == 0 && wake_always) scheduler_of.do_dispatch(new WakeUp);
}

FfiRuntime::BlockingWait::BlockingWait() {
  if (detail::current_worker_owner == nullptr) return;
  core_ = *detail::current_worker_owner;
  core_->blocking_waits.fetch_add(1, std::memory_order_seq_cst);
  hand_over_queued_work();
  core_->call_standby();
}

FfiRuntime::BlockingWait::~BlockingWait() {
  if (core_) core_->blocking_waits.fetch_sub(1, std::memory_order_seq_cst);
}

std::optional<FfiRuntime::Handle> FfiRuntime::current() {
  if (detail::current_worker_owner == nullptr) return std::nullopt;
  return Handle(*detail::current_worker_owner);
}

RuntimeTime steady_runtime_time() {
  return {quic::steady_clock(), std::make_shared<quic::SteadyTimerSource>(quic::steady_clock())};
}

FfiRuntime::FfiRuntime(RuntimeTime time) : core_(std::make_shared<detail::RuntimeCore>(std::move(time))) {
  workers_.reserve(runtime_worker_count);
  try {
    for (int i = 0; i < runtime_worker_count; ++i) {
      workers_.emplace_back(detail::run_worker, core_, i == 0);
      // Named here as well, so the name is there once the runtime is handed out.
      pthread_setname_np(workers_.back().native_handle(), runtime_thread_name);
    }
  } catch (...) {
    // The workers already started leave at once; the failure ends the process in handle().
    core_->work.reset();
    core_->io.stop();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

FfiRuntime::~FfiRuntime() { shutdown(std::chrono::seconds(1)); }

void FfiRuntime::shutdown(std::chrono::milliseconds wait) {
  if (shut_down_) return;
  shut_down_ = true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool on_own_worker = detail::current_worker_core == core_.get();
  // Registered tasks are cancelled where they wait and unwind while the workers still run, so
  // nothing they hold is left in a wait of some other object; their callers see no result.
  core_->tasks.close();
  core_->tasks.cancel();
  if (!on_own_worker) (void)core_->tasks.wait_empty_until(deadline);
  // What the host handed over before it let go (a last result, the end of a stream) still
  // reaches the peer: connections that owe their peers something are given up to three
  // quarters of the wait before the endpoints close.
  if (!on_own_worker) detail::wait_for_deliveries(core_->io, deadline - wait / 4);
  // An endpoint holds the tasks that wait on its connections (a server's handshakes, a
  // connection's driver, a listener accept), and those tasks hold the endpoint: only the end
  // of the endpoint breaks that cycle, so every endpoint on this runtime closes now.
  quic::close_endpoints(core_->io);
  // The deadlines' timer would keep the workers busy until its next expiry.
  core_->deadlines.stop();
  core_->work.reset();
  if (!on_own_worker) {
    // The closes, and the handlers that the teardown before this call posted (aborts of
    // listener accepts, shutdowns of dropped endpoints), end those waits: the workers run them
    // and return by themselves once no work is left. Only what remains after three quarters of
    // the wait is stopped.
    (void)core_->workers_out_by(deadline - wait / 4, runtime_worker_count);
  }
  core_->io.stop();
  if (on_own_worker) {
    // Misuse from one of its own workers: it cannot wait for itself.
    for (auto& worker : workers_) worker.detach();
    workers_.clear();
    core_.reset();
    return;
  }
  // A worker that has counted itself out only has to return; one that has not is busy in a
  // handler and is left to finish alone.
  if (core_->workers_out_by(deadline, runtime_worker_count)) {
    for (auto& worker : workers_) worker.join();
  } else {
    for (auto& worker : workers_) worker.detach();
  }
  workers_.clear();
  core_.reset();
}

void FfiRuntime::halt(std::chrono::milliseconds wait) {
  if (shut_down_) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool on_own_worker = detail::current_worker_core == core_.get();
  // As in a shutdown, what connections owe their peers is delivered first, within three
  // quarters of the wait.
  if (!on_own_worker) detail::wait_for_deliveries(core_->io, deadline - wait / 4);
  core_->io.stop();
  const int others = runtime_worker_count - (on_own_worker ? 1 : 0);
  const bool all_out = core_->workers_out_by(deadline, others);
  if (!all_out || on_own_worker) return;
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace lorq::ffi
