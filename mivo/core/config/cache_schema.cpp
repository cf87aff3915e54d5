/*
 * Applies the cache's own size limit to the schema version probe for stored documents.
 */
#include "mivo/core/config/cache_schema.h"

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/stored_document.h"

namespace mivo {

Checked<std::uint32_t> config_cache_schema_version(std::string_view bytes) {
  return stored_document_schema_version(bytes, limits::kSdkConfigCache);
}

}  // namespace mivo
