// Fuzz target: fuzzed keys and values are written into the three buckets of a
// sound queue file, which then goes through Open and every read the client's
// core makes (State, Snapshot, Inflight, ForEach) and an Append that may evict.
// Nothing may crash or hang, and every failure must be a damage error.
//
// Input: one byte for the appended record (bit 0 bulk, bit 1 keep, the rest its
// property version), then entries of: bucket (byte mod 3: events, snapshots,
// meta), key selector (0xF0 and above: for meta "state", "inflight" or "count",
// for the others the 8-byte key of the next byte; else that many key bytes),
// a two-byte little-endian value length and the value.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/store/damaged.h"
#include "measurement-sdk/sdk/internal/store/store.h"

namespace {

using norvale::Error;
using norvale::Result;
using namespace norvale::msdk;

// Syncs are dropped: the fuzzer tests structure, not durability.
class NoSyncFile final : public kv::File {
 public:
  explicit NoSyncFile(std::unique_ptr<kv::File> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override {
    return inner_->ReadAt(buf, off);
  }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t off) override { return inner_->WriteAt(data, off); }
  Error Sync() override { return {}; }
  Result<std::uint64_t> Size() override { return inner_->Size(); }

 private:
  std::unique_ptr<kv::File> inner_;
};

kv::Options NoSync() {
  kv::Options o;
  o.wrap_file = [](std::unique_ptr<kv::File> f) { return std::make_unique<NoSyncFile>(std::move(f)); };
  return o;
}

class NoSyncHandle final : public store::Handle {
 public:
  explicit NoSyncHandle(std::unique_ptr<kv::DB> db) : db_(std::move(db)) {}
  Error Update(const std::function<Error(kv::Tx&)>& fn) override { return db_->Update(fn); }
  Error Close() override { return db_->Close(); }

 private:
  std::unique_ptr<kv::DB> db_;
};

Result<std::shared_ptr<store::Handle>> OpenNoSync(const std::string& path, norvale::Clock&) {
  auto db = kv::DB::Open(path, NoSync());
  if (!db.ok()) return db.error();
  return std::shared_ptr<store::Handle>(std::make_shared<NoSyncHandle>(std::move(*db)));
}

struct WorkDir {
  WorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "queuefuzz-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~WorkDir() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& Dir() {
  static const WorkDir work;
  return work.path;
}

// A sound, empty queue file's bytes, made once by the store itself.
const std::string& SoundFile(const store::Options& options) {
  static const std::string bytes = [&] {
    {
      auto fresh = store::Store::Open(Dir(), 1, options);
      if (!fresh.ok()) std::abort();
    }
    std::ifstream in(Dir() + "/queue.db", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

struct Entry {
  int bucket;
  std::string key, value;
};

void Expect(bool ok, const Error& err, const char* op) {
  if (ok || norvale::Is(err, store::ErrDamaged)) return;
  std::fprintf(stderr, "%s failed without ErrDamaged: %s\n", op, err.text().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kBuckets[] = {"events", "snapshots", "meta"};
  static constexpr const char* kMetaKeys[] = {"state", "inflight", "count"};
  const std::uint8_t head = data[0];
  std::vector<Entry> entries;
  for (std::size_t i = 1; i + 2 <= size;) {
    Entry e{.bucket = data[i] % 3};
    const std::uint8_t sel = data[i + 1];
    i += 2;
    if (sel >= 0xF0) {
      if (e.bucket == 2) {
        e.key = kMetaKeys[sel % 3];
      } else if (i < size) {
        e.key = store::keyOf(data[i++]);
      }
    } else {
      const std::size_t n = std::min<std::size_t>(sel, size - i);
      e.key.assign(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
    std::size_t len = 0;
    if (i + 2 <= size) {
      len = std::size_t{data[i]} | (std::size_t{data[i + 1]} << 8);
      i += 2;
    }
    len = std::min(len, size - i);
    e.value.assign(reinterpret_cast<const char*>(data + i), len);
    i += len;
    if (!e.key.empty()) entries.push_back(std::move(e));
  }

  const std::string& dir = Dir();
  const store::Options options{.open_handle = OpenNoSync};
  const std::string& sound = SoundFile(options);
  std::ofstream(dir + "/queue.db", std::ios::binary | std::ios::trunc) << sound;
  {
    auto db = kv::DB::Open(dir + "/queue.db", NoSync());
    if (!db.ok()) std::abort();
    Error err = (*db)->Update([&](kv::Tx& tx) -> Error {
      for (const Entry& e : entries) {
        auto b = tx.GetBucket(kBuckets[e.bucket]);
        if (!b.ok()) return b.error();
        NV_RETURN_IF_ERROR((*b)->Put(e.key, e.value));
      }
      return {};
    });
    if (err) std::abort();
  }

  auto opened = store::Store::Open(dir, 2, options);
  Expect(opened.ok(), opened.error(), "Open");
  if (!opened.ok()) return 0;
  store::Store& s = *opened->store;
  const std::uint64_t version = head >> 2;
  // One transaction for every operation, rolled back at the end: a commit per
  // operation would only slow the fuzzer down.
  const Error rollback = Error::New("roll back");
  Error err = s.Update([&](store::Tx& tx) -> Error {
    auto state = tx.State();
    Expect(state.ok(), state.error(), "State");
    auto snapshot = tx.Snapshot(version);
    Expect(snapshot.ok(), snapshot.error(), "Snapshot");
    auto inflight = tx.Inflight();
    Expect(inflight.ok(), inflight.error(), "Inflight");
    std::size_t visited = 0;
    Error walked = tx.ForEach([&](const store::Record&) { return ++visited < 1000; });
    Expect(!walked, walked, "ForEach");
    store::Record r{.props = version, .bulk = (head & 1) != 0, .keep = (head & 2) != 0};
    r.event.set_name("_e");
    Error appended = tx.Append(r).err;
    Expect(!appended, appended, "Append");
    return rollback;
  });
  Expect(err.SameAs(rollback), err, "Update");
  err = s.Close();
  Expect(!err, err, "Close");
  return 0;
}
