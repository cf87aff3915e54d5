/*
 * Reads and writes the service's files in one data directory: the state as plain JSON, the
 * credentials only in protected form. NewStore finds the directory, has it created and checked,
 * and only then returns a Store on it. Both loads go through ReadBounded, which limits size and
 * file type; both saves end in Store::Write, which vets the name and replaces the file atomically.
 * BootID stands apart and supplies the identity that the saved state is compared with.
 */
#include "internal/service/store/store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "internal/service/store/data_directory.h"
#include "platform/boot/boot_counter.h"
#include "platform/dpapi/machine_protector.h"
#include "platform/fs/atomic_file.h"

namespace norvale::store {
namespace {

constexpr const char* kStateName = "state.json";
constexpr const char* kCredentialsName = "masque.dpapi";
constexpr std::size_t kCredentialsLimit = 1 << 20;

// Reads a whole file of at most `limit` bytes, never through a symbolic link.
// A missing file gives the system's not-exist error.
Result<std::string> ReadBounded(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the type
  // check below then refuses. O_NOFOLLOW covers the last part of the path only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open " + path);
  Error err;
  struct stat st{};
  // Asks about the open descriptor and not the path, so the type checked is that of the file being
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = Error::Sys(errno, "stat " + path);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::New(path + " is not a regular file");
  }
  std::string data;
  char buf[16384];
  while (!err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error::Sys(errno, "read " + path);
    if (n <= 0) break;
    // Tested before the append, so `data` never outgrows the limit, and on bytes really read, so a
    // file that grows meanwhile is caught too. A file of exactly `limit` bytes passes.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      err = Error::New(fmt::format("{} is larger than {} bytes", path, limit));
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return data;
}

// A name of the data directory: relative, and never climbing out of it.
bool ValidName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // The `<=` allows one more round after a trailing slash: for "a/" start becomes 2, equal to the
  // size, and the empty last part is refused. "analytics/state.json" passes with two parts.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<Persistent> Store::Load() const {
  auto doc = ReadBounded(directory_ + "/" + kStateName, kStateLimit);
  if (!doc) {
    // No file yet means a first start with defaults. Other failures are returned, so an unreadable
    // state is not mistaken for a new one.
    if (IsNotExist(doc.error())) return Persistent{};
    return doc.error();
  }
  return DecodePersistent(*doc);
}

Error Store::Save(const Persistent& state) const { return Write(kStateName, EncodePersistent(state)); }

Error Store::Write(std::string_view name, std::string_view data) const {
  if (!ValidName(name)) return Error::New(fmt::format("write service data: invalid file name {}", name));
  // Once renamed the write has taken effect: a folder that could not be
  // flushed is logged, not reported as the write's failure.
  return platform::WriteFileAtomic(directory_ + "/" + std::string(name), data, kTempPrefix, 0600,
                                   [name](const Error& err) { Logf("write service data {}: {}", name, err); });
}

// Here a missing file is an error, unlike in Load; it is passed on unchanged, so a caller can
// still recognise it with IsNotExist.
Result<std::string> Store::LoadCredentials() const {
  auto blob = ReadBounded(directory_ + "/" + kCredentialsName, kCredentialsLimit);
  if (!blob) return blob.error();
  if (blob->empty()) return Error::New("empty protected credentials");
  auto protector = platform::MachineProtector::ForMachine();
  if (!protector) return protector.error();
  auto plain = protector->Unprotect(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
  if (!plain) return plain.error();
  return std::string(plain->begin(), plain->end());
}

Error Store::SaveCredentials(std::string_view credentials) const {
  // Refused before anything is written, so credentials saved earlier stay in place.
  if (credentials.empty()) return Error::New("empty credentials");
  auto protector = platform::MachineProtector::ForMachine();
  if (!protector) return protector.error();
  auto blob = protector->Protect(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
  if (!blob) return blob.error();
  return Write(kCredentialsName, std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

Result<Store> NewStore() {
  auto dir = DataDirectory();
  if (!dir) return dir.error();
  // On a tree that fails the check no Store is returned, so nothing is read from it or written to
  // it through one.
  NV_RETURN_IF_ERROR(NewStoreDirectory(*dir));
  return Store(*dir);
}

Result<std::string> BootID(const Context& ctx) {
  NV_RETURN_IF_ERROR(ctx.Err());
  auto counter = platform::BootCounter::OpenMachine();
  if (!counter) return Errorf("open Windows boot counter: {}", counter.error());
  auto value = counter->Value();
  if (!value) return Errorf("read Windows boot counter: {}", value.error());
  // A counter of 12 gives "boot-counter:12". Saved states hold this text and compare it as a
  // whole, so another prefix would make the current boot look new.
  return fmt::format("boot-counter:{}", *value);
}

}  // namespace norvale::store
