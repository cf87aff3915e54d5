// Small in-memory stand-ins for the store and the protector, enough for the
// documents and the privacy code: a failure can be set for the next call.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "mivo/core/host/document_store.h"
#include "mivo/core/host/secret_protector.h"

namespace mivo::identity_test {

// Keeps documents in a map by name and compares sizes only on read. The set failures act on read
// and write alone: remove always succeeds, and put and text work even while a failure is set.
class MapStore final : public DocumentStore {
 public:
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const override {
    if (fail_read) return *fail_read;
    const auto it = docs.find(std::string(name));
    if (it == docs.end()) return std::optional<Bytes>();
    if (it->second.size() > max_bytes) return StoreError{StoreErrorKind::document_too_large, 0};
    return std::optional<Bytes>(it->second);
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    // Checked before the map is touched, so a failed write leaves the earlier document as it was.
    if (fail_write) return *fail_write;
    docs[std::string(name)] = Bytes(bytes.begin(), bytes.end());
    return {};
  }
  Checked<void, StoreError> remove(std::string_view name) const override {
    docs.erase(std::string(name));
    return {};
  }
  void put(std::string_view name, std::string_view text) { docs[std::string(name)] = Bytes(text.begin(), text.end()); }
  std::string text(std::string_view name) const {
    const auto it = docs.find(std::string(name));
    return it == docs.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  }

  // Mutable because the store's interface makes write and remove const.
  mutable std::map<std::string, Bytes> docs;
  // Copied out and not cleared by a call, so it stays in force until the test resets it.
  std::optional<StoreError> fail_read;
  std::optional<StoreError> fail_write;
};

// Seals by prefixing the entropy's length and bytes; another entropy reads as
// unreadable.
class PrefixProtector final : public SecretProtector {
 public:
  // Entropy "ab" and data "xyz" give the byte 2, then "abxyz". The length is one byte, so only
  // entropy up to 255 bytes reads back.
  Checked<Bytes, SecretError> protect(ByteView data, ByteView entropy) const override {
    if (fail) return *fail;
    Bytes out{static_cast<std::uint8_t>(entropy.size())};
    out.insert(out.end(), entropy.begin(), entropy.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  Checked<Bytes, SecretError> unprotect(ByteView sealed, ByteView entropy) const override {
    if (fail) return *fail;
    // The emptiness test must precede sealed[0], and the size test must precede std::equal, which
    // reads entropy.size() bytes after the first.
    if (sealed.empty() || sealed[0] != entropy.size() || sealed.size() < 1 + entropy.size() ||
        !std::equal(entropy.begin(), entropy.end(), sealed.begin() + 1)) {
      return SecretError::secret_unreadable;
    }
    return Bytes(sealed.begin() + 1 + static_cast<std::ptrdiff_t>(entropy.size()), sealed.end());
  }
  std::string_view name() const override { return "dpapi_user"; }

  std::optional<SecretError> fail;
};

}  // namespace mivo::identity_test
