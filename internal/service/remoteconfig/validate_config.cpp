// The configuration's rules, in the order they are checked (see validate_config.h).
#include "internal/service/remoteconfig/validate_config.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/utf8.h"
#include "internal/network/http/valid_https.h"

namespace norvale::remoteconfig {
namespace {

// 9007199254740991, the last whole number a double can tell from its successor. 2^53 is refused
// because 2^53 + 1 rounds to the same double, so a reader could not know which of the two was
// sent.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// The pointer leads into `config` and is good only while the map is unchanged. Null stands for a
// missing key, and the type predicates below accept it.
const json::Value* Member(const ConfigMap& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &it->second;
}

// `object` must already be known to be a JSON object; `ValidateConfig` and `CheckSlot` test that
// before they pass one in.
const json::Value* Field(const json::Value& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// These predicates take null so that a lookup can be tested in one step: a missing member fails
// just like one of the wrong type. `AbsentOrNull` turns this round for optional members.
bool IsBool(const json::Value* v) { return v && v->is_boolean(); }
bool IsText(const json::Value* v) { return v && v->is_string(); }
bool IsObject(const json::Value* v) { return v && v->is_object(); }
bool AbsentOrNull(const json::Value* v) { return !v || v->is_null(); }
// Dereferences without a check, so call it only after `IsText` has passed. The reference points
// into the configuration.
const std::string& Text(const json::Value* v) { return v->get_ref<const std::string&>(); }

Error TokenSlotInvalid(int n) { return Errorf("configuration has invalid token slot {}", n); }

// Checks 6a to 6e for slot `n`.
Error CheckSlot(const json::Value& tokens, const json::Value& proxies, const json::Value& tickers, int n) {
  const json::Value* token = Field(tokens, fmt::format("t{}", n));
  if (!IsText(token)) return TokenSlotInvalid(n);
  // An empty token is accepted; any other needs 40 UTF-16 units. Counting bytes would differ: 39
  // two-byte characters are 78 bytes but 39 units, and fail.
  if (!Text(token).empty() && Utf16Length(Text(token)) < 40) return TokenSlotInvalid(n);

  const json::Value* proxy = Field(proxies, fmt::format("s{}", n));
  if (!IsObject(proxy)) return Errorf("configuration has invalid proxy slot {}", n);
  const json::Value* port = Field(*proxy, "p");
  // The port needs to be a whole number but has no range, so -1 passes. The null test must come
  // before `*port`.
  if (!IsText(Field(*proxy, "h")) || !port || !IsSafeInteger(*port)) {
    return Errorf("configuration has invalid proxy fields in slot {}", n);
  }
  const json::Value* version = Field(*proxy, "mv");
  if (!AbsentOrNull(version) && !IsSafeInteger(*version)) {
    return Errorf("configuration has invalid proxy version in slot {}", n);
  }

  const json::Value* ticker = Field(tickers, fmt::format("st{}f", n));
  if (!ticker || !IsSafeInteger(*ticker)) return Errorf("configuration has invalid ticker slot {}", n);
  return {};
}

}  // namespace

bool IsSafeInteger(const json::Value& v) {
  // Booleans, text and the other non-number types fall to the default and are refused.
  switch (v.type()) {
    case json::Value::value_t::number_integer: {
      const std::int64_t i = v.get<std::int64_t>();
      // Negates in unsigned arithmetic, because negating the smallest int64 as a signed value
      // would overflow. For -1 the result wraps round to 1; for -2^63 it is 2^63, which is over
      // the limit.
      const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      return magnitude <= kMaxSafeInteger;
    }
    case json::Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() <= kMaxSafeInteger;
    case json::Value::value_t::number_float: {
      const double d = v.get<double>();
      // 8080.0 passes, 443.5 truncates to 443 and fails. Staying in floating point matters:
      // casting a value such as 1e300 to an integer type would be undefined.
      return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= static_cast<double>(kMaxSafeInteger);
    }
    default:
      return false;
  }
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8SequenceLength(text, i);
    units += n == 4 ? 2 : 1;
    // A length of 0 marks a byte that starts no valid sequence. Stepping over it by one keeps the
    // loop moving; adding 0 would never end.
    i += n == 0 ? 1 : n;
  }
  return units;
}

Error ValidateConfig(const ConfigMap& config) {
  const json::Value* allow = Member(config, "a");
  if (!IsBool(allow)) return Error::New("configuration has no boolean allow value");
  // A false switch ends validation here, so the other members may be missing or of the wrong type.
  if (!allow->get<bool>()) return {};

  const json::Value* disclaimer = Member(config, "sd");
  if (!IsBool(disclaimer)) return Error::New("configuration has no boolean disclaimer setting");
  const json::Value* url = Member(config, "du");
  // "du" must be text in either case, but its form is judged only when the disclaimer is on. With
  // "sd" false, "" and "not a url" both pass.
  if (!IsText(url) || (disclaimer->get<bool>() && !network::ValidHTTPS(Text(url)))) {
    return Error::New("configuration has no usable disclaimer URL");
  }

  // All three objects are checked before any slot is read; the dereferences just below depend on
  // it.
  for (const char* key : {"sto", "spc", "sti"}) {
    if (!IsObject(Member(config, key))) return Errorf("configuration has invalid {} object", key);
  }
  const json::Value& tokens = *Member(config, "sto");
  const json::Value& proxies = *Member(config, "spc");
  const json::Value& tickers = *Member(config, "sti");
  // Slots form the outer loop, so a bad ticker in slot 1 is reported ahead of a bad token in slot
  // 2.
  for (int n = 1; n <= kConfigSlots; ++n) {
    NV_RETURN_IF_ERROR(CheckSlot(tokens, proxies, tickers, n));
  }

  for (const char* key : {"sv", "durl"}) {
    const json::Value* v = Member(config, key);
    if (!AbsentOrNull(v) && !IsText(v)) return Errorf("configuration has invalid {}", key);
  }
  return {};
}

}  // namespace norvale::remoteconfig
