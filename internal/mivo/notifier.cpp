/*
 * Passes change kinds from the library's thread to a function run on a detached thread, using one
 * 64-bit word as the queue. The callback finds its notifier by number in a process-wide table, and
 * the thread takes the whole word at once, so repeats of a kind before that merge into one
 * delivery. Closing removes the number first and then wakes the thread so that it can end.
 */
#include "internal/mivo/notifier.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace norvale::mivo {

namespace {

// Never destroyed: a library thread may still call back during exit.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Notifier>> live;
  // Starting at 1 keeps the first number distinct from null user data.
  std::atomic<std::uintptr_t> next{1};
  std::atomic<int> threads{0};
};

Registry& Reg() {
  static auto* reg = new Registry;
  return *reg;
}

}  // namespace

Result<std::shared_ptr<Notifier>> Notifier::Start(std::function<void(std::uint32_t)> on_change) {
  Registry& reg = Reg();
  auto n = std::make_shared<Notifier>(reg.next.fetch_add(1), std::move(on_change));
  {
    std::unique_lock lock(reg.mu);
    reg.live.emplace(n->id_, n);
  }
  // Counted before the thread exists, so the decrement at the end of Run cannot come first. If no
  // thread starts, the catch block takes it back.
  reg.threads.fetch_add(1);
  try {
    // The captured reference keeps the notifier alive until Run returns, even when everyone else
    // has let go.
    std::thread([n] { n->Run(); }).detach();
  } catch (const std::system_error& e) {
    reg.threads.fetch_sub(1);
    n->Close();
    return Errorf("mivo: start the change notifier: {}", e.what());
  }
  return n;
}

void Notifier::Wake() {
  wake_.store(true, std::memory_order_release);
  wake_.notify_one();
}

void Notifier::Run() {
  for (;;) {
    wake_.wait(false, std::memory_order_acquire);
    // Cleared before pending_ is taken: a bit set after the exchange comes with a new wake-up.
    // Clearing afterwards could erase that wake-up and leave the bit undelivered.
    wake_.store(false, std::memory_order_relaxed);
    if (closed_.load(std::memory_order_acquire)) break;
    std::uint64_t bits = pending_.exchange(0, std::memory_order_acq_rel);
    bool stop = false;
    // Bit n stands for kind n: kinds 5 and 1 give 32 + 2 = 34, delivered as 1, then 5.
    for (std::uint32_t kind = 1; kind < 64 && !stop; ++kind) {
      if ((bits & (std::uint64_t{1} << kind)) == 0) continue;
      if (closed_.load(std::memory_order_acquire)) {
        stop = true;
        break;
      }
      on_change_(kind);
    }
    if (stop) break;
  }
  Reg().threads.fetch_sub(1);
}

void Notifier::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    Registry& reg = Reg();
    std::unique_lock lock(reg.mu);
    reg.live.erase(id_);
  }
  Wake();
}

int Notifier::LiveThreads() { return Reg().threads.load(); }

std::int32_t ChangeCallbackImpl(void* user_data, std::uint32_t kind) {
  if (kind < 1 || kind > 63) return 0;
  std::shared_ptr<Notifier> n;
  {
    Registry& reg = Reg();
    std::shared_lock lock(reg.mu);
    auto it = reg.live.find(reinterpret_cast<std::uintptr_t>(user_data));
    if (it == reg.live.end()) return 0;
    // The copy made under the lock keeps the notifier alive below, even if Close erases the entry
    // meanwhile.
    n = it->second;
  }
  n->pending_.fetch_or(std::uint64_t{1} << kind, std::memory_order_acq_rel);
  n->Wake();
  return 0;
}

}  // namespace norvale::mivo

extern "C" std::int32_t norvale_mivo_change_callback(void* user_data, std::uint32_t kind) {
  // An exception must not cross into the C caller, so it ends here and the answer is still 0.
  try {
    return norvale::mivo::ChangeCallbackImpl(user_data, kind);
  } catch (...) {
    return 0;
  }
}
