// Errors as values. An Error is either empty (success) or carries a text and the
// causes it wraps; `Is` finds a sentinel anywhere in that tree, so a caller can
// test for a condition however deeply lower layers wrapped it. Errors are cheap to
// copy (shared, immutable nodes) and never thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace norvale {

class Error {
 public:
  Error() = default;  // no error

  // A sentinel: a named error value compared by identity, not by text.
  static Error Sentinel(std::string text);
  // A plain error with a text and no causes.
  static Error New(std::string text);
  // An error with an explicit text and the causes it wraps (empty causes are skipped).
  static Error WithCauses(std::string text, std::vector<Error> causes);
  // An OS error: "op: strerror" carrying errno.
  static Error Sys(int errnum, std::string_view op);
  // A numeric Windows-style platform code (1060, 1056, ...) with its text.
  static Error Platform(std::uint32_t code, std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& text() const;
  const std::vector<Error>& causes() const;

  // Same node (sentinel identity).
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

  // The errno of the nearest system error in the tree, if any.
  std::optional<int> SysCode() const;
  // The nearest platform code in the tree, if any.
  std::optional<std::uint32_t> PlatformCode() const;

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::optional<int> sys;
    std::optional<std::uint32_t> platform;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when `target` (a sentinel) is `err` or anywhere among its wrapped causes.
bool Is(const Error& err, const Error& target);

// True when the error says a file, key or object does not exist (ENOENT or the
// platform codes for a missing file or path).
bool IsNotExist(const Error& err);

// Wraps `cause` as "context: cause"; an empty cause stays empty.
Error Wrap(const Error& cause, std::string_view context);

// Joins errors: the first non-empty is the primary, the texts one per line; every
// joined error stays findable with Is. Empty inputs are skipped; all empty gives empty.
Error Join(std::vector<Error> errs);
template <typename... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// Marks an error as "busy" (the pipe reports such failures with its busy code)
// without changing its text.
extern const Error ErrBusy;
Error MarkBusy(const Error& err);
inline bool IsBusy(const Error& err) { return Is(err, ErrBusy); }

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <typename A, typename... R>
void CollectCauses(std::vector<Error>& out, const A& a, const R&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

// Formats an error with fmt syntax; every Error argument prints its text and is
// wrapped, wherever it stands in the format: Errorf("load service state: {}", err),
// Errorf("{}: {}", ErrSentinel, detail), Errorf("start: {} attempts failed: {}", n, err).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::WithCauses(std::move(text), std::move(causes));
}

}  // namespace norvale

template <>
struct fmt::formatter<norvale::Error> : fmt::formatter<std::string_view> {
  auto format(const norvale::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : std::string_view("<nil>"), ctx);
  }
};
