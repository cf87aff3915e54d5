#include "mivo/core/events/schema.h"

namespace mivo {

// Any edit here, even to spacing, makes existing files of the same kQueueUserVersion fail
// verification as corrupt. The CHECK on singleton limits queue_state to one row. STRICT makes
// SQLite enforce the declared column types, which the strict column readers depend on. An event
// may have a NULL batch_id, meaning it belongs to no batch.
const std::string_view kQueueSchemaScript =
    "CREATE TABLE queue_state (\n"
    "    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    installation_id TEXT NOT NULL,\n"
    "    bootstrap_generation TEXT NOT NULL,\n"
    "    key_thumbprint TEXT NOT NULL,\n"
    "    last_sequence INTEGER NOT NULL CHECK (last_sequence BETWEEN 0 AND 9007199254740991),\n"
    "    last_session_index INTEGER CHECK (last_session_index IS NULL OR last_session_index BETWEEN 0 AND "
    "9007199254740991),\n"
    "    activation_event_id TEXT,\n"
    "    last_claim_token INTEGER NOT NULL CHECK (last_claim_token >= 0),\n"
    "    maintenance_high_water INTEGER NOT NULL CHECK (maintenance_high_water >= 0),\n"
    "    quarantine_evictions INTEGER NOT NULL CHECK (quarantine_evictions >= 0),\n"
    "    event_count INTEGER NOT NULL CHECK (event_count >= 0),\n"
    "    payload_bytes INTEGER NOT NULL CHECK (payload_bytes >= 0)\n"
    ") STRICT;\n"
    "CREATE TABLE sessions (\n"
    "    session_id TEXT PRIMARY KEY NOT NULL,\n"
    "    session_index INTEGER NOT NULL UNIQUE CHECK (session_index BETWEEN 0 AND 9007199254740991)\n"
    ") STRICT;\n"
    "CREATE TABLE batches (\n"
    "    batch_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    delivery_class TEXT NOT NULL CHECK (delivery_class IN ('system', 'custom_event', 'activity')),\n"
    "    state TEXT NOT NULL CHECK (state IN ('pending', 'blocked')),\n"
    "    attempts INTEGER NOT NULL CHECK (attempts >= 0),\n"
    "    next_attempt_at INTEGER NOT NULL CHECK (next_attempt_at >= 0),\n"
    "    created_at INTEGER NOT NULL CHECK (created_at >= 0),\n"
    "    claim_token INTEGER,\n"
    "    lease_until INTEGER CHECK (lease_until IS NULL OR lease_until >= 0),\n"
    "    last_error_code TEXT,\n"
    "    blocked_at INTEGER CHECK (blocked_at IS NULL OR blocked_at >= 0)\n"
    ") STRICT;\n"
    "CREATE TABLE events (\n"
    "    queue_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    event_id TEXT NOT NULL UNIQUE,\n"
    "    idempotency_key TEXT NOT NULL UNIQUE,\n"
    "    delivery_class TEXT NOT NULL CHECK (delivery_class IN ('system', 'custom_event', 'activity')),\n"
    "    payload BLOB NOT NULL CHECK (length(payload) BETWEEN 2 AND 32768),\n"
    "    enqueued_at INTEGER NOT NULL CHECK (enqueued_at >= 0),\n"
    "    batch_id INTEGER REFERENCES batches (batch_id)\n"
    ") STRICT;\n"
    "CREATE INDEX events_batch_order ON events (batch_id, queue_id);\n"
    "CREATE INDEX events_class_order ON events (delivery_class, batch_id, queue_id);\n"
    "CREATE INDEX batches_state_order ON batches (state, created_at, batch_id);\n";

// Type and name together identify a catalogue row, so sorting by them lets two schemas be compared
// position by position, whatever order their objects were created in.
QueueResult<std::vector<SchemaRow>> read_schema_rows(const SqliteConnection& db) {
  QueueResult<SqliteStatement> stmt = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  if (!stmt) return stmt.failure();
  std::vector<SchemaRow> rows;
  while (true) {
    QueueResult<bool> row = stmt->step();
    if (!row) return row.failure();
    if (!*row) return rows;
    auto type = stmt->column_text(0);
    auto name = stmt->column_text(1);
    auto table = stmt->column_text(2);
    // SQLite stores NULL as the sql of the indexes it creates itself for UNIQUE and non-integer
    // PRIMARY KEY constraints. The sessions table alone yields two such rows, so a plain text read
    // would reject a good file.
    auto sql = stmt->column_optional_text(3);
    if (!type) return type.failure();
    if (!name) return name.failure();
    if (!table) return table.failure();
    if (!sql) return sql.failure();
    rows.push_back({std::move(*type), std::move(*name), std::move(*table), std::move(*sql)});
  }
}

QueueResult<std::vector<SchemaRow>> build_reference_schema() {
  QueueResult<SqliteConnection> db =
      SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                             SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_MEMORY);
  if (!db) return db.failure();
  // exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string script(kQueueSchemaScript);
  if (auto r = db->exec(script.c_str()); !r) return r.failure();
  // The rows own their strings, so they outlive the in-memory database that closes on return.
  return read_schema_rows(*db);
}

namespace {

QueueResult<std::int64_t> pragma_int(const SqliteConnection& db, std::string_view sql) {
  QueueResult<SqliteStatement> stmt = db.prepare(sql);
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  return stmt->column_int(0);
}

constexpr Failure kUnknownSchema{"the file is not an event queue database of a known schema"};

}  // namespace

// The version is tested first, so a file with user_version 2 reports newer(2) whatever its
// application id or tables are.
QueueResult<SchemaVerdict> verify_queue_schema(const SqliteConnection& db) {
  QueueResult<std::int64_t> user_version = pragma_int(db, "PRAGMA user_version");
  if (!user_version) return user_version.failure();
  if (*user_version > kQueueUserVersion) return QueueError::newer(*user_version);
  QueueResult<std::int64_t> application_id = pragma_int(db, "PRAGMA application_id");
  if (!application_id) return application_id.failure();
  QueueResult<std::vector<SchemaRow>> rows = read_schema_rows(db);
  if (!rows) return rows.failure();

  if (*user_version == 0) {
    // A database nobody has written to has zero in both header fields and no catalogue rows.
    // Version 0 with even one table is somebody else's file or an incomplete one.
    if (*application_id == 0 && rows->empty()) return SchemaVerdict::new_file;
    return QueueError::corrupt(kUnknownSchema);
  }
  // Versions above the known one and 0 have already returned, so a version mismatch here means a
  // negative number.
  if (*user_version != kQueueUserVersion || *application_id != kQueueApplicationId) {
    return QueueError::corrupt(kUnknownSchema);
  }
  QueueResult<std::vector<SchemaRow>> reference = build_reference_schema();
  if (!reference) return reference.failure();
  // Extra objects count as a difference too: an added index, or the statistics table that ANALYZE
  // creates, makes the file corrupt by this test.
  if (*rows != *reference) return QueueError::corrupt(kUnknownSchema);

  // This pass reads through the database content, so it comes after the cheaper checks. A healthy
  // file gives the single row "ok"; otherwise the rows describe problems, and the first is enough
  // to decide.
  QueueResult<SqliteStatement> check = db.prepare("PRAGMA quick_check");
  if (!check) return check.failure();
  if (auto r = check->step_one_row(); !r) return r.failure();
  QueueResult<std::optional<std::string>> verdict = check->column_optional_text(0);
  if (!verdict || *verdict != std::optional<std::string>("ok")) {
    return QueueError::corrupt(Failure{"the queue database fails its integrity check"});
  }
  return SchemaVerdict::verified;
}

}  // namespace mivo
