// A GUID as Windows lays it out (one 32-bit, two 16-bit fields and eight bytes)
// with its registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". The
// filtering engine keys every object by one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::platform::wfp {

struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  auto operator<=>(const Guid&) const = default;
  bool operator==(const Guid&) const = default;
};

// "{D63F59E4-DB22-5171-793A-2CF0AB7CE6AA}": upper case, in braces.
std::string GuidText(const Guid& g);
// Reads the braced form (either case); nullopt for anything else.
std::optional<Guid> ParseGuid(std::string_view text);

}  // namespace norvale::platform::wfp
