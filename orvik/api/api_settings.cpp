// See api_settings.h.
#include "orvik/api/api_settings.h"

#include <fmt/format.h>

#include "orvik_api_build_settings.h"

namespace norvale::orvik::api {

namespace {

// Tab is let through because header values may contain it, and so are bytes from 0x80 up. The
// parameter is unsigned so that those bytes do not compare as negative.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Accepts a scheme and host with an optional port, since ":" is not among the refused characters.
// Even a lone trailing "/" fails, because callers append a path that begins with one.
Error CheckOrigin(std::string_view origin) {
  if (origin.empty()) return Error::New("this build has no registration API origin");
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return Error::New("registration API origin must be an http or https origin");
  }
  if (rest.empty()) return Error::New("registration API origin has no host");
  for (unsigned char c : rest) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c <= 0x20 || c == 0x7f) {
      return Error::New("registration API origin must be scheme and host only");
    }
  }
  return {};
}

}  // namespace

const std::string& BuildApiOrigin() {
  static const std::string origin = NORVALE_REGISTRATION_API_ORIGIN;
  return origin;
}

Result<network::Request> NewApiRequest(std::string method, std::string_view origin, std::string_view path,
                                       std::string body) {
  // Checked first, so origin and path can be joined below as plain text.
  if (Error err = CheckOrigin(origin)) return err;
  network::Request req{.method = std::move(method), .url = fmt::format("{}{}", origin, path), .body = std::move(body)};
  req.headers.Set("User-Agent", std::string(kUserAgent));
  req.headers.Set("CF-Client-Version", std::string(kClientVersion));
  req.headers.Set("Content-Type", std::string(kContentType));
  req.headers.Set("Connection", "Keep-Alive");
  return req;
}

Error SetBearerToken(network::Request& request, std::string_view token) {
  // CR or LF would end the header line early. The check runs before Set, so a refused token leaves
  // the request unchanged.
  for (unsigned char c : token) {
    if (IsControl(c)) return Error::New("invalid header field value for \"Authorization\"");
  }
  request.headers.Set("Authorization", fmt::format("Bearer {}", token));
  return {};
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // "/" is 0x2F: the high half gives "2" and the low half "F", so "%2F" is written. "%" is escaped
  // too, so a segment escaped twice would turn into "%252F"; pass it raw.
  for (unsigned char c : segment) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace norvale::orvik::api
