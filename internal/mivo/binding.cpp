// Loading libmivo_v1.so with dlopen/dlsym and the status, text and JSON rules
// of its C interface.
#include "internal/mivo/binding.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace norvale::mivo {

// Load stores the address of name i in procs_[i], and Proc is asked by Entry value, so the order
// here has to follow Entry. A list that is too short would still compile, with null pointers at
// its end.
const std::array<const char*, kEntryCount> kEntryNames = {
    "mivo_abi_version",
    "mivo_sdk_version",
    "mivo_string_free",
    "mivo_start",
    "mivo_start_with_transport",
    "mivo_shutdown",
    "mivo_track",
    "mivo_mark_activity",
    "mivo_app_foreground",
    "mivo_app_background",
    "mivo_request_delivery",
    "mivo_set_customer_user_id",
    "mivo_clear_customer_user_id",
    "mivo_handle_incoming_link",
    "mivo_handle_incoming_link_and_wait",
    "mivo_redeem_referral_code",
    "mivo_redeem_referral_code_and_wait",
    "mivo_continue_without_referral_code",
    "mivo_continue_without_referral_code_and_wait",
    "mivo_claim_installer_token",
    "mivo_claim_installer_token_and_wait",
    "mivo_installer_token_from_file",
    "mivo_get_startup_state",
    "mivo_get_referral_status",
    "mivo_get_safe_routes",
    "mivo_acknowledge_safe_route",
    "mivo_get_attribution_touch",
    "mivo_get_share_assets",
    "mivo_privacy_support_code",
    "mivo_reset_local_state",
    "mivo_reset_local_state_and_wait",
    "mivo_diagnostic_snapshot",
};

namespace {

// Indexed by the status value: 0 is "ok", 5 is "queue_full" and 16 is "not_found". Inserting a
// name in the middle would rename the statuses after it.
constexpr std::array<const char*, 17> kStatusNames = {
    "ok",      "invalid_argument", "not_ready",    "module_disabled", "locked",   "queue_full",
    "timeout", "shutdown",         "storage",      "key",             "newer_schema", "network",
    "server",  "reentrant",        "internal",     "unsafe_data_directory", "not_found",
};

// One sentinel per status value ever seen. Deliberately never destroyed: a
// library thread may still report a status while the process exits.
struct StatusTable {
  std::mutex mu;
  std::map<Status, Error> errors;
};

StatusTable& Table() {
  static auto* table = new StatusTable;
  return *table;
}

// dlerror hands out a message once and then clears it, so a null answer means nothing is pending
// and the fallback is used.
Error DlError(const char* fallback) {
  const char* text = dlerror();
  return Error::New(text != nullptr ? text : fallback);
}

}  // namespace

std::string StatusName(Status s) {
  if (s >= 0 && static_cast<std::size_t>(s) < kStatusNames.size()) return kStatusNames[static_cast<std::size_t>(s)];
  // A value past the table, such as 17, becomes "status_17", so an unlisted status still has a
  // name.
  return fmt::format("status_{}", s);
}

Error StatusError(Status s) {
  StatusTable& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.errors.find(s);
  // Added on first use and kept, so a status has one sentinel, which StatusOf relies on when it
  // compares with SameAs.
  if (it == t.errors.end()) it = t.errors.emplace(s, Error::Sentinel("mivo: " + StatusName(s))).first;
  return it->second;
}

std::optional<Status> StatusOf(const Error& err) {
  if (!err) return std::nullopt;
  {
    // The lock ends with this block: the recursion below takes the same mutex, and a std::mutex
    // may not be locked twice by one thread.
    StatusTable& t = Table();
    std::lock_guard lock(t.mu);
    for (const auto& [status, sentinel] : t.errors) {
      if (err.SameAs(sentinel)) return status;
    }
  }
  for (const auto& cause : err.causes()) {
    if (auto s = StatusOf(cause)) return s;
  }
  return std::nullopt;
}

Error InvalidArgument(std::string_view detail) {
  return Errorf("{}: {}", StatusError(MIVO_INVALID_ARGUMENT), detail);
}

Result<Library> Load(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Errorf("mivo: the library path {} is not absolute", Quote(path));
  }
  // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("mivo: load {}: {}", path, DlError("cannot load the library"));

  Library lib;
  lib.path_ = path;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    // Clears an older message, so that DlError reports this lookup. A symbol found with a null
    // address leaves no message and gets the fallback text.
    dlerror();
    void* proc = dlsym(handle, kEntryNames[i]);
    if (proc == nullptr) {
      // Taken before dlclose, which may replace the message.
      Error cause = DlError("the symbol's address is null");
      dlclose(handle);
      return Errorf("mivo: {} does not export {}: {}", path, kEntryNames[i], cause);
    }
    lib.procs_[i] = proc;
  }
  std::uint32_t version = lib.Proc<AbiVersionFn>(Entry::AbiVersion)();
  if (version != kAbiVersion) {
    dlclose(handle);
    return Errorf("mivo: {} implements interface version {}, this wrapper needs {}", path, version, kAbiVersion);
  }
  // The handle is dropped on purpose: a loaded library stays for the life of
  // the process, since its detached threads may still run at exit.
  return lib;
}

Result<Library> LoadBeside(std::string_view program_path, std::string_view file_name) {
  auto slash = program_path.rfind('/');
  // A bare program name gives a bare file name, which Load refuses as not absolute, so dlopen's
  // search path is not used.
  if (slash == std::string_view::npos) return Load(std::string(file_name));
  return Load(std::string(program_path.substr(0, slash)) + "/" + std::string(file_name));
}

// The text is copied before the buffer is released, and the release goes through mivo_string_free
// because the buffer belongs to the library's allocator. With a status other than MIVO_OK, result
// is not looked at.
Result<std::string> Library::Take(Status status, char* result) const {
  if (status != MIVO_OK) return StatusError(status);
  std::string text = result != nullptr ? std::string(result) : std::string();
  Proc<StringFreeFn>(Entry::StringFree)(result);
  return text;
}

Result<std::string> CString(std::string_view text) {
  // C code stops at the first NUL, so "ab", NUL, "cd" would arrive as "ab". The copy returned also
  // adds the terminator that a string_view need not have.
  if (text.find('\0') != std::string_view::npos) {
    return InvalidArgument("a string argument contains a NUL byte");
  }
  return std::string(text);
}

namespace detail {

void DescribeJson(json::Members& m, SchemaOnly& r) { m.Field("schema_version", r.schema_version); }

Error DecodeFailed(std::string_view type_name, const Error& cause) {
  return Errorf("mivo: decode {}: {}", type_name, cause);
}

Error SchemaMismatch(std::string_view type_name, std::int64_t found) {
  return Errorf("mivo: {} has schema version {}, this wrapper reads {}", type_name, found, kSchemaVersion);
}

}  // namespace detail

}  // namespace norvale::mivo
