/*
 * Turns header lists into QPACK field blocks and back, one complete block per call. Encode borrows
 * the caller's strings, lets nghttp3 fill separate buffers and joins the prefix with the field
 * lines. Decode pulls fields out one at a time and adds up their size until nghttp3 reports the
 * block complete. Decode and ReadEncoderStream share failed_, so an error on the encoder stream
 * also stops later header blocks.
 */
#include "orvik/internal/http3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <cstdlib>
#include <memory>

#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

namespace {

struct BufFree {
  nghttp3_buf buf;
  BufFree() { nghttp3_buf_init(&buf); }
  ~BufFree() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  std::span<const std::uint8_t> view() const { return {buf.pos, nghttp3_buf_len(&buf)}; }
};

// Stays null until nghttp3 fills it in; the destructor then frees it on whichever return path
// Decode takes.
struct StreamContext {
  nghttp3_qpack_stream_context* p = nullptr;
  ~StreamContext() {
    if (p) nghttp3_qpack_stream_context_del(p);
  }
};

}  // namespace

QpackEncoder::QpackEncoder() {
  if (nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default()) != 0) std::abort();
}

QpackEncoder::~QpackEncoder() { nghttp3_qpack_encoder_del(enc_); }

Result<Bytes> QpackEncoder::Encode(std::int64_t stream_id, const HeaderList& fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const HeaderField& f : fields) {
    nghttp3_nv nv{};
    // nghttp3_nv wants mutable pointers. They borrow from `fields`, which must stay unchanged
    // until the encode call returns.
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data()));
    nv.namelen = f.name.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data()));
    nv.valuelen = f.value.size();
    // The flag marks the field as a literal that must not enter a dynamic table at any hop. The
    // comparison is exact, so it relies on lowercase names.
    nv.flags = f.name == "authorization" ? NGHTTP3_NV_FLAG_NEVER_INDEX : NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  BufFree pbuf, rbuf, ebuf;
  int rv = nghttp3_qpack_encoder_encode(enc_, &pbuf.buf, &rbuf.buf, &ebuf.buf, stream_id, nva.data(), nva.size());
  if (rv != 0) return Errorf("qpack encode: {}", nghttp3_strerror(rv));
  // The prefix in pbuf can only be written once the field lines are known, yet it must come first
  // on the wire.
  Bytes out(pbuf.view().begin(), pbuf.view().end());
  out.insert(out.end(), rbuf.view().begin(), rbuf.view().end());
  return out;
}

QpackDecoder::QpackDecoder(std::size_t max_field_section_size) : max_field_section_size_(max_field_section_size) {
  if (nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()) != 0) std::abort();
}

QpackDecoder::~QpackDecoder() { nghttp3_qpack_decoder_del(dec_); }

Result<HeaderList> QpackDecoder::Decode(std::int64_t stream_id, std::span<const std::uint8_t> block) {
  if (failed_) return Errorf("{}: decoder failed earlier", ErrQpackDecompression);
  StreamContext sctx;
  if (nghttp3_qpack_stream_context_new(&sctx.p, stream_id, nghttp3_mem_default()) != 0) std::abort();
  HeaderList out;
  std::size_t total = 0;
  std::size_t pos = 0;
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, sctx.p, &nv, &flags, block.data() + pos,
                                                         block.size() - pos, /*fin=*/1);
    if (n < 0) {
      failed_ = true;
      return Errorf("{}: {}", ErrQpackDecompression, nghttp3_strerror(static_cast<int>(n)));
    }
    pos += static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      // A field {":status", "200"} counts 7 + 3 + 32 = 42 bytes. Adding before the copy keeps a
      // field that crosses the limit out of `out`.
      total += name.len + value.len + 32;
      if (total <= max_field_section_size_) {
        out.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len)});
      }
      // An emitted field hands over one reference to each buffer; both must be dropped before the
      // size check can return, or they leak.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      if (total > max_field_section_size_) {
        return Errorf("{}: field section exceeds {} bytes", ErrExcessiveLoad, max_field_section_size_);
      }
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      // Capacity 0 means nothing can ever unblock it.
      failed_ = true;
      return Errorf("{}: header block references the dynamic table", ErrQpackDecompression);
    }
    // No bytes used, no field emitted and no end reached: another pass would see the same input
    // and loop forever.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      failed_ = true;
      return Errorf("{}: truncated header block", ErrQpackDecompression);
    }
  }
  if (pos != block.size()) {
    failed_ = true;
    return Errorf("{}: trailing bytes after header block", ErrQpackDecompression);
  }
  return out;
}

Error QpackDecoder::ReadEncoderStream(std::span<const std::uint8_t> in) {
  if (in.empty()) return {};
  nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(dec_, in.data(), in.size());
  if (n < 0) {
    // Makes Decode refuse later blocks even though this error came from another stream.
    failed_ = true;
    return Errorf("{}: {}", ErrQpackEncoderStream, nghttp3_strerror(static_cast<int>(n)));
  }
  return {};
}

}  // namespace norvale::orvik::http3
