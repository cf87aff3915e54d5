// Bounded gzip decompression of the configuration answer.
#include <zlib.h>

#include <cstring>

#include "measurement-sdk/sdk/internal/config/config.h"

namespace norvale::msdk::config {
namespace {

// Maps zlib's message text to an error, since Z_DATA_ERROR is one code for several causes.
// "incorrect data check" gives the checksum error, while "invalid block type" matches nothing and
// falls to corrupt input. zs.msg may be null, which strstr must not receive.
Error DataError(const z_stream& zs) {
  const char* msg = zs.msg ? zs.msg : "";
  if (std::strstr(msg, "header") != nullptr) return Error::New("gzip: invalid header");
  if (std::strstr(msg, "data check") != nullptr || std::strstr(msg, "length check") != nullptr) {
    return Error::New("gzip: invalid checksum");
  }
  return Error::New("flate: corrupt input");
}

}  // namespace

Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  std::string out;
  NV_RETURN_IF_ERROR(GunzipTo(data, limit, [&out](std::string_view chunk) {
    out.append(chunk);
    return Error();
  }));
  return out;
}

Error GunzipTo(std::string_view data, std::size_t limit, const std::function<Error(std::string_view)>& sink) {
  if (data.empty()) return Error::New("EOF");
  z_stream zs{};
  // 15 selects the largest window, 32 KiB, and adding 16 makes zlib expect a gzip wrapper and
  // check its trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("gzip: cannot start the decompressor");
  // Declared after a successful start, so inflateEnd runs on every later return, failures of the
  // sink included.
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  std::size_t total = 0;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - zs.avail_out;
    // Tested before the sink is called, so the sink gets at most `limit` bytes. With a limit of
    // 20000, a first 16384 pass and a further 4000 stop with the error.
    if (total + produced > limit) return ErrDecompressedTooLarge;
    total += produced;
    if (produced > 0) NV_RETURN_IF_ERROR(sink(std::string_view(buf, produced)));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return {};
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return Error::New("flate: corrupt input");
      continue;
    }
    if (rc == Z_DATA_ERROR) return DataError(zs);
    if (rc == Z_MEM_ERROR) return Error::New("gzip: out of memory");
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      // No progress possible: the input ended before the stream did.
      if (zs.avail_in == 0) return Error::New("unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Error::New("flate: corrupt input");
  }
}

}  // namespace norvale::msdk::config
