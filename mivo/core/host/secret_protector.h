// Protection of small secrets for the user the process runs as: the protected
// bytes are readable again only by that user and only with the same entropy.
// The protector is stateless and may be used from any thread.
#pragma once

#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_values.h"

namespace mivo {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // 1. The protected form of `data`, bound to `entropy` (possibly empty).
  virtual Checked<Bytes, SecretError> protect(ByteView data, ByteView entropy) const = 0;
  // 2. The data again; `secret_unreadable` for bytes this user and entropy
  //    cannot read.
  virtual Checked<Bytes, SecretError> unprotect(ByteView protected_bytes, ByteView entropy) const = 0;
  // 3. The name callers store beside what they protected.
  virtual std::string_view name() const = 0;
};

}  // namespace mivo
