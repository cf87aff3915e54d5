// The event queue file's schema: the one script that creates it (verification
// compares the statement texts SQLite keeps byte for byte with those of a
// reference built from this script, so it has exactly one spelling), the
// header values that identify a queue file, and the verification of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/events/sqlite_db.h"

namespace mivo {

inline constexpr std::int64_t kQueueApplicationId = 1'096'045'137;
inline constexpr std::int64_t kQueueUserVersion = 1;

extern const std::string_view kQueueSchemaScript;

// One row of "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name".
struct SchemaRow {
  std::string type, name, tbl_name;
  std::optional<std::string> sql;
  friend bool operator==(const SchemaRow&, const SchemaRow&) = default;
};

QueueResult<std::vector<SchemaRow>> read_schema_rows(const SqliteConnection& db);

// The rows of the script run in a private in-memory database.
QueueResult<std::vector<SchemaRow>> build_reference_schema();

enum class SchemaVerdict : std::uint8_t { new_file, verified };

// newer_schema for a user_version above 1; corrupt for another schema or a
// failed quick check; new_file for an empty database.
QueueResult<SchemaVerdict> verify_queue_schema(const SqliteConnection& db);

}  // namespace mivo
