// Strands for new tasks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <typeinfo>

namespace lorq::sync {

namespace detail {

// The executor `executor` holds when it is a T, else null. (Asio 1.22's any_executor::target
// casts without checking the type.)
template <class T>
const T* target_as(const asio::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(T)) return nullptr;
  return executor.target<T>();
}

template <class Inner>
bool peel_strand(const asio::any_io_executor& executor, asio::any_io_executor& inner) {
  const auto* strand = target_as<asio::strand<Inner>>(executor);
  if (!strand) return false;
  inner = strand->get_inner_executor();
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

// A new strand over the runtime's executor under `executor`. Over an io_context it is a strand of
// the context's own executor, small enough for an any_io_executor to hold in place: copying it,
// posting through it and the strand's own test of whether its inner executor may block then
// take no heap block each, as they do for a strand of an any_io_executor.
inline asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  asio::any_io_executor base = base_executor(executor);
  if (const auto* context = detail::target_as<asio::io_context::executor_type>(base))
    return asio::make_strand(*context);
  return asio::make_strand(base);
}

// True when the calling thread runs inside `strand`, a strand made by new_strand.
inline bool running_in_strand(const asio::any_io_executor& strand) {
  if (const auto* s = detail::target_as<asio::strand<asio::io_context::executor_type>>(strand))
    return s->running_in_this_thread();
  if (const auto* s = detail::target_as<asio::strand<asio::any_io_executor>>(strand)) return s->running_in_this_thread();
  return false;
}

}  // namespace lorq::sync
