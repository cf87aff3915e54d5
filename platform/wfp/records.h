// The records the filtering engine takes by address, written here field for
// field in the order of the published Windows structures they stand for
// (FWPM_SUBLAYER0, FWPM_FILTER0, FWPM_FILTER_CONDITION0, FWP_VALUE0,
// FWP_BYTE_BLOB, FWPM_DISPLAY_DATA0, FWPM_ACTION0, FWPM_SESSION0), with the
// published constants and result codes the service uses. Texts are UTF-8 here
// where Windows has wide strings.
#pragma once

#include <cstdint>

#include "platform/wfp/guid.h"

namespace norvale::platform::wfp {

// FWP_BYTE_BLOB.
struct WfpBlob {
  std::uint32_t Size = 0;
  std::uint8_t* Data = nullptr;
};

// FWPM_DISPLAY_DATA0.
struct WfpDisplay {
  const char* Name = nullptr;
  const char* Description = nullptr;
};

// FWP_DATA_TYPE values used here.
inline constexpr std::uint32_t FWP_EMPTY = 0;
inline constexpr std::uint32_t FWP_UINT8 = 1;
inline constexpr std::uint32_t FWP_UINT16 = 2;
inline constexpr std::uint32_t FWP_UINT32 = 3;
inline constexpr std::uint32_t FWP_UINT64 = 4;
inline constexpr std::uint32_t FWP_BYTE_BLOB_TYPE = 12;
inline constexpr std::uint32_t FWP_SECURITY_DESCRIPTOR_TYPE = 14;

// FWP_VALUE0 / FWP_CONDITION_VALUE0: a type tag and a pointer-sized union; a
// 64-bit number and blobs are referred to, not held.
struct WfpValue {
  std::uint32_t Type = FWP_EMPTY;
  union {
    std::uint8_t Uint8;
    std::uint16_t Uint16;
    std::uint32_t Uint32;
    const std::uint64_t* Uint64;
    const WfpBlob* ByteBlob;
    const WfpBlob* Sd;
  } Value{.Uint64 = nullptr};
};

// FWP_MATCH_TYPE values used here.
inline constexpr std::uint32_t FWP_MATCH_EQUAL = 0;
inline constexpr std::uint32_t FWP_MATCH_FLAGS_ALL_SET = 5;

// FWPM_FILTER_CONDITION0.
struct WfpCondition {
  Guid Key;
  std::uint32_t Match = FWP_MATCH_EQUAL;
  WfpValue Value;
};

// FWP_ACTION_TYPE values: the basic action with the terminating flag.
inline constexpr std::uint32_t FWP_ACTION_FLAG_TERMINATING = 0x00001000;
inline constexpr std::uint32_t FWP_ACTION_BLOCK = 0x1 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr std::uint32_t FWP_ACTION_PERMIT = 0x2 | FWP_ACTION_FLAG_TERMINATING;

// FWPM_ACTION0: the type and, for callouts, the key (unused here).
struct WfpAction {
  std::uint32_t Type = FWP_ACTION_BLOCK;
  Guid Key;
};

inline constexpr std::uint32_t FWPM_SUBLAYER_FLAG_PERSISTENT = 0x1;
inline constexpr std::uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x1;
inline constexpr std::uint32_t FWP_CONDITION_FLAG_IS_LOOPBACK = 0x1;

// FWPM_SUBLAYER0.
struct WfpSublayer {
  Guid Key;
  WfpDisplay Display;
  std::uint32_t Flags = 0;
  const Guid* Provider = nullptr;
  WfpBlob ProviderData;
  std::uint16_t Weight = 0;
};

// FWPM_FILTER0. `Context` stands for the raw-context / provider-context union.
struct WfpFilter {
  Guid Key;
  WfpDisplay Display;
  std::uint32_t Flags = 0;
  const Guid* Provider = nullptr;
  WfpBlob ProviderData;
  Guid Layer;
  Guid Sublayer;
  WfpValue Weight;
  std::uint32_t Count = 0;
  const WfpCondition* Conditions = nullptr;
  WfpAction Action;
  union {
    std::uint64_t Raw;
    Guid ProviderContextKey;
  } Context{.Raw = 0};
  const Guid* Reserved = nullptr;
  std::uint64_t ID = 0;
  WfpValue EffectiveWeight;
};

// FWPM_SESSION0, the fields this engine reads. With no session record a
// session is not dynamic and waits the default bound for a transaction.
struct WfpSession {
  Guid SessionKey;
  WfpDisplay DisplayData;
  std::uint32_t Flags = 0;
  std::uint32_t TxnWaitTimeoutInMSec = 0;  // 0: the engine's default bound
};

// FWPM_SESSION_FLAG_DYNAMIC: objects die with the session (not offered here).
inline constexpr std::uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x1;

// RPC_C_AUTHN_WINNT.
inline constexpr std::uint32_t RPC_C_AUTHN_WINNT = 10;

// Layers (FWPM_LAYER_ALE_AUTH_*).
inline constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// Condition fields (FWPM_CONDITION_*).
inline constexpr Guid FWPM_CONDITION_FLAGS = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_INTERFACE = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr Guid FWPM_CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr Guid FWPM_CONDITION_ALE_USER_ID = {
    0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}};
inline constexpr Guid FWPM_CONDITION_IP_REMOTE_PORT = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_PORT = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr Guid FWPM_CONDITION_IP_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

// Result codes.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr std::uint32_t FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr std::uint32_t FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr std::uint32_t FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr std::uint32_t FWP_E_IN_USE = 0x8032000A;
inline constexpr std::uint32_t FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr std::uint32_t FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr std::uint32_t FWP_E_TIMEOUT = 0x80320012;
inline constexpr std::uint32_t FWP_E_NULL_POINTER = 0x8032001C;
inline constexpr std::uint32_t FWP_E_NULL_DISPLAY_NAME = 0x80320023;
inline constexpr std::uint32_t FWP_E_INVALID_ACTION_TYPE = 0x80320024;
inline constexpr std::uint32_t FWP_E_TYPE_MISMATCH = 0x80320027;

}  // namespace norvale::platform::wfp
