// Numbers of JSON text as the library's readers take them, locale-free: an
// integer is a number written without fraction and exponent ("-0" is the
// integer 0); every other number is floating-point.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mivo {

// True when the number text has neither fraction nor exponent.
bool json_number_is_integer(std::string_view number);
// The value of an integer text within the type's range.
std::optional<std::int64_t> json_number_to_i64(std::string_view number);
std::optional<std::uint64_t> json_number_to_u64(std::string_view number);
// The nearest double; a magnitude too small for a double gives zero of the
// number's sign, one too large gives nullopt.
std::optional<double> json_number_to_double(std::string_view number);

}  // namespace mivo
