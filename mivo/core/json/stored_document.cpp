/*
 * Reads only the schema version out of a stored document and judges document names, so nothing
 * here depends on a document's other fields. The bytes pass the size test, the bounded check and
 * the parser in that order, each with its own failure.
 */
#include "mivo/core/json/stored_document.h"

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"

namespace mivo {

Checked<std::uint32_t> stored_document_schema_version(std::string_view bytes, std::size_t limit) {
  if (bytes.empty() || bytes.size() > limit) return Failure{"stored document size is invalid"};
  Checked<std::string_view> text = json_check_document(bytes, limit);
  if (!text) return text.failure();
  const std::optional<JsonValue> value = json_parse_value(*text);
  if (!value) return Failure{"stored document is not JSON"};
  static constexpr Failure kInvalid{"stored document schema version is invalid"};
  if (!value->is_object()) return kInvalid;
  const auto it = value->find("schema_version");
  // Unsigned holds exactly the integers written without sign, fraction or exponent.
  if (it == value->end() || !it->is_number_unsigned()) return kInvalid;
  const std::uint64_t v = it->get<std::uint64_t>();
  // Zero and 2147483648 are refused and 2147483647 is the last accepted, so the cast below cannot
  // lose bits.
  if (v < 1 || v > 2'147'483'647) return kInvalid;
  return static_cast<std::uint32_t>(v);
}

bool document_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace mivo
