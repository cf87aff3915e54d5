// Comparing adapter names the way Windows' users expect: ignoring case under
// Unicode simple case folding, so "norvale masque" names "Norvale MASQUE".
#pragma once

#include <string_view>

namespace norvale::network {

// True when the UTF-8 texts are equal under simple case folding. Texts that
// are not valid UTF-8 compare bytewise, with ASCII letters folded.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace norvale::network
