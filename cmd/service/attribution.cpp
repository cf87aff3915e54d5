#include "cmd/service/attribution.h"

#include "platform/programs/program_files.h"

namespace norvale::service {

Result<mivo::Library> LoadAttribution() {
  auto self = platform::OwnProgramPath();
  if (!self.ok()) return self.error();
  return mivo::LoadBeside(*self, kAttributionLibrary);
}

}  // namespace norvale::service
