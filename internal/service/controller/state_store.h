// Where the controller saves its state. The data-directory store is the real
// one; tests hand a double that records saves and injects failures.
#pragma once

#include "base/error.h"
#include "internal/service/store/persistent.h"
#include "internal/service/store/store.h"

namespace norvale::controller {

class Store {
 public:
  virtual ~Store() = default;
  virtual Error Save(const store::Persistent& state) = 0;
};

// Saves through the data-directory store ("state.json").
class SavedStateStore final : public Store {
 public:
  explicit SavedStateStore(store::Store files) : files_(std::move(files)) {}
  Error Save(const store::Persistent& state) override { return files_.Save(state); }

 private:
  store::Store files_;
};

}  // namespace norvale::controller
