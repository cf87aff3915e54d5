// The queue survives a process killed in the middle of a write: a forked child
// (forked before any thread starts) writes to the queue and reports each commit
// over a pipe, and is killed with SIGKILL at a named point inside a write or at
// a random moment. The reopened file must verify, hold counters equal to a
// recount, keep every reported sequence, and hold no lease.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::RawConnection;
using testing::TempDir;

using testing::kBinding;
using testing::kNow;
constexpr std::uint64_t kWeek = 604'800'000;

PendingEvent numbered_event(int n, std::optional<int> session = std::nullopt) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
  PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0.22631";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = id;
  e.installation_id = kBinding.installation_id;
  e.event_name = "screen.view";
  if (session) {
    char sid[64];
    std::snprintf(sid, sizeof sid, "session-00000001-0000-4000-8000-%012x", *session);
    e.session_id = sid;
  }
  e.occurred_at = UtcInstant::from_unix_millis(1'700'000'000'000).value();
  return e;
}

// The child's failpoint: killed at the `kill_at`-th hit of `target`.
std::string_view g_target;
int g_hits = 0;
int g_kill_at = 1;

void kill_at_target(std::string_view point) {
  if (point == g_target && ++g_hits == g_kill_at) ::raise(SIGKILL);
}

void report(int fd, std::int64_t sequence) {
  if (::write(fd, &sequence, sizeof sequence) != sizeof sequence) ::_exit(3);
}

std::int64_t last_sequence(const EventQueue& q) {
  QueueResult<QueueState> s = read_queue_state(q);
  return s ? s->last_sequence : -1;
}

struct ChildRun {
  std::vector<std::int64_t> reported;
  bool killed = false;
};

// Runs `body` in a child; with `kill_after`, the parent kills it once it has
// reported that many commits.
template <class Body>
ChildRun run_child(Body body, std::optional<std::size_t> kill_after = std::nullopt) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  std::int64_t sequence = 0;
  while (::read(fds[0], &sequence, sizeof sequence) == sizeof sequence) {
    run.reported.push_back(sequence);
    if (kill_after && run.reported.size() == *kill_after) ::kill(pid, SIGKILL);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return run;
}

void expect_sound_after(const std::string& path, const ChildRun& run, const char* what) {
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(q) << what << ": " << static_cast<int>(q.failure().kind) << " " << q.failure().message.text();
  const QueueRecount recount = *recount_queue(*q);
  const QueueStats stats = *queue_read_stats(*q);
  EXPECT_EQ(stats.event_count, recount.events) << what;
  EXPECT_EQ(stats.payload_bytes, recount.payload_bytes) << what;
  for (const std::int64_t s : run.reported) EXPECT_GE(stats.last_sequence, s) << what;
  RawConnection raw(path);
  EXPECT_EQ(raw.query_int("SELECT COUNT(*) FROM batches WHERE claim_token IS NOT NULL"), 0) << what;
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok") << what;
}

// A file with a few events, a leased batch and a blocked batch due for eviction.
void seed(const std::string& path) {
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(q);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(*enqueue_event(*q, numbered_event(i, 1), kNow), EnqueueOutcome::stored);
  RawConnection raw(path);
  ASSERT_TRUE(raw.exec(
      "INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at, claim_token, lease_until) "
      "VALUES ('custom_event', 'pending', 0, 0, 1, 7, 99);"
      "INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at, blocked_at) "
      "VALUES ('custom_event', 'blocked', 1, 0, 1, 1000);"
      "UPDATE events SET batch_id = 1 WHERE queue_id = 1; UPDATE events SET batch_id = 2 WHERE queue_id = 2;"));
}

TEST(QueueCrash, KilledAtEachFailpoint) {
  struct Case {
    std::string_view point;
    int kill_at;
    bool seeded;
  };
  const Case cases[] = {
      {"create", 1, false},
      {"reconcile", 1, true},
      {"enqueue.before_insert", 3, true},
      {"enqueue.after_insert", 3, true},
      {"activation", 1, true},
      {"floor", 1, true},
      {"eviction", 1, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("event_queue.sqlite3");
    if (c.seeded) seed(path);
    const std::string point(c.point);
    ChildRun run = run_child([&](int fd) {
      g_target = point;
      g_kill_at = c.kill_at;
      queue_failpoint = kill_at_target;
      QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
      if (!q) ::_exit(2);
      report(fd, last_sequence(*q));
      const EventVersionContext versions{.app_version = "2.4.0", .os_version = "10.0", .sdk_version = "1.0.0",
                                         .platform_version = "windows"};
      (void)record_activation_event(*q, "00000000-0000-4000-8000-0000000000aa",
                                    UtcInstant::from_unix_millis(1).value(), versions, kNow);
      report(fd, last_sequence(*q));
      (void)raise_sequence_floor(*q, 100);
      report(fd, last_sequence(*q));
      for (int i = 10; i < 20; ++i) {
        // A week on: the blocked batch is evicted inside the first of these.
        if (enqueue_event(*q, numbered_event(i, i % 3), kNow + 2 * kWeek).ok()) report(fd, last_sequence(*q));
      }
    });
    EXPECT_TRUE(run.killed) << c.point;
    expect_sound_after(path, run, point.c_str());
  }
}

TEST(QueueCrash, KilledAtRandomMoments) {
  const auto seed_value = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("random kill seed %u\n", seed_value);
  ::testing::Test::RecordProperty("seed", std::to_string(seed_value));
  std::mt19937 rng(seed_value);
  TempDir dir;
  const std::string path = dir.file("event_queue.sqlite3");
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    const std::size_t kill_after = 1 + rng() % 12;
    const int first = next;
    next += 40;
    ChildRun run = run_child(
        [&](int fd) {
          QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
          if (!q) ::_exit(2);
          for (int i = first; i < first + 40; ++i) {
            if (enqueue_event(*q, numbered_event(i, i / 7), kNow).ok()) report(fd, last_sequence(*q));
          }
        },
        kill_after);
    expect_sound_after(path, run, "random");
  }
}

}  // namespace
}  // namespace mivo
