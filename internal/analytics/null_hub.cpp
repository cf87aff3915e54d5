/*
 * Gives the two calls that fail in this hub their fixed errors, reading no argument.
 */
#include "internal/analytics/null_hub.h"

#include "base/json_value.h"

namespace norvale::analytics {

Result<json::Value> NullHub::Handle(const Context&, std::string_view) { return ErrNotConfigured; }

Error NullHub::ReportUninstall(const Context&) { return ErrNoClient; }

}  // namespace norvale::analytics
