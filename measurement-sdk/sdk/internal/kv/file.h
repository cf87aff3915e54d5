// The store's view of its file: positional reads and writes, a data sync and the
// size. Every page goes through it, bounds-checked, instead of a memory map, so
// damage met at run time is an error rather than a fault. It is also the seam
// through which tests record writes (power-loss images) or drop syncs (fuzzing).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace norvale::msdk::kv {

class File {
 public:
  virtual ~File() = default;
  // Reads up to buf.size() bytes at `offset`; short only at the end of the file.
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  // Writes all of `data` at `offset`.
  virtual Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
  // Makes every completed write durable.
  virtual Error Sync() = 0;
  virtual Result<std::uint64_t> Size() = 0;
};

// A file descriptor of the operating system; closes it when destroyed.
class OsFile final : public File {
 public:
  explicit OsFile(int fd) : fd_(fd) {}
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens (creating when missing) for reading and writing, without following a
  // final symbolic link and without passing the descriptor to child programs.
  static Result<std::unique_ptr<OsFile>> Open(const std::string& path, unsigned mode);

  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override;
  Error Sync() override;
  Result<std::uint64_t> Size() override;

  // Takes an exclusive lock of the whole file, owned by this open file (an OFD
  // lock, so it also conflicts with other handles of this process), retrying
  // on `clock` until `timeout` has passed; then ErrTimeout.
  Error Lock(Clock& clock, Duration timeout);

 private:
  int fd_;
};

// Syncs the folder that holds `path`, so that a file just created there survives
// a power loss.
Error SyncParentDir(const std::string& path);

}  // namespace norvale::msdk::kv
