// The service's data directory, %ProgramData%\Norvale: made for the service's
// own principal only, and checked at every start so that the service never runs
// on a tree whose ownership or access lists could let another user read its
// secrets or plant its state.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvale::store {

// <platform root>/ProgramData/Norvale.
Result<std::string> DataDirectory();

// Creates `path` (owner root, mode 0700, no inherited or extended access
// entries) unless it exists, then checks the whole tree: the directory itself
// first, then every entry below it, depth first, in lexical order. Fails with
// "untrusted service data directory: %w" on the first entry that is a symbolic
// link or a mount point, is not owned by root, or lets anyone else in. Nothing in
// the tree is changed or repaired.
Error NewStoreDirectory(const std::string& path);

}  // namespace norvale::store
