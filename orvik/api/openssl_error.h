// OpenSSL reports failures on a per-thread queue. Every call site in the MASQUE
// client turns that queue into one of our errors at once and empties it, so a
// stale entry never shows up in an unrelated later failure. OpenSSL's reason
// texts name routines and reasons, never the bytes being parsed.
#pragma once

#include <string_view>

#include "base/error.h"

namespace norvale::orvik::api {

// "`what`: <reason of the earliest queued OpenSSL error>", or "`what`" alone
// when the queue is empty. Clears the queue.
Error OpenSslError(std::string_view what);

// Empties the queue after a failure that is reported in our own words.
void ClearOpenSslErrors();

}  // namespace norvale::orvik::api
