// The pipe's stable error codes and the fixed texts of its answers. Screens and
// the health check match on the codes; the texts are the system's own and are
// kept exactly.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvale::service::pipe {

// The name of the service's pipe and of the service that must own it.
inline constexpr std::string_view kPipeName = "Norvale.Service.v1";
inline constexpr std::string_view kServiceName = "NorvaleService";

// A request or response body (without its line feed) is at most this long.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
inline constexpr std::size_t kMaxRequestIdBytes = 128;

inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeOperationFailed = "operation_failed";
inline constexpr std::string_view kCodeResponseTooLarge = "response_too_large";

inline constexpr std::string_view kTextInvalidJson = "invalid JSON request";
inline constexpr std::string_view kTextVersionAndId = "version 1 and a request ID are required";
inline constexpr std::string_view kTextCapacityFull = "network operation capacity is full; retry later";
inline constexpr std::string_view kTextResponseTooLarge = "response exceeds limit";
inline constexpr std::string_view kTextMessageTooLong = "message exceeds limit";
inline constexpr std::string_view kTextNotServicePipe = "named pipe does not belong to the running VPN service";

inline constexpr std::string_view kTextSetupNotAccepted = "setup requires accepted=true";
inline constexpr std::string_view kTextResourceNotAllowed = "resource URL is not allowed";
inline constexpr std::string_view kTextAnalyticsUnavailable = "analytics is unavailable";
inline constexpr std::string_view kTextGeoEgressOnlySelf = "provider, ip and timeout apply only to self geo";
inline constexpr std::string_view kTextGeoNoTunnel = "no connected tunnel";
inline constexpr std::string_view kTextGeoTimeoutRange = "self geo timeout must be between 1 and 75000 milliseconds";
inline constexpr std::string_view kTextGeoUnknownKind = "unknown geo kind";
inline constexpr std::string_view kTextGeoNotObject = "geo response must be an object";
inline constexpr std::string_view kTextGeoConnectionChanged = "connection changed during geo lookup";

}  // namespace norvale::service::pipe
