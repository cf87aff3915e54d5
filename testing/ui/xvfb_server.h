// Real-process helpers for the UI host's tests: a private Xvfb on a free
// display number (-displayfd, no TCP, no reset, so root properties stay when
// the last client leaves) with the calls a test makes on it as a window
// manager or an onlooker would, and a program run with its own standard input
// and output. Every wait is bounded; none is asserted on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace norvale::testing {

inline constexpr const char* kXvfbProgram = "/usr/bin/Xvfb";
inline constexpr std::chrono::seconds kProcessPatience{30};

bool XvfbInstalled();
// Polls `done` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kProcessPatience);

class XvfbServer {
 public:
  using XWindow = unsigned long;

  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return display_ != nullptr; }
  // ":<n>"
  const std::string& name() const { return name_; }
  _XDisplay* display() const { return display_; }
  XWindow root() const;

  // Root properties a desktop would set.
  void SetWorkArea(long width, long height);
  void SetResources(const std::string& text);

  std::string ClassOf(XWindow window);
  std::vector<XWindow> Children(XWindow window);
  XWindow Parent(XWindow window);
  // The root's children of class `class_name`.
  std::vector<XWindow> WindowsOfClass(const std::string& class_name);
  bool Viewable(XWindow window);
  // The one window of `class_name`, once it is shown; 0 when none shows.
  XWindow ShownWindow(const std::string& class_name);
  // The window that has the input focus, or one of its descendants does.
  bool FocusWithin(XWindow window);
  void Focus(XWindow window);
  // Closing as a window manager does: WM_DELETE_WINDOW.
  void SendClose(XWindow window);
  // Iconifying as a window manager does: unmapped, WM_STATE Iconic.
  void Iconify(XWindow window);
  // A plain mapped window of the test's own.
  XWindow MapOwnWindow();

 private:
  pid_t pid_ = -1;
  std::string name_;
  _XDisplay* display_ = nullptr;
};

class ChildProgram {
 public:
  // Runs `path` with exactly `env`, optionally as `uid` (and its gid).
  ChildProgram(const std::string& path, const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool WriteLine(const std::string& line);
  // The next line of output, or nothing when none comes.
  std::optional<std::string> ReadLine();
  // The exit code (128 + signal when killed), or -1 when it does not end.
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

}  // namespace norvale::testing
