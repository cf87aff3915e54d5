// The registry stand-in (see registry.h). Each hive is one JSON file mapping
// the case-folded path of every key to its name and values; each call takes
// the root's lock (flock, so it holds between threads and processes alike),
// reads both hives, changes one in memory and replaces its file atomically.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/read_file.h"
#include "platform/fs/root.h"

namespace norvale::platform::registry {

namespace {

// Keeps a key tree in two JSON files and runs each operation as load, change and rewrite. Registry
// and Key calls check their arguments, then go through Impl::Begin, which hands back the file lock
// together with the loaded hives. The call edits that view and saves it before the lock goes out
// of scope, which is what keeps concurrent changes from overwriting each other. No hive is cached
// between calls, so a Key is only a folded path with its rights and its hive, looked up again each
// time it is used.
constexpr std::size_t kMaxHiveBytes = 16 << 20;

Error Code(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return Error::Platform(code, "The system cannot find the file specified.");
    case kErrorAccessDenied: return Error::Platform(code, "Access is denied.");
    case kErrorInvalidParameter: return Error::Platform(code, "The parameter is incorrect.");
    case kErrorKeyDeleted:
      return Error::Platform(code, "Illegal operation attempted on a registry key that has been marked for deletion.");
    case kErrorChildMustBeVolatile:
      return Error::Platform(code, "Cannot create a stable subkey under a volatile parent key.");
    default: return Error::Platform(code, "registry error " + std::to_string(code));
  }
}

// Folds ASCII letters only; other characters compare byte for byte. Backslashes and lengths stay
// as they are, so folding a whole path gives the same map key as joining its folded components,
// which CreateKey and OpenKey rely on.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The path's components; empty when the path is not a valid key path.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.size() > 32767) return {};
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part comes from a leading, trailing or doubled backslash: in A\\B the second search
    // starts at offset 2 and ends there at once. Both limits count UTF-8 bytes.
    if (part.empty() || part.size() > 255) return {};
    out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Value bytes may be anything, which a JSON string cannot carry, so they are stored as two digits
// each. The digits must stay lower case because Unhex accepts no others.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses Hex. On false, `out` may hold the bytes decoded before the bad digit, so the caller
// must drop it.
bool Unhex(std::string_view hex, std::string& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

struct StoredValue {
  std::string name;
  std::uint32_t type = 0;
  std::string data;  // hex
};
void DescribeJson(json::Members& m, StoredValue& v) {
  m.Field("name", v.name).Field("type", v.type).Field("data", v.data);
}

// The name is the full path as the creating call spelled it; lookups go by the folded map key
// instead.
struct StoredKey {
  std::string name;
  std::vector<StoredValue> values;
};
void DescribeJson(json::Members& m, StoredKey& k) { m.Field("name", k.name).Field("values", k.values); }

struct Hive {
  std::string boot_id;                     // volatile hive only
  // The ordering matters: DeleteKey finds subkeys by searching for the first path at or after a
  // prefix.
  std::map<std::string, StoredKey> keys;   // by folded path
};
void DescribeJson(json::Members& m, Hive& h) {
  // The persistent hive leaves boot_id empty, so its file carries no bootId.
  m.Field("bootId", h.boot_id, json::kOmitEmpty).Field("keys", h.keys);
}

Result<std::string> ReadWholeFile(const std::string& path, bool& missing) {
  auto data = ReadFileBounded(path, kMaxHiveBytes, missing);
  if (data.ok() && data->size() > kMaxHiveBytes) return Error::New("registry hive too large: " + path);
  return data;
}

// A folder of this user alone: refused when it is a symbolic link, another
// user's or open to others.
Error CheckPrivate(const std::string& dir) {
  struct stat st {};
  // lstat looks at a symbolic link itself, which then fails the directory test. As for the mode,
  // 0750 & 077 leaves 050 and is refused, while 0700 leaves 0.
  if (::lstat(dir.c_str(), &st) != 0) return Error::Sys(errno, "inspect " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error::New("registry folder is not private: " + dir);
  }
  return {};
}

// A private folder of this user, created 0700 when absent.
Error PrivateDir(const std::string& dir) {
  // An existing folder may belong to someone else, so EEXIST leads to the same check as a fresh
  // one. Only the last component is created; its parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "create " + dir);
  return CheckPrivate(dir);
}

// The same for a folder that may not exist yet; an absent one passes.
Error CheckPrivateIfPresent(const std::string& dir) {
  struct stat st {};
  // Errors other than ENOENT fall through to CheckPrivate, whose own lstat reports them.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  return CheckPrivate(dir);
}

Result<std::string> KernelBootId() {
  bool missing = false;
  auto data = ReadWholeFile("/proc/sys/kernel/random/boot_id", missing);
  if (!data.ok()) return data.error();
  std::string id = *data;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // An empty identifier would equal the stamp of a hive that has none, so it is an error.
  if (id.empty()) return Error::New("read the kernel's boot identifier: empty");
  return id;
}

// Appends the UTF-16LE form of `s` (no terminator).
void AppendUtf16(std::string& out, std::string_view s) {
  auto unit = [&out](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = Utf8SequenceLength(s, i);
    // The replacement character stands unless a valid sequence length selects one of the decodings
    // below.
    std::uint32_t cp = 0xFFFD;
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    if (n == 1) cp = b(0);
    if (n == 2) cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    if (n == 3) cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (n == 4) cp = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // A length of 0 marks an invalid byte; stepping over one byte keeps the loop moving and gives
    // one U+FFFD for it.
    i += n == 0 ? 1 : n;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper ten bits are 0x3D and its lower ten 0x200, giving
      // the units D83D and DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

// Owns the descriptor that carries the flock. Each Take opens the file anew, and flock treats
// separate opens as rivals even within one process. A thread that calls Take again while it holds
// a RootLock on the same path therefore waits forever.
class RootLock {
 public:
  static Result<RootLock> Take(const std::string& path) {
    // O_CLOEXEC matters for the lock itself: a program started meanwhile would otherwise inherit
    // the descriptor and keep the lock held after this process closes its own.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::Sys(errno, "open registry lock");
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // close may overwrite errno, so it is saved first.
        int e = errno;
        ::close(fd);
        return Error::Sys(e, "lock registry");
      }
    }
    return RootLock(fd);
  }
  // The source gives up its descriptor; if both kept it, destroying the moved-from object would
  // release the lock while the new owner still relied on it.
  RootLock(RootLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  RootLock& operator=(RootLock&&) = delete;
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

// The terminator is one UTF-16 unit, hence two zero bytes: "Ab" takes 6 bytes and an empty string
// 2.
std::string StringBytes(std::string_view utf8) {
  std::string out;
  AppendUtf16(out, utf8);
  out.append(2, '\0');
  return out;
}

// The final zero unit closes the list, so {"a", "b"} takes 4 + 4 + 2 = 10 bytes and an empty list
// only 2.
std::string MultiStringBytes(const std::vector<std::string>& utf8) {
  std::string out;
  for (const auto& s : utf8) {
    AppendUtf16(out, s);
    out.append(2, '\0');
  }
  out.append(2, '\0');
  return out;
}

// Shifting makes the order independent of the host: 0x01020304 gives 04 03 02 01.
std::string DwordBytes(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The options are set once in Open and read without a lock afterwards. The hook may be replaced
// while calls run, so it has its own mutex.
struct Registry::Impl {
  Options options;
  std::mutex hook_mu;
  FaultHook hook;

  std::string PersistentFile() const { return options.persistent_dir + "/HKLM.json"; }
  std::string VolatileFile() const { return options.volatile_dir + "/HKLM-volatile.json"; }

  Error Fault(std::string_view op, std::string_view path, std::string_view value) {
    std::lock_guard lock(hook_mu);
    // The hook runs with hook_mu held, so it must not call SetFaultForTest or any operation of the
    // same registry.
    return hook ? hook(op, path, value) : Error();
  }

  // Both hives as they stand, under the lock.
  struct View {
    Hive persistent;
    Hive volatile_hive;
    std::string boot_id;
    bool volatile_stale = false;  // stamped by another boot: discard on write
  };

  Result<View> Load() const {
    View v;
    // The identifier is asked for on each load, so a registry that is already open also notices a
    // change.
    auto boot = options.boot_id ? options.boot_id() : KernelBootId();
    if (!boot.ok()) return Errorf("registry: {}", boot.error());
    v.boot_id = *boot;
    NV_RETURN_IF_ERROR(CheckPrivateIfPresent(options.volatile_dir));
    bool missing = false;
    auto p = ReadWholeFile(PersistentFile(), missing);
    if (!p.ok()) return p.error();
    if (!missing) {
      if (Error err = json::Read(*p, v.persistent, {.strict = true, .max_bytes = kMaxHiveBytes})) {
        // A persistent hive that cannot be parsed fails the call. Going on with an empty one would
        // let the next save replace the whole file.
        return Errorf("registry: read the persistent hive: {}", err);
      }
    }
    auto t = ReadWholeFile(VolatileFile(), missing);
    if (!t.ok()) return t.error();
    if (!missing) {
      // Parsed apart from the view, so a rejected or half-read hive leaves the view's volatile
      // keys empty.
      Hive h;
      Error err = json::Read(*t, h, {.strict = true, .max_bytes = kMaxHiveBytes});
      if (err || h.boot_id != v.boot_id) {
        // Another boot's hive (or one torn by a crash of the machine): its
        // keys did not survive the reboot.
        v.volatile_stale = true;
      } else {
        v.volatile_hive = std::move(h);
      }
    }
    // Stamped even when no file was found, because SaveVolatile writes this hive as it stands and
    // the next load compares the stamp.
    v.volatile_hive.boot_id = v.boot_id;
    return v;
  }

  // Both save methods need the lock still held and a view loaded under it; saving an older view
  // would undo what others wrote since.
  Error SavePersistent(const View& v) const {
    return WriteFileAtomic(PersistentFile(), json::Write(v.persistent), ".registry-");
  }
  Error SaveVolatile(const View& v) const {
    // The folder is on a tmpfs and gone after a reboot, so it is made at the first volatile write
    // instead of in Open.
    NV_RETURN_IF_ERROR(PrivateDir(options.volatile_dir));
    return WriteFileAtomic(VolatileFile(), json::Write(v.volatile_hive), ".registry-");
  }
  // Drops a stale volatile hive on first use, even by a call that reads.
  Error DropStale(View& v) const {
    if (!v.volatile_stale) return {};
    v.volatile_stale = false;
    if (::unlink(VolatileFile().c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, "discard volatile hive");
    return {};
  }

  // The lock has a file of its own because the hive files are replaced on each save; a lock on a
  // replaced file would no longer exclude those who open the new one.
  Result<RootLock> Lock() const { return RootLock::Take(options.persistent_dir + "/registry.lock"); }

  // What every call works on: after its fault point, the root lock held and
  // both hives as they stand, a stale volatile hive already dropped.
  struct Locked {
    RootLock lock;
    View view;
  };
  Result<Locked> Begin(std::string_view op, std::string_view path, std::string_view value) {
    // The fault comes before the lock, so an injected error touches no file.
    NV_RETURN_IF_ERROR(Fault(op, path, value));
    auto lock = Lock();
    if (!lock.ok()) return lock.error();
    auto view = Load();
    if (!view.ok()) return view.error();
    NV_RETURN_IF_ERROR(DropStale(*view));
    return Locked{std::move(*lock), std::move(*view)};
  }
};

Registry::Registry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Registry::~Registry() = default;

Result<std::unique_ptr<Registry>> Registry::Open(Options options) {
  if (options.persistent_dir.empty() || options.volatile_dir.empty()) return Error::New("registry: no hive folders");
  // The lock file lives in this folder, so it must exist before the first call; the volatile
  // folder is only checked if it is there.
  NV_RETURN_IF_ERROR(PrivateDir(options.persistent_dir));
  NV_RETURN_IF_ERROR(CheckPrivateIfPresent(options.volatile_dir));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  return std::unique_ptr<Registry>(new Registry(std::move(impl)));
}

void Registry::SetFaultForTest(FaultHook hook) {
  std::lock_guard lock(impl_->hook_mu);
  impl_->hook = std::move(hook);
}

// Walks the path from the top and adds what is missing. A\B\C is looked up as a, a\b and a\b\c,
// and parent_volatile tells after each step which hive the last key is in.
Result<Key> Registry::CreateKey(std::string_view path, std::uint32_t options, std::uint32_t access) const {
  auto parts = Components(path);
  if (parts.empty() || (options & ~kOptionVolatile) != 0) return Code(kErrorInvalidParameter);
  auto locked = impl_->Begin("CreateKey", path, "");
  if (!locked.ok()) return locked.error();
  auto& view = locked->view;
  const bool want_volatile = (options & kOptionVolatile) != 0;
  bool parent_volatile = false;
  bool changed_persistent = false, changed_volatile = false;
  std::string name, folded;
  for (const auto& part : parts) {
    if (!name.empty()) {
      name += '\\';
      folded += '\\';
    }
    name += part;
    folded += Fold(part);
    if (view.persistent.keys.count(folded)) {
      parent_volatile = false;
      continue;
    }
    if (view.volatile_hive.keys.count(folded)) {
      parent_volatile = true;
      continue;
    }
    // Tested only when a key must be made, so an existing volatile key can be opened with either
    // option. Nothing is saved yet, and returning here leaves both files as they were.
    if (parent_volatile && !want_volatile) return Code(kErrorChildMustBeVolatile);
    if (want_volatile) {
      // Missing ancestors get the same kind as the key: a volatile SYSTEM\Rule in an empty
      // registry makes SYSTEM volatile too.
      view.volatile_hive.keys[folded] = StoredKey{.name = name};
      changed_volatile = true;
    } else {
      view.persistent.keys[folded] = StoredKey{.name = name};
      changed_persistent = true;
    }
    parent_volatile = want_volatile;
  }
  // want_volatile is fixed for the call, so at most one of the flags is set and a single file
  // replacement carries the whole change.
  if (changed_persistent) NV_RETURN_IF_ERROR(impl_->SavePersistent(view));
  if (changed_volatile) NV_RETURN_IF_ERROR(impl_->SaveVolatile(view));
  // After the loop parent_volatile describes the key itself, so an existing key keeps its kind
  // whatever option was passed. The Key holds a bare pointer to this registry and must not outlive
  // it.
  return Key(this, folded, access, parent_volatile);
}

// The access mask is only recorded here; the Key methods test it when they are used.
Result<Key> Registry::OpenKey(std::string_view path, std::uint32_t access) const {
  auto parts = Components(path);
  if (parts.empty()) return Code(kErrorInvalidParameter);
  auto locked = impl_->Begin("OpenKey", path, "");
  if (!locked.ok()) return locked.error();
  auto& view = locked->view;
  std::string folded = Fold(path);
  if (view.persistent.keys.count(folded)) return Key(this, folded, access, false);
  if (view.volatile_hive.keys.count(folded)) return Key(this, folded, access, true);
  return Code(kErrorFileNotFound);
}

Error Registry::DeleteKey(std::string_view path) const {
  auto parts = Components(path);
  if (parts.empty()) return Code(kErrorInvalidParameter);
  auto locked = impl_->Begin("DeleteKey", path, "");
  if (!locked.ok()) return locked.error();
  auto& view = locked->view;
  std::string folded = Fold(path);
  const std::string below = folded + '\\';
  // Both hives are searched because a persistent key may have volatile subkeys.
  for (const Hive* h : {&view.persistent, &view.volatile_hive}) {
    // The trailing backslash keeps siblings out: a\stable2 is not below a\stable. Keys sharing a
    // prefix sort together, so looking at the first candidate is enough.
    auto it = h->keys.lower_bound(below);
    if (it != h->keys.end() && it->first.compare(0, below.size(), below) == 0) return Code(kErrorAccessDenied);
  }
  // CreateKey looks in both hives before adding, so a path is in one of them at most and one erase
  // settles it.
  if (view.persistent.keys.erase(folded)) return impl_->SavePersistent(view);
  if (view.volatile_hive.keys.erase(folded)) return impl_->SaveVolatile(view);
  return Code(kErrorFileNotFound);
}

Error Key::SetValue(std::string_view name, std::uint32_t type, std::string_view data) const {
  // Rights are tested before Begin, so a denied call neither waits for the lock nor reaches the
  // fault hook.
  if (!(access_ & kKeySetValue)) return Code(kErrorAccessDenied);
  if (name.size() > 16383) return Code(kErrorInvalidParameter);
  auto& impl = *reg_->impl_;
  auto locked = impl.Begin("SetValue", path_, name);
  if (!locked.ok()) return locked.error();
  auto& view = locked->view;
  Hive& hive = volatile_ ? view.volatile_hive : view.persistent;
  auto it = hive.keys.find(path_);
  if (it == hive.keys.end()) return Code(kErrorKeyDeleted);
  StoredValue v{.name = std::string(name), .type = type, .data = Hex(data)};
  bool replaced = false;
  for (auto& existing : it->second.values) {
    if (Fold(existing.name) == Fold(name)) {
      // The whole record is replaced, so the type and the spelling of the name follow the latest
      // write.
      existing = v;
      replaced = true;
    }
  }
  if (!replaced) it->second.values.push_back(std::move(v));
  return volatile_ ? impl.SaveVolatile(view) : impl.SavePersistent(view);
}

Result<Value> Key::QueryValue(std::string_view name) const {
  if (!(access_ & kKeyQueryValue)) return Code(kErrorAccessDenied);
  auto& impl = *reg_->impl_;
  auto locked = impl.Begin("QueryValue", path_, name);
  if (!locked.ok()) return locked.error();
  auto& view = locked->view;
  const Hive& hive = volatile_ ? view.volatile_hive : view.persistent;
  auto it = hive.keys.find(path_);
  if (it == hive.keys.end()) return Code(kErrorKeyDeleted);
  for (const auto& v : it->second.values) {
    if (Fold(v.name) != Fold(name)) continue;
    Value out{.type = v.type};
    // Digits that Unhex refuses fail the query, so no partly decoded data is returned.
    if (!Unhex(v.data, out.data)) return Error::New("registry: a stored value is damaged");
    return out;
  }
  return Code(kErrorFileNotFound);
}

namespace {

// FNV-1a of the root's path: a short stable name for its volatile folder.
std::string RootTag(std::string_view root) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace

Result<std::unique_ptr<Registry>> OpenMachineRegistry(const std::string& root) {
  return Registry::Open(
      {.persistent_dir = root + "/registry", .volatile_dir = "/dev/shm/norvale-registry-" + RootTag(root)});
}

Result<Registry*> MachineRegistry() {
  static std::mutex mu;
  static Registry* machine = nullptr;  // lives for the process
  std::lock_guard lock(mu);
  // A failed attempt leaves the pointer null, so a later call tries again, for example once the
  // platform root is set.
  if (machine) return machine;
  auto root = PlatformRoot();
  if (!root.ok()) return Errorf("registry: {}", root.error());
  auto reg = OpenMachineRegistry(*root);
  if (!reg.ok()) return reg.error();
  // Released from its owner and not destroyed at exit, so Keys held by other static objects keep a
  // valid pointer.
  machine = reg->release();
  return machine;
}

}  // namespace norvale::platform::registry
