// Text of the host's command line: Windows hands it over as UTF-16, the
// screens want UTF-8.
#pragma once

#include <string>
#include <vector>

namespace norvale::ui {

// UTF-8 of a NUL-terminated UTF-16 text; "" for null input and for text that
// cannot be converted (an unpaired surrogate).
std::string Utf8FromWide(const char16_t* wide);

// The program's arguments after the program path, each as UTF-8; an argument
// that is not valid UTF-8 becomes "".
std::vector<std::string> CommandLineArguments(int argc, const char* const* argv);

}  // namespace norvale::ui
