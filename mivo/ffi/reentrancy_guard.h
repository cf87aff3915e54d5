// The per-thread flag that refuses calls made from inside the library's own
// host callbacks (onChange, send) on the callback's thread. A trivial
// thread_local, so it needs no construction or destruction on any thread.
#pragma once

namespace mivo::ffi {

inline constinit thread_local bool t_in_host_callback = false;

// Runs a host callback with the calling thread's flag set, clearing it after.
template <class Callback>
auto call_host(Callback&& callback) {
  t_in_host_callback = true;
  struct Clear {
    ~Clear() { t_in_host_callback = false; }
  } clear;
  return callback();
}

}  // namespace mivo::ffi
