// The key-value store as the queue reaches it: read-write transactions and
// closing. Behind this seam is the B+tree store on queue.db; tests put a handle
// there that throws inside a transaction or whose close never returns, which no
// real file can make the store do.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/tx.h"

namespace norvale::msdk::store {

class Handle {
 public:
  virtual ~Handle() = default;
  // Runs `fn` in one read-write transaction, committed when it succeeds.
  virtual Error Update(const std::function<Error(kv::Tx&)>& fn) = 0;
  virtual Error Close() = 0;
};

// Opens the store file at `path`; `clock` paces its own file-lock wait.
using HandleOpener = std::function<Result<std::shared_ptr<Handle>>(const std::string& path, Clock& clock)>;

// The B+tree store: owner read/write, one second's wait for its file lock.
Result<std::shared_ptr<Handle>> openKv(const std::string& path, Clock& clock);

}  // namespace norvale::msdk::store
