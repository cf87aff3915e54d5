// The signature walk over arbitrary installer bytes: it never reads outside
// the file and finds only tokens of the token form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mivo/core/identity/installer_token.h"
#include "mivo/windows/openssl_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mivo::windows::OpensslHostCrypto crypto;
  const auto read = [data, size](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    if (offset >= size) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), size - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data + offset, n);
    return n;
  };
  if (const auto token = mivo::installer_tag_from_reader(read, crypto)) {
    if (!mivo::installer_token_validate(*token)) std::abort();
  }
  // The DER part alone, on the same bytes.
  if (const auto blob = mivo::installer_tag_blob_from_signed_data(mivo::ByteView(data, size))) {
    if (blob->data() < data || blob->data() + blob->size() > data + size) std::abort();
  }
  return 0;
}
