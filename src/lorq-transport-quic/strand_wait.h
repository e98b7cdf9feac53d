// Waiting for a condition that lives on a strand, from a coroutine on any executor.
//
// The state of a QUIC endpoint and of its connections is touched only on the endpoint's strand.
// A caller's coroutine runs wherever its executor puts it; it reaches that state through
// wait_on_strand: a step function runs on the strand at once and again after every step_all()
// of the wait list until it yields a value, which completes the caller on its own executor.
// Cancelling the caller (through its cancellation slot, from any thread) completes the wait with
// its `abandoned` outcome at once, unless its step is running on the strand at that moment, in
// which case the step's own outcome decides; an abandoned step never runs again, so a step that
// takes data takes it only when it also completes. The list drops abandoned waits the next time
// it is stepped or joined. A step that ends the wait resumes the caller at once when the caller's
// executor allows it in the strand's thread (no trip through the executor's queue); the caller's
// next operation on the strand then takes its first step at once, and is posted only when the
// caller runs off the strand or too many such resumes are nested already.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "lorq-runtime/sync/strand.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq::quic::detail {

// An endpoint's strand, made by sync::new_strand over the executor under the caller's.
using Strand = asio::any_io_executor;
using sync::WaitList;

// A wait started on the strand whose first step ends it resumes its caller inside the step, up
// to this many such resumes deep in one thread's stack; deeper ones are posted. A coroutine that
// writes again and again on the strand's thread so stays in one strand handler for a few writes,
// which leave together, without its stack growing with every write.
inline constexpr int max_inline_resumes = 8;
inline thread_local int inline_resumes = 0;

// Runs what it is given at once.
struct RunNow {
  template <class Run>
  void operator()(Run&& run) const {
    run();
  }
};

// How a wait on the strand's list is started: its first step runs on the strand (at once when
// already there), and the wait joins `list` unless that step ended it. `keep` holds the owner of
// `list` alive while the first step is queued; afterwards the list holds the wait. A first step
// posted to the strand runs inside `around` (a callable taking the run), together with whatever
// its completion resumes in the strand's thread.
template <class Around = RunNow>
auto strand_enlist(Strand strand, std::shared_ptr<void> keep, WaitList* list, Around around = {}) {
  return [strand = std::move(strand), keep = std::move(keep), list,
          around = std::move(around)](sync::WaitNodePtr node) mutable {
    // Already on the strand (a waiter resumed by a step of the list): the first step runs now,
    // and what it writes leaves with whatever the running strand handler flushes next.
    if (sync::running_in_strand(strand)) {
      const auto resume = inline_resumes < max_inline_resumes ? sync::Resume::Dispatch : sync::Resume::Post;
      ++inline_resumes;
      if (!node->try_step(resume)) list->push(std::move(node));
      --inline_resumes;
      return;
    }
    asio::post(strand,
               [node = std::move(node), keep = std::move(keep), list, around = std::move(around)]() mutable {
                 around([&] {
                   if (!node->try_step(sync::Resume::Dispatch)) list->push(std::move(node));
                 });
               });
  };
}

// Runs `step` (std::optional<T>() on the strand) until it yields a value; an abandoned wait
// yields `abandoned()` instead (made only then). `keep` and `around` as for strand_enlist.
template <class T, class Step, class Abandoned, class Around = RunNow>
asio::awaitable<T> wait_on_strand(Strand strand, std::shared_ptr<void> keep, WaitList* list, Step step,
                                  Abandoned abandoned, Around around = {}) {
  // The step writes here on the strand; the completion posted afterwards hands it over.
  std::optional<T> result;
  auto until = [&result, step = std::move(step)]() mutable {
    result = step();
    return result.has_value();
  };
  // Named before the co_await: g++ 12 destroys a temporary made inside one twice.
  auto enlist = strand_enlist(std::move(strand), std::move(keep), list, std::move(around));
  std::error_code ec;
  co_await sync::async_wait_until(std::move(enlist), std::move(until),
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !result) co_return abandoned();
  co_return std::move(*result);
}

}  // namespace lorq::quic::detail
