// The key-value store's failures. Damage met while reading the file comes back
// as an error wrapping ErrCorrupt (never a crash), and a lock that another
// handle keeps past the wait as ErrTimeout, so callers can tell the two apart.
#pragma once

#include "base/error.h"

namespace norvale::msdk::kv {

extern const Error ErrCorrupt;             // "kv: the file is corrupt"
extern const Error ErrTimeout;             // "kv: timed out waiting for the file lock"
extern const Error ErrClosed;              // "kv: database not open"
extern const Error ErrTxClosed;            // "kv: transaction closed"
extern const Error ErrTxNotWritable;       // "kv: transaction not writable"
// "kv: an earlier commit failed; reopen the file". Also wrapped by the failed
// write or sync of a meta page that leads to it.
extern const Error ErrCommitFailed;
extern const Error ErrBucketExists;        // "kv: bucket already exists"
extern const Error ErrBucketNotFound;      // "kv: bucket not found"
extern const Error ErrBucketNameRequired;  // "kv: bucket name required"
extern const Error ErrKeyRequired;         // "kv: key required"
extern const Error ErrKeyTooLarge;         // "kv: key too large"
extern const Error ErrValueTooLarge;       // "kv: value too large"
extern const Error ErrIncompatibleValue;   // "kv: incompatible value"

}  // namespace norvale::msdk::kv
