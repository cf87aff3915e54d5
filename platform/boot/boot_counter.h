// The machine's boot counter, standing in for the BootId value that Windows
// advances at every start of the machine. Linux gives each boot a random
// identifier instead; the counter is kept on disk beside it in a root-only file
// and advanced, under a lock, whenever the kernel's boot identifier differs from
// the one it was last advanced for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace norvale::platform {

// Returns the kernel's identifier of the current boot.
using KernelBootIdSource = std::function<Result<std::string>()>;

// /proc/sys/kernel/random/boot_id.
Result<std::string> KernelBootId();

class BootCounter {
 public:
  // The counter kept in `dir` (created 0700 when absent; it must be a private
  // root-owned folder).
  static Result<BootCounter> Open(std::string dir, KernelBootIdSource source = KernelBootId);
  // The machine's counter, in <platform root>/boot.
  static Result<BootCounter> OpenMachine();

  // The counter of the current boot: 1 on first use, one more than before after
  // each change of the kernel's boot identifier. Concurrent readers, in one
  // process or several, agree.
  Result<std::uint64_t> Value() const;

 private:
  BootCounter(std::string dir, KernelBootIdSource source) : dir_(std::move(dir)), source_(std::move(source)) {}
  std::string dir_;
  KernelBootIdSource source_;
};

}  // namespace norvale::platform
