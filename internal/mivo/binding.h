// The service's binding to the attribution library libmivo_v1.so: loading and
// checking the library, its status codes, and how text and JSON results cross
// the C interface. Every record layout, status and callback shape comes from
// the library's own header; nothing here declares them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "mivo_v1.h"

namespace norvale::mivo {

// The interface version this binding speaks.
inline constexpr std::uint32_t kAbiVersion = 1;
// The schema version of the JSON results this binding reads.
inline constexpr std::int64_t kSchemaVersion = 1;

// The entry points, in the order they are resolved.
enum class Entry : std::size_t {
  AbiVersion,
  SdkVersion,
  StringFree,
  Start,
  StartWithTransport,
  Shutdown,
  Track,
  MarkActivity,
  AppForeground,
  AppBackground,
  RequestDelivery,
  SetCustomerUserID,
  ClearCustomerUserID,
  HandleIncomingLink,
  HandleIncomingLinkAndWait,
  RedeemReferralCode,
  RedeemReferralCodeAndWait,
  ContinueWithoutReferralCode,
  ContinueWithoutReferralCodeAndWait,
  ClaimInstallerToken,
  ClaimInstallerTokenAndWait,
  InstallerTokenFromFile,
  GetStartupState,
  GetReferralStatus,
  GetSafeRoutes,
  AcknowledgeSafeRoute,
  GetAttributionTouch,
  GetShareAssets,
  PrivacySupportCode,
  ResetLocalState,
  ResetLocalStateAndWait,
  DiagnosticSnapshot,
};
inline constexpr std::size_t kEntryCount = 32;

// The exported name of each entry point, in table order.
extern const std::array<const char*, kEntryCount> kEntryNames;

// One function-pointer type per C shape the service calls.
using AbiVersionFn = std::uint32_t (*)();
using StringFreeFn = void (*)(char*);
using StartWithTransportFn = std::int32_t (*)(const cOptions*, const cTransport*, mivo_handle*);
using ShutdownFn = std::int32_t (*)(mivo_handle, std::uint32_t);
using TrackFn = std::int32_t (*)(mivo_handle, const char*, const char*);
using PathTextFn = std::int32_t (*)(const char*, char**);
using HandleTextFn = std::int32_t (*)(mivo_handle, char**);

// The signed result of every called entry point but the version and the free.
using Status = std::int32_t;

// "ok", "invalid_argument", ... or "status_<value>" for any other value.
std::string StatusName(Status s);
// The error a non-zero status becomes: "mivo: <name>". The same value for the
// same status, so Is finds it through any wrapping.
Error StatusError(Status s);
// The status carried by err or any of its causes.
std::optional<Status> StatusOf(const Error& err);
inline bool HasStatus(const Error& err, Status s) { return Is(err, StatusError(s)); }
// "mivo: invalid_argument: <detail>", carrying invalid_argument.
Error InvalidArgument(std::string_view detail);

// One loaded copy of the library. Never unloaded: the process keeps it.
class Library {
 public:
  const std::string& Path() const { return path_; }

  // The resolved address of an entry point as its C shape.
  template <typename Fn>
  Fn Proc(Entry e) const {
    return reinterpret_cast<Fn>(procs_[static_cast<std::size_t>(e)]);
  }

  // The library's text result after a call returned `status`: with status 0
  // the text (empty for a null pointer), handed back with mivo_string_free
  // exactly once, null included; otherwise the status error and `result` is
  // neither read nor freed.
  Result<std::string> Take(Status status, char* result) const;

 private:
  friend Result<Library> Load(const std::string& path);
  std::string path_;
  std::array<void*, kEntryCount> procs_{};
};

// Loads the library at an absolute path, resolves every entry point and
// checks the interface version. A refused library is unloaded again.
Result<Library> Load(const std::string& path);

// Load of `file_name` in the folder of `program_path` (the running program's
// own absolute path): the library installed beside the program.
Result<Library> LoadBeside(std::string_view program_path, std::string_view file_name);

// A NUL-terminated copy of text for the library; refuses an embedded NUL.
Result<std::string> CString(std::string_view text);

namespace detail {
Error DecodeFailed(std::string_view type_name, const Error& cause);
Error SchemaMismatch(std::string_view type_name, std::int64_t found);
struct SchemaOnly {
  std::int64_t schema_version = 0;
};
void DescribeJson(json::Members& m, SchemaOnly& r);
}  // namespace detail

// A record read from the library's JSON. T declares its members with
// DescribeJson and its qualified name as `static constexpr std::string_view
// kTypeName` ("mivo.StartupState"). The schema version is checked first; no
// error quotes the document.
template <typename T>
Result<T> Decode(std::string_view text) {
  detail::SchemaOnly head;
  if (Error err = json::Read(text, head)) return detail::DecodeFailed(T::kTypeName, err);
  if (head.schema_version != kSchemaVersion) return detail::SchemaMismatch(T::kTypeName, head.schema_version);
  T out{};
  if (Error err = json::Read(text, out)) return detail::DecodeFailed(T::kTypeName, err);
  return out;
}

}  // namespace norvale::mivo
