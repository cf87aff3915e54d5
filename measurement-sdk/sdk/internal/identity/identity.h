// The app instance identity: a random 128-bit identifier in hexadecimal that
// names this installation to the measurement service, with the time of the
// first open, kept in identity.json in the client's directory. A damaged file
// is set aside beside itself and replaced by a new identity.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace norvale::msdk::identity {

// Fills its argument with cryptographically secure random bytes.
using RandomSource = std::function<Error(std::span<std::uint8_t>)>;

struct Identity {
  std::string app_instance_id;    // "app_instance_id": 32 hexadecimal digits
  std::int64_t first_open_ms = 0;  // "first_open_ms": ms since 1970 (UTC), above 0
  bool operator==(const Identity&) const = default;
};
void DescribeJson(json::Members& m, Identity& id);

struct Loaded {
  Identity id;
  bool created = false;  // a new identity was made (not saved yet)
  bool reset = false;    // a stored file was unusable and was set aside
};

inline constexpr const char* kFileName = "identity.json";
// A larger identity.json is unusable.
inline constexpr std::size_t kMaxFileBytes = 4096;

// Reads dir/identity.json; makes a new identity (lower-case digits, upper-case
// when `upper`) with `now_ms` as its first open when there is none or the file
// is unusable (then renamed to "identity.json.broken-<now_ms>").
Result<Loaded> Load(const std::string& dir, bool upper, std::int64_t now_ms, const RandomSource& random);

// Writes dir/identity.json atomically.
Error Save(const std::string& dir, const std::string& app_instance_id, std::int64_t first_open_ms);

// Deletes dir/identity.json; a missing file is no failure.
Error Delete(const std::string& dir);

bool valid(const std::string& app_instance_id, std::int64_t first_open_ms);

// The steps of `write`, for failure injection in tests.
enum class WriteStep { kWrite, kSync, kClose, kRename };
// Called before each step; a returned error fails that step.
using WriteFaultHook = std::function<Error(WriteStep)>;

// The JSON object and a line feed to path + ".tmp" (created 0600, never through
// a symbolic link), flushed and closed, then renamed over `path`; the folder is
// flushed last. A failed write, flush or close removes the temporary file and
// returns the failures joined; a failed rename keeps it.
Error write(const std::string& path, const std::string& app_instance_id, std::int64_t first_open_ms,
            const WriteFaultHook& fault = {});

// Flushes a directory to the disk; failures are ignored.
void syncDir(const std::string& dir);

}  // namespace norvale::msdk::identity
