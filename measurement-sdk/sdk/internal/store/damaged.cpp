/*
 * Defines the damage sentinel that other store errors wrap.
 */
#include "measurement-sdk/sdk/internal/store/damaged.h"

namespace norvale::msdk::store {

const Error ErrDamaged = Error::Sentinel("store: the queue file is damaged");

}  // namespace norvale::msdk::store
