// The network helper's command and download (see helper.h).
#include "cmd/network/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "platform/fs/atomic_file.h"
#include "platform/fs/random.h"

namespace norvale::nethelper {

namespace {

Result<store::Persistent> LoadServiceState() {
  auto dir = store::DataDirectory();
  if (!dir.ok()) return dir.error();
  return store::Store(*dir).Load();
}

// The temporary file's random part: 8 bytes as 16 lower-case hex digits.
constexpr std::size_t kTempSuffixLength = 16;

// A name of the helper's own making: the prefix and the random part, nothing else.
bool TempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + kTempSuffixLength) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string FolderOf(const std::string& output) {
  const std::filesystem::path folder = std::filesystem::path(output).parent_path();
  return folder.empty() ? "." : folder.string();
}

// Removes the temporary files that runs of the helper killed mid-download left
// in `folder`: only names it makes, only regular files of this user, and only
// those no running helper holds (a running helper keeps its file locked). The
// clean-up is best effort; whatever cannot be looked at stays.
void RemoveStaleTempFiles(const std::string& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  const int list_fd = ::dup(dir_fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!TempName(name)) continue;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // Locked, the file is no running helper's; the name must still be this file.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named)) {
      (void)::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
  ::close(dir_fd);
}

// The download's temporary file: created exclusively (0600) beside the output
// and locked for as long as this helper may write or rename it, so another
// run's clean-up leaves it alone; removed by the destructor unless it was
// renamed over the output.
class TempFile {
 public:
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(lock_);
  }

  Error Create(const std::string& output) {
    const std::string folder = FolderOf(output);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<std::uint8_t, kTempSuffixLength / 2> suffix{};
      NV_RETURN_IF_ERROR(platform::FillRandom(suffix));
      std::string name(kTempPrefix);
      for (std::uint8_t b : suffix) name += fmt::format("{:02x}", b);
      std::string path = folder + "/" + name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return Error::Sys(errno, "create temporary file in " + folder);
      }
      // The lock lives on a descriptor of its own, so it outlasts the close
      // that comes before the rename. Another run's clean-up may take the new
      // file between its creation and the lock: then the name no longer holds
      // it, and the next name is tried.
      const int lock = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat held {};
      struct stat named {};
      const bool ours = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                        ::fstat(lock, &named) == 0 && SameFile(held, named) &&
                        ::lstat(path.c_str(), &named) == 0 && SameFile(held, named);
      if (!ours) {
        const int err = errno;
        if (lock >= 0) ::close(lock);
        ::close(fd);
        if (lock < 0 && err != ENOENT) return Error::Sys(err, "open temporary file " + path);
        continue;
      }
      fd_ = fd;
      lock_ = lock;
      path_ = std::move(path);
      return {};
    }
    return Errorf("create temporary file: no free name in {}", folder);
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

  // Renames the file over the output, then flushes the folder so the new
  // output survives the machine going down. Once renamed the download has
  // taken effect: a folder that cannot be flushed does not fail it.
  Error Commit(const std::string& output) {
    if (::rename(path_.c_str(), output.c_str()) != 0) return Error::Sys(errno, "rename " + path_ + " to " + output);
    path_.clear();
    (void)platform::SyncFolder(FolderOf(output));
    return {};
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int lock_ = -1;  // holds the exclusive lock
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

  RemoveStaleTempFiles(FolderOf(opts.output));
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
