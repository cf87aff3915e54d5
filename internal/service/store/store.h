// The data-directory store: the one way the service reads and replaces its files
// in %ProgramData%\Norvale. Every file is replaced atomically, so a crash leaves
// the old content or the new, never a torn file. It holds no state but the
// directory and may be used from several tasks at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/service/store/persistent.h"

namespace norvale::store {

// The prefix of the temporary files of Write; a crash between create and rename
// leaves one behind for RemoveLeftovers.
inline constexpr std::string_view kTempPrefix = ".state-";

class Store {
 public:
  explicit Store(std::string directory) : directory_(std::move(directory)) {}

  const std::string& Directory() const { return directory_; }

  // The saved state over the defaults; a missing "state.json" gives the defaults.
  Result<Persistent> Load() const;
  // Replaces "state.json".
  Error Save(const Persistent& state) const;
  // Atomically replaces the data directory's file `name` (relative to it) with
  // `data`; on failure the file is unchanged and the failing step's error returned.
  Error Write(std::string_view name, std::string_view data) const;

  // "masque.dpapi": the MASQUE credentials, protected in machine scope. A
  // missing file is the not-exist error; nothing else is.
  Result<std::string> LoadCredentials() const;
  Error SaveCredentials(std::string_view credentials) const;

 private:
  std::string directory_;
};

// Creates and checks the data directory and returns its store.
Result<Store> NewStore();

// The boot identity of this start of the machine: "boot-counter:<n>".
Result<std::string> BootID(const Context& ctx);

}  // namespace norvale::store
