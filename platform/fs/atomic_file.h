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

// Told that a write took effect but its folder could not be flushed.
using FolderNotFlushed = std::function<void(const Error& err)>;

// The same for writers whose write has taken effect once the rename is done:
// every reader already sees the new content, so a failed flush of the folder
// afterwards goes to `not_flushed` and the write succeeds.
Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix, mode_t mode,
                      const FolderNotFlushed& not_flushed);

// Flushes a folder's entries to the disk, so a rename or removal in it
// survives a crash of the machine.
Error SyncFolder(const std::string& folder);

// Called with the folder before each SyncFolder; a returned error fails it.
// Tests only.
using FolderSyncHook = std::function<Error(const std::string& folder)>;
void SetFolderSyncHookForTest(FolderSyncHook hook);

}  // namespace norvale::platform
