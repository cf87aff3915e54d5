// Fuzzes the canonical writer on arbitrary parsed JSON: it must never crash,
// and whatever it accepts must equal the independent reference writer's text;
// whatever the reference refuses it must refuse too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/canonical/canonical.h"
#include "testing/evidence/canonical_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json value =
      nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const mivo::Checked<std::string> got = mivo::evidence_canonical_text(value);
  const std::optional<std::string> want = norvale::testing::reference_canonical_text(value);
  if (got.ok() != want.has_value()) std::abort();
  if (got.ok() && *got != *want) std::abort();
  return 0;
}
