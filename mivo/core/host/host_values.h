// The values the host interfaces hand back, declared once for all of them: the
// failures of the document store, the installation key and the secret
// protector, a clock reading, the route interface and (in its own header) the
// device facts. They are plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mivo/core/host/device_facts.h"

namespace mivo {

enum class StoreErrorKind : std::uint8_t {
  invalid_name,        // the name breaks `document_name_valid`
  document_too_large,  // above the caller's limit on read, above 4 MiB on write
  io,                  // a file-system call failed; `io_code` says how
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::io;
  // The failed call's error number (ENOENT, EACCES, ...); EINVAL, the kind for
  // invalid input, with `invalid_name`; 0 with `document_too_large`.
  int io_code = 0;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// No usable installation key of that name, or the key storage refused.
enum class KeyError : std::uint8_t { key_not_found, key_failure };

// The protected bytes are not readable for this user and entropy, or the
// protection itself failed.
enum class SecretError : std::uint8_t { secret_unreadable, secret_failure };

struct ClockReading {
  std::optional<std::string> boot_id;
  std::uint64_t wall_ms = 0;       // since 1970-01-01T00:00:00Z; 0 before it
  std::uint64_t monotonic_ms = 0;  // since boot, suspend included
  friend bool operator==(const ClockReading&, const ClockReading&) = default;
};

// The network interface that carries traffic to a host and port.
struct RouteInterface {
  std::string description;
  std::uint32_t if_type = 0;      // IANA interface type
  std::uint32_t tunnel_type = 0;
  friend bool operator==(const RouteInterface&, const RouteInterface&) = default;
};

// A TPM or key-storage status as the platform reported it; 0 for a check of
// the host layer's own.
struct TpmStatus {
  std::uint32_t code = 0;
  friend bool operator==(const TpmStatus&, const TpmStatus&) = default;
};

}  // namespace mivo
