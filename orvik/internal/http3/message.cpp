/*
 * Converts request and response heads to field lists and back, validating on the way in. Both
 * parsers first run SplitFields, which applies the rules common to the two directions and
 * separates pseudo-fields from regular ones. Each parser then checks which pseudo-fields it
 * accepts and in what combination. Failures wrap ErrMessage, so H3CodeOf can recover the code.
 */
#include "orvik/internal/http3/message.h"

#include <algorithm>
#include <charconv>

#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

namespace {

// Field names are tokens in lower case (RFC 9110 §5.1, RFC 9114 §4.2).
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  // Upper-case letters match none of these tests, so "X-Upper" is refused rather than lowered. A
  // colon fails too, which is why pseudo-field names are checked without their first character.
  return std::all_of(name.begin(), name.end(), [](char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// NUL, CR and LF are refused because a value copied into line-based HTTP/1.1 text could otherwise
// end its line and begin another field. An empty value passes.
bool ValidValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

// Fields that HTTP/3 forbids (RFC 9114 §4.2).
bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// Splits pseudo-fields from regular ones, checking order, names and values.
Error SplitFields(const HeaderList& fields, HeaderList* pseudo, HeaderList* regular) {
  // Set by the first regular field; from then on a pseudo-field is an error.
  bool regular_seen = false;
  for (const HeaderField& f : fields) {
    if (!ValidValue(f.value)) return Errorf("{}: invalid value of field {}", ErrMessage, f.name);
    if (!f.name.empty() && f.name[0] == ':') {
      if (regular_seen) return Errorf("{}: pseudo-field {} after regular fields", ErrMessage, f.name);
      // A name of just ":" leaves an empty string here, which ValidName refuses.
      if (!ValidName(std::string_view(f.name).substr(1))) return Errorf("{}: invalid field name", ErrMessage);
      // Duplicates are caught here because the parsers assign by name, and a later value would
      // silently replace an earlier one. Repeated regular fields are allowed and keep their order.
      for (const HeaderField& p : *pseudo) {
        if (p.name == f.name) return Errorf("{}: duplicate pseudo-field {}", ErrMessage, f.name);
      }
      pseudo->push_back(f);
      continue;
    }
    if (!ValidName(f.name)) return Errorf("{}: invalid field name", ErrMessage);
    if (ConnectionSpecific(f.name)) return Errorf("{}: connection-specific field {}", ErrMessage, f.name);
    // The comparison is exact, so "trailers, deflate" is refused as well.
    if (f.name == "te" && f.value != "trailers") return Errorf("{}: te other than trailers", ErrMessage);
    regular_seen = true;
    regular->push_back(f);
  }
  return {};
}

}  // namespace

std::string StatusText(int status) {
  static const std::pair<int, const char*> kTexts[] = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return std::to_string(status) + " " + text;
  }
  return std::to_string(status);
}

HeaderList RequestFields(const Request& r) {
  // Pseudo-fields go ahead of the headers, the order SplitFields insists on. An empty protocol is
  // left out, as the presence of :protocol is what marks an extended CONNECT.
  HeaderList out{{":method", r.method}};
  if (!r.protocol.empty()) out.push_back({":protocol", r.protocol});
  out.push_back({":scheme", r.scheme});
  out.push_back({":authority", r.authority});
  out.push_back({":path", r.path});
  out.insert(out.end(), r.headers.begin(), r.headers.end());
  return out;
}

HeaderList ResponseFields(const Response& r) {
  HeaderList out{{":status", std::to_string(r.status)}};
  out.insert(out.end(), r.headers.begin(), r.headers.end());
  return out;
}

// Regular fields land directly in r.headers, while pseudo-fields are collected apart and then
// matched by name. Later checks go by empty strings, so a missing field and one with an empty
// value are treated alike.
Result<Request> ParseRequestFields(const HeaderList& fields) {
  HeaderList pseudo;
  Request r;
  if (Error err = SplitFields(fields, &pseudo, &r.headers)) return err;
  for (const HeaderField& f : pseudo) {
    if (f.name == ":method") {
      r.method = f.value;
    } else if (f.name == ":protocol") {
      r.protocol = f.value;
    } else if (f.name == ":scheme") {
      r.scheme = f.value;
    } else if (f.name == ":authority") {
      r.authority = f.value;
    } else if (f.name == ":path") {
      r.path = f.value;
    } else {
      // SplitFields accepts any well-formed pseudo-name, so ":bogus" or a response's ":status" is
      // turned away here.
      return Errorf("{}: unknown pseudo-field {}", ErrMessage, f.name);
    }
  }
  if (r.method.empty()) return Errorf("{}: request without :method", ErrMessage);
  if (!r.protocol.empty() && r.method != "CONNECT") return Errorf("{}: :protocol without CONNECT", ErrMessage);
  if (r.method == "CONNECT" && r.protocol.empty()) {
    // Plain CONNECT (RFC 9114 §4.4): :authority only.
    if (r.authority.empty() || !r.scheme.empty() || !r.path.empty()) {
      return Errorf("{}: malformed CONNECT", ErrMessage);
    }
    return r;
  }
  // Reached by ordinary methods and by extended CONNECT, which needs :scheme and :path just as GET
  // does. Of these, only extended CONNECT must also have :authority.
  if (r.scheme.empty() || r.path.empty()) return Errorf("{}: request without :scheme or :path", ErrMessage);
  if (!r.protocol.empty() && r.authority.empty()) return Errorf("{}: extended CONNECT without :authority", ErrMessage);
  return r;
}

Result<Response> ParseResponseFields(const HeaderList& fields) {
  HeaderList pseudo;
  Response r;
  if (Error err = SplitFields(fields, &pseudo, &r.headers)) return err;
  // The count check also keeps pseudo[0] from being read on an empty list.
  if (pseudo.size() != 1 || pseudo[0].name != ":status") {
    return Errorf("{}: response needs exactly :status", ErrMessage);
  }
  const std::string& s = pseudo[0].value;
  int status = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), status);
  // from_chars stops at the first non-digit, so "2x0" parses as 2 and is caught because end falls
  // short. The length test refuses "20" and "0200", and the range test refuses "099".
  if (s.size() != 3 || ec != std::errc() || end != s.data() + s.size() || status < 100 || status > 599) {
    return Errorf("{}: invalid :status", ErrMessage);
  }
  r.status = status;
  return r;
}

}  // namespace norvale::orvik::http3
