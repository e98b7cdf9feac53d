// Bounds an operation the way a caller's time-out does: the operation runs as one branch of a
// parallel group against a trigger, and loses by cancellation when the trigger completes first.
// The operation's own result is returned either way: an operation that was abandoned answers
// operation_abandoned_error(), one that finished together with the trigger keeps its result.
//
//   co_await with_timeout(session.next_event(), 50ms);
//   auto [fire, fired] = sync::make_oneshot<bool>();     // abandoned when the test says so
//   co_await abandon_when(open(...), signalled(std::move(fired)));  ...  fire.send(true);
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "lorq-core/invariant.h"
#include "lorq-runtime/sync/oneshot.h"

namespace lorq::test {

template <class T>
asio::awaitable<T> abandon_when(asio::awaitable<T> operation, asio::awaitable<void> trigger) {
  auto executor = co_await asio::this_coro::executor;
  // The branch's value is held in an optional: the group needs a default-constructible result.
  auto branch = [op = std::move(operation)]() mutable -> asio::awaitable<std::optional<T>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(op);
  };
  auto fire = [t = std::move(trigger)]() mutable -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(t);
  };
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(branch), asio::experimental::deferred),
                                                       asio::co_spawn(executor, std::move(fire), asio::experimental::deferred));
  auto [order, exception, result, trigger_exception] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)trigger_exception;
  if (exception || !result) lorq::fatal("bounded operation raised an exception");
  co_return std::move(*result);
}

inline asio::awaitable<void> elapsed(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Completes when the sender answers or is dropped.
inline asio::awaitable<void> signalled(sync::OneShotReceiver<bool> signal) { (void)co_await signal.recv(); }

template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
  co_return co_await abandon_when(std::move(operation), elapsed(limit));
}

}  // namespace lorq::test
