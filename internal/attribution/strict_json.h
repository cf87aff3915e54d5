// Helpers of the strict readers of the service's own attribution files: the
// one JSON object a file must hold, and a member's value exactly as written.
#pragma once

#include <optional>
#include <string_view>

namespace norvale::attribution {

// The text of the object that `text` holds: white space, one object, then
// only white space, except that a "]" or "}" after the object ends the look.
// The object itself is not checked beyond its brackets; none otherwise.
std::optional<std::string_view> OneObject(std::string_view text);

// The value of top-level member `name` of a well-formed object, byte for
// byte as written; none when absent.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view name);

}  // namespace norvale::attribution
