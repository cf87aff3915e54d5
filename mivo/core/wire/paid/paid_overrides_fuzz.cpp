// Fuzzes the overrides check on any JSON value: it fails with one of its five
// sentences or gives overrides that name something, an address in its standard
// form and signals within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "mivo/core/json/bounded.h"
#include "mivo/core/wire/paid/paid_overrides.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<std::string_view> text = mivo::json_check_document(bytes, 1 << 16);
  if (!text) return 0;
  const std::optional<mivo::JsonValue> value = mivo::json_parse_value(*text);
  if (!value) return 0;
  const mivo::Checked<mivo::PaidOverrides> o = mivo::paid_check_overrides(*value);
  if (!o) {
    const std::string_view f = o.failure().text();
    if (f != "paid evidence overrides do not match their schema" &&
        f != "overriding device signals do not match their schema" &&
        f != "overriding device signals are out of bounds" &&
        f != "overriding lookup address must be an IPv4 or IPv6 literal" &&
        f != "paid evidence overrides name no override") {
      std::abort();
    }
    return 0;
  }
  if (!o->lookup_address && !o->device_signals && !o->route_gate && !o->tpm_attestation) std::abort();
  if (o->lookup_address) {
    const mivo::Checked<std::string> again = mivo::canonical_lookup_address(*o->lookup_address);
    if (!again || *again != *o->lookup_address) std::abort();
  }
  if (o->device_signals && !mivo::device_signals_within_bounds(*o->device_signals)) std::abort();
  return 0;
}
