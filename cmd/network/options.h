// The command line of the network helper's "fetch" command: options written
// with one or two dashes, as "-url X" or "-url=X". Parsing stops at the first
// argument that is not an option, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvale::nethelper {

// "flag: help requested": -h or -help was given.
extern const Error ErrHelp;

struct FetchOptions {
  std::string url;
  std::string output;
};

struct ParseOutcome {
  FetchOptions options;
  Error error;
  // What the parser shows before its error: its own message (when the error is
  // not a help request) and the option list. Empty on success.
  std::string message;
};

ParseOutcome ParseFetchOptions(const std::vector<std::string>& args);

// The option list as shown on a parse failure.
std::string FetchUsage();

}  // namespace norvale::nethelper
