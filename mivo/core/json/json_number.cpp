/*
 * Turns number texts into integers or doubles with from_chars. A conversion counts only if it
 * consumes the whole text, and a refusal is an empty optional. The texts are taken to be valid
 * JSON numbers already: the range decision for doubles reads the exponent's digits without
 * checking them again.
 */
#include "mivo/core/json/json_number.h"

#include <charconv>
#include <system_error>

namespace mivo {

bool json_number_is_integer(std::string_view number) {
  return !number.empty() && number.find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> json_number_to_i64(std::string_view number) {
  if (!json_number_is_integer(number)) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> json_number_to_u64(std::string_view number) {
  if (!json_number_is_integer(number)) return std::nullopt;
  // from_chars takes no minus sign for an unsigned type, so without this line "-0" would be
  // refused, unlike in json_number_to_i64.
  if (number == "-0") return 0;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<double> json_number_to_double(std::string_view number) {
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc() && end == number.data() + number.size()) return v;
  // from_chars reports too large and too small with the same code and leaves v unchanged, so the
  // text itself has to decide.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: decide between underflow and overflow by the decimal exponent
  // of the first significant digit.
  const bool negative = !number.empty() && number.front() == '-';
  std::string_view digits = negative ? number.substr(1) : number;
  const std::size_t e = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = digits.substr(e + 1);
    const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    long long magnitude = 0;
    for (const char c : exp_text) {
      // Stops growing once it reaches 100,000,000, so it cannot overflow however many digits
      // follow.
      magnitude = magnitude < 100'000'000 ? magnitude * 10 + (c - '0') : magnitude;
    }
    exponent = exp_negative ? -magnitude : magnitude;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  long long scale = 0;
  const std::size_t first_nonzero = whole.find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) {
    // The value is 0.d... times 10^scale, with d the first nonzero digit: 1234567890 gives 10,
    // 0.001 gives -2.
    scale = static_cast<long long>(whole.size() - first_nonzero);
  } else if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    const std::size_t nz = fraction.find_first_not_of('0');
    scale = nz == std::string_view::npos ? 0 : -static_cast<long long>(nz);
  }
  // 1e-400 gives 1 - 400 = -399, so zero; 1234567890e300 gives 10 + 300 = 310, so too large.
  if (scale + exponent < 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

}  // namespace mivo
