// Arbitrary bytes as the queue file: opening, the readers, an enqueue and a
// batch selection never crash or hang, and every failure is a queue error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mivo/core/events/queue.h"

namespace {

// Has to satisfy the binding checks, such as the 43-character thumbprint; otherwise every opening
// would be refused before it read the file.
const mivo::QueueBinding kBinding{"ins_0123456789abcdef0123456789abcdef", "gen-1",
                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_6"};

// Prefers the memory-backed directory for speed. The process ID keeps fuzzers running side by side
// off each other's file.
std::string file_path() {
  const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/mivo-queue-fuzz-" + std::to_string(::getpid()) + ".sqlite3";
}

mivo::PendingEvent event() {
  mivo::PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = "00000000-0000-4000-8000-000000000001";
  e.installation_id = kBinding.installation_id;
  e.event_name = "screen.view";
  e.session_id = "session-00000000-0000-4000-8000-000000000002";
  e.occurred_at = mivo::UtcInstant::from_unix_millis(1'700'000'000'000).value();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = file_path();
  // SQLite would apply a log or journal left by the previous input to this file, and the result
  // would then depend on more than the current input.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    // An input without bytes still creates the file, so the opening of an empty file is covered as
    // well.
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    // The queue closes at the end of this block, before the next input replaces the file.
    mivo::QueueResult<mivo::EventQueue> q = mivo::open_event_queue(path, kBinding, {}, 1'700'000'000'000);
    if (q) {
      (void)mivo::read_queue_state(*q);
      (void)mivo::queue_read_stats(*q);
      (void)mivo::enqueue_event(*q, event(), 1'700'000'000'000);
      (void)mivo::select_batch_events(*q, {true, true, true}, 500, 1'040'384);
    }
  }
  return 0;
}
