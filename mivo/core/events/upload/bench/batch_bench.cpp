// Claim, gzip and acknowledgement of a full batch out of a large queue, beside
// the bare work underneath (one SELECT of the same rows and compress2 of the
// same bytes); and the drain rate of whole upload steps against a back end that
// answers 202 at once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "mivo/core/events/batch.h"
#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/batch_upload.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

const QueueBinding kBinding{"ins_0123456789abcdef0123456789abcdef", "gen-1",
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_6"};
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr AllowedClasses kAll{true, true, true};

// Events of about 300 bytes each, counters kept.
void plant(testing::RawConnection& raw, int from, int count) {
  // Rows and counters go into one transaction, because these inserts bypass enqueue_event and
  // nothing else would keep queue_state in step. The filler is a single letter that changes with
  // n, so payloads compress very well.
  std::string sql = "BEGIN;";
  std::int64_t bytes = 0;
  for (int n = from; n < from + count; ++n) {
    const std::string payload = "{\"event_id\":\"e" + std::to_string(n) + "\",\"event_name\":\"screen.view\",\"p\":\"" +
                                std::string(240, 'a' + n % 26) + "\"}";
    bytes += static_cast<std::int64_t>(payload.size());
    sql += "INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) VALUES ('e" +
           std::to_string(n) + "', 'evt-e" + std::to_string(n) + "', 'custom_event', CAST('" + payload +
           "' AS BLOB), 1);";
  }
  sql += "UPDATE queue_state SET event_count = event_count + " + std::to_string(count) +
         ", payload_bytes = payload_bytes + " + std::to_string(bytes) + "; COMMIT;";
  if (!raw.exec(sql)) std::abort();
}

// The queue is opened before the raw connection plants rows, since the tables must exist by then.
// The member next holds the first unused event number, which keeps ids distinct across refills.
struct Fixture {
  testing::TempDir dir;
  std::string path = dir.file("event_queue.sqlite3");
  std::optional<EventQueue> queue;
  std::optional<testing::RawConnection> raw;
  int next = 0;
  Fixture() {
    queue.emplace(std::move(*open_event_queue(path, kBinding, {}, kNow)));
    raw.emplace(path);
    plant(*raw, next, 10'000);
    next += 10'000;
  }
};

void BM_ClaimGzipAcknowledge(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // The time stays at kNow for the whole run. That works because the previous batch was
    // acknowledged and deleted, so the claim builds a new batch instead of waiting for an old one.
    std::optional<ClaimedBatch> batch = *claim_batch(*f.queue, kNow, kAll);
    Checked<std::string> gz = compress_event_batch(batch->body);
    benchmark::DoNotOptimize(gz);
    // The inner value is false when the claim was lost, so this stops on a lost claim as well as
    // on a batch that did not settle.
    if (!*acknowledge_batch(*f.queue, *batch)) std::abort();
    state.PauseTiming();
    // Puts back as many events as a full batch removes, outside the timed span, so the queue stays
    // at about 10'000 rows and later iterations do not get cheaper.
    plant(*f.raw, f.next, 500);
    f.next += 500;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimGzipAcknowledge)->Unit(benchmark::kMillisecond);

// Baseline: the same 500 rows read by one SELECT, joined, and compress2.
void BM_BareSelectAndCompress2(benchmark::State& state) {
  Fixture f;
  sqlite3_stmt* stmt = nullptr;
  // Prepared once and reset in each round, so preparation is not timed. Nothing is deleted here,
  // and each round reads the same rows.
  sqlite3_prepare_v2(f.raw->handle(), "SELECT payload FROM events ORDER BY queue_id LIMIT 500", -1, &stmt, nullptr);
  std::string out;
  for (auto _ : state) {
    std::string body = "{\"events\":[";
    bool first = true;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!first) body += ',';
      first = false;
      body.append(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    body += "]}";
    sqlite3_reset(stmt);
    // compressBound gives the worst-case size, so compress2 has room for whatever the body yields.
    // It then overwrites size with the real length, while out keeps the larger one; after the
    // first round the resize needs no new memory.
    uLongf size = compressBound(body.size());
    out.resize(size);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()), body.size(),
              6);
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareSelectAndCompress2)->Unit(benchmark::kMillisecond);

class InstantAccept final : public HttpTransport {
 public:
  TransportResult send(const HttpRequest&) override {
    // The array form of a receipt, 500 accepted and 0 duplicates. It fits a batch of exactly 500
    // events; for a smaller one the counts would not match and the benchmark would abort.
    const std::string receipt = "[500,0]";
    return HttpResponse{202, {}, Bytes(receipt.begin(), receipt.end())};
  }
};

// Whole upload steps (claim, gzip, sign, exchange, parse, acknowledge); the
// rate is events per second.
void BM_DrainAgainstInstant202(benchmark::State& state) {
  Fixture f;
  testing::MemoryKeyProvider keys;
  const std::shared_ptr<const InstallationKey> key = keys.create_key()->key;
  testing::SeededCrypto crypto(1);
  testing::ScriptedHostClock clock({std::string("1"), kNow, 1'000});
  InstantAccept transport;
  // The last argument is the acknowledgement callback, left empty here so that its cost stays out
  // of the measurement.
  const DeliveryContext context{kAll, clock, crypto, key.get(), transport, "https://backend.test",
                                kBinding.installation_id, nullptr};
  for (auto _ : state) {
    UploadResult r = upload_event_batch(*f.queue, context);
    // An idle or retried step would be much cheaper than a delivery, so it ends the run instead of
    // distorting the rate.
    if (!r || r->first.kind != UploadOutcomeKind::delivered) std::abort();
    state.PauseTiming();
    plant(*f.raw, f.next, 500);
    f.next += 500;
    state.ResumeTiming();
  }
  // Counting 500 per iteration is exact, because a step passes the check above just when the
  // receipt for 500 events was accepted.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_DrainAgainstInstant202)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivo

BENCHMARK_MAIN();
