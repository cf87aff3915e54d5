// The secret protector "dpapi_user" on this machine, standing in for DPAPI
// without CRYPTPROTECT_LOCAL_MACHINE: what one user protects only that user can
// read again, and only with the same entropy.
//
// Each user has a random 32-byte master key of its own, in a 0600 file "user.key"
// inside a 0700 folder the user owns, outside every data directory: root's in
// <platform root>/dpapi-user, any other user's in $XDG_DATA_HOME/norvale/dpapi
// (~/.local/share when XDG_DATA_HOME is unset). The key is made once (a private
// temporary file linked into place, so an existing key always wins) and never
// overwritten. A key file that is a symbolic link, belongs to another user or is
// open to group or others is refused.
//
// Blob: version byte 1, 12-byte nonce, then AES-256-GCM ciphertext and its
// 16-byte tag, with version ‖ entropy as additional data. A missing key is made
// anew, so blobs sealed under the lost key then read as unreadable instead of
// failing every start. There is no built-in key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mivo/core/host/secret_protector.h"

namespace mivo::windows {

inline constexpr std::string_view kUserProtectorName = "dpapi_user";

class UserSecretProtector final : public SecretProtector {
 public:
  // The key lives in `key_folder`; absent means no usable location, and every
  // operation fails with `secret_failure`.
  explicit UserSecretProtector(std::optional<std::string> key_folder) : key_folder_(std::move(key_folder)) {}

  Checked<Bytes, SecretError> protect(ByteView data, ByteView entropy) const override;
  Checked<Bytes, SecretError> unprotect(ByteView protected_bytes, ByteView entropy) const override;
  std::string_view name() const override { return kUserProtectorName; }

 private:
  std::optional<std::string> key_folder_;
};

// Creates the missing folders of `path` 0700, then opens the last one as a
// descriptor; -1 unless it is a real folder (not a symbolic link) owned by the
// effective user and closed to group and others.
int open_private_folder(const std::string& path);

// The key folder of the user this process runs as (see above); absent when it
// cannot be told (no platform root for root, no home for anyone else).
std::optional<std::string> current_user_key_folder();

}  // namespace mivo::windows
