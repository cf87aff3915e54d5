// Reading a small file of our own whole, without following a link.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace norvale::platform {

// The file's bytes, at most `limit` + 1 of them, so a caller can tell an
// oversized file from one exactly at its limit. A missing file gives an empty
// text with `missing` set; a link or any other failure is an error.
Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit, bool& missing);

}  // namespace norvale::platform
