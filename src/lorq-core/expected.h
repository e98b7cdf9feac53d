// A small Expected<T, E>: the subset of std::expected this library uses.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorq-core/invariant.h"

namespace lorq {

// Marks a value as an error, so Expected's constructors can tell an error from a value even when T
// and E are the same type.
template <class E>
struct Unexpected {
  E error;
};

// An lvalue argument deduces E as a reference, and decay_t strips it so the wrapper owns a copy.
// An rvalue is moved in.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

// The variant index, not the stored type, tells success from failure: 0 is the value and 1 the
// error. That keeps the two states distinct when T equals E.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_default_constructible_v<U>
  Expected() : state_(std::in_place_index<0>) {}
  Expected(const T& value) : state_(std::in_place_index<0>, value) {}
  Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return checked_value(); }
  // The const_cast lets const readers share the one checked path. checked_value changes nothing
  // itself, and the result is const again on return.
  const T& value() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& operator*() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Expected*>(this)->checked_value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  bool operator==(const Expected&) const = default;

 private:
  // All value accessors pass through here, so reading a value from an error reaches fatal before
  // std::get.
  T& checked_value() {
    if (!has_value()) fatal("Expected::value called on an error");
    return std::get<0>(state_);
  }
  E& checked_error() {
    if (has_value()) fatal("Expected::error called on a value");
    return std::get<1>(state_);
  }

  std::variant<T, E> state_;
};

// With no value to store, an empty optional means success. A default-constructed object, or
// `return {}`, therefore reports success.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> error) : error_(std::in_place, std::move(error.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (error_) fatal("Expected::value called on an error");
  }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  bool operator==(const Expected&) const = default;

 private:
  E& checked_error() {
    if (!error_) fatal("Expected::error called on a value");
    return *error_;
  }

  std::optional<E> error_;
};

}  // namespace lorq

// Two levels are needed because ## suppresses expansion of its operands. Pasting directly would
// produce lorq_try___LINE__ instead of a name holding the line number.
#define LORQ_CONCAT_INNER(a, b) a##b
#define LORQ_CONCAT(a, b) LORQ_CONCAT_INNER(a, b)

// Returns the error of an Expected-valued expression from the enclosing function.
#define LORQ_TRY(expr) LORQ_TRY_WITH(return, expr)
// Declares or assigns `lhs` from an Expected-valued expression, returning its error.
#define LORQ_TRY_ASSIGN(lhs, expr) LORQ_TRY_ASSIGN_WITH(return, LORQ_CONCAT(lorq_try_, __LINE__), lhs, expr)

// The same two for coroutines: the error ends the coroutine by co_return. `expr` may co_await.
#define LORQ_CO_TRY(expr) LORQ_TRY_WITH(co_return, expr)
#define LORQ_CO_TRY_ASSIGN(lhs, expr) LORQ_TRY_ASSIGN_WITH(co_return, LORQ_CONCAT(lorq_try_, __LINE__), lhs, expr)

// Evaluates `expr` once. Binding with auto&& accepts both temporaries and lvalues, but the error
// of a failing lvalue is moved out of it.
#define LORQ_TRY_WITH(leave, expr)                                   \
  do {                                                               \
    auto&& lorq_try_result_ = (expr);                                \
    if (!lorq_try_result_)                                           \
      leave ::lorq::unexpected(std::move(lorq_try_result_).error()); \
  } while (0)
// Expands to several statements without a block, so a variable declared in `lhs` stays visible
// afterwards. It therefore can't be the unbraced body of an if, and two uses on one line of the
// same scope would collide on `tmp`.
#define LORQ_TRY_ASSIGN_WITH(leave, tmp, lhs, expr)          \
  auto tmp = (expr);                                         \
  if (!tmp) leave ::lorq::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
