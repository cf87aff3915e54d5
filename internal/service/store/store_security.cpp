/*
 * Reads who owns a path and whom its access lists name into plain values, then judges those values
 * in a second step that touches no file. The owner comes from lstat; the access list and, for a
 * directory, the default list are then appended to one vector, and a failed read of either returns
 * an error instead of a partial result. Validation stops at the first rule broken.
 */
#include "internal/service/store/store_security.h"

#include <acl/libacl.h>
#include <cerrno>
#include <sys/acl.h>
#include <sys/stat.h>

namespace norvale::store {
namespace {

constexpr std::uint32_t kTrustedId = 0;

// Appends the entries of one ACL. The owner and owning-group entries name the
// entry's owner and group; the mask only limits other entries and grants nothing.
Error AppendEntries(acl_t acl, const struct stat& st, bool inherited, std::vector<AccessEntry>& out) {
  acl_entry_t entry;
  // The mask case's continue also runs the loop's step, so it moves on to the next entry instead
  // of fetching the first one again.
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int got = acl_get_entry(acl, which, &entry);
    if (got == 0) return {};
    if (got < 0) return Error::Sys(errno, "read access-control entry");
    acl_tag_t tag;
    acl_permset_t permset;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0) {
      return Error::Sys(errno, "read access-control entry");
    }
    std::uint32_t perms = 0;
    // The bits add up as in a mode digit: read and write without execute give 4 + 2 = 6.
    if (acl_get_perm(permset, ACL_READ) == 1) perms |= 4;
    if (acl_get_perm(permset, ACL_WRITE) == 1) perms |= 2;
    if (acl_get_perm(permset, ACL_EXECUTE) == 1) perms |= 1;
    Principal who;
    switch (tag) {
      case ACL_USER_OBJ:
        who = {.kind = Principal::Kind::kUser, .id = st.st_uid};
        break;
      case ACL_GROUP_OBJ:
        who = {.kind = Principal::Kind::kGroup, .id = st.st_gid};
        break;
      case ACL_USER:
      case ACL_GROUP: {
        void* q = acl_get_qualifier(entry);
        if (q == nullptr) return Error::Sys(errno, "read access-control entry");
        // The qualifier is memory that libacl allocated for the caller, so the id is copied out
        // before it is freed.
        std::uint32_t id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
        acl_free(q);
        who = {.kind = tag == ACL_USER ? Principal::Kind::kUser : Principal::Kind::kGroup, .id = id};
        break;
      }
      // Entries keep their own bits, not those left after the mask: a user entry rwx under a mask
      // of r-- is recorded as 7, not 4.
      case ACL_MASK:
        continue;
      case ACL_OTHER:
        who = {.kind = Principal::Kind::kEveryone};
        break;
      default:
        who = {.kind = Principal::Kind::kUnsupported};
        break;
    }
    out.push_back({.who = who, .perms = perms, .inherited_by_new_entries = inherited});
  }
}

// Through libacl: an ACL it cannot read (an unknown version or tag, a torn
// value) fails the read, and with it the store's check.
Error ReadAcl(const std::string& path, acl_type_t type, const struct stat& st, std::vector<AccessEntry>& out) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return Error::Sys(errno, "read access list of " + path);
  Error err = AppendEntries(acl, st, type == ACL_TYPE_DEFAULT, out);
  acl_free(acl);
  return err;
}

bool Trusted(const Principal& who) {
  switch (who.kind) {
    case Principal::Kind::kUser:
    case Principal::Kind::kGroup:
      return who.id == kTrustedId;
    case Principal::Kind::kEveryone:
    case Principal::Kind::kUnsupported:
      return false;
  }
  return false;
}

}  // namespace

Result<StoreSecurity> ReadStoreSecurity(const std::string& path, bool is_directory) {
  struct stat st{};
  // lstat describes a link itself while acl_get_file follows it, so owner and entries belong to
  // the same object only if the path is no symbolic link.
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys(errno, "read owner of " + path);
  StoreSecurity out{.owner = st.st_uid};
  if (Error err = ReadAcl(path, ACL_TYPE_ACCESS, st, out.entries)) return err;
  if (is_directory) {
    // A directory without a default list yields an empty one, which adds no entries and is no
    // error.
    if (Error err = ReadAcl(path, ACL_TYPE_DEFAULT, st, out.entries)) return err;
  }
  return out;
}

Error ValidateStoreSecurity(const StoreSecurity& security) {
  if (security.owner != kTrustedId) return Error::New("untrusted owner; run installer repair");
  for (const auto& entry : security.entries) {
    // Tested before the permissions, so an unknown kind is refused even when its bits are 0.
    if (entry.who.kind == Principal::Kind::kUnsupported) {
      return Error::New("service data contains an unsupported access-control entry");
    }
    // With owner and group 0, mode 0750 passes because everyone has 0; mode 0755 gives everyone 5
    // and fails.
    if (entry.perms != 0 && !Trusted(entry.who)) {
      return Error::New("service data grants access to an untrusted principal");
    }
  }
  return {};
}

}  // namespace norvale::store
