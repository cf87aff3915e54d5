// How the end of a QUIC connection reads as an Error: transport and TLS-alert
// codes by name ("CRYPTO_ERROR 0x131 (remote): tls: access denied"),
// application closes with their code and reason, and the time-outs. Every such
// error wraps ErrConnectionClosed so that callers can tell a closed connection
// from other failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale::orvik::quic {

extern const Error ErrConnectionClosed;   // "connection closed"
extern const Error ErrHandshakeTimeout;   // "timeout: handshake did not complete in time"
extern const Error ErrIdleTimeout;        // "timeout: no recent network activity"

// "tls: access denied" for 49, "tls: alert(N)" for unknown alerts.
std::string TlsAlertText(std::uint8_t alert);

// A transport close (CONNECTION_CLOSE 0x1c). `cause`, when set, is wrapped and
// gives the message when `reason` is empty.
Error TransportCloseError(std::uint64_t code, std::string_view reason, bool remote, const Error& cause = {});
// An application close (CONNECTION_CLOSE 0x1d).
Error ApplicationCloseError(std::uint64_t code, std::string_view reason, bool remote);

}  // namespace norvale::orvik::quic
