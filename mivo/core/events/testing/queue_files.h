// Test support for queue files: a private temporary directory, whole-file reads
// and writes, a factory of damaged or foreign database files, and a raw
// connection that plants rows the queue itself would never write (CHECK
// constraints off, text that is not UTF-8).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "mivo/core/events/queue.h"

namespace mivo::testing {

// The installation the queue tests bind their files to, and the wall-clock
// reading (Unix milliseconds) their events are stamped with.
inline const QueueBinding kBinding{"ins_0123456789abcdef0123456789abcdef", "gen-1",
                                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_6"};
inline constexpr std::uint64_t kNow = 1'700'000'000'000;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

// A raw SQLite connection for planting and inspecting rows.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Runs statements; false (with the message kept) on failure.
  bool exec(const std::string& sql);
  // The first column of the first row as text ("" for none or NULL).
  std::string query(const std::string& sql);
  std::int64_t query_int(const std::string& sql);
  const std::string& error() const { return error_; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// A database (rollback journal) with the given header values and statements.
void make_database(const std::string& path, std::int64_t user_version, std::int64_t application_id,
                   const std::string& statements);

}  // namespace mivo::testing
