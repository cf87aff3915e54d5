// The values that cross a method channel between the host and the screens:
// the value model of the screens' standard message codec (null, booleans,
// 32- and 64-bit integers, doubles, UTF-8 strings, typed lists, lists and maps).
// A map keeps its entries in the order they were decoded or added, so a value
// re-encodes to the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norvale::platform::codec {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

using EncodableVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                      std::vector<std::uint8_t>, std::vector<std::int32_t>,
                                      std::vector<std::int64_t>, std::vector<double>, EncodableList, EncodableMap,
                                      std::vector<float>>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  using EncodableVariant::operator=;
  EncodableValue() = default;
  // Text literals are strings, not booleans.
  EncodableValue(const char* s) : EncodableVariant(std::string(s)) {}  // NOLINT(google-explicit-constructor)

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
  const EncodableVariant& variant() const { return *this; }

  friend bool operator==(const EncodableValue& a, const EncodableValue& b) { return a.variant() == b.variant(); }
};

}  // namespace norvale::platform::codec
