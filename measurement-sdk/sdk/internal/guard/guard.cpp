// The event and user-property rules (see guard.h).
#include "measurement-sdk/sdk/internal/guard/guard.h"

#include <array>
#include <limits>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace norvale::msdk::guard {
namespace {

// Compared with case, so "Firebase_x" passes where "firebase_x" is refused.
constexpr std::array<std::string_view, 3> kReservedPrefixes = {"firebase_", "google_", "ga_"};

// std::less<> lets contains take a string_view without building a string. The set is built on the
// first call and shared afterwards. Names match exactly, case included, so "Session_start" is not
// reserved.
const std::set<std::string, std::less<>>& ReservedEvents() {
  static const std::set<std::string, std::less<>> names = {
      "ad_activeview", "ad_click", "ad_exposure", "ad_query", "ad_reward", "adunit_exposure", "app_background",
      "app_clear_data", "app_exception", "app_remove", "app_store_refund", "app_store_subscription_cancel",
      "app_store_subscription_convert", "app_store_subscription_renew", "app_update", "app_upgrade",
      "dynamic_link_app_open", "dynamic_link_app_update", "dynamic_link_first_open", "error", "first_open",
      "first_visit", "notification_dismiss", "notification_foreground", "notification_open",
      "notification_receive", "os_update", "session_start", "session_start_with_rollout", "user_engagement",
      "screen_view"};
  return names;
}

const std::set<std::string, std::less<>>& ReservedProperties() {
  static const std::set<std::string, std::less<>> names = {"first_open_time", "first_visit_time",
                                                           "last_deep_link_referrer", "user_id",
                                                           "first_open_after_install"};
  return names;
}

// Plain ASCII ranges: isalpha would depend on the locale and is undefined for a negative char,
// which a UTF-8 byte can be.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "^[A-Za-z][A-Za-z0-9_]*$"
bool MatchesPattern(std::string_view name) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (name.empty() || !IsLetter(name.front())) return false;
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

// The name of a value's kind as the type message prints it.
struct TypeNameOf {
  std::string operator()(const None&) const { return "null"; }
  std::string operator()(bool) const { return "bool"; }
  std::string operator()(const List&) const { return "list"; }
  std::string operator()(const Map&) const { return "map"; }
  // visit needs an overload for every alternative. Integers choose this exact match over a
  // conversion to bool, so only a real bool prints as "bool".
  std::string operator()(const auto&) const { return "value"; }  // never refused by type
};

std::string TypeName(const Value& v) { return std::visit(TypeNameOf{}, v.v); }

}  // namespace

// Utf8SequenceLength gives 0 where no well-formed sequence starts; stepping one byte then keeps
// the loop moving and counts that byte. "é" followed by 0xff is three bytes: a step of 2, a step
// of 1, two characters.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = Utf8SequenceLength(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// Steps exactly as `characters` does, so a well-formed sequence is not split and the result has at
// most `n` characters. The result is a view into `s` and is valid only as long as that text.
std::string_view cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < n; ++taken) {
    std::size_t len = Utf8SequenceLength(s, i);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

// The message starts with "name" so that callers can put "event ", "parameter " or "user property
// " before it. The checks run in a fixed order and the first failure wins: a name that is both too
// long and reserved by prefix is reported as too long.
std::string checkName(std::string_view name, std::size_t max) {
  if (!MatchesPattern(name)) {
    return fmt::format("name {} must start with a letter and hold only letters, digits and _", Quote(name));
  }
  // Bytes can be compared with a limit in characters because the pattern has already confined the
  // name to ASCII.
  if (name.size() > max) return fmt::format("name {} is longer than {} characters", Quote(name), max);
  for (std::string_view prefix : kReservedPrefixes) {
    if (name.starts_with(prefix)) return fmt::format("name {} starts with the reserved prefix {}", Quote(name), prefix);
  }
  return {};
}

// Gives one of three results: a Param alone, a Param with a kTruncated problem, or a kDroppedParam
// problem alone. The name is not checked here; Event does that before calling.
std::pair<std::optional<Param>, std::optional<Problem>> value(std::string_view name, const Value& v) {
  using Out = std::pair<std::optional<Param>, std::optional<Problem>>;
  auto dropped = [&](std::string msg) -> Out { return {std::nullopt, Problem{Kind::kDroppedParam, std::move(msg)}}; };
  return std::visit(
      [&](const auto& x) -> Out {
        using T = std::decay_t<decltype(x)>;
        // Has to stand before the general integer branch, which would also take this type. There
        // 2^63 would be cast to a negative number instead of being dropped.
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return dropped(fmt::format("parameter {} is out of the int64 range", name));
          }
          // bool counts as an integral type in C++, so the next branch excludes it by name; it
          // then reaches the last branch and is dropped.
          return {Param{std::string(name), static_cast<std::int64_t>(x)}, std::nullopt};
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return {Param{std::string(name), static_cast<std::int64_t>(x)}, std::nullopt};
        } else if constexpr (std::is_floating_point_v<T>) {
          return {Param{std::string(name), static_cast<double>(x)}, std::nullopt};
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The limit is in characters, so 100 two-byte letters, 200 bytes, pass uncut.
          if (characters(x) <= kMaxParamText) return {Param{std::string(name), x}, std::nullopt};
          return {Param{std::string(name), std::string(cut(x, kMaxParamText))},
                  Problem{Kind::kTruncated, fmt::format("parameter {} was cut to {} characters", name, kMaxParamText)}};
        } else {
          // What remains here is None, bool, List and Map, the kinds that TypeNameOf names one by
          // one.
          return dropped(fmt::format("parameter {} has type {}; only strings, integers and floats are sent", name,
                                     TypeName(v)));
        }
      },
      v.v);
}

// Each refusal returns at once, leaving `accepted` false, no params and exactly one problem. Once
// the event is accepted, trouble with a parameter can drop or cut that parameter but no longer
// refuses the event.
EventResult Event(std::string_view name, const Params& params) {
  EventResult r;
  if (std::string msg = checkName(name, kMaxEventName); !msg.empty()) {
    r.problems.push_back({Kind::kRefused, "event " + msg});
    return r;
  }
  if (ReservedEvents().contains(name)) {
    r.problems.push_back({Kind::kRefused, fmt::format("event name {} is reserved", Quote(name))});
    return r;
  }
  // Counts the parameters as given, before their names are checked, so one that would be dropped
  // still uses up a place.
  if (params.size() > kMaxParams) {
    r.problems.push_back(
        {Kind::kRefused, fmt::format("event {} has {} parameters, more than {}", name, params.size(), kMaxParams)});
    return r;
  }
  r.accepted = true;
  for (const auto& [pname, pvalue] : params) {  // a std::map: ascending byte order
    if (std::string msg = checkName(pname, kMaxParamName); !msg.empty()) {
      r.problems.push_back({Kind::kDroppedParam, fmt::format("event {}: parameter {}", name, msg)});
      // A bad name skips the value check, so a parameter adds at most one problem.
      continue;
    }
    auto [param, problem] = value(pname, pvalue);
    // Both tests are needed, as a cut text brings a problem and a param together: the cut is
    // reported and the shortened text is still recorded.
    if (problem) r.problems.push_back({problem->kind, fmt::format("event {}: {}", name, problem->msg)});
    if (param) r.params.push_back(std::move(*param));
  }
  return r;
}

// Follows the same order as Event: name rules, reserved names, then the value. The parameter
// `value` hides the function of that name here; the text is measured and cut directly, against
// kMaxPropertyValue.
PropertyResult UserProperty(std::string_view name, std::string_view value) {
  PropertyResult r;
  if (std::string msg = checkName(name, kMaxPropertyName); !msg.empty()) {
    r.problems.push_back({Kind::kRefused, "user property " + msg});
    return r;
  }
  if (ReservedProperties().contains(name)) {
    r.problems.push_back({Kind::kRefused, fmt::format("user property name {} is reserved", Quote(name))});
    return r;
  }
  r.accepted = true;
  // An overlong value does not refuse the property. 37 letters are stored as the first 36 with a
  // kTruncated problem.
  if (characters(value) > kMaxPropertyValue) {
    r.value = std::string(cut(value, kMaxPropertyValue));
    r.problems.push_back(
        {Kind::kTruncated, fmt::format("user property {} was cut to {} characters", name, kMaxPropertyValue)});
  } else {
    r.value = std::string(value);
  }
  return r;
}

}  // namespace norvale::msdk::guard
