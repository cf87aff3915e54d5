// Country names and the record's parameters. Case mapping and white space use
// ICU's per-code-point properties (simple case mapping, White_Space), so the
// result never depends on the process's locale.
#include "internal/analytics/countries.h"

#include <algorithm>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace norvale::analytics {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Codes are upper case because countryName looks them up with the upper-case form of its input,
// and each may appear once, since the map built from this table keeps the first of any duplicates.
// The views point at string literals, so names handed out from here stay valid for the life of the
// process. The tests pin the entry count and require an alias for each code, so a new row needs
// changes there too.
constexpr Entry kCountries[] = {
    {"AD", "Andorra"},
    {"AE", "United Arab Emirates"},
    {"AF", "Afghanistan"},
    {"AG", "Antigua and Barbuda"},
    {"AI", "Anguilla"},
    {"AL", "Albania"},
    {"AM", "Armenia"},
    {"AO", "Angola"},
    {"AQ", "Antarctica"},
    {"AR", "Argentina"},
    {"AS", "American Samoa"},
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"AW", "Aruba"},
    {"AX", "Åland Islands"},
    {"AZ", "Azerbaijan"},
    {"BA", "Bosnia and Herzegovina"},
    {"BB", "Barbados"},
    {"BD", "Bangladesh"},
    {"BE", "Belgium"},
    {"BF", "Burkina Faso"},
    {"BG", "Bulgaria"},
    {"BH", "Bahrain"},
    {"BI", "Burundi"},
    {"BJ", "Benin"},
    {"BL", "Saint Barthélemy"},
    {"BM", "Bermuda"},
    {"BN", "Brunei"},
    {"BO", "Bolivia"},
    {"BQ", "Caribbean Netherlands"},
    {"BR", "Brazil"},
    {"BS", "Bahamas"},
    {"BT", "Bhutan"},
    {"BV", "Bouvet Island"},
    {"BW", "Botswana"},
    {"BY", "Belarus"},
    {"BZ", "Belize"},
    {"CA", "Canada"},
    {"CC", "Cocos (Keeling) Islands"},
    {"CD", "DR Congo"},
    {"CF", "Central African Republic"},
    {"CG", "Republic of the Congo"},
    {"CH", "Switzerland"},
    {"CI", "Ivory Coast"},
    {"CK", "Cook Islands"},
    {"CL", "Chile"},
    {"CM", "Cameroon"},
    {"CN", "China"},
    {"CO", "Colombia"},
    {"CR", "Costa Rica"},
    {"CU", "Cuba"},
    {"CV", "Cape Verde"},
    {"CW", "Curaçao"},
    {"CX", "Christmas Island"},
    {"CY", "Cyprus"},
    {"CZ", "Czechia"},
    {"DE", "Germany"},
    {"DJ", "Djibouti"},
    {"DK", "Denmark"},
    {"DM", "Dominica"},
    {"DO", "Dominican Republic"},
    {"DZ", "Algeria"},
    {"EC", "Ecuador"},
    {"EE", "Estonia"},
    {"EG", "Egypt"},
    {"EH", "Western Sahara"},
    {"ER", "Eritrea"},
    {"ES", "Spain"},
    {"ET", "Ethiopia"},
    {"FI", "Finland"},
    {"FJ", "Fiji"},
    {"FK", "Falkland Islands"},
    {"FM", "Micronesia"},
    {"FO", "Faroe Islands"},
    {"FR", "France"},
    {"GA", "Gabon"},
    {"GB", "United Kingdom"},
    {"GD", "Grenada"},
    {"GE", "Georgia"},
    {"GF", "French Guiana"},
    {"GG", "Guernsey"},
    {"GH", "Ghana"},
    {"GI", "Gibraltar"},
    {"GL", "Greenland"},
    {"GM", "Gambia"},
    {"GN", "Guinea"},
    {"GP", "Guadeloupe"},
    {"GQ", "Equatorial Guinea"},
    {"GR", "Greece"},
    {"GS", "South Georgia"},
    {"GT", "Guatemala"},
    {"GU", "Guam"},
    {"GW", "Guinea-Bissau"},
    {"GY", "Guyana"},
    {"HK", "Hong Kong"},
    {"HM", "Heard Island and McDonald Islands"},
    {"HN", "Honduras"},
    {"HR", "Croatia"},
    {"HT", "Haiti"},
    {"HU", "Hungary"},
    {"ID", "Indonesia"},
    {"IE", "Ireland"},
    {"IL", "Israel"},
    {"IM", "Isle of Man"},
    {"IN", "India"},
    {"IO", "British Indian Ocean Territory"},
    {"IQ", "Iraq"},
    {"IR", "Iran"},
    {"IS", "Iceland"},
    {"IT", "Italy"},
    {"JE", "Jersey"},
    {"JM", "Jamaica"},
    {"JO", "Jordan"},
    {"JP", "Japan"},
    {"KE", "Kenya"},
    {"KG", "Kyrgyzstan"},
    {"KH", "Cambodia"},
    {"KI", "Kiribati"},
    {"KM", "Comoros"},
    {"KN", "Saint Kitts and Nevis"},
    {"KP", "North Korea"},
    {"KR", "South Korea"},
    {"KW", "Kuwait"},
    {"KY", "Cayman Islands"},
    {"KZ", "Kazakhstan"},
    {"LA", "Laos"},
    {"LB", "Lebanon"},
    {"LC", "Saint Lucia"},
    {"LI", "Liechtenstein"},
    {"LK", "Sri Lanka"},
    {"LR", "Liberia"},
    {"LS", "Lesotho"},
    {"LT", "Lithuania"},
    {"LU", "Luxembourg"},
    {"LV", "Latvia"},
    {"LY", "Libya"},
    {"MA", "Morocco"},
    {"MC", "Monaco"},
    {"MD", "Moldova"},
    {"ME", "Montenegro"},
    {"MF", "Saint Martin"},
    {"MG", "Madagascar"},
    {"MH", "Marshall Islands"},
    {"MK", "North Macedonia"},
    {"ML", "Mali"},
    {"MM", "Myanmar"},
    {"MN", "Mongolia"},
    {"MO", "Macau"},
    {"MP", "Northern Mariana Islands"},
    {"MQ", "Martinique"},
    {"MR", "Mauritania"},
    {"MS", "Montserrat"},
    {"MT", "Malta"},
    {"MU", "Mauritius"},
    {"MV", "Maldives"},
    {"MW", "Malawi"},
    {"MX", "Mexico"},
    {"MY", "Malaysia"},
    {"MZ", "Mozambique"},
    {"NA", "Namibia"},
    {"NC", "New Caledonia"},
    {"NE", "Niger"},
    {"NF", "Norfolk Island"},
    {"NG", "Nigeria"},
    {"NI", "Nicaragua"},
    {"NL", "Netherlands"},
    {"NO", "Norway"},
    {"NP", "Nepal"},
    {"NR", "Nauru"},
    {"NU", "Niue"},
    {"NZ", "New Zealand"},
    {"OM", "Oman"},
    {"PA", "Panama"},
    {"PE", "Peru"},
    {"PF", "French Polynesia"},
    {"PG", "Papua New Guinea"},
    {"PH", "Philippines"},
    {"PK", "Pakistan"},
    {"PL", "Poland"},
    {"PM", "Saint Pierre and Miquelon"},
    {"PN", "Pitcairn Islands"},
    {"PR", "Puerto Rico"},
    {"PS", "Palestine"},
    {"PT", "Portugal"},
    {"PW", "Palau"},
    {"PY", "Paraguay"},
    {"QA", "Qatar"},
    {"RE", "Réunion"},
    {"RO", "Romania"},
    {"RS", "Serbia"},
    {"RU", "Russia"},
    {"RW", "Rwanda"},
    {"SA", "Saudi Arabia"},
    {"SB", "Solomon Islands"},
    {"SC", "Seychelles"},
    {"SD", "Sudan"},
    {"SE", "Sweden"},
    {"SG", "Singapore"},
    {"SH", "Saint Helena"},
    {"SI", "Slovenia"},
    {"SJ", "Svalbard and Jan Mayen"},
    {"SK", "Slovakia"},
    {"SL", "Sierra Leone"},
    {"SM", "San Marino"},
    {"SN", "Senegal"},
    {"SO", "Somalia"},
    {"SR", "Suriname"},
    {"SS", "South Sudan"},
    {"ST", "São Tomé and Príncipe"},
    {"SV", "El Salvador"},
    {"SX", "Sint Maarten"},
    {"SY", "Syria"},
    {"SZ", "Eswatini"},
    {"TC", "Turks and Caicos Islands"},
    {"TD", "Chad"},
    {"TF", "French Southern and Antarctic Lands"},
    {"TG", "Togo"},
    {"TH", "Thailand"},
    {"TJ", "Tajikistan"},
    {"TK", "Tokelau"},
    {"TL", "Timor-Leste"},
    {"TM", "Turkmenistan"},
    {"TN", "Tunisia"},
    {"TO", "Tonga"},
    {"TR", "Turkey"},
    {"TT", "Trinidad and Tobago"},
    {"TV", "Tuvalu"},
    {"TW", "Taiwan"},
    {"TZ", "Tanzania"},
    {"UA", "Ukraine"},
    {"UG", "Uganda"},
    {"UM", "United States Minor Outlying Islands"},
    {"US", "United States"},
    {"UY", "Uruguay"},
    {"UZ", "Uzbekistan"},
    {"VA", "Vatican City"},
    {"VC", "Saint Vincent and the Grenadines"},
    {"VE", "Venezuela"},
    {"VG", "British Virgin Islands"},
    {"VI", "United States Virgin Islands"},
    {"VN", "Vietnam"},
    {"VU", "Vanuatu"},
    {"WF", "Wallis and Futuna"},
    {"WS", "Samoa"},
    {"XK", "Kosovo"},
    {"YE", "Yemen"},
    {"YT", "Mayotte"},
    {"ZA", "South Africa"},
    {"ZM", "Zambia"},
    {"ZW", "Zimbabwe"},
};

// The included file expands to the initializer rows, alias first and code second, the reverse role
// of the table above. An alias must already be in the form Fold gives its lower-case text:
// trimmed, single plain spaces, lower case per code point. A row written as "Great  Britain" could
// not be found by any input.
constexpr Entry kAliases[] = {
#include "internal/analytics/country_aliases.inc"
};

// Hash indexes over the two arrays. Keys and values are views into the arrays' literals, so
// building the maps copies no text, and a std::string can be looked up directly because it
// converts to a view.
struct Tables {
  std::unordered_map<std::string_view, std::string_view> names;    // code to name
  std::unordered_map<std::string_view, std::string_view> aliases;  // alias to code
  Tables() {
    names.reserve(std::size(kCountries));
    for (const auto& [code, name] : kCountries) names.emplace(code, name);
    aliases.reserve(std::size(kAliases));
    for (const auto& [alias, code] : kAliases) aliases.emplace(alias, code);
  }
};

// The maps are const once built, so concurrent lookups need no lock.
const Tables& tables() {
  static const Tables t;  // built once, by whichever thread asks first
  return t;
}

// Encodes one code point into a local buffer big enough for the longest UTF-8 sequence. The
// checked ICU macro raises the flag for a value that cannot be encoded, and then nothing is
// appended.
void AppendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// The text with white-space runs collapsed to one space and trimmed, in its
// upper- and lower-case forms.
struct Folded {
  std::string upper, lower;
};

// Produces both case forms in one pass, because codes are matched in upper case and aliases in
// lower case. Each form is mapped from the original code point rather than from the other form, as
// a round trip through one case can change a letter. For example, "  great \t Britain " gives
// "GREAT BRITAIN" and "great britain". Empty or all-white-space input gives two empty strings.
Folded Fold(std::string_view text) {
  Folded f;
  // U8_NEXT works on unsigned bytes; with a signed char, lead bytes of multi-byte sequences would
  // read as negative numbers.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  bool pending_space = false;
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    // Moves i past the whole sequence it decodes, which is why the loop header has no increment,
    // and sets c negative when the bytes are malformed.
    U8_NEXT(s, i, len, c);
    if (c < 0) c = 0xFFFD;  // a broken sequence matches nothing
    if (u_isUWhiteSpace(c)) {
      // A space is only remembered here and written when the next visible character arrives.
      // Leading white space is dropped because the output is still empty, a run sets the same flag
      // again and so yields one space, and trailing white space is dropped because nothing follows
      // to write it.
      pending_space = !f.upper.empty();
      continue;
    }
    if (pending_space) {
      f.upper.push_back(' ');
      f.lower.push_back(' ');
      pending_space = false;
    }
    // One code point maps to one code point, so the ligature U+FB01 stays itself instead of
    // becoming "FI", which would match the code for Finland.
    AppendUtf8(f.upper, u_toupper(c));
    AppendUtf8(f.lower, u_tolower(c));
  }
  return f;
}

}  // namespace

// Both spans view the static arrays directly, in their written order; calling them does not build
// the lookup maps.
std::span<const Entry> countryTable() { return kCountries; }
std::span<const Entry> countryAliases() { return kAliases; }

// Tries the input as a code first and as an alias second, so a text that is both resolves as the
// code. "de" folds to "DE" and hits the code table at once. "Germany" folds to "GERMANY", which is
// no code, then to "germany", which the aliases map to "DE" and from there to the English name.
// The result views static storage and outlives the argument.
std::optional<std::string_view> countryName(std::string_view text) {
  const Folded f = Fold(text);
  if (f.upper.empty()) return std::nullopt;
  const Tables& t = tables();
  std::string_view code;
  if (t.names.contains(f.upper)) {
    // Takes the table's own key rather than f.upper, so code refers to static text on both
    // branches.
    code = t.names.find(f.upper)->first;
  } else if (auto it = t.aliases.find(f.lower); it != t.aliases.end()) {
    code = it->second;
  } else {
    return std::nullopt;
  }
  auto it = t.names.find(code);
  // Reached with no match only when an alias points to a code absent from the country table; the
  // lookup then counts as not found.
  if (it == t.names.end()) return std::nullopt;
  return it->second;
}

// A source is reported only together with a name that resolved. With real_country "ZZ" and
// real_source "ip", the country is left out and its source stays "unknown", not "ip". The record's
// set flag is not consulted, so an unset record with empty countries still yields the two
// "unknown" sources.
Params parameters(const CountryRecord& r) {
  Params p;
  p[std::string(kFirstCountrySource)] = std::string("unknown");
  p[std::string(kRealCountrySource)] = std::string("unknown");
  if (auto name = countryName(r.first_country)) {
    p[std::string(kFirstCountry)] = std::string(*name);
    p[std::string(kFirstCountrySource)] = r.first_source;
  }
  if (auto name = countryName(r.real_country)) {
    p[std::string(kRealCountry)] = std::string(*name);
    p[std::string(kRealCountrySource)] = r.real_source;
  }
  return p;
}

// The caller's country entries have to be removed first, not just overwritten: parameters() omits
// a country it cannot name, so a caller's "real_country" would otherwise survive next to the
// record's "unknown" source. Other parameters pass through with their values and types intact, and
// `params` itself is not changed.
Params apply(const CountryRecord& r, const Params& params) {
  Params out;
  for (const auto& [name, value] : params) {
    if (name == kFirstCountry || name == kFirstCountrySource || name == kRealCountry || name == kRealCountrySource) {
      continue;
    }
    out.emplace(name, value);
  }
  // The range is a temporary map owned by this loop, so its values can be moved out; the keys are
  // const and are copied.
  for (auto& [name, value] : parameters(r)) out.insert_or_assign(name, std::move(value));
  return out;
}

// Unlike parameters(), this result has a fixed set of keys: a country without a name appears as an
// empty string, so an earlier value can be cleared rather than left standing. The "country_source"
// entry repeats the real country's source.
std::optional<std::map<std::string, std::string>> userProperties(const CountryRecord& r) {
  if (!r.set) return std::nullopt;
  const Params p = parameters(r);
  // parameters() stores nothing but strings, so std::get cannot throw here. A missing name is the
  // normal case of an unresolved country.
  auto text = [&](std::string_view name) {
    auto it = p.find(std::string(name));
    return it == p.end() ? std::string() : std::get<std::string>(it->second);
  };
  return std::map<std::string, std::string>{
      {std::string(kFirstCountry), text(kFirstCountry)},
      {std::string(kFirstCountrySource), text(kFirstCountrySource)},
      {std::string(kRealCountry), text(kRealCountry)},
      {std::string(kRealCountrySource), text(kRealCountrySource)},
      {"country_source", text(kRealCountrySource)},
  };
}

}  // namespace norvale::analytics
