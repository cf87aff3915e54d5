/*
 * Stands between SQLite and the platform's VFS so that a test can make one chosen call return an
 * error. SQLite opens files through x_open, which sets up a wrapper around the real file and picks
 * its method table; later calls arrive through that table and are forwarded, the hooked kinds
 * asking fail_now first. The plan is process-wide, so one armed failure covers all wrapped files
 * together. Install before opening the databases under test, since a connection keeps the VFS it
 * was opened with.
 */
#include "mivo/core/events/testing/fault_vfs.h"

#include <sqlite3.h>

#include <cstring>

namespace mivo::testing {
namespace {

struct Plan {
  bool armed = false;
  bool fired = false;
  FaultCall call = FaultCall::open;
  int remaining = 0;
  int code = SQLITE_IOERR;
  bool no_shm = false;
};
Plan g_plan;

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};

// True when this call is the armed one.
bool fail_now(FaultCall call) {
  // Calls of other kinds leave the counter alone. With `remaining` at 3, the first two matching
  // calls bring it to 2 and 1 and go through; the third brings it to 0 and fails. A count of 0 or
  // less fails the first match.
  if (!g_plan.armed || g_plan.call != call) return false;
  if (--g_plan.remaining > 0) return false;
  g_plan.armed = false;
  g_plan.fired = true;
  return true;
}

// SQLite only sees a sqlite3_file pointer, so `base` must stay the first member for the casts in
// x_open and real_of to hold.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // lives right after this struct
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int x_close(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
// An injected failure returns before the real file is touched, so `buf` keeps what it held.
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (fail_now(FaultCall::read)) return g_plan.code;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (fail_now(FaultCall::write)) return g_plan.code;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (fail_now(FaultCall::truncate)) return g_plan.code;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (fail_now(FaultCall::sync)) return g_plan.code;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) {
  if (fail_now(FaultCall::lock)) return g_plan.code;
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
// Releasing a file lock is not counted, so an armed `lock` failure can only strike while one is
// being taken.
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// Shares one counter with x_shm_lock: armed with 2, a map followed by a lock fails the lock.
// SQLite also releases shared-memory locks through xShmLock, so releases count too.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (fail_now(FaultCall::shm)) return g_plan.code;
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (fail_now(FaultCall::shm)) return g_plan.code;
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), off, p); }

const sqlite3_io_methods kWithShm{3,          x_close,       x_read,         x_write,    x_truncate,       x_sync,
                                  x_file_size, x_lock,        x_unlock,       x_check_reserved, x_file_control,
                                  x_sector_size, x_device,    x_shm_map,      x_shm_lock, x_shm_barrier,
                                  x_shm_unmap, x_fetch,       x_unfetch};
// SQLite checks the version before it uses the later entries; at 1 it does not call the null ones.
const sqlite3_io_methods kWithoutShm{1,          x_close,       x_read,   x_write,  x_truncate,       x_sync,
                                     x_file_size, x_lock,       x_unlock, x_check_reserved, x_file_control,
                                     x_sector_size, x_device,   nullptr,  nullptr,  nullptr,
                                     nullptr,     nullptr,      nullptr};

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  // After a failed open SQLite calls xClose only if the method table is set. Starting from null,
  // an injected failure leaves nothing to close.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // Zeroed so that a real open that fails early leaves its pMethods null for the check below.
  std::memset(f->real, 0, static_cast<std::size_t>(g_real->szOsFile));
  // Name and flags are not looked at, so journals and temporary files count as opens just like the
  // main database.
  if (fail_now(FaultCall::open)) return g_plan.code;
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The real file may have set methods it needs to close.
    if (f->real->pMethods) f->base.pMethods = &kWithoutShm;
    return rc;
  }
  f->base.pMethods = g_plan.no_shm ? &kWithoutShm : &kWithShm;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

void fault_vfs_install() {
  // A second run would find this wrapper as the default and store it in `g_real`, and each
  // forwarded call would then call itself without end.
  if (g_real != nullptr) return;
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes per file: the wrapper first, then room for the real VFS's own
  // file structure, where x_open points `real`.
  g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "mivo-fault";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  // SQLite keeps the pointer, so `g_vfs` must outlive its use; the 1 makes it the default for
  // opens that name no VFS.
  sqlite3_vfs_register(&g_vfs, 1);
}

void fault_vfs_arm(FaultCall call, int nth, int code) {
  g_plan.armed = true;
  g_plan.fired = false;
  g_plan.call = call;
  g_plan.remaining = nth;
  g_plan.code = code;
}

// Keeps `fired`, so a test can disarm first and ask afterwards.
void fault_vfs_disarm() { g_plan.armed = false; }
void fault_vfs_set_no_shm(bool on) { g_plan.no_shm = on; }
bool fault_vfs_fired() { return g_plan.fired; }

}  // namespace mivo::testing
