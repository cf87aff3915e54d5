/*
 * Turns the raw text of a request into a checked Request or the first error found. DecodeRequest
 * parses the text, reads "op" and picks the branch for it; the branch decodes the whole object
 * again into a struct of its own, applies the rules and copies the accepted values out. Event
 * requests take a longer path through DecodeEvent, which also refuses names kept for the service
 * and converts the parameters. Nothing here keeps state between calls, and a request that fails
 * yields no partial result.
 */
#include "internal/analytics/requests.h"

#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/json_value.h"

namespace norvale::analytics {

namespace rules {
namespace {

// Written as plain ASCII ranges because std::isalpha depends on the C locale and is undefined for
// negative char values.
bool Alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Alpha(c) || Digit(c); }

// A letter, then up to `more` letters, digits or underscores.
bool Identifier(std::string_view s, std::size_t more) {
  // The empty check must precede s[0]. The limit is more + 1 because the first letter is not
  // counted in more.
  if (s.empty() || s.size() > more + 1 || !Alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!Alnum(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

// One letter and 39 more characters: 40 pass and 41 fail.
bool EventName(std::string_view s) { return Identifier(s, 39); }
bool OnceKey(std::string_view s) { return Identifier(s, 63); }

// Upper case hex is refused, so one claimant has one spelling.
bool Claimant(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!Digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

bool Instance(std::string_view s) {
  if (s.size() < 8 || s.size() > 64) return false;
  for (char c : s) {
    if (!Alnum(c) && c != '-') return false;
  }
  return true;
}

// Reads a language part of 2 to 8 letters, then parts led by a hyphen. For "zh-Hant-TW", i stops
// at 2, then at 7 after "Hant", then at 10, the end.
bool Locale(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && Alpha(s[i])) ++i;
  if (i < 2 || i > 8) return false;
  while (i < s.size()) {
    if (s[i] != '-') return false;
    const std::size_t start = ++i;
    while (i < s.size() && Alnum(s[i])) ++i;
    // Refuses an empty part, so "en-" and "en--US" both fail.
    if (i - start < 1 || i - start > 8) return false;
  }
  return true;
}

// Empty is valid and stands for no country; "de" fails for its case.
bool CountryCode(std::string_view s) {
  return s.empty() || (s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z');
}

bool CountrySource(std::string_view s) {
  return s == "ip" || s == "network" || s == "sim" || s == "locale" || s == "unknown";
}

}  // namespace rules

namespace {

struct InstallReq {
  std::string op;
};
void DescribeJson(json::Members& m, InstallReq& r) { m.Field("op", r.op); }

struct EventReq {
  std::string op;
  std::string name;
  std::optional<json::Value> params;
  std::string once;
};
void DescribeJson(json::Members& m, EventReq& r) {
  m.Field("op", r.op);
  m.Field("name", r.name);
  m.Field("params", r.params);
  m.Field("once", r.once);
}

struct ClaimReq {
  std::string op;
  std::string family;
  std::string claimant;
};
void DescribeJson(json::Members& m, ClaimReq& r) {
  m.Field("op", r.op);
  m.Field("family", r.family);
  m.Field("claimant", r.claimant);
}

struct VisibleReq {
  std::string op;
  std::string instance;
  // Optional, so that a missing member can be told from false.
  std::optional<bool> shown;
  std::string locale;
};
void DescribeJson(json::Members& m, VisibleReq& r) {
  m.Field("op", r.op);
  m.Field("instance", r.instance);
  m.Field("shown", r.shown);
  m.Field("locale", r.locale);
}

struct CountriesReq {
  std::string op;
  // Optional because an empty country is valid, and only a missing one must be refused.
  std::optional<std::string> first_country, first_country_source, real_country, real_country_source;
};
void DescribeJson(json::Members& m, CountriesReq& r) {
  m.Field("op", r.op);
  m.Field("first_country", r.first_country);
  m.Field("first_country_source", r.first_country_source);
  m.Field("real_country", r.real_country);
  m.Field("real_country_source", r.real_country_source);
}

const Error& ErrValueType() {
  static const Error err = Error::New("values must be strings or numbers");
  return err;
}

// A JSON string stays a text; a number written as an integer that fits
// becomes an integer, any other number a float.
Result<Param> ParamValue(const json::Value& v) {
  if (v.is_string()) return Param(v.get<std::string>());
  // Handled before the signed branch, because an unsigned value may exceed what int64 holds.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Param(static_cast<std::int64_t>(u));
    }
    // A double keeps 53 significant bits, so large values may round: 9223372036854775809 becomes
    // 9223372036854775808.
    return Param(static_cast<double>(u));
  }
  if (v.is_number_integer()) return Param(v.get<std::int64_t>());
  if (v.is_number_float()) return Param(v.get<double>());
  // Booleans, null, arrays and objects end here.
  return ErrValueType();
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

template <typename T>
Error DecodeAs(const json::Value& v, T& out) {
  json::ReadOptions strict;
  strict.strict = true;
  return json::Decode(v, out, strict);
}

Result<Request> DecodeEvent(const json::Value& v) {
  EventReq e;
  NV_RETURN_IF_ERROR(DecodeAs(v, e));
  if (!rules::EventName(e.name)) return Errorf("invalid event name {}", Quote(e.name));
  if (!e.once.empty() && !rules::OnceKey(e.once)) return Errorf("invalid once key {}", Quote(e.once));
  // Checked on both name and once, so neither can carry the service's prefix.
  if (e.name.starts_with("first_connect_ip_") || e.once.starts_with("first_connect_ip_")) {
    return Error::New("first_connect_ip_* events are the service's own");
  }
  if (e.name == "installer_handoff" || e.once == "installer_handoff") {
    return Error::New("installer_handoff is the service's own");
  }
  // The two tests differ: the name must match in full, while a once key is refused for the prefix
  // alone. "campaign_details_x" passes as a name and fails as a key.
  if (e.name == "campaign_details" || e.once.starts_with("campaign_details")) {
    return Error::New("campaign_details is the service's own");
  }
  Request r{.op = e.op, .name = e.name, .once = e.once};
  // A null params counts as none. Any other value that is not an object is an error.
  if (e.params && !e.params->is_null()) {
    if (!e.params->is_object()) return json::ErrWrongType;
    // Checked before any value is converted: 25 parameters pass, 26 fail.
    if (e.params->size() > kMaxEventParams) {
      return Errorf("event {} has {} parameters, more than {}", e.name, e.params->size(), kMaxEventParams);
    }
    for (const auto& [key, value] : e.params->items()) {
      auto p = ParamValue(value);
      if (!p.ok()) return Errorf("parameter {}: {}", key, p.error());
      r.params.insert_or_assign(key, std::move(*p));
    }
  }
  return r;
}

}  // namespace

// Finds the operation before the full decode, since each one has its own members. A missing "op"
// leaves op empty, which matches no branch and ends in the unknown op error.
Result<Request> DecodeRequest(std::string_view raw) {
  json::ReadOptions strict;
  strict.strict = true;
  auto v = json::Parse(raw, strict);
  if (!v.ok()) return v.error();
  std::string op;
  if (v->is_object()) {
    if (auto it = v->find("op"); it != v->end()) {
      if (!it->is_string()) return json::ErrWrongType;
      op = it->get<std::string>();
    }
  } else {
    return Errorf("analytics request is a JSON {}, not an object", json::TypeName(*v));
  }

  if (op == "install") {
    InstallReq i;
    NV_RETURN_IF_ERROR(DecodeAs(*v, i));
    return Request{.op = op};
  }
  if (op == "event") return DecodeEvent(*v);
  if (op == "claim") {
    ClaimReq c;
    NV_RETURN_IF_ERROR(DecodeAs(*v, c));
    if ((c.family != "configured" && c.family != "ip") || !rules::Claimant(c.claimant)) {
      return Error::New("claim needs a family and a claimant");
    }
    return Request{.op = op, .family = c.family, .claimant = c.claimant};
  }
  if (op == "visible") {
    VisibleReq w;
    NV_RETURN_IF_ERROR(DecodeAs(*v, w));
    // Tests that shown was given, not its value, which also makes the dereference below valid.
    if (!rules::Instance(w.instance) || !w.shown) return Error::New("visible needs an instance and shown");
    if (!w.locale.empty() && !rules::Locale(w.locale)) return Errorf("invalid locale {}", Quote(w.locale));
    // The rule takes either case and the result is lower case: "en-US" becomes "en-us".
    return Request{.op = op, .instance = w.instance, .shown = *w.shown, .locale = Lower(w.locale)};
  }
  if (op == "countries") {
    CountriesReq c;
    NV_RETURN_IF_ERROR(DecodeAs(*v, c));
    // Must come before the rules below, which dereference all four.
    if (!c.first_country || !c.first_country_source || !c.real_country || !c.real_country_source) {
      return Error::New("countries needs all four values");
    }
    if (!rules::CountryCode(*c.first_country) || !rules::CountryCode(*c.real_country) ||
        !rules::CountrySource(*c.first_country_source) || !rules::CountrySource(*c.real_country_source)) {
      return Error::New("countries holds an invalid code or source");
    }
    // set marks the record as filled, which the values alone could not show, since both countries
    // may be empty.
    return Request{.op = op,
                   .countries = CountryRecord{.set = true,
                                              .first_country = *c.first_country,
                                              .first_source = *c.first_country_source,
                                              .real_country = *c.real_country,
                                              .real_source = *c.real_country_source}};
  }
  return Errorf("unknown analytics op {}", Quote(op));
}

}  // namespace norvale::analytics
