// The resolver configuration of a test's namespaces: a file of the test's own,
// bind-mounted over /etc/resolv.conf in a mount namespace that belongs to the
// test alone (ctest starts such a test under "unshare -n -m"). The platform
// changes a namespace's resolver configuration only there, and what it writes
// lands in the test's file, never in the machine's.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvale::testing::netns {

class ResolverFile {
 public:
  // Writes `text` to a file in a fresh folder of its own and mounts it over
  // /etc/resolv.conf. Fails, having mounted nothing, when the calling process
  // shares its mount namespace with its parent (the test runner) or with
  // process 1, or when its parent's cannot be read.
  static Result<std::unique_ptr<ResolverFile>> Mount(const std::string& text);
  ~ResolverFile();
  ResolverFile(const ResolverFile&) = delete;
  ResolverFile& operator=(const ResolverFile&) = delete;

  // /etc/resolv.conf as the namespace's processes read it now.
  static std::string Current();
  // A name lookup through the configuration as a process here makes it (the
  // system resolver reading /etc/resolv.conf): the first A record's address,
  // empty when no answer came.
  static std::string LookUp(const std::string& name);
  // The text it was mounted with.
  const std::string& original() const { return original_; }

 private:
  ResolverFile() = default;
  std::string dir_;
  bool mounted_ = false;
  std::string original_;
};

}  // namespace norvale::testing::netns
