// Whether the user works over a remote session, from the login records (utmp):
// the record that needs no session bus, so it works without logind as well.
// A live user-process entry with a remote host counts as a remote (protocol 2)
// session; one without, or with an X display such as ":0", as the console.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/wire/enumerations.h"

namespace mivo::windows {

struct SessionFacts {
  bool remote_session = false;
  SessionProtocol protocol = SessionProtocol::unknown;
  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// Whether a utmp host field names a remote machine (not empty, not an X display).
bool utmp_host_is_remote(std::string_view host);

// Machine scope: every live session of `utmp_path`. An unreadable file gives
// unknown; no live session gives none.
SessionFacts machine_session_facts(const std::string& utmp_path);

// User scope: the entry of this process's session (`session_id`, as getsid
// gives it), remote also when `ssh_connection` is set.
SessionFacts user_session_facts(const std::string& utmp_path, int session_id,
                                std::optional<std::string_view> ssh_connection);

}  // namespace mivo::windows
