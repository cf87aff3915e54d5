/*
 * Runs the name test over a table of names that a reset removes and near misses that it must leave
 * alone.
 */
#include "mivo/core/identity/queue_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo {
namespace {

TEST(QueueFiles, NameTable) {
  const std::string p = "event_queue.sqlite3";
  struct Case {
    std::string name;
    bool removed;
  };
  // ".corrupt--wal" has a companion but no digits, and "-wal2" only begins like a companion.
  const std::vector<Case> cases = {
      {p, true},
      {p + "-wal", true},
      {p + "-shm", true},
      {p + "-journal", true},
      {p + ".corrupt-17", true},
      {p + ".corrupt-17-wal", true},
      {p + ".corrupt-1700000000123-shm", true},
      {p + ".corrupt-0-journal", true},
      {p + ".corrupt-x", false},
      {p + ".corrupt-", false},
      {p + ".corrupt--wal", false},
      {p + ".corrupt-17-wal-shm", false},
      {p + ".corrupt-17x", false},
      {p + "-wal2", false},
      {p + ".bak", false},
      {"event_queue.sqlite", false},
      {"installation_identity", false},
      {"x" + p, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_queue_file_name(c.name, p), c.removed) << c.name;
  // With an empty database name no file may match, or a reset would reach unrelated files.
  EXPECT_FALSE(is_queue_file_name("anything", ""));
}

}  // namespace
}  // namespace mivo
