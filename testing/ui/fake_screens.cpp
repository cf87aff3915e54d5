/*
 * Plays the screens' end of the channels. A call gets a number and a Reply that goes to the host's
 * handler; the Reply then writes its answer, or its being dropped, into the shared record under
 * that number. Messages from the host are kept as bytes and decoded when a test asks. Replies
 * share ownership of the record, so they may outlive the FakeScreens object. One mutex guards the
 * record, and handlers run and die outside it because a Reply locks it too.
 */
#include "testing/ui/fake_screens.h"

namespace norvale::testing {

using platform::codec::Bytes;
using platform::codec::MethodAnswer;

struct FakeScreens::Shared {
  mutable std::mutex mu;
  std::thread::id main = std::this_thread::get_id();
  bool stopped = false;
  std::map<std::string, platform::codec::MessageHandler> handlers;
  std::map<int, Bytes> answers;
  std::vector<int> order;
  std::vector<int> dropped;
  std::vector<std::pair<std::string, Bytes>> sent;
  std::vector<std::string> violations;
  int next_call = 0;

  // The caller must hold mu already; locking here as well would deadlock.
  void Violation(std::string what) { violations.push_back(std::move(what)); }
};

namespace {

class Reply final : public platform::codec::MessageReply {
 public:
  Reply(std::shared_ptr<FakeScreens::Shared> shared, int call) : shared_(std::move(shared)), call_(call) {}
  // The thread rule holds for answered replies too, so it is checked before the early return. An
  // unanswered one is listed as dropped even when its end is also a violation.
  ~Reply() override {
    std::lock_guard lock(shared_->mu);
    if (std::this_thread::get_id() != shared_->main) shared_->Violation("result destroyed off the main thread");
    if (answered_) return;
    if (shared_->stopped) shared_->Violation("result destroyed after the engine stopped");
    shared_->dropped.push_back(call_);
  }
  void Send(std::span<const std::uint8_t> answer) override {
    std::lock_guard lock(shared_->mu);
    const std::string which = " (call " + std::to_string(call_) + ")";
    if (std::this_thread::get_id() != shared_->main) shared_->Violation("answer off the main thread" + which);
    // Recorded as a breach, but the answer is still stored below.
    if (shared_->stopped) shared_->Violation("answer after the engine stopped" + which);
    // The first answer stands: if call 3 is answered twice, its first bytes stay and 3 appears
    // once in the order.
    if (answered_) {
      shared_->Violation("second answer" + which);
      return;
    }
    answered_ = true;
    shared_->answers[call_] = Bytes(answer.begin(), answer.end());
    shared_->order.push_back(call_);
  }

 private:
  std::shared_ptr<FakeScreens::Shared> shared_;
  int call_;
  bool answered_ = false;
};

}  // namespace

FakeScreens::FakeScreens() : shared_(std::make_shared<Shared>()) {}

FakeScreens::~FakeScreens() {
  // Handlers may hold results of their own; they go with the engine.
  std::map<std::string, platform::codec::MessageHandler> handlers;
  {
    std::lock_guard lock(shared_->mu);
    // Swapped out under the lock but destroyed after it, since the destructor of a held Reply
    // takes the same lock.
    handlers.swap(shared_->handlers);
  }
}

void FakeScreens::Send(const std::string& channel, std::span<const std::uint8_t> message) {
  std::lock_guard lock(shared_->mu);
  if (std::this_thread::get_id() != shared_->main) shared_->Violation("message sent off the main thread");
  if (shared_->stopped) shared_->Violation("message sent after the engine stopped");
  // Kept even when a rule was broken, so Invocations shows it as well.
  shared_->sent.emplace_back(channel, Bytes(message.begin(), message.end()));
}

void FakeScreens::SetMessageHandler(const std::string& channel, platform::codec::MessageHandler handler) {
  platform::codec::MessageHandler old;  // goes after the lock, with what it holds
  std::lock_guard lock(shared_->mu);
  if (std::this_thread::get_id() != shared_->main) shared_->Violation("handler set off the main thread");
  // The old handler is erased first because emplace would not replace it. An empty new handler
  // therefore just removes the channel.
  if (auto it = shared_->handlers.find(channel); it != shared_->handlers.end()) {
    old = std::move(it->second);
    shared_->handlers.erase(it);
  }
  if (handler) shared_->handlers.emplace(channel, std::move(handler));
}

int FakeScreens::Call(const std::string& channel, const std::string& method,
                      const platform::codec::EncodableValue& args) {
  return CallRaw(channel, platform::codec::EncodeMethodCall({.method = method, .arguments = args}));
}

// Works on a copy of the handler with the lock released, so the handler may answer at once, send
// messages or replace itself. The answer may come before this returns or much later; the number
// ties the two together.
int FakeScreens::CallRaw(const std::string& channel, Bytes message) {
  platform::codec::MessageHandler handler;
  int call;
  {
    std::lock_guard lock(shared_->mu);
    // Raised before use, so the first call is 1.
    call = ++shared_->next_call;
    if (shared_->stopped) shared_->Violation("call after the engine stopped");
    if (auto it = shared_->handlers.find(channel); it != shared_->handlers.end()) handler = it->second;
  }
  auto reply = std::make_unique<Reply>(shared_, call);
  if (!handler) {
    // This is stored as an answer, so RawAnswerOf gives empty bytes here, not nullopt as for a
    // call still pending.
    reply->Send({});  // no handler: the engine answers "not implemented"
    return call;
  }
  handler(message, std::move(reply));
  return call;
}

// nullopt means either no answer yet or bytes that do not decode; RawAnswerOf tells the two apart.
std::optional<MethodAnswer> FakeScreens::AnswerOf(int call) const {
  auto raw = RawAnswerOf(call);
  if (!raw) return std::nullopt;
  auto answer = platform::codec::DecodeEnvelope(*raw);
  if (!answer.ok()) return std::nullopt;
  return *answer;
}

std::optional<Bytes> FakeScreens::RawAnswerOf(int call) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->answers.find(call);
  if (it == shared_->answers.end()) return std::nullopt;
  return it->second;
}

// False covers an answered call, a pending one and a number never given out.
bool FakeScreens::Dropped(int call) const {
  std::lock_guard lock(shared_->mu);
  for (int d : shared_->dropped) {
    if (d == call) return true;
  }
  return false;
}

std::vector<int> FakeScreens::AnswerOrder() const {
  std::lock_guard lock(shared_->mu);
  return shared_->order;
}

std::vector<platform::codec::MethodCall> FakeScreens::Invocations(const std::string& channel) const {
  std::lock_guard lock(shared_->mu);
  std::vector<platform::codec::MethodCall> out;
  for (const auto& [ch, bytes] : shared_->sent) {
    if (ch != channel) continue;
    auto call = platform::codec::DecodeMethodCall(bytes);
    // Messages that do not decode are left out, so the result can be shorter than what was sent.
    if (call.ok()) out.push_back(*call);
  }
  return out;
}

bool FakeScreens::HasHandler(const std::string& channel) const {
  std::lock_guard lock(shared_->mu);
  return shared_->handlers.contains(channel);
}

// Sets the flag and no more: handlers stay registered, and a later call still reaches them, with a
// violation recorded.
void FakeScreens::StopEngine() {
  std::lock_guard lock(shared_->mu);
  shared_->stopped = true;
}

std::vector<std::string> FakeScreens::Violations() const {
  std::lock_guard lock(shared_->mu);
  return shared_->violations;
}

}  // namespace norvale::testing
