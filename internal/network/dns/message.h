// DNS messages of the service's own resolver: an A query for one name and the
// reading of its reply (RFC 1035). Replies come from the network, so reading is
// strict and bounded: the reply must answer our id and question, names are at
// most 255 bytes, and compression pointers may only point backwards, which
// rules out loops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::network::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNameError = 3;

// Largest reply read over UDP; a longer one counts as truncated by the server.
inline constexpr std::size_t kMaxUdpReply = 1232;

// "invalid domain name".
extern const Error ErrInvalidName;
// "malformed DNS message": a reply that cannot be read.
extern const Error ErrMalformed;
// "DNS reply does not match the query": another id or another question.
extern const Error ErrMismatch;

// The wire form of a recursive A/IN query for `name` (a trailing dot allowed).
Result<std::vector<std::uint8_t>> BuildQuery(std::uint16_t id, std::string_view name);

struct Reply {
  bool truncated = false;
  int rcode = 0;
  // IPv4 addresses of the name, following CNAMEs, dotted decimal, reply order.
  std::vector<std::string> addresses;
};

// Reads a reply to the query (`id`, `name`). ErrMismatch when it answers some
// other query, ErrMalformed when it cannot be read.
Result<Reply> ParseReply(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view name);

}  // namespace norvale::network::dns
