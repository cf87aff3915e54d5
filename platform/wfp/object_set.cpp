// The on-disk form of the engine's objects (see object_set.h): JSON with GUIDs
// in their braced text and byte values in lower-case hexadecimal.
#include "platform/wfp/object_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/fs/atomic_file.h"

namespace norvale::platform::wfp {
namespace {

using nlohmann::ordered_json;

// Turns an object set into one JSON document and back, and keeps that document in the engine's
// folder. Saving encodes the whole set and hands the text to the atomic writer; loading reads the
// file up to this limit of 16 MiB and then decodes it. Faults in the text travel as exceptions
// inside the decoder and leave it as a single error. The encoder and the decoder must agree on
// member names, since a missing member makes the whole document fail.
constexpr std::size_t kObjectFileLimit = 16 << 20;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte of 0x80 or more in a signed char would give a negative index after
  // the shift.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts just what Hex writes: an odd length or an upper-case digit is refused, and empty text
// gives an empty string.
std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (char c : hex.substr(i, 2)) {
      // Each digit moves the one before it up four bits: "a7" gives 10, then 160 | 7 = 167.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else return std::nullopt;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Throws when the member is absent, is not a string or is not a braced GUID, so it has to be
// called inside DecodeObjectSet's try block.
Guid GuidMember(const ordered_json& j, const char* name) {
  auto g = ParseGuid(j.at(name).get<std::string>());
  if (!g) throw std::invalid_argument("bad guid");
  return *g;
}

}  // namespace

// The pointer leads into the vector and lets the caller change the entry in place; adding or
// removing sublayers can leave it dangling.
StoredSublayer* ObjectSet::FindSublayer(const Guid& key) {
  for (auto& s : sublayers)
    if (s.key == key) return &s;
  return nullptr;
}

// Searches from the front, so the earliest entry would win if a key occurred twice. The pointer
// holds only as long as the filters vector is left alone.
const StoredFilter* ObjectSet::FindFilter(const Guid& key) const {
  for (const auto& f : filters)
    if (f.key == key) return &f;
  return nullptr;
}

std::string EngineDir(const std::string& root) { return root + "/wfp"; }

std::string EncodeObjectSet(const ObjectSet& set) {
  // The ordered JSON type keeps members in the order they are added, so equal sets give the same
  // text.
  ordered_json doc = {{"generation", set.generation}, {"nextFilterId", set.next_filter_id}};
  // Made an array from the start, so that a set without entries is written as [] and not as null.
  ordered_json subs = ordered_json::array();
  for (const auto& s : set.sublayers) {
    subs.push_back({{"key", GuidText(s.key)},
                    {"name", s.name},
                    {"description", s.description},
                    {"flags", s.flags},
                    {"weight", s.weight}});
  }
  ordered_json filters = ordered_json::array();
  for (const auto& f : set.filters) {
    ordered_json conds = ordered_json::array();
    for (const auto& c : f.conditions) {
      conds.push_back({{"field", GuidText(c.field)},
                       {"match", c.match},
                       {"type", c.type},
                       {"number", c.number},
                       {"bytes", Hex(c.bytes)}});
    }
    filters.push_back({{"key", GuidText(f.key)},
                       {"id", f.id},
                       {"name", f.name},
                       {"description", f.description},
                       {"flags", f.flags},
                       {"layer", GuidText(f.layer)},
                       {"sublayer", GuidText(f.sublayer)},
                       {"weight", f.weight},
                       {"conditions", conds},
                       {"action", f.action}});
  }
  doc["sublayers"] = subs;
  doc["filters"] = filters;
  // dump throws on a string that is not valid UTF-8, so names and descriptions must be. Condition
  // bytes may hold anything, since Hex has already made them plain digits.
  return doc.dump();
}

// Gives either the complete set or an error; a fault in any entry discards what was read before
// it.
Result<ObjectSet> DecodeObjectSet(std::string_view text) {
  try {
    auto doc = ordered_json::parse(text);
    ObjectSet set;
    set.generation = doc.at("generation").get<std::uint64_t>();
    set.next_filter_id = doc.at("nextFilterId").get<std::uint64_t>();
    for (const auto& s : doc.at("sublayers")) {
      set.sublayers.push_back({.key = GuidMember(s, "key"),
                               .name = s.at("name").get<std::string>(),
                               .description = s.at("description").get<std::string>(),
                               .flags = s.at("flags").get<std::uint32_t>(),
                               .weight = s.at("weight").get<std::uint16_t>()});
    }
    for (const auto& f : doc.at("filters")) {
      StoredFilter out{.key = GuidMember(f, "key"),
                       .id = f.at("id").get<std::uint64_t>(),
                       .name = f.at("name").get<std::string>(),
                       .description = f.at("description").get<std::string>(),
                       .flags = f.at("flags").get<std::uint32_t>(),
                       .layer = GuidMember(f, "layer"),
                       .sublayer = GuidMember(f, "sublayer"),
                       .weight = f.at("weight").get<std::uint64_t>(),
                       .action = f.at("action").get<std::uint32_t>()};
      // Conditions are added after the filter's own fields, because their bytes need a check that
      // can fail before each one is stored.
      for (const auto& c : f.at("conditions")) {
        auto bytes = Unhex(c.at("bytes").get<std::string>());
        if (!bytes) throw std::invalid_argument("bad bytes");
        out.conditions.push_back({.field = GuidMember(c, "field"),
                                  .match = c.at("match").get<std::uint32_t>(),
                                  .type = c.at("type").get<std::uint32_t>(),
                                  .number = c.at("number").get<std::uint64_t>(),
                                  .bytes = std::move(*bytes)});
      }
      set.filters.push_back(std::move(out));
    }
    return set;
  } catch (const std::exception&) {
    // Damage is reported and not read as an empty set, so a caller can tell it from a store that
    // was never written.
    return Error::New("filtering engine store is damaged");
  }
}

Result<ObjectSet> LoadObjectSet(const std::string& root) {
  std::string path = EngineDir(root) + "/objects.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A store not yet written starts at generation 0 with 1 as the next filter id. Any other
    // failure to open is an error, including a symbolic link in place of the file, which
    // O_NOFOLLOW refuses.
    if (errno == ENOENT) return ObjectSet{};
    return Error::Sys(errno, "open filtering engine store");
  }
  std::string doc;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first, because close may change errno.
      int e = errno;
      ::close(fd);
      return Error::Sys(e, "read filtering engine store");
    }
    if (n == 0) break;
    doc.append(buf, static_cast<std::size_t>(n));
    // Checked after each piece and not at the end, so that an oversized file takes up at most one
    // buffer more than the limit.
    if (doc.size() > kObjectFileLimit) {
      ::close(fd);
      return Error::New("filtering engine store is too large");
    }
  }
  ::close(fd);
  return DecodeObjectSet(doc);
}

// The text is complete before the writer is called, so a failure to encode leaves the stored file
// as it was.
Error SaveObjectSet(const std::string& root, const ObjectSet& set) {
  return WriteFileAtomic(EngineDir(root) + "/objects.json", EncodeObjectSet(set), ".objects-");
}

}  // namespace norvale::platform::wfp
