// The installer's token hand-off: the installer runs the service program once
// to copy the token its download carries into "installer_token.json" in the
// install root, where the attribution host reads it at every start of the
// library. The file is written only as a complete, flushed copy and read
// strictly; the token never reaches a log line.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/mivo/client.h"

namespace norvale::attribution {

// The token file's name in the install root.
inline constexpr std::string_view kHandoffFile = "installer_token.json";

// The one text of every malformed token file.
inline constexpr std::string_view kHandoffMalformed = "the installer token file is malformed";

// Reads the installer's embedded token; not_found when it carries none.
using TokenExtractor = std::function<Result<mivo::InstallerToken>(const std::string& installer_path)>;

// Replaces `path` with `data` atomically through a temporary file in its
// folder named by `pattern` ("*" stands for a random part), flushed before the
// rename and followed by a flush of the folder.
Error WriteFile(const std::string& path, std::string_view pattern, std::string_view data);

// The token in `path`: none when the file is missing; a read error as it
// came; "the installer token file is malformed" for anything but one object
// {schema_version 1, token of 43 URL-safe characters, source
// installer_filename | mark_of_the_web | signature_tag}.
Result<std::optional<mivo::InstallerHandoff>> ReadHandoff(const std::string& path);

// Saves the installer's token to `token_path` unless something is there
// already; returns the line the verb prints.
Result<std::string> SaveHandoff(const TokenExtractor& extract, const std::string& installer_path,
                                const std::string& token_path);

// "--attribution-handoff <installer> <token file>": prints the outcome.
void AttributionHandoff(const TokenExtractor& extract, const std::vector<std::string>& args, std::FILE* out,
                        std::FILE* err);

}  // namespace norvale::attribution
