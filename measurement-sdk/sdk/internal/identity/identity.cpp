// The app instance identity file (see identity.h).
#include "measurement-sdk/sdk/internal/identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace norvale::msdk::identity {
namespace {

std::string Join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// The whole file, read through a bound: a file of more than kMaxFileBytes
// gives `oversized`.
Result<std::string> ReadBounded(const std::string& path, bool& oversized) {
  // The size is tested after each append, so at most 4096 + 1024 = 5120 bytes are held however
  // large the file is. A file of exactly 4096 bytes still passes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, fmt::format("open {}", path));
  std::string data;
  std::array<char, 1024> buf;
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before it delivered any bytes, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      err = Error::Sys(errno, fmt::format("read {}", path));
      break;
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
    if (data.size() > kMaxFileBytes) {
      oversized = true;
      break;
    }
  }
  ::close(fd);
  if (err) return err;
  return data;
}

// Creates `dir` and its missing parents, owner-only.
Error makeDirs(const std::string& dir) {
  // For "/a/b" this creates "/a", then "/a/b": the search starts at 1 to skip the root slash, and
  // in the last round pos is npos, for which substr gives the whole path. A directory that already
  // exists keeps its mode.
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::Sys(errno, "create directory " + part);
    }
    if (pos == std::string::npos) return {};
  }
}

Error Step(const WriteFaultHook& fault, WriteStep step) { return fault ? fault(step) : Error(); }

}  // namespace

void DescribeJson(json::Members& m, Identity& id) {
  m.Field("app_instance_id", id.app_instance_id);
  m.Field("first_open_ms", id.first_open_ms);
}

bool valid(const std::string& app_instance_id, std::int64_t first_open_ms) {
  if (app_instance_id.size() != 32 || first_open_ms <= 0) return false;
  for (char c : app_instance_id) {
    // isxdigit is undefined for negative values, which a plain char can hold, hence the cast. Both
    // letter cases pass, so a stored identifier need not match the `upper` given to Load.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<Loaded> Load(const std::string& dir, bool upper, std::int64_t now_ms, const RandomSource& random) {
  const std::string path = Join(dir, kFileName);
  Loaded out;
  bool oversized = false;
  auto data = ReadBounded(path, oversized);
  // Only a missing file leads straight to a new identity. Another read failure, such as denied
  // permission, is returned, so that it does not replace an identity still on disk.
  const bool exists = data.ok() || !IsNotExist(data.error());
  if (!data.ok() && exists) return data.error();
  if (exists) {
    Identity id;
    // `oversized` is tested first because `data` then holds only the front part of the file.
    if (!oversized && !json::Read(*data, id, {.max_bytes = kMaxFileBytes}) && valid(id.app_instance_id, id.first_open_ms)) {
      out.id = std::move(id);
      return out;
    }
    std::string aside = fmt::format("{}.broken-{}", path, now_ms);
    if (::rename(path.c_str(), aside.c_str()) != 0) return Error::Sys(errno, fmt::format("rename {}", path));
    out.reset = true;
  }
  std::array<std::uint8_t, 16> raw{};
  if (!random) return Error::New("identity: no random source");
  if (Error err = random(raw)) return err;
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  // The high half of each byte comes first: 0xab gives 'a', then 'b'. Sixteen bytes give the 32
  // digits that `valid` demands.
  for (std::uint8_t b : raw) {
    out.id.app_instance_id += digits[b >> 4];
    out.id.app_instance_id += digits[b & 0x0f];
  }
  // `now_ms` has to be above 0: once saved, an identity with 0 would fail `valid` at the next Load
  // and be set aside.
  out.id.first_open_ms = now_ms;
  out.created = true;
  return out;
}

Error Save(const std::string& dir, const std::string& app_instance_id, std::int64_t first_open_ms) {
  return write(Join(dir, kFileName), app_instance_id, first_open_ms);
}

Error Delete(const std::string& dir) {
  const std::string path = Join(dir, kFileName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, fmt::format("remove {}", path));
  return {};
}

Error write(const std::string& path, const std::string& app_instance_id, std::int64_t first_open_ms,
            const WriteFaultHook& fault) {
  Identity id{app_instance_id, first_open_ms};
  std::string data = json::Write(id) + "\n";

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) NV_RETURN_IF_ERROR(makeDirs(dir.string()));

  // The temporary file sits beside the target, so the rename stays in one directory and replaces
  // the old file in one step. O_TRUNC clears what an earlier failed rename left there.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno, fmt::format("create {}", tmp));

  Error write_err = Step(fault, WriteStep::kWrite);
  if (!write_err) {
    std::size_t done = 0;
    // One call may accept fewer bytes than offered, so `done` advances by the count returned.
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_err = Error::Sys(errno, fmt::format("write {}", tmp));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Sync and close are reached even after a failed write, so the descriptor is released and all
  // the failures can be joined below. The flush has to precede the rename; otherwise a crash could
  // leave `path` naming a file whose data never reached the disk.
  Error sync_err = Step(fault, WriteStep::kSync);
  if (!sync_err && ::fsync(fd) != 0) sync_err = Error::Sys(errno, fmt::format("sync {}", tmp));
  Error close_err = Step(fault, WriteStep::kClose);
  // ::close stands first in the condition, so it runs even when the hook has already failed this
  // step.
  if (::close(fd) != 0 && !close_err) close_err = Error::Sys(errno, fmt::format("close {}", tmp));
  if (write_err || sync_err || close_err) {
    ::unlink(tmp.c_str());
    return Join(write_err, sync_err, close_err);
  }

  Error rename_err = Step(fault, WriteStep::kRename);
  if (!rename_err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    rename_err = Error::Sys(errno, fmt::format("rename {}", tmp));
  }
  if (rename_err) return rename_err;
  // The rename is a change to the directory, which may be lost in a power failure until the
  // directory itself is flushed. A bare file name has an empty parent, hence ".".
  syncDir(dir.empty() ? "." : dir.string());
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace norvale::msdk::identity
