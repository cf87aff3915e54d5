// Test builds of norvale-service take their lab settings from files a test
// writes under the platform root: "<platform root>/lab/<name>", a JSON object.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/json_value.h"
#include "platform/fs/root.h"

namespace norvale::testing::service {

// The whole text of `path`; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Lab {
  std::string folder;  // "<platform root>/lab"
  json::Value settings;
};

// The lab folder and the settings object in its file `name`; nothing when
// there is no platform root, or the file is missing or holds no object.
inline std::optional<Lab> ReadLab(const std::string& name) {
  auto root = platform::PlatformRoot();
  if (!root.ok()) return std::nullopt;
  Lab lab{.folder = *root + "/lab", .settings = {}};
  auto doc = json::Parse(ReadAll(lab.folder + "/" + name));
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  lab.settings = std::move(*doc);
  return lab;
}

}  // namespace norvale::testing::service
