// Machine-scope data protection standing in for DPAPI with
// CRYPTPROTECT_LOCAL_MACHINE: any process of this machine that can read the key
// can unprotect, so the protection binds a secret to the machine and the access
// list of the file that holds it keeps others out. Blobs are AES-256-GCM with a
// random nonce each, under one random 32-byte machine key kept in a root-only
// 0600 file outside the data directory. The key is made once, by an exclusive
// create under a lock, and never replaced: replacing it would orphan every
// credential protected under it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::platform {

using Bytes = std::vector<std::uint8_t>;

class MachineProtector {
 public:
  // The key lives in `key_dir` (created 0700 when absent) as "machine.key".
  explicit MachineProtector(std::string key_dir);
  // The machine's protector: its key folder is <platform root>/dpapi.
  static Result<MachineProtector> ForMachine();

  // Protects `data`; makes the machine key on first use.
  Result<Bytes> Protect(std::span<const std::uint8_t> data) const;
  // Unprotects a blob of Protect. Fails on a damaged or foreign blob, or when
  // the key is missing or not trusted. None of its failures reads as "file does
  // not exist": a caller that treats that as "nothing saved yet" must not take a
  // lost key or a damaged blob for it.
  Result<Bytes> Unprotect(std::span<const std::uint8_t> blob) const;

  const std::string& key_path() const { return key_path_; }

 private:
  std::string key_dir_;
  std::string key_path_;
};

}  // namespace norvale::platform
