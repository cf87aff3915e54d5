// The measurement client's one sentinel for a damaged queue file. Every damage
// error of the queue store and of its consistency check wraps it, so the client's
// core can tell "set the file aside and start afresh" from an ordinary failure.
#pragma once

#include "base/error.h"

namespace norvale::msdk::store {

// "store: the queue file is damaged"
extern const Error ErrDamaged;

}  // namespace norvale::msdk::store
