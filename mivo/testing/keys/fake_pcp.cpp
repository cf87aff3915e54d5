/*
 * Imitates a platform crypto provider from a script, without real keys: a key is just a name with
 * a count of how often it was finalized or planted. Providers and keys share one State with the
 * FakePcp that made them. Calls are logged first and then answered from the script, or from the
 * key map where no scripted answer applies. Activation data is the exception to sharing, as it
 * stays in the key handle that received it.
 */
#include "mivo/testing/keys/fake_pcp.h"

namespace mivo::testing {

using windows::NcryptStatus;

struct FakePcp::State {
  mutable std::mutex lock;
  FakePcpScript script;
  // finalize and plant_key add one and delete_key erases the entry, so a key made again after
  // deletion starts over at 1.
  std::map<std::string, int> keys;  // finalized keys and their generation
  std::vector<std::string> calls;

  // Takes the lock itself, and the mutex is not recursive, so methods must log before they create
  // their own guard; the other order would deadlock.
  void log(std::string call) {
    const std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
};

namespace {

// An entry for the exact buffer size goes before the plain name: capacity 512 tries "name#512",
// then "name". Capacity 0 skips the first step. An entry may hold bytes or a status, and a name
// without one gives kNteNotSupported.
Checked<Bytes, NcryptStatus> lookup(const std::map<std::string, Checked<Bytes, NcryptStatus>>& table,
                                    std::string_view name, std::size_t capacity) {
  if (capacity != 0) {
    auto it = table.find(std::string(name) + "#" + std::to_string(capacity));
    if (it != table.end()) return it->second;
  }
  auto it = table.find(std::string(name));
  if (it != table.end()) return it->second;
  return windows::kNteNotSupported;
}

class Key final : public windows::PcpKey {
 public:
  Key(std::shared_ptr<FakePcp::State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t capacity,
                                            std::uint32_t) const override {
    state_->log("key get " + std::string(name));
    const std::lock_guard guard(state_->lock);
    // Answers from the activation data set earlier through this handle, ahead of key_properties
    // and whatever the capacity. The empty check also keeps the modulo below from dividing by
    // zero.
    if (name == "PCP_TPM12_IDACTIVATION" && state_->script.activation_size && !activation_.empty()) {
      Bytes out(*state_->script.activation_size);
      // Repeats the data to fill the scripted size: three bytes a b c with size 5 give a b c a b.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = activation_[i % activation_.size()];
      return out;
    }
    return lookup(state_->script.key_properties, name, capacity);
  }
  Checked<void, NcryptStatus> set_property(std::string_view name, ByteView value, std::uint32_t) override {
    state_->log("key set " + std::string(name));
    const std::lock_guard guard(state_->lock);
    auto it = state_->script.set_property.find(std::string(name));
    if (it != state_->script.set_property.end()) return it->second;
    // Only this value is kept; other names succeed and their value is dropped. A scripted answer
    // returns earlier and leaves the old activation data in place.
    if (name == "PCP_TPM12_IDACTIVATION") activation_.assign(value.begin(), value.end());
    return {};
  }
  Checked<void, NcryptStatus> set_machine_security() override {
    state_->log("key machine security");
    return {};
  }
  Checked<void, NcryptStatus> finalize(std::uint32_t) override {
    state_->log("key finalize " + name_);
    const std::lock_guard guard(state_->lock);
    if (state_->script.finalize) return *state_->script.finalize;
    // The key exists for open_key and has_key from here on. A scripted failure returns before
    // this, so the count stays as it was.
    ++state_->keys[name_];
    return {};
  }
  Checked<void, NcryptStatus> delete_key(std::uint32_t) override {
    state_->log("key delete " + name_);
    const std::lock_guard guard(state_->lock);
    if (state_->script.delete_key) return *state_->script.delete_key;
    // A handle that was created but not finalized has no entry of its own, so deleting it gives
    // kNteBadKeyset unless the name was already present.
    if (state_->keys.erase(name_) == 0) return windows::kNteBadKeyset;
    return {};
  }

 private:
  std::shared_ptr<FakePcp::State> state_;
  std::string name_;
  Bytes activation_;
};

class Provider final : public windows::PcpProvider {
 public:
  explicit Provider(std::shared_ptr<FakePcp::State> state) : state_(std::move(state)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t capacity) const override {
    state_->log("provider get " + std::string(name));
    const std::lock_guard guard(state_->lock);
    return lookup(state_->script.provider_properties, name, capacity);
  }
  Checked<std::unique_ptr<windows::PcpKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t) override {
    state_->log("open key " + std::string(name));
    const std::lock_guard guard(state_->lock);
    auto it = state_->script.open_key.find(std::string(name));
    if (it != state_->script.open_key.end()) return it->second;
    if (state_->keys.count(std::string(name)) == 0) return windows::kNteBadKeyset;
    return std::unique_ptr<windows::PcpKey>(std::make_unique<Key>(state_, std::string(name)));
  }
  Checked<std::unique_ptr<windows::PcpKey>, NcryptStatus> create_persisted_key(std::string_view algorithm,
                                                                              std::string_view name,
                                                                              std::uint32_t flags) override {
    state_->log("create " + std::string(algorithm) + " " + std::string(name) + " " + std::to_string(flags));
    const std::lock_guard guard(state_->lock);
    if (state_->script.create) return *state_->script.create;
    // An existing name needs the overwrite flag. Even then the old entry stays until finalize
    // raises its count, so planting a key, overwriting it and finalizing gives generation 2.
    if (state_->keys.count(std::string(name)) != 0 && (flags & windows::kNcryptOverwriteKeyFlag) == 0) {
      return windows::kNteExists;
    }
    return std::unique_ptr<windows::PcpKey>(std::make_unique<Key>(state_, std::string(name)));
  }
  std::vector<Bytes> store_certificates(std::uint64_t store) const override {
    state_->log("store " + std::to_string(store));
    const std::lock_guard guard(state_->lock);
    auto it = state_->script.stores.find(store);
    // A store without a script entry reads as empty, because this call has no way to return a
    // status.
    return it == state_->script.stores.end() ? std::vector<Bytes>{} : it->second;
  }
  Checked<Bytes, NcryptStatus> submit_command(std::uint64_t context, ByteView, std::size_t) const override {
    state_->log("submit " + std::to_string(context));
    const std::lock_guard guard(state_->lock);
    // The same scripted answer serves any context and command; only the context reaches the log.
    return state_->script.submit;
  }

 private:
  std::shared_ptr<FakePcp::State> state_;
};

}  // namespace

FakePcp::FakePcp() : state_(std::make_shared<State>()) {}

Checked<std::unique_ptr<windows::PcpProvider>, NcryptStatus> FakePcp::open_provider() const {
  state_->log("open provider");
  const std::lock_guard guard(state_->lock);
  if (state_->script.open_provider) return *state_->script.open_provider;
  return std::unique_ptr<windows::PcpProvider>(std::make_unique<Provider>(state_));
}

// Hands out the shared script without locking, so set it up before other threads use the fake.
FakePcpScript& FakePcp::script() { return state_->script; }

bool FakePcp::has_key(const std::string& name) const {
  const std::lock_guard guard(state_->lock);
  return state_->keys.count(name) != 0;
}

// Gives 0 for an absent key, which lets a test tell a replaced key (2 or more) from one that was
// left alone.
int FakePcp::generation(const std::string& name) const {
  const std::lock_guard guard(state_->lock);
  auto it = state_->keys.find(name);
  return it == state_->keys.end() ? 0 : it->second;
}

// Acts like a successful finalize but writes no log entry and ignores a scripted finalize failure.
void FakePcp::plant_key(const std::string& name) {
  const std::lock_guard guard(state_->lock);
  ++state_->keys[name];
}

std::vector<std::string> FakePcp::calls() const {
  const std::lock_guard guard(state_->lock);
  return state_->calls;
}

}  // namespace mivo::testing
