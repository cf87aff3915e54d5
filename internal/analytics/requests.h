// The screens' analytics requests: one JSON object whose "op" names one of
// five operations, decoded strictly and checked rule by rule, the first broken
// rule giving the error. The patterns are plain character-class matchers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/analytics/params.h"
#include "internal/analytics/state.h"

namespace norvale::analytics {

// The most parameters an event of the screens may carry.
inline constexpr std::size_t kMaxEventParams = 25;
// The most distinct event names and once keys the screens may add. Any local
// user may call the pipe, and each new one grows files that are rewritten on
// every change and read back at every start: at these bounds the hub's state
// and the measurement client's state stay far below their read limits.
inline constexpr std::size_t kMaxEventNames = 1000;
inline constexpr std::size_t kMaxOnceKeys = 1000;

// "install", "event", "claim", "visible" or "countries", with the members of
// that operation.
struct Request {
  std::string op;
  std::string name;
  Params params;
  std::string once;
  std::string instance;
  bool shown = false;
  std::string locale;  // lower case
  CountryRecord countries;
  std::string family;
  std::string claimant;
};

Result<Request> DecodeRequest(std::string_view raw);

// The request patterns.
namespace rules {
// [A-Za-z][A-Za-z0-9_]{0,39}
bool EventName(std::string_view s);
// [A-Za-z][A-Za-z0-9_]{0,63}
bool OnceKey(std::string_view s);
// [0-9a-f]{32}
bool Claimant(std::string_view s);
// [A-Za-z0-9-]{8,64}
bool Instance(std::string_view s);
// [A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*
bool Locale(std::string_view s);
// ([A-Z]{2})?
bool CountryCode(std::string_view s);
// "ip", "network", "sim", "locale" or "unknown"
bool CountrySource(std::string_view s);
}  // namespace rules

}  // namespace norvale::analytics
