// URL parsing over libcurl's CURLU (see url.h).
#include "internal/network/http/url.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace norvale::network {

namespace {

// Each entry point loads a text into a fresh CURLU handle, which libcurl refuses or splits into
// parts. ParseUrl and ResolveReference pass the filled handle to FromHandle, which copies the
// parts into a Url; UrlForMessage clears parts and prints the rest. The handle is freed on every
// return.
struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// An absent part and a failed read both give an empty string.
std::string Part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Unlike Part, this tells an empty part from an absent one, so an empty user name still counts as
// user information.
bool HasPart(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  bool present = curl_url_get(h, part, &out, 0) == CURLUE_OK;
  curl_free(out);
  return present;
}

std::string Lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Result<Url> FromHandle(CURLU* h) {
  Url u;
  u.text = Part(h, CURLUPART_URL);
  u.scheme = Lowered(Part(h, CURLUPART_SCHEME));
  u.has_user_info = HasPart(h, CURLUPART_USER) || HasPart(h, CURLUPART_PASSWORD);
  u.host = Part(h, CURLUPART_HOST);
  // For https without a port this gives 443; for a scheme without a known default it gives
  // nothing, and port stays 0.
  std::string port = Part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port.empty()) u.port = std::stoi(port);
  u.fragment = Part(h, CURLUPART_FRAGMENT);
  return u;
}

}  // namespace

// Host A.test without a port and host a.test with port 443 give the same https origin.
std::string Url::Origin() const { return fmt::format("{}://{}:{}", scheme, Lowered(host), port); }

Result<Url> ParseUrl(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return Error::New("parse URL: out of memory");
  std::string s(text);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse URL: {}", curl_url_strerror(rc));
  return FromHandle(h.get());
}

Result<Url> ResolveReference(std::string_view base, std::string_view ref) {
  UrlHandle h(curl_url());
  if (!h) return Error::New("parse URL: out of memory");
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Setting a relative URL on a handle that already holds one resolves it: base path /a/b with ref
  // c gives /a/c.
  if (rc == CURLUE_OK) rc = curl_url_set(h.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Errorf("parse redirect location: {}", curl_url_strerror(rc));
  return FromHandle(h.get());
}

std::string UrlForMessage(std::string_view text) {
  UrlHandle h(curl_url());
  std::string s(text);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "(malformed URL)";
  }
  curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return Part(h.get(), CURLUPART_URL);
}

}  // namespace norvale::network
