// Fuzz target: mutated queue files go through the consistency check and, when
// it passes, through the store: open, a full walk, and a write. Nothing may
// crash or hang; damage is an error. A file that passes the check and takes a
// commit must pass the check again afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/store/check_file.h"

namespace {

using norvale::Error;
using namespace norvale::msdk;

// Syncs are dropped: the fuzzer tests structure, not durability.
class NoSyncFile final : public kv::File {
 public:
  explicit NoSyncFile(std::unique_ptr<kv::File> inner) : inner_(std::move(inner)) {}
  norvale::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override {
    return inner_->ReadAt(buf, off);
  }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t off) override { return inner_->WriteAt(data, off); }
  Error Sync() override { return {}; }
  norvale::Result<std::uint64_t> Size() override { return inner_->Size(); }

 private:
  std::unique_ptr<kv::File> inner_;
};

// A private folder for the file under test, removed at exit.
struct WorkDir {
  WorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvfuzz-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/queue.db";
  }
  ~WorkDir() { std::filesystem::remove_all(dir); }
  std::string dir, file;
};

const std::string& WorkFile() {
  static const WorkDir work;
  return work.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = WorkFile();
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (store::checkFile(path)) return 0;

  kv::Options options;
  options.wrap_file = [](std::unique_ptr<kv::File> f) { return std::make_unique<NoSyncFile>(std::move(f)); };
  auto db = kv::DB::Open(path, options);
  if (!db.ok()) return 0;
  (void)(*db)->View([](kv::Tx& tx) {
    return tx.ForEachBucket([](std::string_view, kv::Bucket& b) {
      kv::Cursor c = b.NewCursor();
      for (Error e = c.Last(); c.Valid(); e = c.Prev()) {
        if (e) return e;
      }
      return b.ForEach([](std::string_view, std::string_view) { return Error(); });
    });
  });
  Error wrote = (*db)->Update([](kv::Tx& tx) -> Error {
    auto events = tx.CreateBucketIfNotExists("events");
    if (!events.ok()) return events.error();
    for (int i = 0; i < 40; ++i) {
      auto seq = (*events)->NextSequence();
      if (!seq.ok()) return seq.error();
      NV_RETURN_IF_ERROR((*events)->Put(std::string(8, static_cast<char>(i)), std::string(100 + 50 * i, 'e')));
    }
    kv::Cursor c = (*events)->NewCursor();
    NV_RETURN_IF_ERROR(c.First());
    if (c.Valid()) NV_RETURN_IF_ERROR((*events)->Delete(std::string(c.Key())));
    auto meta = tx.GetBucket("meta");
    if (meta.ok() && *meta != nullptr) NV_RETURN_IF_ERROR(tx.DeleteBucket("meta"));
    return Error();
  });
  db->reset();
  if (!wrote) {
    if (Error err = store::checkFile(path)) {
      std::fprintf(stderr, "a commit on a sound file left it damaged: %s\n", err.text().c_str());
      std::abort();
    }
  }
  return 0;
}
