// Atomic replacement of a file: a temporary file in the same folder, written,
// flushed, renamed over the target, then the folder flushed, so a crash leaves
// either the old or the new content and never a torn or empty file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace norvale::platform {

// The steps of an atomic write, for failure injection in tests.
enum class AtomicStep { kCreate, kWrite, kSync, kClose, kRename, kSyncDir };

// Called before each step; a returned error fails that step. Tests only.
using AtomicFaultHook = std::function<Error(AtomicStep)>;
void SetAtomicFaultHookForTest(AtomicFaultHook hook);

// Writes `data` to `path` atomically. The temporary file is created 0600 (or
// `mode`) with O_NOFOLLOW in the target's folder, named `temp_prefix` plus a
// random suffix, and removed on every way out that does not rename it.
Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                      mode_t mode = 0600);

}  // namespace norvale::platform
