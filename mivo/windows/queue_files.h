// Removing the event queue's files from the data directory at a root reset:
// the database and its companions by name, then the copies set aside as damaged,
// found by listing the directory. Names that are not UTF-8 are left alone.
#pragma once

#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_values.h"
#include "mivo/windows/document_store.h"

namespace mivo::windows {

// `directory_fd` is the data directory; `database` the queue file's name in it.
// An absent file is no failure; each removal follows the document store's
// retry rule, and the first other failure stops with its errno.
Checked<void, StoreError> remove_queue_files(int directory_fd, std::string_view database,
                                             const RetryPolicy& policy = system_retry_policy());

}  // namespace mivo::windows
