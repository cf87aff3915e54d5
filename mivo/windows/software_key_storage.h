// "Microsoft Software Key Storage Provider" on this machine: P-256 keys on
// OpenSSL, one file per key in a folder outside every data directory: in
// machine scope a root-owned 0700 folder under the platform root, in user scope
// a 0700 folder of the user's under $XDG_DATA_HOME (~/.local/share when unset).
// A symbolic-link or foreign-owned folder is refused.
//
// Key file (this layer's own layout): "MVK1", then the key's record sealed by
// the scope's protector (machine: the machine protector; user: "dpapi_user"
// with the key name as entropy). The record holds the key name, the properties
// (algorithm, export policy, usage, curve) and the private scalar, so the
// scalar never lies in the clear on disk and a record copied under another
// name does not open. Files are written through a private temporary file,
// fsync, rename and fsync of the folder: a crash leaves no key or a whole one.
// Nothing exports the private key. "Security Descr" is read from the file's own
// owner, mode and ACL through the folder-security mapping.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mivo/windows/folder_security.h"
#include "mivo/windows/key_storage.h"
#include "mivo/windows/unique_fd.h"

namespace mivo::windows {

// Seals and opens a key record; the machine or user protector.
class KeySealer {
 public:
  virtual ~KeySealer() = default;
  virtual std::optional<Bytes> seal(ByteView record, std::string_view key_name) const = 0;
  // Absent when the sealed bytes do not open (damaged, foreign, key lost).
  virtual std::optional<Bytes> open(ByteView sealed, std::string_view key_name) const = 0;
};

// The machine protector in <platform root>/dpapi (absent without a platform root).
std::shared_ptr<const KeySealer> machine_key_sealer();
// The user protector ("dpapi_user") in `key_folder`.
std::shared_ptr<const KeySealer> user_key_sealer(std::optional<std::string> key_folder);

struct SoftwareKeyStorageOptions {
  std::string folder;  // where the key files live
  std::shared_ptr<const KeySealer> sealer;
  PrincipalMap principals = root_principal_map();
};

// The folder of the scope: <platform root>/keys for machine scope, else
// $XDG_DATA_HOME/norvale/keys (or ~/.local/share/norvale/keys).
std::optional<std::string> software_key_folder(bool machine_scope);

// Writes one key file in the folder `dir` through a private temporary file
// (0600, O_EXCL|O_NOFOLLOW), fsync, rename and fsync of the folder, so a crash
// leaves no key or a whole one. `root_only` also gives the file to root and
// strips any ACL it inherited. False on any failure (nothing is left behind).
bool write_key_file(int dir, const std::string& name, ByteView content, bool root_only);

// A key file read whole, with the descriptor kept so the key can later check
// that its file is still the one in the folder.
struct KeyFile {
  Fd file;
  Bytes content;
};

// Reads the key file `name` in the folder `dir` without following a link:
// NTE_BAD_KEYSET for a missing, linked, irregular or oversized file (or one that
// grows while read), NTE_FAIL for any other failure.
Checked<KeyFile, NcryptStatus> read_key_file(int dir, const std::string& name);

// True while `file` is still the file named `name` in the folder `dir`.
bool key_file_in_place(int dir, const std::string& name, const Fd& file);

// Key storage with the software provider only; the TPM provider does not open.
class SoftwareKeyStorage final : public KeyStorage {
 public:
  explicit SoftwareKeyStorage(SoftwareKeyStorageOptions options) : options_(std::move(options)) {}
  Checked<std::unique_ptr<KspProvider>, NcryptStatus> open_provider(std::string_view name) const override;

  // Whether a key name may name a file: [A-Za-z0-9._-], not starting with ".".
  static bool key_name_valid(std::string_view name);

 private:
  SoftwareKeyStorageOptions options_;
};

}  // namespace mivo::windows
