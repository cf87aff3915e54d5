/*
 * Decides from the name alone, without touching the disk, whether a file belongs to the given
 * queue database.
 */
#include "mivo/core/identity/queue_files.h"

#include <algorithm>
#include <array>

namespace mivo {
namespace {

constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};

// Removes one companion at most, so "17-wal-shm" becomes "17-wal" and fails the digit test.
std::string_view without_companion(std::string_view rest) {
  for (const std::string_view suffix : kCompanions) {
    if (rest.ends_with(suffix)) return rest.substr(0, rest.size() - suffix.size());
  }
  return rest;
}

}  // namespace

bool is_queue_file_name(std::string_view name, std::string_view database) {
  // Every name starts with an empty string, so an empty database name is refused outright.
  if (database.empty() || !name.starts_with(database)) return false;
  const std::string_view rest = name.substr(database.size());
  if (rest.empty()) return true;
  if (std::find(kCompanions.begin(), kCompanions.end(), rest) != kCompanions.end()) return true;
  constexpr std::string_view kCorrupt = ".corrupt-";
  if (!rest.starts_with(kCorrupt)) return false;
  const std::string_view digits = without_companion(rest.substr(kCorrupt.size()));
  // all_of is true for empty text, so ".corrupt-" needs the separate check.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace mivo
