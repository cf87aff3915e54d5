/*
 * Moves an installer's token into a small JSON file and reads it back under a strict check.
 * AttributionHandoff checks the argument count and passes both paths to SaveHandoff, which
 * extracts the token only when nothing occupies the target path and then stores it through
 * WriteFile. ReadHandoff goes the other way with a bounded read followed by Parse, and turns every
 * refusal of the content into one fixed error text.
 */
#include "internal/attribution/handoff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/attribution/strict_json.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/read_file.h"

namespace norvale::attribution {

namespace {

// Far above any real token file; a larger one is malformed.
constexpr std::size_t kMaxHandoffBytes = 4096;
constexpr std::size_t kTokenLength = 43;

struct HandoffDoc {
  std::int64_t schema_version = 0;
  std::string token;
  std::string source;
};
void DescribeJson(json::Members& m, HandoffDoc& r) {
  m.Field("schema_version", r.schema_version).Field("token", r.token).Field("source", r.source);
}

bool ValidToken(std::string_view t) {
  return t.size() == kTokenLength && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::optional<mivo::InstallerHandoff> Parse(std::string_view text) {
  auto object = OneObject(text);
  if (!object) return std::nullopt;
  HandoffDoc doc;
  if (json::Read(*object, doc, json::ReadOptions{.strict = true})) return std::nullopt;
  auto source = mivo::ParseHandoffSource(doc.source);
  // A launch argument is a source name the parser knows, but a file may not claim it.
  if (!source.ok() || *source == MIVO_SOURCE_LAUNCH_ARGUMENT) return std::nullopt;
  // A member absent from the text leaves its default here, 0 or an empty string, and neither
  // default passes.
  if (doc.schema_version != 1 || !ValidToken(doc.token)) return std::nullopt;
  return mivo::InstallerHandoff{doc.token, *source};
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view pattern, std::string_view data) {
  // The random part goes where the pattern's "*" is; the writer adds it last.
  std::string_view prefix = pattern.substr(0, pattern.find('*'));
  return platform::WriteFileAtomic(path, data, prefix);
}

Result<std::optional<mivo::InstallerHandoff>> ReadHandoff(const std::string& path) {
  bool missing = false, not_regular = false;
  auto data = platform::ReadPlacedFileBounded(path, kMaxHandoffBytes, missing, not_regular);
  if (!data.ok()) return data.error();
  if (missing) return std::optional<mivo::InstallerHandoff>();
  // Content longer than the limit is how the reader shows an oversized file, so the size is
  // checked before any parsing.
  if (not_regular || data->size() > kMaxHandoffBytes) return Error::New(std::string(kHandoffMalformed));
  auto handoff = Parse(*data);
  if (!handoff) return Error::New(std::string(kHandoffMalformed));
  return std::optional<mivo::InstallerHandoff>(std::move(*handoff));
}

Result<std::string> SaveHandoff(const TokenExtractor& extract, const std::string& installer_path,
                                const std::string& token_path) {
  struct stat st {};
  // The link itself is examined, not its target, so even a dangling symlink counts as something to
  // keep.
  if (::lstat(token_path.c_str(), &st) == 0) return std::string("kept the existing installer token");
  if (errno != ENOENT) return Error::Sys(errno, "stat " + token_path);

  auto token = extract(installer_path);
  if (!token.ok()) {
    // An installer without a token is an ordinary outcome, returned as text and not as an error.
    if (mivo::HasStatus(token.error(), MIVO_NOT_FOUND)) return std::string("the installer carries no token");
    return token.error();
  }
  auto source = mivo::HandoffSourceName(token->source);
  if (!source.ok()) return source.error();
  // The strings pass through json::Write for quoting and escaping; the member names and the number
  // are literal.
  std::string doc = R"({"schema_version":)" + std::to_string(token->schema_version) +
                    R"(,"token":)" + json::Write(token->token) + R"(,"source":)" + json::Write(*source) + "}\n";
  if (Error err = WriteFile(token_path, ".installer_token-*", doc)) return err;
  return "saved the installer token (" + *source + ")";
}

void AttributionHandoff(const TokenExtractor& extract, const std::vector<std::string>& args, std::FILE* out,
                        std::FILE* err) {
  if (args.size() != 2) {
    std::fprintf(err, "usage: --attribution-handoff <installer> <token file>\n");
    return;
  }
  auto result = SaveHandoff(extract, args[0], args[1]);
  if (!result.ok()) {
    std::fprintf(err, "attribution handoff: %s\n", result.error().text().c_str());
    return;
  }
  std::fprintf(out, "%s\n", result->c_str());
}

}  // namespace norvale::attribution
