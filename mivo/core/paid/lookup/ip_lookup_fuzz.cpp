// Fuzzes the handling of a provider's answer through a fake transport: the
// first input byte picks the provider kind and whether the address is IPv6,
// the rest is the answer body. Nothing crashes, and an ok result always names
// the address that was looked up, spelled as given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/paid/lookup/ip_lookup.h"

namespace {

class OneAnswer final : public mivo::HttpTransport {
 public:
  explicit OneAnswer(std::string_view body) : body_(body) {}
  mivo::TransportResult send(const mivo::HttpRequest&) override {
    return mivo::HttpResponse{.status = 200, .headers = {}, .body = mivo::Bytes(body_.begin(), body_.end())};
  }

 private:
  std::string_view body_;
};

class CountingCrypto final : public mivo::HostCrypto {
 public:
  mivo::Sha256Digest sha256(mivo::ByteView data) const override {
    mivo::Sha256Digest out{};
    for (std::size_t i = 0; i < data.size(); ++i) out[i % out.size()] ^= data[i];
    return out;
  }
  bool p256_public_key_is_valid(mivo::P256Coordinate, mivo::P256Coordinate) const override { return false; }
  bool es256_verify(mivo::P256Point, mivo::ByteView, mivo::Es256Signature) const override { return false; }
  void fill_random(std::span<std::uint8_t> buffer) const override {
    for (std::uint8_t& b : buffer) b = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool second = (data[0] & 1) != 0;
  const std::string_view address = (data[0] & 2) != 0 ? "2001:db8::7" : "192.0.2.7";
  OneAnswer transport(body);
  const mivo::LookupProvider provider{
      second ? mivo::LookupProviderKind::second_provider : mivo::LookupProviderKind::ip_api_free_v1,
      "https://provider.test", std::nullopt};
  const mivo::IpLookupResult got =
      mivo::lookup_run_provider(transport, CountingCrypto(), 1'767'225'600'000, address, {provider});
  if (got.status == mivo::LookupStatus::ok && got.ip != address) std::abort();
  if (got.status != mivo::LookupStatus::ok && got.ip) std::abort();
  return 0;
}
