// Strands for new tasks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <typeinfo>

namespace lorq::sync {

namespace detail {

template <class Inner>
bool peel_strand(const asio::any_io_executor& executor, asio::any_io_executor& inner) {
  if (executor.target_type() != typeid(asio::strand<Inner>)) return false;
  inner = executor.target<asio::strand<Inner>>()->get_inner_executor();
  return true;
}

}  // namespace detail

// The executor under `executor` when it is a strand, else `executor` itself: a task spawned from
// a strand gets a strand of its own over the runtime's executor, never a strand of a strand
// (every post would cross both).
inline asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  asio::any_io_executor inner;
  if (detail::peel_strand<asio::any_io_executor>(executor, inner) ||
      detail::peel_strand<asio::thread_pool::executor_type>(executor, inner) ||
      detail::peel_strand<asio::io_context::executor_type>(executor, inner))
    return inner;
  return executor;
}

// A new strand over the runtime's executor under `executor`.
inline asio::strand<asio::any_io_executor> new_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(base_executor(executor));
}

}  // namespace lorq::sync
