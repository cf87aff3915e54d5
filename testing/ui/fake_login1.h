// A private message bus with a stand-in for logind, for tests of the session
// source: a dbus-daemon of the test's own (never the system bus) and one
// session whose LockedHint and Active properties the test sets; each change is
// announced with PropertiesChanged, as logind does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::testing {

class FakeLogin1 {
 public:
  FakeLogin1();
  ~FakeLogin1();
  FakeLogin1(const FakeLogin1&) = delete;
  FakeLogin1& operator=(const FakeLogin1&) = delete;

  // Starts the bus and the service; fails when dbus-daemon cannot run here.
  Error Start();
  const std::string& address() const { return address_; }

  void SetLocked(bool locked);
  void SetActive(bool active);

  struct State;

 private:
  void Serve();

  std::string dir_;
  std::string address_;
  pid_t daemon_ = 0;
  platform::ScopedFd wake_;
  std::thread server_;
  State* state_ = nullptr;
};

}  // namespace norvale::testing
