// The filtering engine's committed objects as they are kept on disk: the
// sublayers and filters by GUID key, in the order they were added, with the
// generation that every commit advances. One file under the platform root
// holds it ("wfp/objects.json"); a transaction works on a copy of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/wfp/guid.h"

namespace norvale::platform::wfp {

struct StoredCondition {
  Guid field;
  std::uint32_t match = 0;
  std::uint32_t type = 0;
  std::uint64_t number = 0;  // numeric types
  std::string bytes;         // blobs and security descriptors, copied
  bool operator==(const StoredCondition&) const = default;
};

struct StoredSublayer {
  Guid key;
  std::string name;
  std::string description;
  std::uint32_t flags = 0;
  std::uint16_t weight = 0;
  bool operator==(const StoredSublayer&) const = default;
};

struct StoredFilter {
  Guid key;
  std::uint64_t id = 0;
  std::string name;
  std::string description;
  std::uint32_t flags = 0;
  Guid layer;
  Guid sublayer;
  std::uint64_t weight = 0;
  std::vector<StoredCondition> conditions;
  std::uint32_t action = 0;
  bool operator==(const StoredFilter&) const = default;
};

struct ObjectSet {
  std::uint64_t generation = 0;
  std::uint64_t next_filter_id = 1;
  std::vector<StoredSublayer> sublayers;
  std::vector<StoredFilter> filters;
  bool operator==(const ObjectSet&) const = default;

  StoredSublayer* FindSublayer(const Guid& key);
  const StoredFilter* FindFilter(const Guid& key) const;
};

// <root>/wfp: the engine's folder (objects, transaction lock).
std::string EngineDir(const std::string& root);

// Reads the committed set; a missing file is the empty set.
Result<ObjectSet> LoadObjectSet(const std::string& root);
// Replaces the committed set atomically.
Error SaveObjectSet(const std::string& root, const ObjectSet& set);

std::string EncodeObjectSet(const ObjectSet& set);
Result<ObjectSet> DecodeObjectSet(std::string_view doc);

}  // namespace norvale::platform::wfp
