// Fuzzes the link parser and the trusted-origin test: a link tested against
// itself is trusted exactly when it parses and its path is a referral path, and
// a parsed link's parts are views of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/referral/referral_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<mivo::ParsedLink> parsed = mivo::link_parse_absolute_url(text);
  const mivo::Checked<mivo::ReferralLinkTarget> incoming = mivo::link_parse_incoming(text, text);
  const bool expected = parsed.ok() && mivo::link_parse_referral_path(parsed->path).ok();
  if (incoming.ok() != expected) std::abort();
  if (parsed.ok()) {
    const auto inside = [&](std::string_view part) {
      return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
    };
    if (!inside(parsed->scheme) || !inside(parsed->host) || !inside(parsed->path)) std::abort();
    if (mivo::link_parse_personal_link(text).ok() != expected) std::abort();
  }
  return 0;
}
