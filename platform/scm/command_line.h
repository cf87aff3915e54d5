// A service's program path as the manager keeps it is a Windows command line:
// the program, in double quotes when it holds spaces, then its arguments. This
// turns it into the argument vector the program is started with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvale::platform::scm {

// The program and its arguments; fails on an empty line or an unclosed quote.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// `program` in double quotes, as install writes it.
std::string QuoteProgramPath(std::string_view program);

}  // namespace norvale::platform::scm
