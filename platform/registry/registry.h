// The registry below HKEY_LOCAL_MACHINE, standing in for the Windows registry
// the service writes (the DNS policy rule, later the device facts). A tree of
// keys whose names compare without regard to case, each holding typed values
// stored as Windows stores them (REG_DWORD little-endian, REG_SZ and
// REG_MULTI_SZ in UTF-16LE with their terminators).
//
// Persistent keys live in a file under the platform root; volatile keys live in
// a hive on a tmpfs stamped with the kernel's boot identifier, so a reboot
// clears them, and a hive stamped by another boot is discarded on first use.
// Every call is one atomic step under a lock shared by all processes of the
// root: it sees all earlier calls and changes both files or neither.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::platform::registry {

// Value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// Access rights of a key handle.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

// Key creation options.
inline constexpr std::uint32_t kOptionNonVolatile = 0;
inline constexpr std::uint32_t kOptionVolatile = 1;

// The Windows codes of its failures.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;
inline constexpr std::uint32_t kErrorChildMustBeVolatile = 1021;

struct Value {
  std::uint32_t type = 0;
  std::string data;  // the value's bytes as Windows stores them
  bool operator==(const Value&) const = default;
};

// The bytes of a REG_SZ (UTF-16LE and a NUL), a REG_MULTI_SZ (each string and
// its NUL, then one more NUL) and a REG_DWORD. Invalid UTF-8 becomes U+FFFD.
std::string StringBytes(std::string_view utf8);
std::string MultiStringBytes(const std::vector<std::string>& utf8);
std::string DwordBytes(std::uint32_t v);

// Returns the kernel's identifier of the current boot.
using BootIdSource = std::function<Result<std::string>()>;

struct Options {
  // Folder of the persistent hive and the lock (created 0700 when absent).
  std::string persistent_dir;
  // Folder of the volatile hive, on a tmpfs (created 0700 by the first write
  // of a volatile key; it must be owned by this user and closed to others).
  std::string volatile_dir;
  // The kernel's boot identifier; empty: /proc/sys/kernel/random/boot_id.
  BootIdSource boot_id;
};

// Called at the start of each call with its name ("CreateKey", "OpenKey",
// "DeleteKey", "SetValue", "QueryValue"), the key path and the value name
// (empty for key calls); an error it returns fails that call, which then
// changes nothing. Tests only.
using FaultHook = std::function<Error(std::string_view op, std::string_view path, std::string_view value)>;

class Registry;

// An open key. Handles stay usable after the registry changes; a call through
// the handle of a deleted key fails with 1018.
class Key {
 public:
  Error SetValue(std::string_view name, std::uint32_t type, std::string_view data) const;
  Error SetDword(std::string_view name, std::uint32_t v) const { return SetValue(name, kRegDword, DwordBytes(v)); }
  Error SetString(std::string_view name, std::string_view s) const { return SetValue(name, kRegSz, StringBytes(s)); }
  Error SetMultiString(std::string_view name, const std::vector<std::string>& s) const {
    return SetValue(name, kRegMultiSz, MultiStringBytes(s));
  }
  // Code 2 when the value is not there.
  Result<Value> QueryValue(std::string_view name) const;

  const std::string& path() const { return path_; }
  bool is_volatile() const { return volatile_; }

 private:
  friend class Registry;
  Key(const Registry* reg, std::string path, std::uint32_t access, bool is_volatile)
      : reg_(reg), path_(std::move(path)), access_(access), volatile_(is_volatile) {}
  const Registry* reg_;
  std::string path_;
  std::uint32_t access_;
  bool volatile_;
};

class Registry {
 public:
  static Result<std::unique_ptr<Registry>> Open(Options options);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // RegCreateKeyExW below HKEY_LOCAL_MACHINE: opens the key, or creates it and
  // every missing key above it with `options`. A persistent key below a
  // volatile one gives 1021.
  Result<Key> CreateKey(std::string_view path, std::uint32_t options, std::uint32_t access) const;
  // RegOpenKeyExW: code 2 when the key is not there.
  Result<Key> OpenKey(std::string_view path, std::uint32_t access) const;
  // RegDeleteKeyW: code 2 when the key is not there, 5 when it has subkeys.
  Error DeleteKey(std::string_view path) const;

  void SetFaultForTest(FaultHook hook);

 private:
  friend class Key;
  struct Impl;
  explicit Registry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The machine's registry: the persistent hive in <platform root>/registry, the
// volatile one in a folder of /dev/shm named for the root. Fails while the
// platform root is not set. Opened once per process.
Result<Registry*> MachineRegistry();

// Opens the machine's registry of the platform root `root` anew, as
// MachineRegistry does for this process's own root (for a program that
// looks at another process's root).
Result<std::unique_ptr<Registry>> OpenMachineRegistry(const std::string& root);

}  // namespace norvale::platform::registry
