/*
 * Builds the store's error values. Plain sentinels are namespace constants, while errors that wrap
 * ErrDamaged are made inside functions, when first asked for.
 */
#include "measurement-sdk/sdk/internal/store/errors.h"

namespace norvale::msdk::store {

const Error ErrInUse = Error::Sentinel("store: the queue is open in another client");
const Error ErrClosed = Error::Sentinel("store: closed");
const Error errLockHeld = Error::Sentinel("store: lock held");
const Error errPanicked = Error::Sentinel("store: the key-value store panicked");

// Built on first use: ErrDamaged lives in another translation unit, whose
// initialisation order against this one is not fixed.
const Error& errMustSetAside() {
  static const Error err =
      Errorf("{}: store: the key-value store panicked and may still hold its locks; the file must be set aside",
             ErrDamaged);
  return err;
}

// A function-local static for the same initialisation-order reason as errMustSetAside.
const Error& errAbandoned() {
  static const Error err =
      Errorf("{}: store: the key-value store did not close after a panic; its handle was abandoned", ErrDamaged);
  return err;
}

// The message carries both sentinels' texts and the value, but not the text of the cause, which is
// reachable only as a wrapped error.
Error panicError(std::string_view value, const Error& cause) {
  std::vector<Error> causes{ErrDamaged, errPanicked};
  // An empty Error tests false and is left out.
  if (cause) causes.push_back(cause);
  return Error::WithCauses(fmt::format("{}: {}: {}", ErrDamaged.text(), errPanicked.text(), value), std::move(causes));
}

}  // namespace norvale::msdk::store
