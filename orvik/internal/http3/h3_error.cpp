/*
 * Defines the sentinel errors that the framing and header code wraps into its messages, and maps
 * an error back to the numeric code to send to the peer. Each sentinel has its row in the table
 * inside H3CodeOf; one added without a row would be reported as the general protocol error.
 */
#include "orvik/internal/http3/h3_error.h"

#include <utility>

namespace norvale::orvik::http3 {

const Error ErrGeneralProtocol = Error::Sentinel("H3_GENERAL_PROTOCOL_ERROR");
const Error ErrStreamCreation = Error::Sentinel("H3_STREAM_CREATION_ERROR");
const Error ErrClosedCriticalStream = Error::Sentinel("H3_CLOSED_CRITICAL_STREAM");
const Error ErrFrameUnexpected = Error::Sentinel("H3_FRAME_UNEXPECTED");
const Error ErrFrame = Error::Sentinel("H3_FRAME_ERROR");
const Error ErrExcessiveLoad = Error::Sentinel("H3_EXCESSIVE_LOAD");
const Error ErrId = Error::Sentinel("H3_ID_ERROR");
const Error ErrSettings = Error::Sentinel("H3_SETTINGS_ERROR");
const Error ErrMissingSettings = Error::Sentinel("H3_MISSING_SETTINGS");
const Error ErrMessage = Error::Sentinel("H3_MESSAGE_ERROR");
const Error ErrQpackDecompression = Error::Sentinel("QPACK_DECOMPRESSION_FAILED");
const Error ErrQpackEncoderStream = Error::Sentinel("QPACK_ENCODER_STREAM_ERROR");
const Error ErrDatagram = Error::Sentinel("H3_DATAGRAM_ERROR");

std::uint64_t H3CodeOf(const Error& err) {
  // Rows hold the sentinels' addresses, so matching is done against the very objects that other
  // code wraps.
  static const std::pair<const Error*, std::uint64_t> kCodes[] = {
      {&ErrGeneralProtocol, kH3GeneralProtocolError},
      {&ErrStreamCreation, kH3StreamCreationError},
      {&ErrClosedCriticalStream, kH3ClosedCriticalStream},
      {&ErrFrameUnexpected, kH3FrameUnexpected},
      {&ErrFrame, kH3FrameError},
      {&ErrExcessiveLoad, kH3ExcessiveLoad},
      {&ErrId, kH3IdError},
      {&ErrSettings, kH3SettingsError},
      {&ErrMissingSettings, kH3MissingSettings},
      {&ErrMessage, kH3MessageError},
      {&ErrQpackDecompression, kQpackDecompressionFailed},
      {&ErrQpackEncoderStream, kQpackEncoderStreamError},
      {&ErrDatagram, kH3DatagramError},
  };
  // The first match wins, so row order decides the code if an error wraps more than one sentinel.
  for (const auto& [sentinel, code] : kCodes) {
    if (Is(err, *sentinel)) return code;
  }
  // Errors that wrap no sentinel, such as one from a caller's callback, still need a code to close
  // with.
  return kH3GeneralProtocolError;
}

}  // namespace norvale::orvik::http3
