// Header blocks through nghttp3's standalone QPACK encoder and decoder, both
// with a dynamic table of capacity 0: every block is self-contained, neither
// side opens QPACK streams, and any decode error poisons the decoder and is a
// connection error (QPACK_DECOMPRESSION_FAILED).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "orvik/internal/http3/varint.h"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace norvale::orvik::http3 {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The HEADERS payload (prefix and field lines) for `fields`.
  Result<Bytes> Encode(std::int64_t stream_id, const HeaderList& fields);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class QpackDecoder {
 public:
  // `max_field_section_size` bounds the decoded size (RFC 9114 §4.2.2: name +
  // value + 32 per field).
  explicit QpackDecoder(std::size_t max_field_section_size = 64 * 1024);
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  Result<HeaderList> Decode(std::int64_t stream_id, std::span<const std::uint8_t> block);
  // Bytes of the peer's QPACK encoder stream.
  Error ReadEncoderStream(std::span<const std::uint8_t> in);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
  std::size_t max_field_section_size_;
  bool failed_ = false;
};

}  // namespace norvale::orvik::http3
