// The installation's signing key, reached through the host's key storage: the
// provider opens, creates and deletes the one key of this installation; an
// opened key gives its public point and signs. Every object may be used from
// any thread; the persisted key outlives the objects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_values.h"

namespace mivo {

// X||Y of a P-256 public point, or r||s of an ES256 signature.
using P256Bytes = std::array<std::uint8_t, 64>;

class InstallationKey {
 public:
  virtual ~InstallationKey() = default;
  // 1. The public point X||Y.
  virtual Checked<P256Bytes, KeyError> public_key() const = 0;
  // 2. An ES256 signature r||s over `message`.
  virtual Checked<P256Bytes, KeyError> sign(ByteView message) const = 0;
};

enum class KeyStorageKind : std::uint8_t { tpm, software };

struct OpenedInstallationKey {
  std::string provider_name;
  std::shared_ptr<const InstallationKey> key;
  KeyStorageKind storage = KeyStorageKind::software;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // 1. The existing key, `key_not_found` or `key_failure`.
  virtual Checked<OpenedInstallationKey, KeyError> open_key() const = 0;
  // 2. A new key, replacing any key of the same name.
  virtual Checked<OpenedInstallationKey, KeyError> create_key() const = 0;
  // 3. Removes the key; an absent key is a success.
  virtual Checked<void, KeyError> delete_key() const = 0;
};

}  // namespace mivo
