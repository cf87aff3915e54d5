// The library's failures are fixed English sentences ("base64url length is
// invalid"), never texts built from input, so a failure can always be shown or
// compared without leaking a document's bytes. `Checked<T>` carries either a value
// or such a sentence; `Checked<void>` is a plain pass or fail. Readers that need a
// richer cause give their own error type as the second parameter.
#pragma once

#include <cassert>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace mivo {

// A fixed failure sentence. Always built from a string literal.
class Failure {
 public:
  constexpr explicit Failure(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(Failure a, Failure b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

template <class T, class E = Failure>
class [[nodiscard]] Checked {
 public:
  Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Checked(E failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT(google-explicit-constructor)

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

  const E& failure() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Checked<void, E> {
 public:
  Checked() = default;  // passed
  Checked(E failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& failure() const { assert(!ok()); return *failure_; }

 private:
  std::optional<E> failure_;
};

// The text of a failed Checked<T>; empty when it passed. For tests and callers
// that map a sentence to their own words.
template <class T>
std::string_view failure_text(const Checked<T, Failure>& c) {
  return c.ok() ? std::string_view() : c.failure().text();
}

}  // namespace mivo
