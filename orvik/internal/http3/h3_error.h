// HTTP/3 error codes (RFC 9114 §8.1, RFC 9204 §6, RFC 9297 §5) as sentinels, so
// a parse failure deep in the framing carries the code the connection or
// stream must be closed with, and callers can still test for it with Is.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace norvale::orvik::http3 {

inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr std::uint64_t kH3IdError = 0x108;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;
inline constexpr std::uint64_t kH3RequestCancelled = 0x10c;
inline constexpr std::uint64_t kH3MessageError = 0x10e;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr std::uint64_t kH3DatagramError = 0x33;

extern const Error ErrGeneralProtocol;
extern const Error ErrStreamCreation;
extern const Error ErrClosedCriticalStream;
extern const Error ErrFrameUnexpected;
extern const Error ErrFrame;
extern const Error ErrExcessiveLoad;
extern const Error ErrId;
extern const Error ErrSettings;
extern const Error ErrMissingSettings;
extern const Error ErrMessage;
extern const Error ErrQpackDecompression;
extern const Error ErrQpackEncoderStream;
extern const Error ErrDatagram;

// The HTTP/3 code of the first of the sentinels above found in `err`;
// kH3GeneralProtocolError when none is.
std::uint64_t H3CodeOf(const Error& err);

}  // namespace norvale::orvik::http3
