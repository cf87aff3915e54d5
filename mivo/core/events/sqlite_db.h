// The queue's thin layer over SQLite: the queue's error value, the mapping of
// engine result codes onto it, and RAII wrappers for a connection and a
// prepared statement whose values are always bound, never spliced into SQL.
// Column readers are strict: the stored type must be the expected one, text must
// be UTF-8, NULL is accepted only by the optional readers, and a query that must
// give one row gives exactly one; any breach is "stored data breaks the queue
// schema".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"

namespace mivo {

enum class QueueErrorKind : std::uint8_t {
  newer_schema,
  corrupt,
  invalid,
  sequence_exhausted,
  session_index_exhausted,
  storage,
};

enum class QueueStorageClass : std::uint8_t {
  database_busy,
  disk_full,
  io_failure,
  read_only,
  cannot_open,
  other_failure,
};

struct QueueError {
  QueueErrorKind kind = QueueErrorKind::storage;
  std::int64_t user_version = 0;  // with newer_schema
  Failure message{""};            // with corrupt and invalid
  QueueStorageClass storage_class = QueueStorageClass::other_failure;
  int extended_code = 0;  // with storage; 0 when the engine did not fail

  static QueueError newer(std::int64_t version) { return {QueueErrorKind::newer_schema, version, Failure{""}}; }
  static QueueError corrupt(Failure f) { return {QueueErrorKind::corrupt, 0, f}; }
  static QueueError invalid(Failure f) { return {QueueErrorKind::invalid, 0, f}; }
  static QueueError of(QueueErrorKind k) { return {k, 0, Failure{""}}; }
  static QueueError storage(QueueStorageClass c, int code) {
    return {QueueErrorKind::storage, 0, Failure{""}, c, code};
  }
  friend bool operator==(const QueueError& a, const QueueError& b) {
    return a.kind == b.kind && a.user_version == b.user_version && a.message == b.message &&
           a.storage_class == b.storage_class && a.extended_code == b.extended_code;
  }
};

template <class T>
using QueueResult = Checked<T, QueueError>;

inline constexpr Failure kQueueSchemaBreach{"stored data breaks the queue schema"};
inline constexpr Failure kQueueNegativeNumber{"a stored number is negative"};
inline constexpr Failure kQueueDamaged{"SQLite reports a damaged database file"};

// An engine failure by its extended result code (matched on the primary code).
QueueError map_queue_error(int extended_code);

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  SqliteStatement(SqliteStatement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& o) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1; a failure is kept and reported by step().
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind_blob(int index, std::string_view bytes);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind_optional(int index, const std::optional<std::int64_t>& value);

  // True with a row, false when done.
  QueueResult<bool> step();
  // Steps to the end, for statements that give no rows.
  QueueResult<void> run();
  // Exactly one row must follow (a missing row breaks the schema).
  QueueResult<void> step_one_row();

  QueueResult<std::int64_t> column_int(int index) const;
  QueueResult<std::optional<std::int64_t>> column_optional_int(int index) const;
  // At least 0, else "a stored number is negative".
  QueueResult<std::int64_t> column_count(int index) const;
  QueueResult<std::string> column_text(int index) const;
  QueueResult<std::optional<std::string>> column_optional_text(int index) const;
  QueueResult<std::string> column_blob(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_failure_ = SQLITE_OK;
};

class SqliteConnection {
 public:
  SqliteConnection() = default;
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  SqliteConnection(SqliteConnection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteConnection& operator=(SqliteConnection&& o) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Opens `path` with `flags` (never SQLITE_OPEN_URI); a path holding a NUL is
  // refused as other_failure with code 0.
  static QueueResult<SqliteConnection> open(const std::string& path, int flags, const char* vfs = nullptr);

  sqlite3* handle() const { return db_; }
  QueueResult<SqliteStatement> prepare(std::string_view sql) const;
  // Runs one or more statements that take no parameters.
  QueueResult<void> exec(const char* sql) const;
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  QueueError last_error() const { return map_queue_error(sqlite3_extended_errcode(db_)); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace mivo
