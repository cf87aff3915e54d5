/*
 * Turns SQLite's C handles into owning objects and its result codes into QueueError values. A
 * connection prepares a statement, the caller binds parameters and steps it, and the column
 * readers then copy values out of the current row. Bind errors are stored in the statement and
 * surface at the next step, which lets bind calls be chained. Engine failures are read from the
 * connection's extended error code and pass through map_queue_error.
 */
#include "mivo/core/events/sqlite_db.h"

#include "mivo/core/text/utf8.h"

namespace mivo {

// The low byte of an extended code is its primary code. SQLITE_IOERR_READ is 266, and 266 & 0xff
// gives 10, SQLITE_IOERR, so it becomes io_failure while the error still carries 266.
QueueError map_queue_error(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return QueueError::storage(QueueStorageClass::database_busy, extended_code);
    case SQLITE_FULL: return QueueError::storage(QueueStorageClass::disk_full, extended_code);
    case SQLITE_IOERR: return QueueError::storage(QueueStorageClass::io_failure, extended_code);
    case SQLITE_READONLY: return QueueError::storage(QueueStorageClass::read_only, extended_code);
    case SQLITE_PERM:
    case SQLITE_CANTOPEN: return QueueError::storage(QueueStorageClass::cannot_open, extended_code);
    // Damage is reported as corrupt rather than storage, and the engine's code is not kept.
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return QueueError::corrupt(kQueueDamaged);
    default: return QueueError::storage(QueueStorageClass::other_failure, extended_code);
  }
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
  // Without this test a self-move would finalize the statement and then keep the dead handle.
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    bind_failure_ = o.bind_failure_;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first failure is kept, and later successful binds do not clear it, so a statement
  // with a bad parameter never runs with a partial set of values.
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view may refer to a
  // temporary. A view with a null data pointer is bound as NULL, not as empty text.
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
  return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
  return *this;
}

SqliteStatement& SqliteStatement::bind_optional(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

QueueResult<bool> SqliteStatement::step() {
  // A parameter that could not be bound is outside the engine's answers.
  if (bind_failure_ != SQLITE_OK) return QueueError::storage(QueueStorageClass::other_failure, 0);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The code belongs to the connection's latest call, so it must be read before anything else uses
  // that connection.
  return map_queue_error(sqlite3_extended_errcode(db_));
}

// Rows are discarded; the loop is needed because a single step can stop at a row before the
// statement has finished.
QueueResult<void> SqliteStatement::run() {
  while (true) {
    QueueResult<bool> row = step();
    if (!row) return row.failure();
    if (!*row) return {};
  }
}

// Leaves the statement on its first row so the column readers can follow. It does not step again.
QueueResult<void> SqliteStatement::step_one_row() {
  QueueResult<bool> row = step();
  if (!row) return row.failure();
  if (!*row) return QueueError::corrupt(kQueueSchemaBreach);
  return {};
}

QueueResult<std::int64_t> SqliteStatement::column_int(int index) const {
  // The type is tested before the read because SQLite converts on request: the text '12' would
  // otherwise come back as the integer 12.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return QueueError::corrupt(kQueueSchemaBreach);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

QueueResult<std::optional<std::int64_t>> SqliteStatement::column_optional_int(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::int64_t>();
  QueueResult<std::int64_t> v = column_int(index);
  if (!v) return v.failure();
  return std::optional<std::int64_t>(*v);
}

QueueResult<std::int64_t> SqliteStatement::column_count(int index) const {
  QueueResult<std::int64_t> v = column_int(index);
  // Zero passes; a failure from column_int goes through unchanged.
  if (v && *v < 0) return QueueError::corrupt(kQueueNegativeNumber);
  return v;
}

QueueResult<std::string> SqliteStatement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return QueueError::corrupt(kQueueSchemaBreach);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count is taken after the text call, so it describes the UTF-8 form. Using it instead
  // of a terminator keeps embedded NULs, and the copy is needed because SQLite's pointer dies with
  // the next step.
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size < 0) return QueueError::corrupt(kQueueSchemaBreach);
  std::string text(data, static_cast<std::size_t>(size));
  if (!utf8_valid(text)) return QueueError::corrupt(kQueueSchemaBreach);
  return text;
}

QueueResult<std::optional<std::string>> SqliteStatement::column_optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>();
  QueueResult<std::string> v = column_text(index);
  if (!v) return v.failure();
  return std::optional<std::string>(std::move(*v));
}

QueueResult<std::string> SqliteStatement::column_blob(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return QueueError::corrupt(kQueueSchemaBreach);
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob, so null is a breach only when the size
  // is above 0.
  if (size < 0 || (data == nullptr && size > 0)) return QueueError::corrupt(kQueueSchemaBreach);
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  // If statements are still open, close_v2 defers the release until the last one is finalized,
  // where plain sqlite3_close would refuse.
  if (db_) sqlite3_close_v2(db_);
}

QueueResult<SqliteConnection> SqliteConnection::open(const std::string& path, int flags, const char* vfs) {
  // c_str() would end at the first NUL, so the engine would open a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos) return QueueError::storage(QueueStorageClass::other_failure, 0);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags & ~SQLITE_OPEN_URI, vfs);
  // SQLite usually hands back a handle even when opening fails. Wrapping it before rc is tested
  // closes it on the error path, after the error code has been read. The handle is null only when
  // it could not be allocated, and then rc is all there is.
  SqliteConnection connection(db);
  if (rc != SQLITE_OK) {
    return map_queue_error(db ? sqlite3_extended_errcode(db) : rc);
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// The length is passed, so sql need not be NUL-terminated. Only the first statement is compiled;
// scripts go through exec.
QueueResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return map_queue_error(sqlite3_extended_errcode(db_));
  }
  return SqliteStatement(stmt, db_);
}

// Stops at the first failing statement. Outside a transaction, the statements before it stay in
// effect.
QueueResult<void> SqliteConnection::exec(const char* sql) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return map_queue_error(sqlite3_extended_errcode(db_));
  }
  return {};
}

}  // namespace mivo
