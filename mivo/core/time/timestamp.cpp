/*
 * Reads and writes UTC timestamps by fixed character positions. The public readers share `parse`,
 * which checks the shape, then the ranges, and turns the date into seconds through
 * `days_from_civil`; `UtcInstant::make` follows where an instant is wanted. The canonical check
 * formats its result again and compares the texts, so a change to `format_utc_timestamp` also
 * changes what that check accepts.
 */
#include "mivo/core/time/timestamp.h"

#include <array>

#include "mivo/core/time/civil.h"

namespace mivo {

namespace {

struct Parsed {
  // May be negative, while the nanoseconds count forward from it: 1969-12-31T23:59:59.5Z is -1 and
  // 500,000,000.
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Does no checking: the caller must have verified that the range holds digits.
unsigned number(std::string_view text, std::size_t pos, std::size_t len) {
  unsigned v = 0;
  for (std::size_t i = 0; i < len; ++i) v = v * 10 + static_cast<unsigned>(text[pos + i] - '0');
  return v;
}

// The lenient form; `canonical_letters` asks for upper-case T and Z only.
std::optional<Parsed> parse(std::string_view text, bool canonical_letters) {
  // 20 is the length without a fraction and 30 the length with nine digits. Testing it first keeps
  // the fixed indexes below in bounds.
  if (text.size() < 20 || text.size() > 30) return std::nullopt;
  static constexpr std::array<std::size_t, 14> kDigits{0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (const std::size_t i : kDigits) {
    if (!digit(text[i])) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const char t = text[10];
  const char z = text.back();
  const bool letters_ok = canonical_letters ? (t == 'T' && z == 'Z')
                                            : ((t == 'T' || t == 't') && (z == 'Z' || z == 'z'));
  if (!letters_ok) return std::nullopt;
  std::uint32_t nanoseconds = 0;
  if (text.size() > 20) {
    // '.' then 1 to 9 digits before the final Z (lengths 22 to 30).
    if (text[19] != '.' || text.size() < 22) return std::nullopt;
    const std::string_view fraction = text.substr(20, text.size() - 21);
    // Weights shrink tenfold per digit: "25" adds 2 * 100,000,000 and 5 * 10,000,000, giving
    // 250,000,000. At nine digits the scale reaches 1, and the length limit rules out a tenth.
    std::uint32_t scale = 1'000'000'000;
    for (const char c : fraction) {
      if (!digit(c)) return std::nullopt;
      scale /= 10;
      nanoseconds += static_cast<std::uint32_t>(c - '0') * scale;
    }
  }
  const std::int64_t year = number(text, 0, 4);
  const unsigned month = number(text, 5, 2);
  const unsigned day = number(text, 8, 2);
  const unsigned hour = number(text, 11, 2);
  const unsigned minute = number(text, 14, 2);
  const unsigned second = number(text, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // A second of 60 is refused, so leap seconds cannot be expressed.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  return Parsed{seconds, nanoseconds};
}

void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Fills from the right, which pads with zeros: 1 at width 3 gives "001". The width must not exceed
// the 9 bytes of `buf`.
void append_digits(std::string& out, std::uint32_t v, int width) {
  char buf[9];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::optional<std::int64_t> parse_utc_timestamp_seconds(std::string_view text) {
  const std::optional<Parsed> p = parse(text, false);
  if (!p) return std::nullopt;
  return p->seconds;
}

Checked<UtcInstant> parse_utc_timestamp(std::string_view text) {
  const std::optional<Parsed> p = parse(text, false);
  if (!p) return Failure{"timestamp is not an RFC 3339 UTC instant"};
  return UtcInstant::make(p->seconds, p->nanoseconds);
}

Checked<UtcInstant> check_canonical_timestamp(std::string_view text) {
  static constexpr Failure kNotCanonical{"timestamp is not canonical UTC"};
  const std::optional<Parsed> p = parse(text, true);
  if (!p) return kNotCanonical;
  Checked<UtcInstant> instant = UtcInstant::make(p->seconds, p->nanoseconds);
  // Catches texts that parse but would be written differently: ".25" comes back as ".250", and
  // ".000" comes back with no fraction.
  if (!instant || format_utc_timestamp(*instant) != text) return kNotCanonical;
  return instant;
}

std::string format_utc_timestamp(UtcInstant instant) {
  const std::int64_t seconds = instant.seconds();
  std::int64_t days = seconds / 86'400;
  std::int64_t rest = seconds % 86'400;
  // Division truncates towards zero, so -1 second first gives day 0 and rest -1. The correction
  // makes it day -1 and rest 86,399, which is 23:59:59.
  if (rest < 0) {
    rest += 86'400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  std::string out;
  out.reserve(30);
  append_digits(out, static_cast<std::uint32_t>(date.year), 4);
  out.push_back('-');
  append_two(out, date.month);
  out.push_back('-');
  append_two(out, date.day);
  out.push_back('T');
  append_two(out, static_cast<unsigned>(rest / 3'600));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(rest / 60 % 60));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(rest % 60));
  const std::uint32_t ns = instant.nanoseconds();
  if (ns != 0) {
    out.push_back('.');
    // Picks the shortest of the three widths that loses nothing: 250,000,000 gives ".250" and
    // 1,000 gives ".000001".
    if (ns % 1'000'000 == 0) append_digits(out, ns / 1'000'000, 3);
    else if (ns % 1'000 == 0) append_digits(out, ns / 1'000, 6);
    else append_digits(out, ns, 9);
  }
  out.push_back('Z');
  return out;
}

}  // namespace mivo
