// A document store in memory for tests, with failures the test injects: the
// next read, write or remove gives a chosen store error instead of acting.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "mivo/core/host/document_store.h"

namespace mivo::testing {

class ConfigMemoryStore final : public DocumentStore {
 public:
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const override;
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override;
  Checked<void, StoreError> remove(std::string_view name) const override;

  void fail_next_read(StoreError e) { std::lock_guard l(lock_); read_failure_ = e; }
  void fail_next_write(StoreError e) { std::lock_guard l(lock_); write_failure_ = e; }
  void fail_next_remove(StoreError e) { std::lock_guard l(lock_); remove_failure_ = e; }

  // Direct access to the stored bytes, bypassing failures and counts.
  std::optional<std::string> get(std::string_view name) const;
  void put(std::string_view name, std::string_view bytes);

  int writes() const { std::lock_guard l(lock_); return writes_; }
  int removes() const { std::lock_guard l(lock_); return removes_; }

 private:
  mutable std::mutex lock_;
  mutable std::map<std::string, std::string, std::less<>> docs_;
  mutable std::optional<StoreError> read_failure_, write_failure_, remove_failure_;
  mutable int writes_ = 0;
  mutable int removes_ = 0;
};

}  // namespace mivo::testing
