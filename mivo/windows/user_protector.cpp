/*
 * Seals and opens small secrets with AES-256-GCM under a key file that belongs to the current
 * user. Both directions start by opening the key folder, then read the key, creating it first if
 * it is missing, and wipe the in-memory copy when they return. Trouble with the key or its folder
 * is reported as secret_failure, while a blob that does not authenticate is secret_unreadable, so
 * callers can tell a broken setup from bad data.
 */
#include "mivo/windows/user_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "mivo/windows/unique_fd.h"
#include "platform/fs/random.h"
#include "platform/fs/root.h"

namespace mivo::windows {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::uint8_t kVersion = 1;
constexpr const char* kKeyName = "user.key";


// Not copyable, so the destructor wipes the one copy this type holds.
struct Key {
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, kKeySize> bytes{};
};

// Missing is kept apart from refused because only a missing key may be created; a refused one must
// stay as it is.
enum class KeyRead : std::uint8_t { ok, missing, refused };

KeyRead read_key(int folder, Key& key) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the key's place; O_NOFOLLOW makes a
  // symbolic link fail with ELOOP, which counts as refused.
  const int fd = ::openat(folder, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyRead::missing : KeyRead::refused;
  Fd owned(fd);
  struct stat st {};
  // The checks run on the open descriptor, so they concern the very file that is read next. Mode
  // 0640 is refused, for example, because 0640 & 077 is 040.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return KeyRead::refused;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, having shrunk since the size check.
    if (n <= 0) return KeyRead::refused;
    got += static_cast<std::size_t>(n);
  }
  return KeyRead::ok;
}

// Writes a fresh key beside its final name and links it into place; a key that
// another creator linked first wins.
bool create_key(int folder) {
  Key key;
  // A true result from FillRandom means failure.
  if (norvale::platform::FillRandom(key.bytes)) return false;
  std::array<std::uint8_t, 8> suffix{};
  if (norvale::platform::FillRandom(suffix)) return false;
  std::string temp = "user.key.new-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : suffix) {
    // High half first: 0xa7 becomes "a7", and the 8 bytes give 16 digits.
    temp.push_back(kHex[b >> 4]);
    temp.push_back(kHex[b & 15]);
  }
  const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to openat is narrowed by the umask; this sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < kKeySize) {
    const ssize_t n = ::write(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The contents reach the disk before the final name exists, so a crash cannot leave user.key
  // pointing at a partly written key.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // A rename would replace an existing key and orphan its blobs. linkat fails with EEXIST instead,
  // which counts as success because a key is then in place.
  ok = ok && (::linkat(folder, temp.c_str(), folder, kKeyName, 0) == 0 || errno == EEXIST);
  ::unlinkat(folder, temp.c_str(), 0);
  // Syncing the folder makes the new name itself durable.
  return ok && ::fsync(folder) == 0;
}

// The user's key, made when missing.
bool load_key(const std::optional<std::string>& folder_path, Key& key) {
  if (!folder_path) return false;
  const int fd = open_private_folder(*folder_path);
  if (fd < 0) return false;
  Fd folder(fd);
  switch (read_key(folder.get(), key)) {
    case KeyRead::ok: return true;
    case KeyRead::refused: return false;
    case KeyRead::missing: break;
  }
  // The key is read back from the file, not taken from create_key, since another creator may have
  // won; the file also passes the usual checks this way.
  return create_key(folder.get()) && read_key(folder.get(), key) == KeyRead::ok;
}

struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

// EVP takes lengths as int, so larger inputs are turned away before the casts.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

int open_private_folder(const std::string& path) {
  // Each prefix ending at a slash or at the end is created in turn: "/a/b" gives "/a", then
  // "/a/b". Starting at 1 skips the leading slash. EEXIST also covers a plain file, which the
  // O_DIRECTORY open then rejects at the last component.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> current_user_key_folder() {
  if (::geteuid() == 0) {
    auto root = norvale::platform::PlatformRoot();
    if (!root) return std::nullopt;
    return *root + "/dpapi-user";
  }
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored and the lookup moves on to HOME, so the key's place does not
  // depend on the working directory.
  if (data_home != nullptr && data_home[0] == '/') return std::string(data_home) + "/norvale/dpapi";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/norvale/dpapi";
  return std::nullopt;
}

Checked<Bytes, SecretError> UserSecretProtector::protect(ByteView data, ByteView entropy) const {
  if (!fits_int(data.size()) || !fits_int(entropy.size())) return SecretError::secret_failure;
  Key key;
  if (!load_key(key_folder_, key)) return SecretError::secret_failure;
  // For 5 bytes of data the blob is 1 + 12 + 5 + 16 = 34 bytes: nonce at 1, ciphertext at 13, tag
  // at 18.
  Bytes out(1 + kNonceSize + data.size() + kTagSize);
  out[0] = kVersion;
  std::uint8_t* nonce = out.data() + 1;
  // Drawn anew for each blob, because repeating a nonce under one key breaks GCM.
  if (norvale::platform::FillRandom(std::span<std::uint8_t>(nonce, kNonceSize))) return SecretError::secret_failure;
  std::uint8_t* body = nonce + kNonceSize;
  CipherContext c;
  int len = 0;
  // The nonce length is set before the key and nonce go in. Calls with a null output feed
  // additional data and must precede the plaintext; the tag exists only after the final call.
  const bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(c.ctx, nullptr, &len, &kVersion, 1) == 1 &&
                  (entropy.empty() ||
                   EVP_EncryptUpdate(c.ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1) &&
                  (data.empty() ||
                   EVP_EncryptUpdate(c.ctx, body, &len, data.data(), static_cast<int>(data.size())) == 1) &&
                  EVP_EncryptFinal_ex(c.ctx, body + data.size(), &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + data.size()) == 1;
  if (!ok) return SecretError::secret_failure;
  return out;
}

Checked<Bytes, SecretError> UserSecretProtector::unprotect(ByteView blob, ByteView entropy) const {
  if (!fits_int(blob.size()) || !fits_int(entropy.size())) return SecretError::secret_failure;
  Key key;
  // The key comes before the blob checks, so a refused key gives secret_failure even for a
  // malformed blob. A lost key is recreated here too, and the old blob then fails its tag.
  if (!load_key(key_folder_, key)) return SecretError::secret_failure;
  // At least 29 bytes, which keeps the body_size subtraction below from wrapping; exactly 29 is an
  // empty secret.
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion) return SecretError::secret_unreadable;
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t body_size = blob.size() - 1 - kNonceSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), body + body_size, kTagSize);
  Bytes out(body_size);
  CipherContext c;
  int len = 0;
  if (c.ctx == nullptr) return SecretError::secret_failure;
  // Additional data goes in the same order as in protect. The final call compares the tag, so the
  // tag has to be set before it.
  const bool ok = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(c.ctx, nullptr, &len, &kVersion, 1) == 1 &&
                  (entropy.empty() ||
                   EVP_DecryptUpdate(c.ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1) &&
                  (body_size == 0 ||
                   EVP_DecryptUpdate(c.ctx, out.data(), &len, body, static_cast<int>(body_size)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, out.data() + body_size, &len) == 1;
  if (!ok) {
    // DecryptUpdate has already written plaintext that failed authentication; it is wiped before
    // the buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return SecretError::secret_unreadable;
  }
  return out;
}

}  // namespace mivo::windows
