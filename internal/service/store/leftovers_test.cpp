/*
 * Fills one temporary data directory with files, folders and links whose names do or do not match
 * the clean-up patterns, runs RemoveLeftovers once and compares what remains with the table. A
 * folder outside the tree is the target of the links and shows whether one was followed. A second
 * call on a missing path must stay silent.
 */
#include "internal/service/store/leftovers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace norvale::store {
namespace {

namespace fs = std::filesystem;

TEST(RemoveLeftoversTest, RemovesAttemptFoldersAndTemporaryFilesOnly) {
  char tmpl[] = "/tmp/norvale-leftovers-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string outside = dir + "-outside";
  fs::create_directories(outside + "/keep");

  enum class Kind { kFile, kDir, kDirWithContent, kLinkToDir };
  struct Case {
    std::string path;
    Kind kind;
    bool removed;
  } cases[] = {
      {.path = "openvpn-123", .kind = Kind::kDirWithContent, .removed = true},
      {.path = "openvpn-notes", .kind = Kind::kFile, .removed = false},
      {.path = "openvpn-link", .kind = Kind::kLinkToDir, .removed = false},
      {.path = "openvpn.log", .kind = Kind::kFile, .removed = false},
      {.path = ".state-1a2b", .kind = Kind::kFile, .removed = true},
      {.path = ".state-dir", .kind = Kind::kDirWithContent, .removed = true},
      {.path = ".state-link", .kind = Kind::kLinkToDir, .removed = true},
      {.path = "state.json", .kind = Kind::kFile, .removed = false},
      {.path = "analytics/.state-9f", .kind = Kind::kFile, .removed = true},
      {.path = "analytics/state.json", .kind = Kind::kFile, .removed = false},
      {.path = "analytics/openvpn-1", .kind = Kind::kDir, .removed = false},
      {.path = "sdk/.state-x", .kind = Kind::kFile, .removed = false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir + "/" + c.path;
    // Makes analytics and sdk when a case first needs them. The clean-up does not look inside sdk,
    // so a matching name there stays.
    fs::create_directories(p.parent_path());
    switch (c.kind) {
      case Kind::kFile: std::ofstream(p) << "x"; break;
      case Kind::kDir: fs::create_directory(p); break;
      case Kind::kDirWithContent:
        fs::create_directories(p / "sub");
        std::ofstream(p / "sub" / "f") << "x";
        break;
      case Kind::kLinkToDir: fs::create_directory_symlink(outside, p); break;
    }
  }

  std::vector<std::string> logged;
  // Only failed removals are logged, so an empty list means that each attempted removal worked.
  RemoveLeftovers(dir, [&](std::string_view m) { logged.emplace_back(m); });
  EXPECT_TRUE(logged.empty());
  for (const auto& c : cases) {
    // symlink_status examines the link itself. A plain exists would follow it and answer for the
    // target, which is meant to stay.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir + "/" + c.path)), c.removed) << c.path;
  }
  EXPECT_TRUE(fs::exists(outside + "/keep"));  // links are removed, never followed

  // A data directory without the analytics folder, or none at all, is fine.
  RemoveLeftovers(dir + "/missing", [&](std::string_view m) { logged.emplace_back(m); });
  EXPECT_TRUE(logged.empty());

  fs::remove_all(dir);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace norvale::store
