// The network helper's command and download (see helper.h).
#include "cmd/network/helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/format.h"
#include "cmd/network/options.h"
#include "internal/network/http/client.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/valid_https.h"
#include "internal/service/store/data_directory.h"
#include "internal/service/store/store.h"
#include "platform/fs/random.h"

namespace norvale::nethelper {

namespace {

Result<store::Persistent> LoadServiceState() {
  auto dir = store::DataDirectory();
  if (!dir.ok()) return dir.error();
  return store::Store(*dir).Load();
}

// The download's temporary file: created exclusively (0600) beside the output,
// removed by the destructor unless it was renamed over the output.
class TempFile {
 public:
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error Create(const std::string& output) {
    std::filesystem::path folder = std::filesystem::path(output).parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<std::uint8_t, 8> suffix{};
      NV_RETURN_IF_ERROR(platform::FillRandom(suffix));
      std::string name(kTempPrefix);
      for (std::uint8_t b : suffix) name += fmt::format("{:02x}", b);
      std::string path = folder.empty() ? name : (folder / name).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST) return Error::Sys(errno, "create temporary file in " + (folder.empty() ? "." : folder.string()));
    }
    return Errorf("create temporary file: no free name in {}", folder.empty() ? "." : folder.string());
  }

  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Sys(errno, "write " + path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes and closes; the file stays until Commit renames it.
  Error Finish() {
    if (::fsync(fd_) != 0) {
      Error err = Error::Sys(errno, "sync " + path_);
      Close();
      return err;
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::Sys(errno, "close " + path_);
    return {};
  }

  Error Commit(const std::string& output) {
    if (::rename(path_.c_str(), output.c_str()) != 0) return Error::Sys(errno, "rename " + path_ + " to " + output);
    path_.clear();
    return {};
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

network::Client MakeClient(network::Transport transport, const network::Transports& via) {
  network::TransportSource source = [transport](const Context&) -> Result<network::Transport> { return transport; };
  network::ClientOptions options{.timeout = kDeadline, .redirect = network::ServiceRedirectPolicy()};
  if (via.test_ca_pem) return network::Client::ForTesting(std::move(source), std::move(options), *via.test_ca_pem);
  return network::Client(std::move(source), std::move(options));
}

Error Download(const Context& ctx, const FetchOptions& opts, bool bypass, const network::Transports& via) {
  auto transport = via.fetch(ctx, bypass);
  if (!transport.ok()) return transport.error();
  const network::Client client = MakeClient(*transport, via);
  struct CloseIdle {
    const network::Client& c;
    ~CloseIdle() { c.CloseIdleConnections(); }
  } close_idle{client};

  TempFile temp;
  Error temp_err;
  network::Request req{.method = "GET", .url = opts.url};
  // The temporary file is made only once a 200 answer has arrived.
  req.on_head = [&](int status, const network::Header&) -> Error {
    if (status != 200) return {};
    temp_err = temp.Create(opts.output);
    return temp_err;
  };
  network::Response resp = client.Do(ctx, req, kMaxDownload, [&temp](std::string_view chunk) { return temp.Write(chunk); });
  if (temp_err) return temp_err;
  if (resp.error) {
    if (resp.status != 0 && resp.status != 200 && Is(resp.error, network::ErrUpstreamStatus)) {
      return Errorf("download HTTP status: {}", resp.status_text);
    }
    if (Is(resp.error, network::ErrResponseTooLarge)) return Error::New("download exceeds 512 MiB");
    return resp.error;
  }
  if (!temp.open()) return Error::New("download: no file was created for the answer");
  NV_RETURN_IF_ERROR(temp.Finish());
  return temp.Commit(opts.output);
}

}  // namespace

Error Run(const Context& ctx, const std::vector<std::string>& args, const Environment& env) {
  auto admin = env.is_administrator();
  if (!admin.ok()) return Errorf("check administrator privileges: {}", admin.error());
  if (!*admin) return Error::New("network helper requires administrator privileges");

  if (args.empty() || args[0] != "fetch") return Error::New(std::string(kUsage));
  ParseOutcome parsed = ParseFetchOptions(std::vector<std::string>(args.begin() + 1, args.end()));
  if (parsed.error) {
    if (env.parser_output) {
      std::fputs(parsed.message.c_str(), env.parser_output);
      std::fflush(env.parser_output);
    }
    return parsed.error;
  }
  const FetchOptions& opts = parsed.options;
  if (!network::ValidHTTPS(opts.url) || opts.output.empty()) {
    return Error::New("HTTPS URL and output file are required");
  }

  auto state = env.load_state ? env.load_state() : LoadServiceState();
  if (!state.ok()) return Errorf("read network policy: {}", state.error());
  const bool bypass = state->settings.app_bypass;

  auto [deadline_ctx, cancel] = WithTimeout(ctx, kDeadline);
  Error err = Download(deadline_ctx, opts, bypass, env.via);
  cancel();
  return err;
}

int Main(const Context& ctx, const std::vector<std::string>& args, const Environment& env) {
  Error err = Run(ctx, args, env);
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}

}  // namespace norvale::nethelper
