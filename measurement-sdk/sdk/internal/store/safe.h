// The guard around every call into the key-value store. The store reads its
// file with bounds-checked positional reads and reports damage it meets as an
// error, so nothing faults; what a memory-mapped store would crash on comes back
// as a broken invariant (kv::ErrCorrupt) instead. That, or any exception that
// escapes the store, becomes the panicked damage error, which marks the handle
// as never to be used again. No signal handler is involved.
#pragma once

#include <functional>

#include "base/error.h"

namespace norvale::msdk::store {

// Runs `f`; its error is returned as it stands unless it wraps kv::ErrCorrupt,
// and an exception escaping it is caught; both give panicError.
Error safe(const std::function<Error()>& f);

}  // namespace norvale::msdk::store
