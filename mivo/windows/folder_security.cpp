/*
 * Translates a folder's owner, mode bits and POSIX ACLs into an access list with Windows-style
 * rights, which rules written for that form can then judge. Facts are first read from an open
 * descriptor, with the ACL attributes kept as raw bytes. The model is then built from those facts
 * without further system calls. Mode bits are turned into a small ACL in the same byte form, so
 * both sources run through one parser and one translation. Data that cannot be understood is
 * marked in the model instead of being dropped.
 */
#include "mivo/windows/folder_security.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include <cstring>
#include <vector>

namespace mivo::windows {
namespace {

// Bits of a Windows access mask, used by folder_rights for the read and execute permissions.
constexpr std::uint32_t kListDirectory = 0x00000001;
constexpr std::uint32_t kTraverse = 0x00000020;
constexpr std::uint32_t kReadControl = 0x00020000;

// The kernel's xattr form of an ACL: a 4-byte version (2), then 8-byte entries
// of tag (16 bits), permissions (16 bits) and id (32 bits), little-endian.
constexpr std::uint32_t kAclVersion = 2;
// Entry tags. The owner and owning-group entries take their identity from the folder, and only
// kUser and kGroup use the entry's id.
constexpr std::uint16_t kUserObj = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroupObj = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;

struct RawAclEntry {
  std::uint16_t tag = 0;
  std::uint16_t permissions = 0;
  std::uint32_t id = 0;
};

// Reads up to four bytes, lowest first: 02 00 00 00 gives 2. The caller must keep at + size within
// the string. The cast through unsigned char stops a byte of 0x80 or more from being sign-extended
// over the higher bits.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The flags keep two failures apart, because they end differently in the model: a torn value marks
// the list unreadable, while an unknown version becomes one entry of type `other`. In both cases
// `entries` is empty.
struct ParsedAcl {
  bool readable = true;
  bool known_version = true;
  std::vector<RawAclEntry> entries;
};

ParsedAcl parse_acl(const std::string& raw) {
  ParsedAcl out;
  // A whole value is 4 + 8n bytes: 28 bytes hold three entries, 30 are torn. The version alone is
  // valid and gives no entries. This check also keeps the reads below in range.
  if (raw.size() < 4 || (raw.size() - 4) % 8 != 0) {
    out.readable = false;
    return out;
  }
  if (little_endian(raw, 0, 4) != kAclVersion) {
    out.known_version = false;
    return out;
  }
  for (std::size_t at = 4; at < raw.size(); at += 8) {
    out.entries.push_back({.tag = static_cast<std::uint16_t>(little_endian(raw, at, 2)),
                           .permissions = static_cast<std::uint16_t>(little_endian(raw, at + 2, 2)),
                           .id = little_endian(raw, at + 4, 4)});
  }
  return out;
}

// Adds the entries one ACL grants; `mode` is the folder's for the owner's
// right to delete children in a sticky folder.
void add_acl_entries(const ParsedAcl& acl, const FolderFacts& folder, const PrincipalMap& principals, bool inherited,
                     SecurityModel& model) {
  const bool sticky = (folder.mode & S_ISVTX) != 0;
  auto add = [&](AccessEntryType type, Principal who, std::uint32_t mask) {
    if (type == AccessEntryType::allow && mask == 0) return;  // grants nothing: not an entry
    // Needs an access list that is already set; folder_security_model starts it as an empty
    // vector.
    model.access_list->push_back(
        {.type = type, .principal = who, .mask = mask, .inherit_only = inherited, .inheritable = inherited});
  };
  if (!acl.readable) {
    model.entries_readable = false;
    return;
  }
  if (!acl.known_version) {
    add(AccessEntryType::other, Principal::other, 0);
    return;
  }
  // Without a mask entry nothing is cut. The mask is looked up in a pass of its own, so it applies
  // wherever it stands in the list. Permissions 7 under mask 5 leave 5, which takes away write.
  unsigned mask = 07;
  for (const RawAclEntry& e : acl.entries) {
    if (e.tag == kMask) mask = e.permissions & 07;
  }
  for (const RawAclEntry& e : acl.entries) {
    const unsigned perms = e.permissions & 07;
    switch (e.tag) {
      case kUserObj:
        // The mask does not limit the owner, and the sticky bit does not stop the folder's owner
        // from deleting children.
        add(AccessEntryType::allow, principals.user(folder.owner), folder_rights(perms, true));
        break;
      case kUser:
        add(AccessEntryType::allow, principals.user(e.id), folder_rights(perms & mask, !sticky));
        break;
      case kGroupObj:
        add(AccessEntryType::allow, principals.group(folder.group), folder_rights(perms & mask, !sticky));
        break;
      case kGroup:
        add(AccessEntryType::allow, principals.group(e.id), folder_rights(perms & mask, !sticky));
        break;
      case kMask:
        break;
      case kOther:
        // The mask does not apply to everyone else, but the sticky bit does.
        add(AccessEntryType::allow, Principal::other, folder_rights(perms, !sticky));
        break;
      default:
        // An unknown tag still leaves an entry with no rights, so the rules can see it.
        add(AccessEntryType::other, Principal::other, 0);
        break;
    }
  }
}

}  // namespace

// Only id 0 is recognised: user 0 counts as the system and group 0 as administrators.
PrincipalMap root_principal_map() {
  return {.user = [](uid_t uid) { return uid == 0 ? Principal::system : Principal::other; },
          .group = [](gid_t gid) { return gid == 0 ? Principal::administrators : Principal::other; }};
}

// Read and execute, permissions 5, give 0x00020021. Write adds the rights to create files and
// folders, and deletion of children only if the caller allows it.
std::uint32_t folder_rights(unsigned permissions, bool may_delete_children) {
  std::uint32_t rights = 0;
  if (permissions & 04) rights |= kListDirectory | kReadControl;
  if (permissions & 02) rights |= kAccessAddFile | kAccessAddSubdirectory | (may_delete_children ? kAccessDeleteChild : 0);
  if (permissions & 01) rights |= kTraverse;
  return rights;
}

// An access ACL replaces the mode bits. Without one, mode 0750 gives the owner 7 and the group 5,
// and the entry for everyone is left out because it grants nothing. A default ACL adds
// inherit-only entries in either case.
SecurityModel folder_security_model(const FolderFacts& folder, const PrincipalMap& principals) {
  SecurityModel model{.owner = principals.user(folder.owner), .access_list = std::vector<AccessEntry>{}};
  if (folder.access_acl) {
    add_acl_entries(parse_acl(*folder.access_acl), folder, principals, false, model);
  } else {
    // Mode bits alone: the minimal ACL of owner, group and everyone.
    const unsigned m = folder.mode;
    std::string minimal(4, '\0');
    minimal[0] = static_cast<char>(kAclVersion);
    // Tags and permissions fit in one byte, so the upper bytes are zero. The id is zero as well,
    // since these three tags do not use it.
    auto push = [&](std::uint16_t tag, unsigned perms) {
      const char entry[8] = {static_cast<char>(tag), 0, static_cast<char>(perms), 0, 0, 0, 0, 0};
      minimal.append(entry, 8);
    };
    push(kUserObj, (m >> 6) & 07);
    push(kGroupObj, (m >> 3) & 07);
    push(kOther, m & 07);
    add_acl_entries(parse_acl(minimal), folder, principals, false, model);
  }
  if (folder.default_acl) add_acl_entries(parse_acl(*folder.default_acl), folder, principals, true, model);
  return model;
}

namespace {

// One ACL attribute: absent when the folder has none, false on another failure.
// Read raw rather than through libacl: an ACL libacl refuses (an unknown version
// or tag, a torn value) must reach the rules as a refused entry, not an error.
bool read_acl_attribute(int fd, const char* attribute, std::optional<std::string>& out, int& error) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, attribute, nullptr, 0);
    if (size < 0) {
      // No attribute, or a file system without ACL support, counts as success with `out` left
      // empty, so the mode bits decide.
      if (errno == ENODATA || errno == ENOTSUP) return true;
      error = errno;
      return false;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, attribute, value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew between the two calls
      if (errno == ENODATA) return true;
      error = errno;
      return false;
    }
    // The value may have shrunk since its size was asked; leftover zero bytes would be parsed as
    // entries or make it look torn.
    value.resize(static_cast<std::size_t>(got));
    out = std::move(value);
    return true;
  }
}

}  // namespace

// Everything is read through one descriptor, so the facts belong to the same folder even if its
// path changes meanwhile. A failure of one step discards them all and leaves its error number in
// `error`.
std::optional<FolderFacts> read_folder_facts(int fd, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) {
    error = errno;
    return std::nullopt;
  }
  FolderFacts facts{.owner = st.st_uid, .group = st.st_gid, .mode = st.st_mode};
  if (!read_acl_attribute(fd, "system.posix_acl_access", facts.access_acl, error)) return std::nullopt;
  if (!read_acl_attribute(fd, "system.posix_acl_default", facts.default_acl, error)) return std::nullopt;
  return facts;
}

}  // namespace mivo::windows
