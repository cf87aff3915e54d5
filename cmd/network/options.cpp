// The fetch command's option parser (see options.h).
#include "cmd/network/options.h"

#include <optional>

namespace norvale::nethelper {

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// Returns a pointer into the caller's options so ParseInto can store the value directly; null
// means the name is unknown.
std::string* Field(FetchOptions& o, std::string_view name) {
  if (name == "url") return &o.url;
  if (name == "output") return &o.output;
  return nullptr;
}

// Fills out as it goes, so options read before a failure stay set. A repeated option keeps its
// last value.
Error ParseInto(const std::vector<std::string>& args, FetchOptions& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return {};  // the first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return {};  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Rejects a third dash and a missing name: "---url" leaves "-url" here, and "-=x" leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", arg);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string* field = Field(out, name);
    if (!field) {
      if (name == "h" || name == "help") return ErrHelp;
      return Errorf("flag provided but not defined: -{}", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -{}", name);
      // Takes the next argument even when it starts with a dash: "-url -output" sets url to
      // "-output".
      value = args[++i];
    }
    *field = std::string(*value);
  }
  return {};
}

}  // namespace

std::string FetchUsage() {
  return "Usage of fetch:\n"
         "  -output string\n"
         "    \tdestination file\n"
         "  -url string\n"
         "    \tHTTPS address\n";
}

ParseOutcome ParseFetchOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  out.error = ParseInto(args, out.options);
  if (out.error) {
    if (!Is(out.error, ErrHelp)) out.message = out.error.text() + "\n";
    out.message += FetchUsage();
  }
  return out;
}

}  // namespace norvale::nethelper
