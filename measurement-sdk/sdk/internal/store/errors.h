// The queue store's own failures besides ErrDamaged. The three that follow a
// crash inside the key-value store wrap ErrDamaged, so the client's core answers
// every one of them the same way: set the file aside and start afresh.
#pragma once

#include <string_view>

#include "base/error.h"
#include "measurement-sdk/sdk/internal/store/damaged.h"

namespace norvale::msdk::store {

// "store: the queue is open in another client"
extern const Error ErrInUse;
// "store: closed"
extern const Error ErrClosed;
// "store: lock held": another handle holds queue.lock; never leaves the lock loop.
extern const Error errLockHeld;
// "store: the key-value store panicked"
extern const Error errPanicked;

// ErrDamaged wrapped: the store panicked and may still hold its locks; "...; the
// file must be set aside". One value, so callers may also test for it with Is.
const Error& errMustSetAside();
// ErrDamaged wrapped: a panicked handle did not close in time; "...; its handle
// was abandoned".
const Error& errAbandoned();

// A crash inside the key-value store as an error: "store: the queue file is
// damaged: store: the key-value store panicked: <value>", wrapping ErrDamaged
// and errPanicked (and `cause`, when given).
Error panicError(std::string_view value, const Error& cause = {});

}  // namespace norvale::msdk::store
