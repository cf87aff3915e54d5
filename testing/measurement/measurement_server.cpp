// The measurement service fixture (see measurement_server.h).
#include "testing/measurement/measurement_server.h"

#include <zlib.h>

#include <cctype>
#include <chrono>

namespace norvale::testing {
namespace {

// Upload bodies decompress to at most this much.
constexpr std::size_t kMaxBatchBytes = 64u << 20;

// Returns nullopt unless inflate reaches the end of the gzip stream, so corrupt, truncated and
// empty input all fail. Bytes after the stream's end are ignored.
std::optional<std::string> GunzipBounded(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib expect a gzip header and trailer instead of the
  // zlib wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Both cases leave rc at Z_OK or the end marker. With input used up and room left in buf,
    // inflate has nothing more to give, so a cut-off stream stops here and is rejected below.
    if (out.size() > kMaxBatchBytes || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// The leading byte 0x08 is field number 1 shifted left by three, with wire type 0 (varint).
// Version 300 gives 08 AC 02: the low seven bits are 0x2C, sent with the continuation bit as AC,
// then the remaining 2.
std::string ConfigMessage(std::int64_t version) {
  std::string out(1, '\x08');
  // Unsigned, so the shift brings in zeros and the loop ends for negative versions too; -1 takes
  // ten varint bytes. The do-while still emits one zero byte for version 0.
  auto v = static_cast<std::uint64_t>(version);
  do {
    auto b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}

std::string GzipForTest(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete; the
  // unused tail is cut off afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

std::unique_ptr<MeasurementServer> MeasurementServer::Start(TestServerOptions options) {
  std::unique_ptr<MeasurementServer> m(new MeasurementServer());
  m->server_ = TestServer::Start(std::move(options));
  // The handler keeps a raw pointer, which stays valid when the unique_ptr moves to the caller
  // because the object itself does not move.
  MeasurementServer* self = m.get();
  m->server_->Handle("/a", [self](const RecordedRequest& r, ResponseWriter& w) { self->OnUpload(r, w); });
  return m;
}

MeasurementServer::~MeasurementServer() {
  // Opening the gate first lets held uploads finish instead of still waiting when the server is
  // stopped. The handlers use this object's members, so stopping comes before those are destroyed.
  Release();
  server_->Stop();
}

// Replaces whatever steps were left from an earlier script; uploads already recorded stay.
void MeasurementServer::Script(std::vector<UploadStep> steps) {
  std::lock_guard lock(mu_);
  steps_.assign(steps.begin(), steps.end());
}

void MeasurementServer::SetConfig(ConfigAnswer answer) {
  std::lock_guard lock(mu_);
  config_ = std::move(answer);
}

void MeasurementServer::ServeConfig(std::string_view app_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/config/app/";
  for (char ch : app_id) {
    // The unsigned value keeps isalnum defined and the table index in range for bytes above 0x7F.
    // A slash (0x2F) becomes %2F, and a space %20 rather than a plus sign.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      path += ch;
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 0x0f];
    }
  }
  server_->Handle(path, [this](const RecordedRequest& r, ResponseWriter& w) { OnConfig(r, w); });
}

void MeasurementServer::Release() {
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
  }
  gate_->Open();
}

std::vector<ReceivedUpload> MeasurementServer::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

int MeasurementServer::ConfigRequests() const {
  std::lock_guard lock(mu_);
  return config_requests_;
}

// Counts uploads since the start, not since the call, so it returns at once when enough are
// already recorded; false means the wait timed out.
bool MeasurementServer::WaitForUploads(std::size_t n) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return uploads_.size() >= n; });
}

void MeasurementServer::OnUpload(const RecordedRequest& req, ResponseWriter& w) {
  ReceivedUpload up{.headers = req.headers, .connection = req.connection};
  if (auto plain = GunzipBounded(req.body)) up.parsed = up.batch.ParseFromString(*plain);
  UploadStep step;
  {
    // Taking the step and recording the upload under one lock keeps both in the same order: the
    // third recorded upload got the third step. With no steps left, the default UploadStep answers
    // 204.
    std::lock_guard lock(mu_);
    if (!steps_.empty()) {
      step = steps_.front();
      steps_.pop_front();
    }
    uploads_.push_back(std::move(up));
  }
  // Waiters are woken before the answer is written, so a test can see a held upload arrive and
  // then call Release.
  arrived_.notify_all();
  switch (step.kind) {
    case UploadStep::Kind::kReset:
      w.WriteRaw("");  // the request was read; the connection closes without an answer
      return;
    case UploadStep::Kind::kHold:
      if (!w.WaitFor(*gate_)) {
        w.WriteRaw("");
        return;
      }
      break;
    case UploadStep::Kind::kStatus:
      break;
  }
  w.WriteHead(step.status, {}, 0);
}

void MeasurementServer::OnConfig(const RecordedRequest&, ResponseWriter& w) {
  ConfigAnswer a;
  {
    // Works on a copy, so a SetConfig during the response affects later requests and not this one.
    std::lock_guard lock(mu_);
    a = config_;
    ++config_requests_;
  }
  // raw_body wins over version; with neither set the body is empty.
  std::string body = a.raw_body ? *a.raw_body : (a.version ? ConfigMessage(*a.version) : std::string());
  Header headers = a.headers;
  if (a.gzip) {
    body = GzipForTest(body);
    headers.Set("Content-Encoding", "gzip");
  }
  w.WriteHead(a.status, headers, body.size());
  w.Write(body);
}

}  // namespace norvale::testing
