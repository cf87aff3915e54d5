/*
 * Registering copies a text and records its address under a mutex; releasing deletes only an
 * address it could first erase from that set.
 */
#include "mivo/ffi/live_strings.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace mivo::ffi {
namespace {

struct LiveStringRegistry {
  std::mutex lock;
  std::set<char*> live;
};

LiveStringRegistry& registry() {
  static LiveStringRegistry* instance = new LiveStringRegistry;  // never destroyed
  return *instance;
}

}  // namespace

char* live_string_register(std::string_view text) {
  // With no NUL, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  LiveStringRegistry& r = registry();
  std::lock_guard lock(r.lock);
  // Ownership leaves copy only after this insert, so a throw here still frees the buffer.
  r.live.insert(copy.get());
  return copy.release();
}

void live_string_release(char* text) {
  if (text == nullptr) return;
  LiveStringRegistry& r = registry();
  {
    std::lock_guard lock(r.lock);
    // Of two racing releases, only the one that erases the entry goes on to delete.
    if (r.live.erase(text) == 0) return;
  }
  delete[] text;
}

}  // namespace mivo::ffi
