/*
 * Starts child processes and talks to them over pipes, and drives a private X display through one
 * Xlib connection. The server child reports its display number on a pipe, and only then is the
 * connection opened; ok() must hold before any other display call. Calls that change the display
 * end in XSync, so the server has handled them before the test goes on. A failed start leaves the
 * object empty instead of throwing, and both destructors reap a child that is still theirs.
 */
#include "testing/ui/xvfb_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace norvale::testing {

namespace {

// Xlib's default handler ends the process on a protocol error. With this one, installed
// process-wide, a query on a window that has just vanished simply fails and its caller returns an
// empty result.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool XvfbInstalled() { return ::access(kXvfbProgram, X_OK) == 0; }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once and once more after the
  // last sleep. With a limit of 15 ms it is tested at about 0, 10 and 20 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

XvfbServer::XvfbServer(int width, int height) {
  XSetErrorHandler(&IgnoreXError);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(kXvfbProgram, kXvfbProgram, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
            screen.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  // The 10 seconds apply to each byte, not to the whole number. The parent's write end is closed
  // by now, so a child that dies early gives end of file at once instead of a timeout.
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
}

XvfbServer::~XvfbServer() {
  // The connection is closed while the server still runs, since Xlib treats a lost server as a
  // fatal I/O error. The check on pid_ matters as well: kill with -1 would signal every process
  // the test may signal.
  if (display_ != nullptr) XCloseDisplay(display_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

XvfbServer::XWindow XvfbServer::root() const { return DefaultRootWindow(display_); }

void XvfbServer::SetWorkArea(long width, long height) {
  // Format 32 means an array of long in Xlib, even where long has 64 bits. The order is x, y,
  // width, height.
  long area[4] = {0, 0, width, height};
  XChangeProperty(display_, root(), XInternAtom(display_, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area), 4);
  XSync(display_, False);
}

void XvfbServer::SetResources(const std::string& text) {
  XChangeProperty(display_, root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XSync(display_, False);
}

std::string XvfbServer::ClassOf(XWindow window) {
  XClassHint hint{};
  if (XGetClassHint(display_, window, &hint) == 0) return {};
  // Copied before the frees: XGetClassHint allocates both strings and leaves them to the caller.
  std::string out = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

std::vector<XvfbServer::XWindow> XvfbServer::Children(XWindow window) {
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  std::vector<XWindow> out;
  if (XQueryTree(display_, window, &r, &parent, &children, &n) != 0 && children != nullptr) {
    out.assign(children, children + n);
    XFree(children);
  }
  return out;
}

XvfbServer::XWindow XvfbServer::Parent(XWindow window) {
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(display_, window, &r, &parent, &children, &n) == 0) return 0;
  if (children != nullptr) XFree(children);
  return parent;
}

std::vector<XvfbServer::XWindow> XvfbServer::WindowsOfClass(const std::string& class_name) {
  std::vector<XWindow> out;
  for (XWindow w : Children(root())) {
    if (ClassOf(w) == class_name) out.push_back(w);
  }
  return out;
}

bool XvfbServer::Viewable(XWindow window) {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, window, &a) != 0 && a.map_state == IsViewable;
}

XvfbServer::XWindow XvfbServer::ShownWindow(const std::string& class_name) {
  XWindow found = 0;
  WaitUntil([&] {
    auto windows = WindowsOfClass(class_name);
    // Two windows of the class count as none, so the wait goes on until exactly one is left and
    // viewable, or time runs out.
    found = windows.size() == 1 && Viewable(windows[0]) ? windows[0] : 0;
    return found != 0;
  });
  return found;
}

bool XvfbServer::FocusWithin(XWindow window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // Climbs from the focused window towards the root. Focus may also be None (0) or PointerRoot,
  // which are not windows, and the walk stops before the root, so asking about the root itself
  // gives false.
  for (XWindow f = focus; f != 0 && f != PointerRoot && f != root(); f = Parent(f)) {
    if (f == window) return true;
  }
  return false;
}

void XvfbServer::Focus(XWindow window) {
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

void XvfbServer::SendClose(XWindow window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it selected.
  XSendEvent(display_, window, False, NoEventMask, &e);
  XSync(display_, False);
}

void XvfbServer::Iconify(XWindow window) {
  XUnmapWindow(display_, window);
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  long state[2] = {IconicState, 0};
  XChangeProperty(display_, window, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state),
                  2);
  XSync(display_, False);
}

XvfbServer::XWindow XvfbServer::MapOwnWindow() {
  const Window w = XCreateSimpleWindow(display_, root(), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(display_, w);
  XSync(display_, False);
  WaitUntil([&] { return Viewable(w); });
  return w;
}

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& env, std::optional<uid_t> uid) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Built before the fork, so the child need not allocate: another thread could have held the heap
  // lock at that moment. The pointers borrow from env and path.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The order matters: after setuid the process may no longer change its groups. Exit code 126
    // marks a failure here, 127 a failed execve.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) _exit(126);
    ::execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildProgram::~ChildProgram() {
  // Once Wait has stored a status the child is reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool ChildProgram::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> ChildProgram::ReadLine() {
  std::string line;
  char c;
  pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
  const int limit = static_cast<int>(std::chrono::milliseconds(kProcessPatience).count());
  // Read byte by byte, so nothing after the line feed is taken from the pipe and lost to the next
  // call. The limit holds for each byte, and a last line without a line feed is dropped.
  while (::poll(&p, 1, limit) == 1) {
    if (::read(out_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

int ChildProgram::Wait() {
  if (pid_ <= 0) return -1;
  // A child can be reaped only once, so the result is kept for later calls.
  if (!status_) {
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

}  // namespace norvale::testing
