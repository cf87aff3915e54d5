// Reading a small file whole, with a bound on what is read.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace norvale::platform {

// A file of our own: the file's bytes, at most `limit` + 1 of them, so a
// caller can tell an oversized file from one exactly at its limit. A missing
// file gives an empty text with `missing` set; a link or any other failure is
// an error.
Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit, bool& missing);

// A file someone else placed (an installer's hand-off, a run file): opened
// non-blocking, so a FIFO or a device in its place cannot hold the caller up,
// with links followed. Anything but a regular file gives an empty text with
// `not_regular` set; otherwise as ReadFileBounded.
Result<std::string> ReadPlacedFileBounded(const std::string& path, std::size_t limit, bool& missing,
                                          bool& not_regular);

}  // namespace norvale::platform
