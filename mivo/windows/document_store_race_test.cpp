/*
 * Runs three writer and three reader threads on one document in a real temporary folder, and
 * checks that no call fails and no read returns a mix of versions. Each version carries its own
 * proof: its length is computed from its repeated byte, so a reader can judge it without talking
 * to the writers. The threads share the store and the atomic counters, which are judged after the
 * join.
 */
#include "mivo/windows/document_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mivo::windows {
namespace {

// Writers of one name each write versions made of one repeated byte, with a
// length tied to that byte; a reader must only ever see one whole version.
TEST(DocumentStoreRace, ConcurrentWritersAndReadersSeeWholeVersions) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-store-race-XXXXXX").string();
  const std::string path = ::mkdtemp(pattern.data());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    FileDocumentStore store(fd);
    std::atomic<int> torn{0};
    std::atomic<int> failed{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 40; ++i) {
          const auto value = static_cast<std::uint8_t>('a' + (w * 40 + i) % 26);
          // The byte fixes the length: 'a' is 97 and gives 1000 + 97 × 37 = 4589 bytes, 'z' is 122
          // and gives 5514.
          const Bytes version(static_cast<std::size_t>(1000 + value * 37), value);
          if (!store.write("referral_workflow", version).ok()) failed.fetch_add(1);
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const auto read = store.read("referral_workflow", 1 << 20);
          if (!read.ok()) {
            failed.fetch_add(1);
            continue;
          }
          // Until the first rename the document is absent, which is a valid result and not a
          // failure.
          if (!read.value()) continue;
          const Bytes& got = *read.value();
          seen.fetch_add(1);
          // The empty check must come first, because got[0] is read next.
          if (got.empty() || got.size() != static_cast<std::size_t>(1000 + got[0] * 37) ||
              std::count(got.begin(), got.end(), got[0]) != static_cast<long>(got.size())) {
            torn.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
  }
  ::close(fd);
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace mivo::windows
