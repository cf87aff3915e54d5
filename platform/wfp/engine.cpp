// The filtering-engine stand-in (see engine.h). The process keeps its open
// sessions and handed-out blobs in a registry so that handles and frees are
// checked; the objects themselves live only in the store.
#include "platform/wfp/engine.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.h"
#include "platform/fs/root.h"
#include "platform/wfp/app_identity.h"
#include "platform/wfp/enforcement.h"
#include "platform/wfp/object_set.h"
#include "platform/wfp/transaction_lock.h"

namespace norvale::platform::wfp {

// Carries out the engine calls on a session that holds at most one transaction. A handle is looked
// up in a registry under g_mu, and the call then works under the session's own mutex. Changes go
// to the transaction's private copy; a change made with no transaction open is wrapped in a begin
// and a commit. Commit writes the table, then the store, and puts the old table back if the store
// cannot be written.
struct WfpEngineSession {
  // Guards the fields below. It is taken only after g_mu has been released, so the two are never
  // held together and cannot deadlock.
  std::mutex mu;
  std::string root;
  std::chrono::milliseconds wait{kDefaultTxnWaitMs};
  // Begin sets lock, before and copy together and Abort clears them together; a present copy is
  // what marks an open transaction.
  std::optional<TransactionLock> lock;
  std::optional<ObjectSet> before;  // the committed set at begin
  std::optional<ObjectSet> copy;    // the transaction's private copy
};

namespace {

std::mutex g_mu;
// The handle is the session's address, used as a key, so an unknown or closed handle is refused
// without being dereferenced. The shared pointer keeps a session alive for a call that found it
// just before another thread closed it.
std::map<WfpEngineSession*, std::shared_ptr<WfpEngineSession>> g_sessions;
std::set<void*> g_blobs;
int g_fault_nth = 0;
std::uint32_t g_fault_code = 0;
int g_calls = 0;

// Counts a call; the failure code when the hook picks it.
std::uint32_t Counted() {
  std::lock_guard lock(g_mu);
  ++g_calls;
  // Equality makes the hook fail a single call: with nth = 3, calls 1 and 2 pass, 3 fails and 4
  // passes again.
  if (g_fault_nth > 0 && g_calls == g_fault_nth) return g_fault_code;
  return ERROR_SUCCESS;
}

std::shared_ptr<WfpEngineSession> Find(WfpEngineHandle h) {
  std::lock_guard lock(g_mu);
  auto it = g_sessions.find(h);
  return it == g_sessions.end() ? nullptr : it->second;
}

bool KnownLayer(const Guid& layer) {
  return layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4 || layer == FWPM_LAYER_ALE_AUTH_CONNECT_V6 ||
         layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 || layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
}

// Loads the set only after taking the lock, so no other transaction can commit between the read
// and this one's commit. The lock stays in a local until the load has succeeded; an early return
// releases it and leaves the session unchanged.
std::uint32_t Begin(WfpEngineSession& s) {
  if (s.copy) return FWP_E_TXN_IN_PROGRESS;
  auto lock = TransactionLock::Acquire(s.root, s.wait);
  if (!lock.ok()) return Is(lock.error(), ErrLockTimeout) ? FWP_E_TIMEOUT : ERROR_GEN_FAILURE;
  auto set = LoadObjectSet(s.root);
  if (!set.ok()) {
    Logf("filtering engine: begin: {}", set.error());
    return ERROR_GEN_FAILURE;
  }
  s.lock.emplace(std::move(*lock));
  s.before = *set;
  s.copy = std::move(*set);
  return ERROR_SUCCESS;
}

// Also serves sessions without a transaction, where the resets do nothing. The lock goes last,
// after the state it protects.
void Abort(WfpEngineSession& s) {
  s.copy.reset();
  s.before.reset();
  s.lock.reset();
}

std::uint32_t Commit(WfpEngineSession& s) {
  if (!s.copy) return FWP_E_NO_TXN_IN_PROGRESS;
  ObjectSet& next = *s.copy;
  // Counts from the set loaded at begin: 4 becomes 5. The number goes into both table and store,
  // and an open compares the two.
  next.generation = s.before->generation + 1;
  std::uint32_t code = ERROR_SUCCESS;
  // The table first: a death between the two leaves a table newer than the
  // store, which the next engine open projects again from the store.
  if (auto err = Enforce(s.root, next)) {
    Logf("filtering engine: commit: {}", err);
    code = ERROR_GEN_FAILURE;
  } else if (auto err = SaveObjectSet(s.root, next)) {
    Logf("filtering engine: commit: {}", err);
    // The store still holds the old set, so the table has to go back to it. If that fails too, it
    // is only logged and the caller still gets ERROR_WRITE_FAULT.
    if (auto undo = Enforce(s.root, *s.before)) Logf("filtering engine: restore the previous table: {}", undo);
    code = ERROR_WRITE_FAULT;
  }
  // Success and failure both end the transaction, so after a failed commit the caller has to begin
  // again.
  Abort(s);
  return code;
}

// Runs `op` on the session's transaction, or on one of its own when none is open.
template <typename Op>
std::uint32_t InTransaction(WfpEngineSession& s, Op op) {
  // An error here does not abort: earlier changes in the caller's transaction stay. An op
  // therefore has to make its checks before it changes the set.
  if (s.copy) return op(*s.copy);
  if (auto code = Begin(s)) return code;
  if (auto code = op(*s.copy)) {
    Abort(s);
    return code;
  }
  return Commit(s);
}

// Widens the value to 64 bits. Only the 64-bit type is held by pointer and can be null; out is
// untouched on failure.
std::uint32_t ReadNumber(const WfpValue& v, std::uint64_t& out) {
  switch (v.Type) {
    case FWP_UINT8: out = v.Value.Uint8; return ERROR_SUCCESS;
    case FWP_UINT16: out = v.Value.Uint16; return ERROR_SUCCESS;
    case FWP_UINT32: out = v.Value.Uint32; return ERROR_SUCCESS;
    case FWP_UINT64:
      if (!v.Value.Uint64) return FWP_E_NULL_POINTER;
      out = *v.Value.Uint64;
      return ERROR_SUCCESS;
    default: return FWP_E_TYPE_MISMATCH;
  }
}

std::uint32_t ReadCondition(const WfpCondition& c, StoredCondition& out) {
  out.field = c.Key;
  out.match = c.Match;
  out.type = c.Value.Type;
  if (c.Value.Type == FWP_BYTE_BLOB_TYPE || c.Value.Type == FWP_SECURITY_DESCRIPTOR_TYPE) {
    const WfpBlob* b = c.Value.Value.ByteBlob;
    // A null Data pointer is accepted only with size 0.
    if (!b || (b->Size && !b->Data)) return FWP_E_NULL_POINTER;
    out.bytes.assign(reinterpret_cast<const char*>(b->Data), b->Size);
    return ERROR_SUCCESS;
  }
  return ReadNumber(c.Value, out.number);
}

// Validates the caller's record and copies its strings and conditions. Whether the sublayer exists
// and the key is unused is left to FwpmFilterAdd0, which has the set. On failure out may be partly
// filled and has to be thrown away.
std::uint32_t BuildFilter(const WfpFilter& f, StoredFilter& out) {
  if (!f.Display.Name) return FWP_E_NULL_DISPLAY_NAME;
  if (!KnownLayer(f.Layer)) return FWP_E_LAYER_NOT_FOUND;
  if (f.Action.Type != FWP_ACTION_BLOCK && f.Action.Type != FWP_ACTION_PERMIT) return FWP_E_INVALID_ACTION_TYPE;
  if (f.Count && !f.Conditions) return FWP_E_NULL_POINTER;
  out.key = f.Key;
  out.name = f.Display.Name;
  out.description = f.Display.Description ? f.Display.Description : "";
  out.flags = f.Flags;
  out.layer = f.Layer;
  out.sublayer = f.Sublayer;
  out.action = f.Action.Type;
  // An empty weight leaves the default of StoredFilter in place.
  if (f.Weight.Type != FWP_EMPTY) {
    if (f.Weight.Type != FWP_UINT8 && f.Weight.Type != FWP_UINT64) return FWP_E_TYPE_MISMATCH;
    if (auto code = ReadNumber(f.Weight, out.weight)) return code;
  }
  for (std::uint32_t i = 0; i < f.Count; ++i) {
    StoredCondition c;
    if (auto code = ReadCondition(f.Conditions[i], c)) return code;
    out.conditions.push_back(std::move(c));
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t FwpmEngineOpen0(const char* serverName, std::uint32_t authnService, const void* authIdentity,
                              const WfpSession* session, WfpEngineHandle* engineHandle) {
  // Counting comes before the argument checks, so refused calls count for the hook too.
  if (auto code = Counted()) return code;
  if (!engineHandle || serverName || authIdentity || authnService != RPC_C_AUTHN_WINNT) return ERROR_INVALID_PARAMETER;
  // Objects here outlive the session that added them, which does not fit a dynamic session.
  if (session && (session->Flags & FWPM_SESSION_FLAG_DYNAMIC)) return ERROR_NOT_SUPPORTED;
  auto root = PlatformRoot();
  if (!root.ok()) {
    Logf("filtering engine: open: {}", root.error());
    return ERROR_PATH_NOT_FOUND;
  }
  auto s = std::make_shared<WfpEngineSession>();
  s->root = *root;
  // A timeout of 0 means the default wait, not no wait.
  if (session && session->TxnWaitTimeoutInMSec) s->wait = std::chrono::milliseconds(session->TxnWaitTimeoutInMSec);
  // A table that another generation left (a death between table and store, or
  // a fresh namespace) is brought in line with the store, unless a transaction
  // is running, whose commit will do it.
  if (auto lock = TransactionLock::Acquire(s->root, std::chrono::milliseconds(0)); lock.ok()) {
    // The lock is held until the table is written, so no commit can slip in between and have its
    // newer table overwritten by this set.
    auto set = LoadObjectSet(s->root);
    Error err = set.ok() ? ReprojectIfStale(s->root, *set) : set.error();
    if (err) {
      Logf("filtering engine: open: {}", err);
      return ERROR_GEN_FAILURE;
    }
  }
  // Registration comes last, so a failed open leaves no session behind.
  std::lock_guard lock(g_mu);
  g_sessions[s.get()] = s;
  *engineHandle = s.get();
  return ERROR_SUCCESS;
}

std::uint32_t FwpmEngineClose0(WfpEngineHandle h) {
  std::shared_ptr<WfpEngineSession> s;
  {
    // The handle leaves the registry first, so new calls are refused while this one waits for the
    // session.
    std::lock_guard lock(g_mu);
    auto it = g_sessions.find(h);
    if (it == g_sessions.end()) return ERROR_INVALID_HANDLE;
    s = std::move(it->second);
    g_sessions.erase(it);
  }
  // Waits for a call still running on the session. The guard is declared after s and so unlocks
  // the mutex before the last reference can destroy it.
  std::lock_guard lock(s->mu);
  Abort(*s);
  return ERROR_SUCCESS;
}

std::uint32_t FwpmTransactionBegin0(WfpEngineHandle h, std::uint32_t flags) {
  if (auto code = Counted()) return code;
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  if (flags != 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(s->mu);
  return Begin(*s);
}

std::uint32_t FwpmTransactionCommit0(WfpEngineHandle h) {
  if (auto code = Counted()) return code;
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(s->mu);
  return Commit(*s);
}

std::uint32_t FwpmTransactionAbort0(WfpEngineHandle h) {
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(s->mu);
  if (!s->copy) return FWP_E_NO_TXN_IN_PROGRESS;
  Abort(*s);
  return ERROR_SUCCESS;
}

std::uint32_t FwpmSubLayerAdd0(WfpEngineHandle h, const WfpSublayer* sub, const void* /*sd*/) {
  if (auto code = Counted()) return code;
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!sub) return FWP_E_NULL_POINTER;
  if (!sub->Display.Name) return FWP_E_NULL_DISPLAY_NAME;
  std::lock_guard lock(s->mu);
  return InTransaction(*s, [&](ObjectSet& set) -> std::uint32_t {
    if (set.FindSublayer(sub->Key)) return FWP_E_ALREADY_EXISTS;
    set.sublayers.push_back({.key = sub->Key,
                             .name = sub->Display.Name,
                             .description = sub->Display.Description ? sub->Display.Description : "",
                             .flags = sub->Flags,
                             .weight = sub->Weight});
    return ERROR_SUCCESS;
  });
}

std::uint32_t FwpmSubLayerDeleteByKey0(WfpEngineHandle h, const Guid* key) {
  if (auto code = Counted()) return code;
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key) return FWP_E_NULL_POINTER;
  std::lock_guard lock(s->mu);
  return InTransaction(*s, [&](ObjectSet& set) -> std::uint32_t {
    if (!set.FindSublayer(*key)) return FWP_E_SUBLAYER_NOT_FOUND;
    // Looks at the transaction's copy, so filters deleted earlier in the same transaction no
    // longer hold the sublayer.
    for (const auto& f : set.filters)
      if (f.sublayer == *key) return FWP_E_IN_USE;
    std::erase_if(set.sublayers, [&](const StoredSublayer& x) { return x.key == *key; });
    return ERROR_SUCCESS;
  });
}

std::uint32_t FwpmFilterAdd0(WfpEngineHandle h, const WfpFilter* filter, const void* /*sd*/, std::uint64_t* id) {
  if (auto code = Counted()) return code;
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!filter) return FWP_E_NULL_POINTER;
  StoredFilter stored;
  // Done before the session is locked, so a malformed filter is refused without starting a
  // transaction.
  if (auto code = BuildFilter(*filter, stored)) return code;
  std::lock_guard lock(s->mu);
  return InTransaction(*s, [&](ObjectSet& set) -> std::uint32_t {
    if (!set.FindSublayer(stored.sublayer)) return FWP_E_SUBLAYER_NOT_FOUND;
    if (set.FindFilter(stored.key)) return FWP_E_ALREADY_EXISTS;
    // The counter belongs to the private copy: after an abort the same id is given out again. The
    // id is also written before the commit, so the caller may rely on it only once that has
    // succeeded.
    stored.id = set.next_filter_id++;
    if (id) *id = stored.id;
    set.filters.push_back(std::move(stored));
    return ERROR_SUCCESS;
  });
}

std::uint32_t FwpmFilterDeleteByKey0(WfpEngineHandle h, const Guid* key) {
  if (auto code = Counted()) return code;
  auto s = Find(h);
  if (!s) return ERROR_INVALID_HANDLE;
  if (!key) return FWP_E_NULL_POINTER;
  std::lock_guard lock(s->mu);
  return InTransaction(*s, [&](ObjectSet& set) -> std::uint32_t {
    auto n = std::erase_if(set.filters, [&](const StoredFilter& f) { return f.key == *key; });
    // Erasing nothing is an error, which keeps a call outside a transaction from committing an
    // unchanged set.
    return n ? ERROR_SUCCESS : FWP_E_FILTER_NOT_FOUND;
  });
}

std::uint32_t FwpmGetAppIdFromFileName0(const char* fileName, WfpBlob** appId) {
  if (auto code = Counted()) return code;
  if (!fileName || !appId) return ERROR_INVALID_PARAMETER;
  auto id = AppIdentityOf(fileName);
  if (!id.ok()) return id.error().PlatformCode().value_or(ERROR_ACCESS_DENIED);
  // One allocation: the blob record followed by its bytes.
  auto* mem = static_cast<std::uint8_t*>(std::malloc(sizeof(WfpBlob) + id->size()));
  if (!mem) return ERROR_GEN_FAILURE;
  // The blob sits at the start of the allocation, so its address is the one that g_blobs records
  // and free takes.
  auto* blob = new (mem) WfpBlob{.Size = static_cast<std::uint32_t>(id->size()), .Data = mem + sizeof(WfpBlob)};
  std::memcpy(blob->Data, id->data(), id->size());
  {
    std::lock_guard lock(g_mu);
    g_blobs.insert(mem);
  }
  *appId = blob;
  return ERROR_SUCCESS;
}

void FwpmFreeMemory0(void** p) {
  if (!p || !*p) return;
  {
    std::lock_guard lock(g_mu);
    // Erasing under the mutex settles ownership: if two threads free the same blob, only one gets
    // past this line.
    if (!g_blobs.erase(*p)) return;  // not ours: leave it alone
  }
  std::free(*p);
  *p = nullptr;
}

void SetFaultForTest(int nth, std::uint32_t code) {
  std::lock_guard lock(g_mu);
  g_fault_nth = nth;
  g_fault_code = code;
  // Restarts the count, so nth is relative to this call.
  g_calls = 0;
}

int CallsForTest() {
  std::lock_guard lock(g_mu);
  return g_calls;
}

int OutstandingBlobsForTest() {
  std::lock_guard lock(g_mu);
  return static_cast<int>(g_blobs.size());
}

int OpenSessionsForTest() {
  std::lock_guard lock(g_mu);
  return static_cast<int>(g_sessions.size());
}

}  // namespace norvale::platform::wfp
