// The filtering-engine stand-in: the fwpuclnt.dll calls the service makes, with
// Windows' contract. Objects are kept by GUID key in one store under the
// platform root and outlive sessions and restarts; a transaction works on a
// private copy and commits whole or leaves nothing; one transaction runs at a
// time, machine-wide; a call outside a transaction is a transaction of its
// own. Every call returns a Windows-style result code (0 for success).
#pragma once

#include <cstdint>

#include "platform/wfp/records.h"

namespace norvale::platform::wfp {

struct WfpEngineSession;
using WfpEngineHandle = WfpEngineSession*;

// How long a begin waits for another session's transaction by default.
inline constexpr std::uint32_t kDefaultTxnWaitMs = 10000;

std::uint32_t FwpmEngineOpen0(const char* serverName, std::uint32_t authnService, const void* authIdentity,
                              const WfpSession* session, WfpEngineHandle* engineHandle);
// Aborts an open transaction and ends the session.
std::uint32_t FwpmEngineClose0(WfpEngineHandle engineHandle);
std::uint32_t FwpmTransactionBegin0(WfpEngineHandle engineHandle, std::uint32_t flags);
std::uint32_t FwpmTransactionCommit0(WfpEngineHandle engineHandle);
std::uint32_t FwpmTransactionAbort0(WfpEngineHandle engineHandle);
std::uint32_t FwpmSubLayerAdd0(WfpEngineHandle engineHandle, const WfpSublayer* subLayer, const void* sd);
std::uint32_t FwpmSubLayerDeleteByKey0(WfpEngineHandle engineHandle, const Guid* key);
std::uint32_t FwpmFilterAdd0(WfpEngineHandle engineHandle, const WfpFilter* filter, const void* sd,
                             std::uint64_t* id);
std::uint32_t FwpmFilterDeleteByKey0(WfpEngineHandle engineHandle, const Guid* key);
// The application identity of a file (its canonical path plus a NUL), in a
// blob the caller frees with FwpmFreeMemory0.
std::uint32_t FwpmGetAppIdFromFileName0(const char* fileName, WfpBlob** appId);
void FwpmFreeMemory0(void** p);

// Tests: fails the `nth` counted call from now on (1 = the next one) with
// `code`; 0 turns the hook off. Counted are open, begin, commit, sublayer add
// and delete, filter add and delete, and application identities.
void SetFaultForTest(int nth, std::uint32_t code);
// Counted calls since the hook was last set.
int CallsForTest();
// Blobs handed out and not yet freed; sessions open.
int OutstandingBlobsForTest();
int OpenSessionsForTest();

}  // namespace norvale::platform::wfp
