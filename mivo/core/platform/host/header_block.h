// The header helpers shared by every transport: a request's header list as the
// CRLF block a host receives, a received block split into a list (names
// lower-cased, repeats joined), the declared body length, and single-header
// lookups for the answer checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/http_types.h"

namespace mivo {

// "Name: value\r\n" per header in list order; nullopt (a transport failure) for a
// name that is not an HTTP token or a value byte other than tab and 0x20..0x7E.
std::optional<std::string> http_header_block_encode(const HttpHeaderList& headers);

// Lines split at CR LF; a line without ":" or starting with it is skipped; names
// lower-cased (ASCII), values trimmed of spaces and tabs; a repeated name keeps
// its first place and gets "," and the new value appended.
HttpHeaderList http_header_block_parse(std::string_view text);

// The first "content-length" as an unsigned 64-bit number (one optional "+",
// then digits); absent for any other text, an overflow, or a status below 200,
// 204 or 304.
std::optional<std::uint64_t> http_content_length(std::uint16_t status, const HttpHeaderList& headers);

bool http_header_present(const HttpHeaderList& headers, std::string_view name);

// The one value of a header that must occur once: "response header is missing",
// "response header is duplicated", "response header is malformed".
Checked<std::string_view> http_header_single(const HttpHeaderList& headers, std::string_view name);

}  // namespace mivo
