// Fuzzes the paid value readers on any strict-valid JSON value: none crashes,
// and accepted device signals built back into a value read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "mivo/core/json/bounded.h"
#include "mivo/core/paid/wire/paid_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<std::string_view> text = mivo::json_check_document(bytes, 1 << 16);
  if (!text) return 0;
  const std::optional<mivo::JsonValue> value = mivo::json_parse_value(*text);
  if (!value) return 0;
  (void)mivo::json_value_read_overrides(*value);
  (void)mivo::json_value_read_lookup_provider(*value);
  (void)mivo::json_value_read_pending_conversions(*value);
  (void)mivo::json_value_read_paid_challenge(*value);
  (void)mivo::json_value_read_evidence_receipt(*value);
  (void)mivo::paid_check_overrides(*value);
  const mivo::wire::ReadResult<mivo::WindowsDeviceSignals> signals = mivo::json_value_read_device_signals(*value);
  if (signals) {
    mivo::JsonValue object = mivo::JsonValue::object();
    mivo::json_value_put_device_signals(object, "s", *signals);
    const mivo::wire::ReadResult<mivo::WindowsDeviceSignals> again = mivo::json_value_read_device_signals(object["s"]);
    if (!again || !(*again == *signals)) std::abort();
  }
  return 0;
}
