// The process-wide asynchronous runtime of the C API: one io_context and two worker threads.
// Every task of the library runs there: operation tasks of the blocking exports, connection
// drivers, server tasks and the QUIC endpoints. Nothing is built when the library loads; the
// first caller of FfiRuntime::handle builds it.
//
// The first worker runs the io_context all the time. The second stands by and runs it while a
// handler blocks its worker (a BlockingWait is held), so a wait for another task, a host
// callback or a name lookup never holds the runtime up. A post that finds the first worker busy
// waits for it instead of waking another thread: one connection's work, and the stream of calls
// its host makes, stay on one thread and cost no hand-off between two.
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lorq-ffi/deadline_book.h"
#include "lorq-runtime/sync/task_set.h"

namespace lorq::ffi {

inline constexpr int runtime_worker_count = 2;
// "lorq-ffi-transport" cut to the 15 bytes a Linux thread name holds.
inline constexpr const char* runtime_thread_name = "lorq-ffi-transp";

namespace detail {
struct RuntimeCore;
}

// What a runtime counts its deadlines on. The process's runtime uses the steady clock; a test
// may build one on a clock and timers that it moves by hand.
struct RuntimeTime {
  std::shared_ptr<const quic::Clock> clock;
  std::shared_ptr<quic::TimerSource> timers;
};
RuntimeTime steady_runtime_time();

class FfiRuntime {
 public:
  using TaskStrand = asio::strand<asio::io_context::executor_type>;
  // A cheap shared reference that spawns onto the runtime. It keeps the io_context object
  // reachable, not running: after a shutdown, work handed to an old handle is never run and is
  // dropped when the last reference goes.
  class Handle {
   public:
    asio::io_context::executor_type executor() const;
    // The strand for a bridged task of the calling thread.
    TaskStrand task_strand() const;
    // The one timer of the bridged tasks' deadlines.
    DeadlineBook& deadlines() const;
    // The calling thread is one of this runtime's workers.
    bool on_worker_thread() const;

    // A worker that is about to block in a wait for another task of this runtime claims
    // permission first: false when no other worker would be left free to run that task.
    bool try_claim_blocking_worker() const;
    void release_blocking_worker() const;

    // The tasks a shutdown cancels and waits for.
    sync::TaskSet& tasks() const;

    bool operator==(const Handle& other) const { return core_ == other.core_; }

   private:
    friend class FfiRuntime;
    explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RuntimeCore> core_;
  };

  // A handle of the runtime, building it first when there is none. Never fails: a runtime
  // that cannot be built ends the process.
  static Handle handle();
  // As handle(), building the runtime on `time` when there is none; a runtime already built
  // keeps its own time.
  static Handle handle_on(RuntimeTime time);
  // The handle of the runtime whose worker calls; nothing on any other thread.
  static std::optional<Handle> current();
  // Takes the runtime out of its slot, leaving it empty; nothing when there was none.
  static std::unique_ptr<FfiRuntime> take();
  // Called by a worker of a runtime before it may block inside a handler (a wait for another
  // task, a host callback): what the worker has queued for itself, which it would run only
  // after its handler returns, goes to the queue that both workers take from, and a worker that
  // waits in the runtime is woken for it. With `wake_always` one is woken even when nothing
  // moved, for what this worker put on the shared queue before its handler began. A handler
  // that blocks holds a BlockingWait, which calls this; on its own it serves an export's end on
  // a worker, inside a host callback's wait. Nothing on any other thread.
  static void hand_over_queued_work(bool wake_always = true);

  // Held by a handler of the runtime across a wait that may block its worker: a wait for another
  // task of this runtime, a host callback, a blocking name lookup. Its construction hands the
  // worker's queue over and calls the standby worker in; the standby worker runs the runtime
  // until the last such wait has ended. Does nothing on a thread that is not a worker.
  class BlockingWait {
   public:
    BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;
    ~BlockingWait();

   private:
    std::shared_ptr<detail::RuntimeCore> core_;
  };

  FfiRuntime(const FfiRuntime&) = delete;
  FfiRuntime& operator=(const FfiRuntime&) = delete;
  // Shuts down with a wait of 1 s unless shut down already.
  ~FfiRuntime();

  // Stops the runtime. First every registered task is cancelled where it waits and given the
  // time to unwind; then the QUIC connections deliver what they owe their peers (until three
  // quarters of the wait at most); then the endpoints close and the workers run what is queued
  // until no work is left (or three quarters of the wait have passed); then no further handler
  // runs and every task still on it is dropped once the workers have left (a task blocked in a
  // handler finishes that handler first). Waits at most `wait` in all; workers still busy then
  // are left to end by themselves and drop the runtime's state on their way out. Not meant for a
  // worker of this runtime: called there, it waits for nothing.
  void shutdown(std::chrono::milliseconds wait);
  // Stops the workers where they are, with no teardown: run when the process exits without a
  // shutdown. The QUIC connections deliver what they owe their peers first (until three quarters
  // of the wait at most). Waits at most `wait` in all, for that and for the handlers that are
  // running to return.
  void halt(std::chrono::milliseconds wait);

  Handle handle_of() const { return Handle(core_); }

 private:
  explicit FfiRuntime(RuntimeTime time);
  template <class MakeTime>
  static Handle handle_or_build(MakeTime make_time);

  std::shared_ptr<detail::RuntimeCore> core_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

// `object` sharing ownership with a handle of `runtime`: the runtime's I/O context, on which the
// object's sockets and timers live, stays in memory until the object is gone, even across a
// shutdown of the runtime.
template <class T>
std::shared_ptr<T> tie_to_runtime(std::shared_ptr<T> object, FfiRuntime::Handle runtime) {
  struct Tied {
    FfiRuntime::Handle runtime;  // destroyed after the object
    std::shared_ptr<T> object;
  };
  T* raw = object.get();
  auto tied = std::make_shared<Tied>(Tied{std::move(runtime), std::move(object)});
  return std::shared_ptr<T>(std::move(tied), raw);
}

// `object`, made on a worker of FfiRuntime, tied to that runtime (see tie_to_runtime); as it is
// anywhere else. Whatever lives on a runtime's executors (a connection, a session with its
// driver's strand) and reaches a host thread is tied so: the host may drop it after a shutdown.
template <class T>
std::shared_ptr<T> owned_by_runtime(std::shared_ptr<T> object) {
  if (auto runtime = FfiRuntime::current()) return tie_to_runtime(std::move(object), std::move(*runtime));
  return object;
}

}  // namespace lorq::ffi
