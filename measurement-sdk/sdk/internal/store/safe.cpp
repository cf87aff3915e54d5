/*
 * Runs a store call and folds corruption and exceptions into one kind of error.
 */
#include "measurement-sdk/sdk/internal/store/safe.h"

#include <exception>

#include "measurement-sdk/sdk/internal/kv/errors.h"
#include "measurement-sdk/sdk/internal/store/errors.h"

namespace norvale::msdk::store {

Error safe(const std::function<Error()>& f) {
  try {
    Error err = f();
    // An error already marked errPanicked passes through unchanged, so it is not wrapped a second
    // time.
    if (Is(err, kv::ErrCorrupt) && !Is(err, errPanicked)) return panicError(err.text(), err);
    return err;
  } catch (const std::exception& e) {
    return panicError(e.what());
  } catch (...) {
    return panicError("an exception of unknown type");
  }
}

}  // namespace norvale::msdk::store
