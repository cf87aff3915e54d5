/*
 * Keeps P-256 keys as sealed files in one folder, behind the provider and key interfaces. Creating
 * a key makes a scalar and an EVP_PKEY in memory only; finalize encodes the record, seals it,
 * writes the file and opens it, and from then on the handle can sign. Opening goes the other way:
 * read, check the magic, unseal, decode, rebuild the key from its scalar. Provider and keys share
 * the folder descriptor and the options through Shared. Signing and deleting first check that the
 * name still leads to the file the handle holds.
 */
#include "mivo/windows/software_key_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mivo/windows/unique_fd.h"
#include "mivo/windows/user_protector.h"
#include "platform/dpapi/machine_protector.h"
#include "platform/fs/random.h"
#include "platform/fs/root.h"

namespace mivo::windows {
namespace {

// The limit in bytes that read_key_file accepts, magic included; a larger file is treated as a bad
// key and is not read at all.
constexpr std::size_t kLargestKeyFile = 4096;
constexpr std::array<std::uint8_t, 4> kFileMagic = {'M', 'V', 'K', '1'};
constexpr std::uint32_t kAllUsages = 0x00FFFFFF;


using PKey = std::shared_ptr<EVP_PKEY>;

// The key's record, sealed in its file.
struct KeyRecord {
  std::string name;
  std::string algorithm = "ECDSA_P256";
  std::uint32_t export_policy = 0;
  std::uint32_t usage = kAllUsages;
  std::string curve = "nistP256";
  std::array<std::uint8_t, 32> scalar{};
  // Wipes the private scalar whenever a record goes away, including one that decode left half
  // filled.
  ~KeyRecord() { OPENSSL_cleanse(scalar.data(), scalar.size()); }
};

// The length takes a single byte, so a text may have at most 255 bytes; key_name_valid allows
// names of up to 200.
void put_text(Bytes& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void put_u32(Bytes& out, std::uint32_t v) {
  const Bytes b = ncrypt_dword(v);
  out.insert(out.end(), b.begin(), b.end());
}

// Field order is the file format and must match decode. A 20-character name gives 21 + 11 + 4 + 4
// + 9 + 32 = 81 bytes. The scalar goes in last, so no buffer the vector outgrew on the way has
// held it.
Bytes encode(const KeyRecord& r) {
  Bytes out;
  put_text(out, r.name);
  put_text(out, r.algorithm);
  put_u32(out, r.export_policy);
  put_u32(out, r.usage);
  put_text(out, r.curve);
  out.insert(out.end(), r.scalar.begin(), r.scalar.end());
  return out;
}

// Reads the fields in the order encode wrote them, checking each length before use. On failure r
// may be partly filled, so the caller must drop it.
bool decode(ByteView in, KeyRecord& r) {
  std::size_t at = 0;
  auto text = [&](std::string& out) {
    // The first test makes sure there is a length byte, which also keeps the subtraction after it
    // from wrapping below zero.
    if (at >= in.size() || in.size() - at - 1 < in[at]) return false;
    out.assign(reinterpret_cast<const char*>(in.data() + at + 1), in[at]);
    at += 1 + in[at];
    return true;
  };
  auto u32 = [&](std::uint32_t& out) {
    // at never passes the end, because each step checks the remaining bytes before moving it.
    if (in.size() - at < 4) return false;
    out = static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
          (static_cast<std::uint32_t>(in[at + 2]) << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
    at += 4;
    return true;
  };
  if (!text(r.name) || !text(r.algorithm) || !u32(r.export_policy) || !u32(r.usage) || !text(r.curve)) return false;
  // Exactly 32 bytes must be left, so trailing data is refused as well as a short record.
  if (in.size() - at != r.scalar.size()) return false;
  std::memcpy(r.scalar.data(), in.data() + at, r.scalar.size());
  return true;
}

// The P-256 key of a private scalar, with its public point computed.
PKey key_from_scalar(const std::array<std::uint8_t, 32>& scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* priv = BN_bin2bn(scalar.data(), 32, nullptr);
  EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
  std::array<std::uint8_t, 65> encoded{};
  // A private scalar must lie between 1 and the group order minus 1. The public point is the
  // scalar times the generator, encoded as 1 + 32 + 32 = 65 bytes.
  bool ok = group && priv && pub && !BN_is_zero(priv) && BN_cmp(priv, EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr) ==
                encoded.size();
  EVP_PKEY* key = nullptr;
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The builder keeps pointers to priv and encoded until OSSL_PARAM_BLD_to_param copies them, so
    // both must live at least that long.
    ok = build && ctx && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) == 1 &&
         (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
         EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    EVP_PKEY_CTX_free(ctx);
  }
  EC_POINT_free(pub);
  // Clears the number's memory before freeing it, since it holds the private scalar.
  BN_clear_free(priv);
  EC_GROUP_free(group);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKey(key, EVP_PKEY_free);
}

// Fetches the point in its uncompressed form: a 0x04 byte, then X and Y of 32 bytes each. A
// compressed point would have 33 bytes and is refused, because export_public_blob copies the
// coordinates by position.
bool public_point(EVP_PKEY* key, std::array<std::uint8_t, 65>& out) {
  std::size_t size = 0;
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &size) ==
             1 &&
         size == 65 && out[0] == 0x04;
}

// Held by shared_ptr in the provider and in each key, so the folder stays open for a key that
// outlives its provider.
struct Shared {
  Fd folder;
  SoftwareKeyStorageOptions options;
};

// One key handle with two states, told apart by file_: without a descriptor the key is unfinished
// and its settings may change; with one it is stored and they are fixed. finalize is the step from
// the first to the second. Signing and deleting need the second.
class SoftwareKey final : public KspKey {
 public:
  // A finished key open as `file`, or an unfinished one (no file yet).
  SoftwareKey(std::shared_ptr<Shared> shared, std::unique_ptr<KeyRecord> record, PKey key, Fd file)
      : shared_(std::move(shared)), record_(std::move(record)), key_(std::move(key)), file_(std::move(file)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name) const override {
    if (name == kPropertyAlgorithmName) return ncrypt_text(record_->algorithm);
    if (name == kPropertyExportPolicy) return ncrypt_dword(record_->export_policy);
    if (name == kPropertyKeyUsage) return ncrypt_dword(record_->usage);
    if (name == kPropertyCurveName) return ncrypt_text(record_->curve);
    return kNteNotSupported;
  }

  Checked<SecurityModel, NcryptStatus> security_descriptor() const override {
    // An unfinished key has no file whose owner and rights could be read. For a finished one they
    // are taken from the open descriptor, so they describe the file this handle holds, whatever
    // the name points to now.
    if (file_.get() < 0) return kNteInvalidParameter;
    int error = 0;
    const std::optional<FolderFacts> facts = read_folder_facts(file_.get(), error);
    if (!facts) return kNteFail;
    return folder_security_model(*facts, shared_->options.principals);
  }

  Checked<void, NcryptStatus> set_property(std::string_view name, ByteView value) override {
    if (file_.get() >= 0) return kNteInvalidParameter;  // fixed once finalized
    if (value.size() != 4) return kNteInvalidParameter;
    // The value is little-endian: the bytes 01 00 00 00 give 1. It changes only the record in
    // memory and reaches the file when finalize seals it.
    const std::uint32_t v = static_cast<std::uint32_t>(value[0]) | (static_cast<std::uint32_t>(value[1]) << 8) |
                            (static_cast<std::uint32_t>(value[2]) << 16) | (static_cast<std::uint32_t>(value[3]) << 24);
    if (name == kPropertyExportPolicy) {
      record_->export_policy = v;
    } else if (name == kPropertyKeyUsage) {
      record_->usage = v;
    } else {
      return kNteNotSupported;
    }
    return {};
  }

  Checked<void, NcryptStatus> set_machine_security() override {
    if (file_.get() >= 0) return kNteInvalidParameter;
    // Only noted here; write_key_file applies it when finalize creates the file.
    machine_security_ = true;
    return {};
  }

  Checked<void, NcryptStatus> finalize(std::uint32_t) override {
    if (file_.get() >= 0) return kNteInvalidParameter;
    const Bytes plain = encode(*record_);
    std::optional<Bytes> sealed = shared_->options.sealer->seal(plain, record_->name);
    // Wiped before the result is looked at, so the plain record is cleared whether or not sealing
    // worked.
    OPENSSL_cleanse(const_cast<std::uint8_t*>(plain.data()), plain.size());
    if (!sealed) return kNteFail;
    Bytes content(kFileMagic.begin(), kFileMagic.end());
    content.insert(content.end(), sealed->begin(), sealed->end());
    const int dir = shared_->folder.get();
    if (!write_key_file(dir, record_->name, content, machine_security_)) return kNteFail;
    // Reopened by name for reading, because write_key_file keeps no descriptor. Storing this one
    // marks the key as finished and gives still_in_place its reference.
    const int file = ::openat(dir, record_->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return kNteFail;
    file_.reset(file);
    return {};
  }

  Checked<std::size_t, NcryptStatus> public_blob_size() const override { return kEccPublicBlobSize; }

  Checked<Bytes, NcryptStatus> export_public_blob() const override {
    std::array<std::uint8_t, 65> point{};
    if (!public_point(key_.get(), point)) return kNteFail;
    // The blob is the magic, the coordinate length 32, then X and Y; the leading 0x04 of the point
    // is left out.
    Bytes blob = ncrypt_dword(kEcdsaP256PublicMagic);
    const Bytes length = ncrypt_dword(32);
    blob.insert(blob.end(), length.begin(), length.end());
    blob.insert(blob.end(), point.begin() + 1, point.end());
    return blob;
  }

  Checked<Bytes, NcryptStatus> sign_hash(ByteView digest, std::uint32_t) const override {
    // The key in memory could still sign after its file was deleted or replaced; this check makes
    // the handle stop working then. It also turns away a key that was not finalized.
    if (!still_in_place()) return kNteBadKeyset;
    // Each call has its own context, so concurrent signs share only the key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    // A P-256 signature in DER takes at most 2 + 2 x (2 + 33) = 72 bytes, so 80 are enough.
    std::array<std::uint8_t, 80> der{};
    std::size_t der_size = der.size();
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_sign(ctx, der.data(), &der_size, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return kNteFail;
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size));
    if (sig == nullptr) return kNteFail;
    Bytes out(64);
    // r and s left-padded to 32 bytes each; anything longer is refused.
    const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32) == 32 &&
                      BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!fits) return kNteFail;
    return out;
  }

  Checked<void, NcryptStatus> delete_key(std::uint32_t) override {
    if (!still_in_place()) return kNteBadKeyset;
    if (::unlinkat(shared_->folder.get(), record_->name.c_str(), 0) != 0) {
      return errno == ENOENT ? kNteBadKeyset : kNteFail;
    }
    // Flushes the folder, so that the removal itself survives a crash. A failure here is reported
    // although the name is already gone.
    if (::fsync(shared_->folder.get()) != 0) return kNteFail;
    return {};
  }

 private:
  // The key's file is still the one this handle opened.
  bool still_in_place() const { return key_file_in_place(shared_->folder.get(), record_->name, file_); }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<KeyRecord> record_;
  PKey key_;
  // Kept open for the life of the handle: a file still held open keeps its inode number, so the
  // comparison in key_file_in_place cannot match a newer file.
  Fd file_;
  bool machine_security_ = false;
};

class SoftwareProvider final : public KspProvider {
 public:
  explicit SoftwareProvider(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Checked<std::unique_ptr<KspKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t) override {
    // Checked before any use as a path: a valid name has no slash and cannot leave the folder.
    if (!SoftwareKeyStorage::key_name_valid(name)) return kNteInvalidParameter;
    auto read = read_key_file(shared_->folder.get(), std::string(name));
    if (!read.ok()) return read.failure();
    Fd file = std::move(read.value().file);
    const Bytes content = std::move(read.value().content);
    if (content.size() < kFileMagic.size() || !std::equal(kFileMagic.begin(), kFileMagic.end(), content.begin())) {
      return kNteBadKeyset;
    }
    // A view into content, which therefore has to stay unchanged until the sealer has run.
    const ByteView sealed(content.data() + kFileMagic.size(), content.size() - kFileMagic.size());
    std::optional<Bytes> plain = shared_->options.sealer->open(sealed, name);
    if (!plain) return kNteBadKeyset;
    auto record = std::make_unique<KeyRecord>();
    const bool decoded = decode(*plain, *record);
    OPENSSL_cleanse(plain->data(), plain->size());
    // The record carries its own name, so a key file copied or renamed to another name is refused.
    // With MachineSealer, which ignores the key name, this comparison is the only link between the
    // two.
    if (!decoded || record->name != name) return kNteBadKeyset;
    PKey key = key_from_scalar(record->scalar);
    if (!key) return kNteBadKeyset;
    return std::unique_ptr<KspKey>(
        std::make_unique<SoftwareKey>(shared_, std::move(record), std::move(key), std::move(file)));
  }

  Checked<std::unique_ptr<KspKey>, NcryptStatus> create_persisted_key(std::string_view algorithm,
                                                                      std::string_view name, std::uint32_t) override {
    if (algorithm != "ECDSA_P256") return kNteNotSupported;
    if (!SoftwareKeyStorage::key_name_valid(name)) return kNteInvalidParameter;
    auto record = std::make_unique<KeyRecord>();
    record->name = std::string(name);
    PKey key;
    do {
      // FillRandom returns an error value, so true means failure. About one draw in 2^32 reaches
      // the group order and is drawn again.
      if (norvale::platform::FillRandom(record->scalar)) return kNteFail;
      key = key_from_scalar(record->scalar);  // refuses 0 and values of the order or above
    } while (!key);
    // The empty Fd marks the key as unfinished; nothing is on disk until finalize.
    return std::unique_ptr<KspKey>(std::make_unique<SoftwareKey>(shared_, std::move(record), std::move(key), Fd()));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Seals with the machine protector and does not use the key name. Without a protector each call
// gives none, which finalize reports as kNteFail and open_key as kNteBadKeyset.
class MachineSealer final : public KeySealer {
 public:
  explicit MachineSealer(std::optional<norvale::platform::MachineProtector> protector)
      : protector_(std::move(protector)) {}
  std::optional<Bytes> seal(ByteView record, std::string_view) const override {
    if (!protector_) return std::nullopt;
    auto sealed = protector_->Protect(record);
    if (!sealed) return std::nullopt;
    return Bytes(sealed->begin(), sealed->end());
  }
  std::optional<Bytes> open(ByteView sealed, std::string_view) const override {
    if (!protector_) return std::nullopt;
    auto plain = protector_->Unprotect(sealed);
    if (!plain) return std::nullopt;
    return Bytes(plain->begin(), plain->end());
  }

 private:
  std::optional<norvale::platform::MachineProtector> protector_;
};

// Passes the key name to the protector with the data on both ways, so open must be called with the
// name that seal was given.
class UserSealer final : public KeySealer {
 public:
  explicit UserSealer(std::optional<std::string> folder) : protector_(std::move(folder)) {}
  std::optional<Bytes> seal(ByteView record, std::string_view key_name) const override {
    Checked<Bytes, SecretError> sealed = protector_.protect(record, as_bytes(key_name));
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  }
  std::optional<Bytes> open(ByteView sealed, std::string_view key_name) const override {
    Checked<Bytes, SecretError> plain = protector_.unprotect(sealed, as_bytes(key_name));
    if (!plain) return std::nullopt;
    return std::move(*plain);
  }

 private:
  UserSecretProtector protector_;
};

}  // namespace

Checked<KeyFile, NcryptStatus> read_key_file(int dir, const std::string& name) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is reported like a missing key.
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then refuses.
  Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT || errno == ELOOP ? kNteBadKeyset : kNteFail;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return kNteFail;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kLargestKeyFile)) return kNteBadKeyset;
  // One byte more than the file's size lets the loop notice growth: for 100 bytes the buffer has
  // 101, and filling it means that more was there than fstat said. An empty file gives empty
  // content, which open_key refuses for lack of the magic.
  Bytes content(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kNteFail;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == content.size()) return kNteBadKeyset;  // grew meanwhile
  }
  content.resize(got);
  return KeyFile{std::move(file), std::move(content)};
}

// Compares device and inode of the open file with those the name has now. A link put in its place
// is not followed, so it counts as a different file; a name that is gone gives false.
bool key_file_in_place(int dir, const std::string& name, const Fd& file) {
  if (file.get() < 0) return false;
  struct stat mine {}, named {};
  if (::fstat(file.get(), &mine) != 0) return false;
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Writes a hidden temporary file and renames it over the final name, so a reader sees either the
// old state or the complete file. A file that already has the name is replaced.
bool write_key_file(int dir, const std::string& name, ByteView content, bool root_only) {
  std::array<std::uint8_t, 8> suffix{};
  if (norvale::platform::FillRandom(suffix)) return false;
  // key_name_valid refuses a leading dot, so a temporary name cannot clash with a key. The longest
  // is 1 + 200 + 1 + 16 + 4 = 222 bytes, below the usual limit of 255.
  std::string temp = "." + name + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : suffix) {
    temp.push_back(kHex[b >> 4]);
    temp.push_back(kHex[b & 15]);
  }
  temp += ".tmp";
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Sets the mode again, since the umask or a default ACL may have changed what openat was asked
  // for.
  bool ok = ::fchmod(fd, 0600) == 0;
  if (ok && root_only) {
    // Root's alone: no ACL a default ACL of the folder may have given it.
    ok = ::fchown(fd, 0, 0) == 0;
    // ENODATA means there was no ACL and ENOTSUP that the file system has none; neither is a
    // failure.
    if (ok && ::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) {
      ok = false;
    }
  }
  std::size_t done = 0;
  // A write may take only part of the data, so the loop goes on from done; a result of 0 counts as
  // a failure and ends it.
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  // Makes the rename itself durable. If this fails the result is false although the new file
  // already has its name.
  return ::fsync(dir) == 0;
}

// The result is not null even when the machine has no protector, so open_provider still succeeds
// and the failure shows at the first seal or open.
std::shared_ptr<const KeySealer> machine_key_sealer() {
  auto protector = norvale::platform::MachineProtector::ForMachine();
  if (!protector) return std::make_shared<MachineSealer>(std::nullopt);
  return std::make_shared<MachineSealer>(std::move(*protector));
}

std::shared_ptr<const KeySealer> user_key_sealer(std::optional<std::string> key_folder) {
  return std::make_shared<UserSealer>(std::move(key_folder));
}

std::optional<std::string> software_key_folder(bool machine_scope) {
  if (machine_scope) {
    auto root = norvale::platform::PlatformRoot();
    if (!root) return std::nullopt;
    return *root + "/mivo-keys";
  }
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative XDG_DATA_HOME is passed over and HOME is tried under the same
  // rule: /home/user gives /home/user/.local/share/norvale/keys.
  if (data_home != nullptr && data_home[0] == '/') return std::string(data_home) + "/norvale/keys";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/norvale/keys";
  return std::nullopt;
}

// The name serves as a file name and as a length-prefixed text in the record. The allowed
// characters exclude the slash, and the ban on a leading dot rules out "." and ".." as well as the
// temporary files' names.
bool SoftwareKeyStorage::key_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Checked<std::unique_ptr<KspProvider>, NcryptStatus> SoftwareKeyStorage::open_provider(std::string_view name) const {
  if (name != kSoftwareProviderName || !options_.sealer) return kNteNotFound;
  const int folder = open_private_folder(options_.folder);
  if (folder < 0) return kNteFail;
  // The descriptor passes to Shared, which closes it with the last user. The options are copied,
  // so the provider does not depend on this storage object staying alive.
  auto shared = std::make_shared<Shared>(Shared{Fd(folder), options_});
  return std::unique_ptr<KspProvider>(std::make_unique<SoftwareProvider>(std::move(shared)));
}

}  // namespace mivo::windows
