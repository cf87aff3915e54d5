// Clean-up of what an interrupted run leaves in the data directory: OpenVPN
// attempt folders and the temporary files of atomic writes, here and in the
// analytics folder. Run once at start, before the saved state is read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace norvale::store {

// Receives one formatted message.
using LogFunc = std::function<void(std::string_view message)>;

// Removes "openvpn-*" directories (other entries of that name are kept) and
// ".state-*" entries of `data_dir` and of its "analytics" folder, a directory
// with everything inside it. A failed removal is logged as "remove leftover %s:
// %v" and the rest goes on.
void RemoveLeftovers(const std::string& data_dir, const LogFunc& log);

}  // namespace norvale::store
