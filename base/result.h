// Result<T>: a value or an Error. Our own, small, because libstdc++ 12's
// <expected> does not compile with the clang used here for fuzzing.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace norvale {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT(google-explicit-constructor)
    assert(std::get<1>(v_) && "Result built from an empty error");
  }
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace norvale

// Returns the error of an expression yielding an Error when it is set.
#define NV_RETURN_IF_ERROR(expr)           \
  do {                                     \
    if (::norvale::Error nv_err_ = (expr)) \
      return nv_err_;                      \
  } while (0)
