// How the runtime tells its host that a published view changed: one call per
// changed kind, made on the worker thread after each pass.
#pragma once

#include <cstdint>

namespace mivo {

enum class ChangeKind : std::uint32_t { startup_state = 1, referral_status = 2, safe_routes = 4, attribution_touch = 5 };

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  virtual void notify(ChangeKind kind) = 0;
};

}  // namespace mivo
