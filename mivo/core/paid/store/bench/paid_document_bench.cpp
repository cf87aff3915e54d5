// Cost of one save and one load of the paid-evidence document at every limit
// (16 subjects, 10 + 10 names, 10 history entries, a 2,048-byte binding) through
// an in-memory store, beside the raw store write of the same bytes.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/paid/store/paid_store.h"
#include "mivo/core/text/base64.h"

namespace {

using namespace mivo;

class MemoryStore final : public DocumentStore {
 public:
  // The size argument is unnamed and ignored, so the limit is left to `paid_evidence_read`, which
  // measures the text again. A missing name is a success holding an empty optional, not a failure.
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t) const override {
    const auto it = docs.find(std::string(name));
    if (it == docs.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>{it->second};
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    docs[std::string(name)] = Bytes(bytes.begin(), bytes.end());
    return {};
  }
  Checked<void, StoreError> remove(std::string_view name) const override {
    docs.erase(std::string(name));
    return {};
  }
  // Mutable because the store interface makes `write` and `remove` const.
  mutable std::map<std::string, Bytes> docs;
};

PaidEvidenceDocument at_limits() {
  PaidEvidenceDocument d{.bootstrap_generation = std::string(128, 'g'),
                         .key_thumbprint = std::string(43, 'A'),
                         .installation_id = "ins_0123456789abcdef0123456789abcdef"};
  d.paid_touch = PaidTouchRecord{.conversion_window_expires_at = "2024-04-01T00:00:00Z"};
  // Each name is 61 bytes (60 letters and a digit), under the 64-byte limit, and the digit keeps
  // the names distinct.
  for (int i = 0; i < 10; ++i) {
    d.paid_touch->payable_event_names.push_back(std::string(60, 'p') + std::to_string(i));
    d.conversion_event_names.push_back(std::string(60, 'c') + std::to_string(i));
  }
  // 2,048 bytes of binding become 2,731 characters of unpadded base64url in the document.
  d.attestation_key_binding = base64url_encode(Bytes(2048, 0xAB));
  d.subjects.push_back(*paid_new_subject(SubjectPurpose::install, d.installation_id, std::nullopt, 1'709'280'000'000,
                                         std::string(128, 'k')));
  // Fifteen conversions and the install subject above make the 16 allowed. Changing the last hex
  // digit gives each its own ID, as the checks refuse repeated ones.
  for (int i = 0; i < 15; ++i) {
    std::string id = "0b7e4d2c-1f3a-4c5d-8e9f-0123456789ab";
    id[35] = "0123456789abcdef"[i];
    // The event name must come from `conversion_event_names`, otherwise the save would be refused
    // by the checks and its cost not measured.
    Subject s = *paid_new_subject(SubjectPurpose::conversion, id, d.conversion_event_names[0], 1'709'280'000'250,
                                  std::string(128, 'k'));
    s.decision_states.assign(10, DecisionState::recheck);
    s.failure_code = std::string(64, 'f');
    s.not_before = "2024-03-01T08:01:00.500Z";
    d.subjects.push_back(std::move(s));
  }
  return d;
}

void BM_PaidDocumentSaveAndLoad(benchmark::State& state) {
  const PaidEvidenceDocument d = at_limits();
  MemoryStore store;
  for (auto _ : state) {
    // The save comes first so that the load finds a document. Both halves include the full
    // validation.
    benchmark::DoNotOptimize(paid_evidence_write(store, d));
    PaidLoad load = paid_evidence_read(store);
    benchmark::DoNotOptimize(load);
  }
  // The store holds one entry, so `begin()` is the saved document.
  state.counters["document_bytes"] = static_cast<double>(store.docs.begin()->second.size());
}
BENCHMARK(BM_PaidDocumentSaveAndLoad);

void BM_BaselineRawStoreWrite(benchmark::State& state) {
  std::string text;
  // Serialised once, outside the timed loop, so that the baseline covers just the store's copy of
  // the bytes.
  paid_write_evidence_document(at_limits(), text);
  MemoryStore store;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.write(kPaidDocumentName, as_bytes(text)));
  }
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BaselineRawStoreWrite);

}  // namespace

BENCHMARK_MAIN();
