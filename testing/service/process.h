// Test-side helpers for the service's processes: a command's output and exit
// status, a condition polled in real time, whether a file lock is held, and
// the state file planted before the service first runs.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace norvale::testing::service {

struct Ran {
  int status = -1;
  std::string out;  // what the command wrote to its standard output
};

// Runs `command` through the shell and waits for it; its exit status is -1
// when it did not exit normally.
inline Ran RunCommand(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) r.out += buf;
  const int status = p ? ::pclose(p) : -1;
  r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Polls `done` every 50 ms for at most `limit` of real time.
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether another open file holds the exclusive lock on `path`.
inline bool Locked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Plants "state.json" holding `state` in the data folder `data` under
// "<root>/ProgramData", with the modes the service gives them (0755 and 0700,
// the file 0600 and new); false when the file could not be written whole.
inline bool PlantStateFile(const std::string& root, const std::string& data, const std::string& state) {
  std::filesystem::create_directories(data);
  ::chmod((root + "/ProgramData").c_str(), 0755);
  ::chmod(data.c_str(), 0700);
  int fd = ::open((data + "/state.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = ::write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return whole;
}

}  // namespace norvale::testing::service
