/*
 * Turns durations, strings and wall-clock times into fixed text. A duration is split into whole
 * units, and AppendFraction prints the last unit with its decimal part. Quote walks its input one
 * UTF-8 sequence at a time: DecodeRune checks and measures the sequence, and Printable decides
 * whether it is copied or escaped. The two time functions round down to whole seconds and divide
 * the result into a day and a time of day.
 */
#include "base/format.h"

#include <cstdint>

#include <fmt/format.h>

namespace norvale {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed.
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  // The padding keeps leading zeros, which carry place value: 1'000'000'001 with prec 9 leaves
  // frac = 1, padded to "000000001". Without it the result would read 1.1.
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so the most negative value does not overflow.
  std::uint64_t u = ns < 0 ? std::uint64_t(0) - std::uint64_t(ns) : std::uint64_t(ns);
  if (ns < 0) out += '-';
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t hours = u / 3'600'000'000'000ULL;
  std::uint64_t rest = u % 3'600'000'000'000ULL;
  std::uint64_t minutes = rest / 60'000'000'000ULL;
  std::uint64_t sec_ns = rest % 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once a larger unit is printed the smaller ones follow even when zero, so one hour and one
  // second reads "1h0m1s", not "1h1s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, sec_ns, 9);
  out += 's';
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  // The smallest code point that needs this length. The check after the loop uses it to refuse
  // overlong forms: C0 80 decodes to 0, below 0x80.
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + k] unchecked; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;                   // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;                // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;                // embedding controls
  if (r >= 0x2066 && r <= 0x2069) return false;                // isolates
  if (r >= 0xE000 && r <= 0xF8FF) return false;                // private use
  // Matches the last two code points of each plane, such as U+FFFF and U+1FFFE, since the mask
  // ignores the plane bits and the lowest bit.
  if ((r & 0xFFFE) == 0xFFFE) return false;                    // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // Just the one bad byte is consumed, so decoding restarts at the next byte and valid text
      // after it is kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatLogTime(WallTime t, std::chrono::seconds offset) {
  // The offset goes in before the split so that the date moves too. Rounding uses floor, not
  // truncation, so a time before 1970 still gets the right day and a time of day that is not
  // negative.
  auto shifted = std::chrono::floor<std::chrono::seconds>(t + offset);
  auto day = std::chrono::floor<std::chrono::days>(shifted);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(shifted - day);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string FormatClockTime(WallTime t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(s);
  std::chrono::hh_mm_ss hms(s - day);
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace norvale
