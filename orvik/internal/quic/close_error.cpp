/*
 * Builds the errors that describe how a QUIC connection ended. Both close functions write the code
 * and the closing side first, then append whatever message there is, and wrap ErrConnectionClosed
 * so that callers can match on it whatever the text says. Transport closes also go through the TLS
 * alert table, since a crypto code is 0x100 plus the alert.
 */
#include "orvik/internal/quic/close_error.h"

#include "base/format.h"

namespace norvale::orvik::quic {

const Error ErrConnectionClosed = Error::Sentinel("connection closed");
const Error ErrHandshakeTimeout = Error::Sentinel("timeout: handshake did not complete in time");
const Error ErrIdleTimeout = Error::Sentinel("timeout: no recent network activity");

std::string TlsAlertText(std::uint8_t alert) {
  static const std::pair<std::uint8_t, const char*> kAlerts[] = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {112, "unrecognized name"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  for (const auto& [code, text] : kAlerts) {
    if (code == alert) return std::string("tls: ") + text;
  }
  return fmt::format("tls: alert({})", alert);
}

namespace {

std::string TransportCodeName(std::uint64_t code) {
  // Indexed by the code itself, so the order must not change: entry 10 is PROTOCOL_VIOLATION. The
  // 17 names cover 0x00 to 0x10.
  static const char* kNames[] = {
      "NO_ERROR",          "INTERNAL_ERROR",          "CONNECTION_REFUSED",        "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",     "FINAL_SIZE_ERROR",          "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR", "CRYPTO_BUFFER_EXCEEDED",  "KEY_UPDATE_ERROR",          "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  if (code < std::size(kNames)) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("CRYPTO_ERROR {:#x}", code);
  return fmt::format("unknown error code: {:#x}", code);
}

}  // namespace

Error TransportCloseError(std::uint64_t code, std::string_view reason, bool remote, const Error& cause) {
  std::string text = fmt::format("{} ({})", TransportCodeName(code), remote ? "remote" : "local");
  std::string message;
  // A cause takes precedence over the alert text. A reason given as well does not replace either
  // one but follows in parentheses.
  if (cause) {
    message = cause.text();
  } else if (code >= 0x100 && code <= 0x1ff) {
    // The range check keeps the difference within one byte: 0x131 - 0x100 is 49, which reads "tls:
    // access denied".
    message = TlsAlertText(static_cast<std::uint8_t>(code - 0x100));
  }
  if (!reason.empty()) {
    // The peer's text is quoted, so that it cannot forge lines in a log.
    std::string r = remote ? Quote(reason.substr(0, 256)) : std::string(reason);
    message = message.empty() ? r : message + " (" + r + ")";
  }
  if (!message.empty()) text += ": " + message;
  // With both wrapped, a caller can test for a closed connection in general or for the particular
  // cause.
  return Error::WithCauses(std::move(text), {ErrConnectionClosed, cause});
}

// The code stays a number because its meaning belongs to the protocol above QUIC; 0x100 here is
// not a TLS alert. A remote reason is cut to 256 bytes before it is quoted, and a local one is
// used as it is.
Error ApplicationCloseError(std::uint64_t code, std::string_view reason, bool remote) {
  std::string text = fmt::format("Application error {:#x} ({})", code, remote ? "remote" : "local");
  if (!reason.empty()) text += ": " + (remote ? Quote(reason.substr(0, 256)) : std::string(reason));
  return Error::WithCauses(std::move(text), {ErrConnectionClosed});
}

}  // namespace norvale::orvik::quic
