// Fuzzes SanitizeProfile: no input may crash it, and an accepted profile may
// only yield kept directives and inline-block lines, free of NUL and CR, with
// a port of 1..65535 and one of the two transports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/vpn/openvpn/sanitize_profile.h"

namespace {

// Replays the checks a consumer of the reduced profile would rely on, without sharing code with
// the reducer. The fuzz entry point treats a refusal as a pass, then walks the kept text line by
// line with one piece of state, the name of the open inline block. Outside a block a line must
// open one or pass the directive check; inside, it is free text until the matching closing tag.
bool KeptDirective(std::string_view line) {
  std::string_view name = line.substr(0, line.find(' '));
  if (name.size() > 1 && name.starts_with("--")) name.remove_prefix(2);
  for (std::string_view k : {"cipher", "data-ciphers", "auth", "remote-cert-tls", "verify-x509-name",
                             "tls-version-min", "reneg-sec"}) {
    if (name == k) return line.find_first_of("\\\"'\t") == std::string_view::npos;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale::vpn::openvpn;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = SanitizeProfile(in, "203.0.113.7");
  if (!got.ok()) return 0;
  if (got->port < 1 || got->port > 65535) std::abort();
  if (got->transport != "udp4" && got->transport != "tcp4-client") std::abort();
  std::string_view kept = got->kept;
  // The final LF also guarantees that each search for one in the loop succeeds, so lf + 1 never
  // wraps.
  if (kept.empty() || kept.back() != '\n') std::abort();
  if (kept.find('\0') != std::string_view::npos || kept.find('\r') != std::string_view::npos) std::abort();
  std::string_view block;
  bool saw_ca = false;
  while (!kept.empty()) {
    std::size_t lf = kept.find('\n');
    std::string_view line = kept.substr(0, lf);
    kept.remove_prefix(lf + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == ' ' || line.back() == ' ')
      std::abort();
    if (!block.empty()) {
      // For block "ca" the closing tag "</ca>" has 2 + 3 = 5 characters.
      if (line.size() == block.size() + 3 && line.starts_with("</") && line.substr(2, block.size()) == block &&
          line.back() == '>') {
        block = {};
      } else if (line.front() == '<') {
        std::abort();
      }
      continue;
    }
    if (line == "<ca>" || line == "<key>" || line == "<cert>" || line == "<tls-auth>") {
      block = line.substr(1, line.size() - 2);
      if (block == "ca") saw_ca = true;
      continue;
    }
    if (!KeptDirective(line)) std::abort();
  }
  // An open block here means its closing tag was lost.
  if (!block.empty() || !saw_ca) std::abort();
  return 0;
}
