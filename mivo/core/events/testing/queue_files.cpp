/*
 * Gives queue tests scratch directories, whole-file access and direct SQL on database files. Setup
 * failures throw, while RawConnection reports a failed statement through its return value.
 */
#include "mivo/core/events/testing/queue_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mivo::testing {

TempDir::TempDir() {
  // Memory-backed when the machine has it: the queue syncs every commit.
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  // mkdtemp needs the six trailing X and overwrites them in place, so the pattern must be a
  // writable string.
  std::string pattern = (base / "mivo-queue-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

RawConnection::RawConnection(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("raw open failed");
  }
  sqlite3_busy_timeout(db_, 1'000);
}

RawConnection::~RawConnection() { sqlite3_close_v2(db_); }

bool RawConnection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  error_ = message ? message : "";
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

// Steps once, so further rows are ignored, and an SQL error also gives "". The length comes from
// SQLite, which keeps embedded NUL bytes.
std::string RawConnection::query(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt, 0)) {
      out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

// Gives -1 when query() returns "", so a stored -1 looks the same. Text that does not start with a
// number makes stoll throw.
std::int64_t RawConnection::query_int(const std::string& sql) {
  const std::string text = query(sql);
  return text.empty() ? -1 : std::stoll(text);
}

void make_database(const std::string& path, std::int64_t user_version, std::int64_t application_id,
                   const std::string& statements) {
  RawConnection db(path);
  if (!db.exec(statements + "PRAGMA user_version = " + std::to_string(user_version) +
               "; PRAGMA application_id = " + std::to_string(application_id) + ";")) {
    throw std::runtime_error("make_database: " + db.error());
  }
}

}  // namespace mivo::testing
