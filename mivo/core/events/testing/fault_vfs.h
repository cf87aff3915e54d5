// A SQLite VFS for tests that wraps the platform's own and fails one chosen
// call: the Nth open, read, write, sync, truncate, lock or shared-memory call
// after arming returns the given result code instead of acting. It can also
// hide shared memory (files without xShm*), so that write-ahead logging cannot
// be used and journal_mode reads back "delete". Installed as the default VFS by
// the test binaries that use it; never part of the library.
#pragma once

namespace mivo::testing {

enum class FaultCall { open, read, write, sync, truncate, lock, shm };

// Registers the VFS as the process default (idempotent).
void fault_vfs_install();
// Fails the `nth` (1-based) call of `call` from now on with `code`, once.
void fault_vfs_arm(FaultCall call, int nth, int code);
void fault_vfs_disarm();
// Files opened while set have no shared-memory methods.
void fault_vfs_set_no_shm(bool on);
// Whether the armed failure has happened.
bool fault_vfs_fired();

}  // namespace mivo::testing
