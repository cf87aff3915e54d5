/*
 * Seals and opens small secrets with AES-256-GCM under one key file that belongs to the machine.
 * Both directions open the key folder, check it, and read the key relative to that folder's
 * descriptor; Protect may also create the key, while Unprotect never does. A blob is header,
 * nonce, ciphertext and tag in that order, and Seal and Open must agree on that layout. Key
 * trouble is passed through KeyFailure and a bad blob becomes InvalidData, so a caller can tell
 * the two apart.
 */
#include "platform/dpapi/machine_protector.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/fs/random.h"
#include "platform/fs/root.h"

namespace norvale::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// "NVDP", format version 1, scope 1 (machine). Authenticated with the content.
constexpr std::array<std::uint8_t, 6> kHeader = {'N', 'V', 'D', 'P', 1, 1};
constexpr const char* kKeyName = "machine.key";
constexpr const char* kLockName = "machine.key.lock";

// ERROR_INVALID_DATA: what CryptUnprotectData reports for a blob it cannot use.
Error InvalidData() { return Error::Platform(13, "unprotect data: the data is invalid"); }

// Keeps the text of a key failure but none of its codes, so that a missing key
// folder or key file never reads as a missing protected file.
Error KeyFailure(const Error& err) { return Error::New(fmt::format("machine protection key: {}", err.text())); }

// Wipes the key bytes on every way out of a scope. Copying is deleted so that no second copy is
// left around; functions fill a caller's Key by reference instead.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, kKeySize> bytes{};
};

// Owns a descriptor and closes it on each return path; a negative value is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The key folder: a real directory, owned by root, closed to everyone else.
Result<int> OpenKeyDir(const std::string& dir, bool create) {
  // An existing folder is fine here, because the checks below apply to it just as they do to a new
  // one.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "mkdir " + dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open " + dir);
  struct stat st{};
  // Checked on the open descriptor, so the folder examined is the one used afterwards. Any group
  // or other bit is refused: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Error::New(dir + " is not a private root-owned folder");
  }
  return fd;
}

// Reads the key; absent is reported as `missing` rather than as an error.
Error ReadKey(int dir_fd, const std::string& path, Key& key, bool& missing) {
  missing = false;
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the regular-file check below
  // then rejects it.
  int fd = ::openat(dir_fd, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    // O_NOFOLLOW makes a symbolic link at the key's name fail with ELOOP.
    if (errno == ELOOP) return Error::New(path + " is a symbolic link");
    return Error::Sys(errno, "open " + path);
  }
  Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys(errno, "stat " + path);
  // The mode must match exactly, so even the stricter 0400 is refused, as is any set-id or sticky
  // bit.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
    return Error::New(path + " is not a root-only 0600 file");
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) return Error::New(path + " has the wrong size");
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys(errno, "read " + path);
    // End of file before 32 bytes means the file shrank after its size was checked.
    if (n == 0) return Error::New(path + " has the wrong size");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a new key next to the final name and links it into place: the key file
// appears complete or not at all, and an existing key is never replaced.
Error CreateKey(int dir_fd, const std::string& dir) {
  Key key;
  NV_RETURN_IF_ERROR(FillRandom(key.bytes));
  // Eight random bytes become 16 hex digits; O_EXCL makes the open fail rather than reuse a file
  // of the same name.
  std::array<std::uint8_t, 8> suffix{};
  NV_RETURN_IF_ERROR(FillRandom(suffix));
  std::string temp = "machine.key.new-";
  for (auto b : suffix) temp += fmt::format("{:02x}", b);
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno, "create " + dir + "/" + temp);
  Error err;
  // The umask can strip bits from the mode given to openat, and ReadKey accepts nothing but 0600.
  // From here on an error is held in err instead of returned, so that the close and unlink below
  // still happen.
  if (::fchmod(fd, 0600) != 0) err = Error::Sys(errno, "chmod " + temp);
  std::size_t done = 0;
  while (!err && done < kKeySize) {
    ssize_t n = ::write(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = Error::Sys(n < 0 ? errno : EIO, "write " + temp);
    else done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the link, so the final name cannot come to point at unwritten
  // data after a power loss.
  if (!err && ::fsync(fd) != 0) err = Error::Sys(errno, "sync " + temp);
  if (::close(fd) != 0 && !err) err = Error::Sys(errno, "close " + temp);
  // EEXIST counts as success: the key already there stays and this one is dropped. The caller must
  // therefore read the key back instead of assuming its own was used.
  if (!err && ::linkat(dir_fd, temp.c_str(), dir_fd, kKeyName, 0) != 0 && errno != EEXIST) {
    err = Error::Sys(errno, "link " + dir + "/" + kKeyName);
  }
  ::unlinkat(dir_fd, temp.c_str(), 0);
  // Flushing the folder makes the new name itself durable, before any secret is sealed under the
  // key.
  if (!err && ::fsync(dir_fd) != 0) err = Error::Sys(errno, "sync " + dir);
  return err;
}

Result<Bytes> Seal(const Key& key, std::span<const std::uint8_t> data) {
  // 6 + 12 + data + 16 bytes, so 11 bytes of data give a 45-byte blob.
  Bytes out(kHeader.size() + kNonceSize + data.size() + kTagSize);
  std::memcpy(out.data(), kHeader.data(), kHeader.size());
  std::uint8_t* nonce = out.data() + kHeader.size();
  NV_RETURN_IF_ERROR(FillRandom(std::span<std::uint8_t>(nonce, kNonceSize)));
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + data.size();

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Error::New("protect data: out of memory");
  int len = 0;
  // The order matters: cipher first, then nonce length, then key and nonce. The update with a null
  // output feeds in the header as authenticated but unencrypted data. Empty data skips its update,
  // and the tag can be read only after the final call.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, kHeader.data(), kHeader.size()) == 1 &&
            (data.empty() || EVP_EncryptUpdate(ctx, body, &len, data.data(), static_cast<int>(data.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, body + data.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::New("protect data: encryption failed");
  return out;
}

Result<Bytes> Open(const Key& key, std::span<const std::uint8_t> blob) {
  // The shortest valid blob is 34 bytes, which is what sealing empty data produces.
  if (blob.size() < kHeader.size() + kNonceSize + kTagSize ||
      std::memcmp(blob.data(), kHeader.data(), kHeader.size()) != 0) {
    return InvalidData();
  }
  const std::uint8_t* nonce = blob.data() + kHeader.size();
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t body_size = blob.size() - kHeader.size() - kNonceSize - kTagSize;
  const std::uint8_t* tag = body + body_size;
  Bytes out(body_size);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Error::New("unprotect data: out of memory");
  int len = 0;
  // Mirrors Seal. The expected tag has to be set before the final call, because that call does the
  // comparison and fails when key, header, nonce, body or tag do not match.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, kHeader.data(), kHeader.size()) == 1 &&
            (body_size == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, body, static_cast<int>(body_size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + body_size, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The update has already written decrypted bytes that failed authentication, so they are wiped
    // and never returned.
    OPENSSL_cleanse(out.data(), out.size());
    return InvalidData();
  }
  return out;
}

}  // namespace

MachineProtector::MachineProtector(std::string key_dir)
    : key_dir_(std::move(key_dir)), key_path_(key_dir_ + "/" + kKeyName) {}

Result<MachineProtector> MachineProtector::ForMachine() {
  auto root = PlatformRoot();
  if (!root) return KeyFailure(root.error());
  return MachineProtector(*root + "/dpapi");
}

Result<Bytes> MachineProtector::Protect(std::span<const std::uint8_t> data) const {
  auto dir = OpenKeyDir(key_dir_, true);
  if (!dir) return KeyFailure(dir.error());
  Fd dir_fd(*dir);
  Key key;
  bool missing = false;
  // The usual case needs no lock, since a key appears complete under its final name and is not
  // replaced afterwards.
  if (Error err = ReadKey(dir_fd.get(), key_path_, key, missing)) return KeyFailure(err);
  if (missing) {
    // One creator at a time, across processes and within one.
    int lock = ::openat(dir_fd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return KeyFailure(Error::Sys(errno, "open " + key_dir_ + "/" + kLockName));
    Fd lock_fd(lock);
    // Each call opens the lock file itself, so flock also excludes other threads of this process.
    // The lock is released when lock_fd closes at the end of this block.
    while (::flock(lock, LOCK_EX) != 0) {
      if (errno != EINTR) return KeyFailure(Error::Sys(errno, "lock " + key_dir_ + "/" + kLockName));
    }
    // Another creator may have finished while this one waited for the lock, so the key is looked
    // for again before one is made.
    if (Error err = ReadKey(dir_fd.get(), key_path_, key, missing)) return KeyFailure(err);
    if (missing) {
      if (Error err = CreateKey(dir_fd.get(), key_dir_)) return KeyFailure(err);
      // Reads back what is on disk, so the data is sealed under the key that later calls will find
      // and the new file passes the same checks.
      if (Error err = ReadKey(dir_fd.get(), key_path_, key, missing)) return KeyFailure(err);
      if (missing) return KeyFailure(Error::New(key_path_ + " vanished after it was created"));
    }
  }
  return Seal(key, data);
}

Result<Bytes> MachineProtector::Unprotect(std::span<const std::uint8_t> blob) const {
  // Passing false means a missing folder is an error here; a freshly made key could not open an
  // existing blob anyway.
  auto dir = OpenKeyDir(key_dir_, false);
  if (!dir) return KeyFailure(dir.error());
  Fd dir_fd(*dir);
  Key key;
  bool missing = false;
  if (Error err = ReadKey(dir_fd.get(), key_path_, key, missing)) return KeyFailure(err);
  if (missing) return KeyFailure(Error::New(key_path_ + " is missing"));
  return Open(key, blob);
}

}  // namespace norvale::platform
