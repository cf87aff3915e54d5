/*
 * Defines the fixed error values of the store, each built from a text that starts with "kv: ". A
 * const object at namespace scope is private to its source file unless it was declared extern
 * first, so including errors.h is what makes these linkable from elsewhere. The header repeats the
 * texts in its comments, so change both together.
 */
#include "measurement-sdk/sdk/internal/kv/errors.h"

namespace norvale::msdk::kv {

const Error ErrCorrupt = Error::Sentinel("kv: the file is corrupt");
const Error ErrTimeout = Error::Sentinel("kv: timed out waiting for the file lock");
const Error ErrClosed = Error::Sentinel("kv: database not open");
const Error ErrTxClosed = Error::Sentinel("kv: transaction closed");
const Error ErrTxNotWritable = Error::Sentinel("kv: transaction not writable");
const Error ErrCommitFailed = Error::Sentinel("kv: an earlier commit failed; reopen the file");
const Error ErrBucketExists = Error::Sentinel("kv: bucket already exists");
const Error ErrBucketNotFound = Error::Sentinel("kv: bucket not found");
const Error ErrBucketNameRequired = Error::Sentinel("kv: bucket name required");
const Error ErrKeyRequired = Error::Sentinel("kv: key required");
const Error ErrKeyTooLarge = Error::Sentinel("kv: key too large");
const Error ErrValueTooLarge = Error::Sentinel("kv: value too large");
const Error ErrIncompatibleValue = Error::Sentinel("kv: incompatible value");

}  // namespace norvale::msdk::kv
