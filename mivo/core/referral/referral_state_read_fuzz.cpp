// Fuzzes the reading of stored referral state bytes: a document that reads is
// valid, and writing it gives bytes that read back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/referral/referral_state.h"

namespace {

// One document held in memory; every name reads the same bytes.
class OneDocument final : public mivo::DocumentStore {
 public:
  explicit OneDocument(mivo::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  mivo::Checked<std::optional<mivo::Bytes>, mivo::StoreError> read(std::string_view, std::uint64_t max) const override {
    if (bytes_.size() > max) return mivo::StoreError{.kind = mivo::StoreErrorKind::document_too_large};
    return std::optional<mivo::Bytes>(bytes_);
  }
  mivo::Checked<void, mivo::StoreError> write(std::string_view, mivo::ByteView) const override { return {}; }
  mivo::Checked<void, mivo::StoreError> remove(std::string_view) const override { return {}; }

 private:
  mivo::Bytes bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const OneDocument store(mivo::ByteView(data, size));
  const auto read = mivo::referral_state_read(store);
  if (!read || !read->has_value()) return 0;
  if (!mivo::validate_cached_referral_state(**read)) std::abort();
  const auto text = mivo::referral_state_serialize(**read);
  if (!text) std::abort();
  const OneDocument again(mivo::as_bytes(*text));
  const auto back = mivo::referral_state_read(again);
  if (!back || !back->has_value() || !((**back) == (**read))) std::abort();
  return 0;
}
