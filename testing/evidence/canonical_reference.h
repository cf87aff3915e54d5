// A second canonical JSON writer (RFC 8785 over the integer-only subset the
// evidence uses), written apart from the library's, for tests and the back-end
// fixture to check the library's text against. Member names are converted to
// UTF-16 and sorted as std::u16string. Values outside the subset give nullopt.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace norvale::testing {

std::optional<std::string> reference_canonical_text(const nlohmann::json& value);

}  // namespace norvale::testing
