/*
 * Carries out the window calls over one Xlib display connection. Records of the top-level windows
 * sit in a map keyed by X window id; sending a message and translating an X event both look the
 * record up there, so a window without one receives nothing. GetMessage merges the posted queue
 * and the X connection into a single stream, and DispatchMessage passes what it returns to the
 * procedure registered for the window's class. A class therefore has to be registered before a
 * window of it is created. Calls such as moving, focusing or raising need no record and also work
 * on child windows and other clients' windows.
 */
#include "platform/window/x11_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace norvale::platform::window {

namespace {

constexpr long kIconicState = 3;  // ICCCM WM_STATE

// X errors are answers to requests on windows of other clients that may be
// gone, or focus requests the server refuses; the default handler would exit
// the process.
int IgnoreXError(::Display*, XErrorEvent*) { return 0; }

// One property of `window` as 32-bit items; empty when absent or of another format.
std::vector<long> LongProperty(::Display* d, ::Window window, ::Atom property, ::Atom type) {
  ::Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // Offset 0 and length 64 count 32-bit units, so at most 64 items are read and a longer property
  // is cut there.
  if (XGetWindowProperty(d, window, property, 0, 64, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    // Xlib returns 32-bit items as an array of C long, which is 8 bytes wide on 64-bit Linux, so
    // the data must be read as long and not as a 32-bit type.
    if (format == 32) {
      const long* items = reinterpret_cast<const long*>(data);
      out.assign(items, items + count);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Xft.dpi from the resource database the server holds, or 0.
int XftDpi(::Display* d) {
  // Xlib fetched this string when the display was opened and still owns it: it is not freed here,
  // and a later change of the resource is not seen on this connection.
  const char* resources = XResourceManagerString(d);
  if (resources == nullptr) return 0;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (db == nullptr) return 0;
  char* type = nullptr;
  XrmValue value{};
  int dpi = 0;
  // value.addr points into the database, so the number is parsed before the database is destroyed.
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    const double v = std::strtod(value.addr, nullptr);
    // Accepts 24 to 960 and rounds to the nearest integer, so 96.5 gives 97. Text that is no
    // number parses as 0 and leaves dpi at 0, the "not set" result.
    if (v >= 24 && v <= 960) dpi = static_cast<int>(v + 0.5);
  }
  XrmDestroyDatabase(db);
  return dpi;
}

}  // namespace

X11WindowSystem::X11WindowSystem(const std::string& display_name) {
  // Xlib keeps one error handler per process, so this one also covers any other connection the
  // process opens.
  XSetErrorHandler(&IgnoreXError);
  display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
}

X11WindowSystem::~X11WindowSystem() {
  if (display_ == nullptr) return;
  // Windows still in the map go without kWmDestroy. A procedure that cleans up on that message
  // needs DestroyWindow called before this object ends.
  for (const auto& [handle, window] : windows_) XDestroyWindow(display_, handle);
  XCloseDisplay(display_);
}

unsigned long X11WindowSystem::Intern(const char* name) { return XInternAtom(display_, name, False); }

bool X11WindowSystem::RegisterClass(const std::string& name, WindowProcedure procedure) {
  // emplace leaves an existing entry alone: registering a name twice returns false and keeps the
  // first procedure.
  return classes_.emplace(name, procedure).second;
}

// Refuses while a window of the class exists, because its messages would otherwise lose their
// procedure and fall through to DefWindowProc.
bool X11WindowSystem::UnregisterClass(const std::string& name) {
  for (const auto& [handle, window] : windows_) {
    if (window.class_name == name) return false;
  }
  return classes_.erase(name) > 0;
}

std::intptr_t X11WindowSystem::Send(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                    std::intptr_t lparam) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  auto cls = classes_.find(it->second.class_name);
  if (cls == classes_.end()) return DefWindowProc(window, message, wparam, lparam);
  // The procedure may destroy the window during this call, which erases its record, so nothing
  // from the maps is used afterwards.
  return cls->second(*this, window, message, wparam, lparam);
}

// Sets up the X window and its properties, records it, then sends kWmNcCreate, kWmGetMinMaxInfo
// and kWmCreate in that order. The procedure can refuse the window by answering 0 to the first or
// -1 to the last.
WindowHandle X11WindowSystem::CreateWindow(const std::string& class_name, const std::string& title, int x, int y,
                                           int width, int height, void* param) {
  // X rejects a zero width or height, and a negative one would become a huge unsigned size in the
  // casts below.
  if (display_ == nullptr || !classes_.contains(class_name) || width <= 0 || height <= 0) return 0;
  const int screen = DefaultScreen(display_);
  const ::Window w = XCreateSimpleWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, BlackPixel(display_, screen),
                                         BlackPixel(display_, screen));
  if (w == 0) return 0;
  // These masks bring the ConfigureNotify and FocusIn events that Translate turns into kWmSize and
  // kWmActivate.
  XSelectInput(display_, w, StructureNotifyMask | FocusChangeMask);
  // XClassHint takes pointers to writable, zero-terminated text, hence the copy. The name fills
  // both halves of the hint; FindWindow compares the class half.
  std::vector<char> name(class_name.begin(), class_name.end());
  name.push_back('\0');
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(display_, w, &hint);
  XStoreName(display_, w, title.c_str());
  // XStoreName sets the older WM_NAME property; this one carries the same title explicitly marked
  // as UTF-8.
  XChangeProperty(display_, w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  ::Atom protocols[] = {Intern("WM_DELETE_WINDOW")};
  // Without this protocol a window manager usually closes a window by cutting the client's
  // connection, and no kWmClose would arrive.
  XSetWMProtocols(display_, w, protocols, 1);
  XSizeHints* position = XAllocSizeHints();
  if (position != nullptr) {
    // The US flags mark the position and size as the user's choice, which window managers tend to
    // honour more than a program's own.
    position->flags = USPosition | USSize;
    position->x = x;
    position->y = y;
    position->width = width;
    position->height = height;
    XSetWMNormalHints(display_, w, position);
    XFree(position);
  }

  // The record must be in place before the first message, since Send finds the class through it
  // and SetUserData stores the procedure's pointer in it.
  windows_[w] = Window{.class_name = class_name, .width = width, .height = height};
  queue_.OpenWindow(w);
  if (Send(w, kWmNcCreate, 0, reinterpret_cast<std::intptr_t>(param)) == 0) {
    // This sends kWmDestroy too, so a procedure that refuses kWmNcCreate must cope with that
    // message even if it has set no user data.
    DestroyWindow(w);
    return 0;
  }
  MinMaxInfo info;
  Send(w, kWmGetMinMaxInfo, 0, reinterpret_cast<std::intptr_t>(&info));
  // Both fields stay 0 when the procedure ignores the message, and the earlier hints then stand.
  // XSetWMNormalHints replaces the whole property, so position and size are repeated beside the
  // minimum.
  if (info.min_track_width > 0 || info.min_track_height > 0) {
    if (XSizeHints* hints = XAllocSizeHints()) {
      hints->flags = USPosition | USSize | PMinSize;
      hints->x = x;
      hints->y = y;
      hints->width = width;
      hints->height = height;
      hints->min_width = info.min_track_width;
      hints->min_height = info.min_track_height;
      XSetWMNormalHints(display_, w, hints);
      XFree(hints);
    }
  }
  if (Send(w, kWmCreate, 0, 0) == -1) {
    DestroyWindow(w);
    return 0;
  }
  XFlush(display_);
  return w;
}

bool X11WindowSystem::DestroyWindow(WindowHandle window) {
  if (!windows_.contains(window)) return false;
  // The record and the X window both outlive kWmDestroy, so its handler can still read the user
  // data and use the handle. A later call for the same handle finds no record and returns false.
  queue_.CloseWindow(window);
  Send(window, kWmDestroy, 0, 0);
  windows_.erase(window);
  XDestroyWindow(display_, window);
  XFlush(display_);
  return true;
}

void X11WindowSystem::SetUserData(WindowHandle window, void* data) {
  if (auto it = windows_.find(window); it != windows_.end()) it->second.user_data = data;
}

void* X11WindowSystem::UserData(WindowHandle window) {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second.user_data;
}

std::intptr_t X11WindowSystem::DefWindowProc(WindowHandle window, std::uint32_t message, std::uintptr_t,
                                             std::intptr_t) {
  // The 1 lets CreateWindow go on, as 0 would mean refusal. A procedure that wants to keep its
  // window open must not pass kWmClose on to here.
  switch (message) {
    case kWmNcCreate: return 1;
    case kWmClose: DestroyWindow(window); return 0;
    default: return 0;
  }
}

// Viewable is stricter than mapped: the window and its ancestors must all be mapped.
bool X11WindowSystem::Viewable(WindowHandle window) {
  XWindowAttributes attributes{};
  return display_ != nullptr && window != 0 && XGetWindowAttributes(display_, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

bool X11WindowSystem::ShowWindow(WindowHandle window, ShowCommand command) {
  if (display_ == nullptr || window == 0) return false;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
  // A window that is mapped under an unmapped ancestor counts as visible here, unlike in Viewable.
  const bool was_visible = attributes.map_state != IsUnmapped;
  if (command == ShowCommand::kHide) {
    XUnmapWindow(display_, window);
  } else {
    XMapWindow(display_, window);
  }
  XFlush(display_);
  return was_visible;
}

void X11WindowSystem::SetParent(WindowHandle child, WindowHandle parent) {
  if (display_ == nullptr || child == 0) return;
  // Reparenting maps the child again only if it was mapped before, so the explicit map is what
  // shows a newly created one. Nothing is flushed here; the requests wait in Xlib's buffer for a
  // later flush.
  XReparentWindow(display_, child, parent != 0 ? parent : DefaultRootWindow(display_), 0, 0);
  XMapWindow(display_, child);
}

void X11WindowSystem::MoveWindow(WindowHandle window, const WindowRect& rect, bool) { SetWindowPos(window, rect); }

void X11WindowSystem::SetWindowPos(WindowHandle window, const WindowRect& rect) {
  if (display_ == nullptr || window == 0) return;
  // X rejects sizes of 0, so an empty or inverted rectangle becomes 1 pixel: left 10 and right 10
  // give width 0, sent as 1.
  XMoveResizeWindow(display_, window, rect.left, rect.top, static_cast<unsigned>(std::max(1, rect.width())),
                    static_cast<unsigned>(std::max(1, rect.height())));
  XFlush(display_);
}

void X11WindowSystem::SetFocus(WindowHandle window) {
  // X refuses focus on a window that is not viewable (BadMatch).
  if (!Viewable(window)) return;
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XFlush(display_);
}

WindowRect X11WindowSystem::ClientRect(WindowHandle window) {
  if (display_ == nullptr || window == 0) return {};
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  // Asks the server instead of using the recorded size, so child windows without a record work
  // too. The position is dropped because client coordinates start at 0,0.
  if (XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth) == 0) return {};
  return {0, 0, static_cast<int>(width), static_cast<int>(height)};
}

void X11WindowSystem::SetDarkTitleBar(WindowHandle window) {
  if (display_ == nullptr || window == 0) return;
  static constexpr char kDark[] = "dark";
  // The length 4 leaves out the terminating zero, which is not part of the property's value.
  XChangeProperty(display_, window, Intern("_GTK_THEME_VARIANT"), Intern("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kDark), 4);
}

// One monitor: the default screen.
MonitorHandle X11WindowSystem::MonitorFromPoint(int, int) { return 1; }
MonitorHandle X11WindowSystem::MonitorFromWindow(WindowHandle) { return 1; }

int X11WindowSystem::DpiForMonitor(MonitorHandle) {
  if (display_ == nullptr) return 96;
  const int dpi = XftDpi(display_);
  return dpi > 0 ? dpi : 96;
}

std::optional<WindowRect> X11WindowSystem::WorkArea(MonitorHandle) {
  if (display_ == nullptr) return std::nullopt;
  const auto area = LongProperty(display_, DefaultRootWindow(display_), Intern("_NET_WORKAREA"), XA_CARDINAL);
  // The property holds x, y, width and height for each desktop, and the first four items are used.
  // For example 0, 30, 1920, 1050 becomes left 0, top 30, right 1920, bottom 1080.
  if (area.size() >= 4 && area[2] > 0 && area[3] > 0) {
    return WindowRect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[0] + area[2]),
                      static_cast<int>(area[1] + area[3])};
  }
  const int screen = DefaultScreen(display_);
  return WindowRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

WindowHandle X11WindowSystem::ForegroundWindow() {
  if (display_ == nullptr) return 0;
  const ::Window root = DefaultRootWindow(display_);
  const auto active = LongProperty(display_, root, Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  // The window manager's own answer wins; the walk up from the input focus runs only when the
  // property is absent or 0.
  if (!active.empty() && active[0] != 0) return static_cast<WindowHandle>(active[0]);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // The focus is usually inside the window (the engine's view): its top-level
  // ancestor is the foreground window.
  while (focus != 0 && focus != PointerRoot && focus != root) {
    ::Window parent_root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // A window that has vanished meanwhile makes the query fail, which ends the walk with 0.
    if (XQueryTree(display_, focus, &parent_root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return focus;
    focus = parent;
  }
  return 0;
}

std::string X11WindowSystem::ClassOf(WindowHandle window) {
  XClassHint hint{};
  if (XGetClassHint(display_, window, &hint) == 0) return {};
  std::string out = hint.res_class != nullptr ? hint.res_class : "";
  // Both strings are allocated by Xlib for the caller, so each is freed once the class has been
  // copied.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

bool X11WindowSystem::HasWmState(WindowHandle window) {
  // The atom serves as both the property's name and its type. Window managers put this property on
  // the client windows they manage, which tells a client from other children of a frame.
  const ::Atom state = Intern("WM_STATE");
  return !LongProperty(display_, window, state, state).empty();
}

WindowHandle X11WindowSystem::FindWindow(const std::string& class_name) {
  if (display_ == nullptr) return 0;
  auto children_of = [this](::Window w) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    std::vector<::Window> out;
    if (XQueryTree(display_, w, &root, &parent, &children, &count) != 0 && children != nullptr) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  };
  // The first level covers a client directly under the root, as without a window manager; the
  // second looks inside frames, and nothing deeper is searched. XQueryTree lists children from the
  // bottom of the stack up, so among several matching top-level windows the lowest is returned.
  for (const ::Window top : children_of(DefaultRootWindow(display_))) {
    if (ClassOf(top) == class_name) return top;
    // Under a window manager the client is the frame's child with WM_STATE.
    for (const ::Window child : children_of(top)) {
      if (HasWmState(child) && ClassOf(child) == class_name) return child;
    }
  }
  return 0;
}

bool X11WindowSystem::IsIconic(WindowHandle window) {
  if (display_ == nullptr || window == 0) return false;
  const ::Atom state = Intern("WM_STATE");
  const auto value = LongProperty(display_, window, state, state);
  // A window without the property counts as not minimised, which is also the result when no window
  // manager is running.
  return !value.empty() && value[0] == kIconicState;
}

bool X11WindowSystem::SetForegroundWindow(WindowHandle window) {
  if (display_ == nullptr || window == 0) return false;
  XRaiseWindow(display_, window);
  // A window that is not viewable is only raised, since X would refuse it the focus. The true
  // returned below means the requests were sent, not that the focus was gained.
  if (Viewable(window)) XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XFlush(display_);
  return true;
}

void X11WindowSystem::PostQuitMessage(int code) { queue_.PostQuit(code); }

bool X11WindowSystem::PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                  std::intptr_t lparam) {
  return queue_.Post({.window = window, .message = message, .wparam = wparam, .lparam = lparam});
}

void X11WindowSystem::PostTask(PostedQueue::Task task) { queue_.PostTask(std::move(task)); }

bool X11WindowSystem::Translate(const void* raw, Message& out) {
  const auto& event = *static_cast<const XEvent*>(raw);
  auto it = windows_.find(event.xany.window);
  if (it == windows_.end()) return false;
  out = Message{.window = event.xany.window};
  switch (event.type) {
    case ClientMessage:
      if (event.xclient.format == 32 &&
          static_cast<unsigned long>(event.xclient.data.l[0]) == Intern("WM_DELETE_WINDOW")) {
        out.message = kWmClose;
        return true;
      }
      return false;
    case ConfigureNotify: {
      const int width = event.xconfigure.width;
      const int height = event.xconfigure.height;
      // ConfigureNotify also reports plain moves, so only a size that differs from the recorded
      // one makes a message. CreateWindow recorded the requested size, so a first event with that
      // size stays silent.
      if (width == it->second.width && height == it->second.height) return false;
      it->second.width = width;
      it->second.height = height;
      out.message = kWmSize;
      // Height goes in the upper 16 bits and width in the lower: 800 by 600 gives 0x02580320.
      out.lparam = static_cast<std::intptr_t>((static_cast<std::uint32_t>(height) << 16) |
                                              (static_cast<std::uint32_t>(width) & 0xFFFF));
      return true;
    }
    case FocusIn:
      // Focus arriving from outside; not the focus moving to or from the content.
      if (event.xfocus.detail == NotifyInferior || event.xfocus.mode != NotifyNormal) return false;
      out.message = kWmActivate;
      // 1 stands for activation. The focus mask also delivers FocusOut, but that falls to the
      // default case, so losing the focus makes no message.
      out.wparam = 1;
      return true;
    default: return false;
  }
}

bool X11WindowSystem::GetMessage(Message& out) {
  for (;;) {
    // Posted entries go ahead of X events. A task runs here without ending the call, and anything
    // it posts is taken by this same loop before the X connection is looked at.
    while (auto entry = queue_.Take()) {
      if (auto* task = std::get_if<PostedQueue::Task>(&*entry)) {
        (*task)();
        continue;
      }
      out = std::get<Message>(*entry);
      return out.message != kWmQuit;
    }
    if (display_ != nullptr) {
      // Xlib may already hold events read from the socket; poll would not see them.
      bool got = false;
      // Events that make no message are consumed and the loop goes on until one does or none are
      // left.
      while (!got && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        got = Translate(&event, out);
      }
      if (got) return true;
      // poll does not send Xlib's buffered requests, so they go out before the thread sleeps.
      XFlush(display_);
    }
    // poll skips an entry with a negative descriptor, so without a display only the queue can wake
    // the loop.
    pollfd fds[2] = {{.fd = queue_.fd(), .events = POLLIN, .revents = 0},
                     {.fd = display_ != nullptr ? ConnectionNumber(display_) : -1, .events = POLLIN, .revents = 0}};
    // A signal only repeats the loop. Other failures, and a lost X connection below, return false
    // just as the quit message does, but without filling `out`.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents & (POLLERR | POLLHUP)) return false;
  }
}

std::intptr_t X11WindowSystem::DispatchMessage(const Message& message) {
  return Send(message.window, message.message, message.wparam, message.lparam);
}

WindowHandle X11WindowSystem::CreateChildWindow(WindowHandle parent, int width, int height, unsigned long pixel) {
  if (display_ == nullptr) return 0;
  // The child gets no record and selects no events, so messages sent to it reach no procedure. It
  // stays unmapped until SetParent or ShowWindow maps it.
  const ::Window w = XCreateSimpleWindow(display_, parent != 0 ? parent : DefaultRootWindow(display_), 0, 0,
                                         static_cast<unsigned>(std::max(1, width)),
                                         static_cast<unsigned>(std::max(1, height)), 0, pixel, pixel);
  XFlush(display_);
  return w;
}

void X11WindowSystem::FillWindow(WindowHandle window, unsigned long pixel) {
  if (display_ == nullptr || window == 0) return;
  XSetWindowBackground(display_, window, pixel);
  // A new background does not repaint what is already on screen; the clear does.
  XClearWindow(display_, window);
  XFlush(display_);
}

}  // namespace norvale::platform::window
