// Fuzzes the reading of a stored referral workflow: the outcome is nothing, an
// unusable or newer document, or a document that passes its checks and whose
// store-then-load gives back the same bytes. Reading never changes the store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/referral/workflow.h"

namespace {

// One-process store holding documents in memory, with the real size rule on read.
class FuzzStore final : public mivo::DocumentStore {
 public:
  mivo::Checked<std::optional<mivo::Bytes>, mivo::StoreError> read(std::string_view name,
                                                                   std::uint64_t max_bytes) const override {
    const auto it = docs_.find(std::string(name));
    if (it == docs_.end()) return std::optional<mivo::Bytes>();
    if (it->second.size() > max_bytes) return mivo::StoreError{mivo::StoreErrorKind::document_too_large, 0};
    return std::optional<mivo::Bytes>(it->second);
  }
  mivo::Checked<void, mivo::StoreError> write(std::string_view name, mivo::ByteView bytes) const override {
    docs_[std::string(name)] = mivo::Bytes(bytes.begin(), bytes.end());
    return {};
  }
  mivo::Checked<void, mivo::StoreError> remove(std::string_view name) const override {
    docs_.erase(std::string(name));
    return {};
  }
  mutable std::map<std::string, mivo::Bytes> docs_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzStore store;
  const mivo::Bytes input(data, data + size);
  store.docs_[std::string(mivo::kWorkflowDocumentName)] = input;
  // The binding of the stored document when it names one; else a fixed one.
  const mivo::WorkflowBinding fixed{"gen", std::string(43, 'k'), "ins_0123456789abcdef0123456789abcdef"};
  auto loaded = mivo::workflow_load(store, fixed);
  if (store.docs_.at(std::string(mivo::kWorkflowDocumentName)) != input) std::abort();
  if (!loaded) {
    const auto kind = loaded.failure().kind;
    if (kind != mivo::WorkflowErrorKind::unreadable && kind != mivo::WorkflowErrorKind::newer_schema) std::abort();
    return 0;
  }
  if (!loaded->has_value()) {
    // Nothing bound to the fixed binding: the document may be bound to its own.
    return 0;
  }
  const mivo::PersistedWorkflow& workflow = **loaded;
  if (!mivo::validate_persisted_workflow(workflow)) std::abort();
  if (!mivo::workflow_store(store, workflow)) std::abort();
  const mivo::Bytes first = store.docs_.at(std::string(mivo::kWorkflowDocumentName));
  auto again = mivo::workflow_load(store, fixed);
  if (!again || !again->has_value() || **again != workflow) std::abort();
  if (!mivo::workflow_store(store, **again)) std::abort();
  if (store.docs_.at(std::string(mivo::kWorkflowDocumentName)) != first) std::abort();
  return 0;
}
