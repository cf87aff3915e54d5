/*
 * Builds the once-key for a campaign event and reads the installer's outcome from disk. The two
 * paths are independent: campaignOnceKey hashes its arguments and touches no file, while
 * ReadOutcome loads a bounded file, parses its JSON and lets through only a value listed in
 * kOutcomes. HandoffOutcomes exposes that same list, so one edit changes both what is published
 * and what is accepted.
 */
#include "internal/analytics/campaign.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/json.h"

namespace norvale::analytics {

namespace {

constexpr std::string_view kOutcomes[] = {"signature_tag",        "installer_filename", "mark_of_the_web",
                                          "private_window",       "marker_without_token", "no_marker",
                                          "unknown"};

// The hand-off file is one small object; anything larger is not one.
constexpr std::size_t kMaxOutcomeBytes = 64 * 1024;

struct OutcomeDoc {
  std::string outcome;
};
void DescribeJson(json::Members& m, OutcomeDoc& d) { m.Field("outcome", d.outcome); }

}  // namespace

std::span<const std::string_view> HandoffOutcomes() { return kOutcomes; }

std::string campaignOnceKey(std::string_view kind, const Params& params) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, kind.data(), kind.size());
  // The zero byte goes in even for a missing parameter, which keeps values from sliding into each
  // other: source "ab" alone hashes differently from source "a" with medium "b". The order of
  // names is part of the key.
  for (const char* name : {"source", "medium", "campaign", "campaign_id"}) {
    static constexpr unsigned char kZero = 0;
    EVP_DigestUpdate(md, &kZero, 1);
    auto it = params.find(name);
    if (it == params.end()) continue;
    if (const auto* text = std::get_if<std::string>(&it->second)) EVP_DigestUpdate(md, text->data(), text->size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest.data(), &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "campaign_details_";
  for (int i = 0; i < 8; ++i) {
    key.push_back(kHex[digest[static_cast<std::size_t>(i)] >> 4]);
    key.push_back(kHex[digest[static_cast<std::size_t>(i)] & 15]);
  }
  return key;
}

std::string ReadOutcome(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string doc;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    doc.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most 65536 + 4096 bytes are held before an oversized file is
    // dropped.
    if (doc.size() > kMaxOutcomeBytes) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  OutcomeDoc d;
  if (json::Read(doc, d)) return {};
  for (std::string_view known : kOutcomes) {
    if (d.outcome == known) return d.outcome;
  }
  return {};
}

}  // namespace norvale::analytics
