// One queued event as the queue's operations see it, and its stored form in
// the "events" bucket: a flags byte (bit 0 bulk, bit 1 keep), the user-property
// version as an unsigned LEB128 varint, then the protocol-buffer Event. Keys are
// the record's sequence number, 8 bytes big-endian, so key order is the order
// of recording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "measurement-sdk/sdk/measurementpb/measurement.h"

namespace norvale::msdk::store {

struct Record {
  std::uint64_t seq = 0;  // the key; ignored by Append, which takes the next sequence value
  measurementpb::Event event;
  std::uint64_t props = 0;  // user-property version current when the event was recorded
  bool bulk = false;        // the event's name is one of the bulk events: evicted first
  bool keep = false;        // never evicted
};

// 8 bytes, big-endian: the key of a record or of a snapshot.
std::string keyOf(std::uint64_t n);
// The number in an 8-byte big-endian key.
std::uint64_t keyNumber(std::string_view key);

// The stored value of `record` (its seq is not part of it).
Result<std::string> encode(const Record& record);
// The record stored under `key`; a malformed key or value wraps ErrDamaged.
Result<Record> decode(std::string_view key, std::string_view value);

}  // namespace norvale::msdk::store
