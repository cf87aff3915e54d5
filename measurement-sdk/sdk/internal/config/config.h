// The measurement configuration fetch: a GET of the app's configuration from
// the measurement service, whose answer is a protocol-buffer message; the one
// fact read from it is the configuration version (the first top-level varint
// field 1). The answer is bounded in both its transferred and its decompressed
// size, and failures of the transport name only their class, never their text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/http/client.h"

namespace norvale::msdk::config {

// The answer is read up to this many bytes and cut there without notice; its
// decompressed form may not pass it either.
inline constexpr std::int64_t kMaxAnswerBytes = 1'048'576;

// "config response has no field 1"
extern const Error ErrNoField1;
// "config fetch: decompressed answer exceeds size limit"
extern const Error ErrDecompressedTooLarge;

// The decoder's failures.
extern const Error ErrTruncated;         // "proto: truncated message"
extern const Error ErrOverlongVarint;    // "proto: over-long varint"
extern const Error ErrFieldZero;         // "proto: field number 0"
extern const Error ErrBadWireType;       // "proto: bad wire type"
extern const Error ErrUnmatchedEndGroup; // "proto: unmatched end-group"
extern const Error ErrGroupsTooDeep;     // "proto: groups nested too deep"

// Groups nested deeper than this are refused, as the protocol library refuses them.
inline constexpr int kMaxGroupDepth = 100;

// base + "/config/app/" + Q(appID) + "?platform=" + Q(platform) +
// "&runtime_version=0&gmp_version=121800", Q escaping a query component.
std::string URL(std::string_view base, std::string_view app_id, std::string_view platform);

// Fetches the configuration version. `client` absent takes the default client.
Result<std::int64_t> Fetch(const Context& ctx, const network::Client* client, std::string_view base,
                           std::string_view app_id, std::string_view platform);

// The first top-level varint field 1 of `body`, as signed.
Result<std::int64_t> Version(std::string_view body);

// The failure's class by name: "ResolveError", "ConnectError", "TLSError",
// "TimeoutError", "CanceledError" or "TransportError".
std::string_view ClassName(network::FailureClass failure);

// Decompresses the gzip stream `data` (every member) into `sink` piece by
// piece, failing with ErrDecompressedTooLarge before the output would pass
// `limit` bytes, and on a stream without its end.
Error GunzipTo(std::string_view data, std::size_t limit, const std::function<Error(std::string_view)>& sink);
// The same into memory.
Result<std::string> Gunzip(std::string_view data, std::size_t limit);

// Query-component escaping.
std::string QueryEscape(std::string_view s);

}  // namespace norvale::msdk::config
