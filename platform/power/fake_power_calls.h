// Power calls for tests: hands out numbered handles, records every call in
// order, and fails the operations a test names.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/power/power_calls.h"

namespace norvale::power {

class FakePowerCalls {
 public:
  // The calls, bound to this fake (which must outlive them).
  PowerCalls Calls() {
    return PowerCalls{
        .create = [this]() -> Result<PowerHandle> {
          log_.push_back("create");
          if (Error err = Next("create")) return err;
          PowerHandle h = next_++;
          open_[h] = false;
          return h;
        },
        .set = [this](PowerHandle h) { return Change("set", h, true); },
        .clear = [this](PowerHandle h) { return Change("clear", h, false); },
        .close = [this](PowerHandle h) -> Error {
          log_.push_back(fmt::format("close {}", h));
          if (Error err = Next("close")) return err;
          open_.erase(h);
          return {};
        },
    };
  }

  // The next calls of `op` ("create", "set", "clear", "close") fail with these
  // errors in order; an empty error lets that call succeed.
  void Fail(const std::string& op, std::vector<Error> errs) {
    auto& q = failures_[op];
    q.insert(q.end(), errs.begin(), errs.end());
  }

  // Handles created and not closed, with whether each is set.
  const std::map<PowerHandle, bool>& Open() const { return open_; }
  // "create", "set 1", "clear 1", "close 1", ... in call order.
  const std::vector<std::string>& Log() const { return log_; }

 private:
  Error Next(const std::string& op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.empty()) return {};
    Error err = it->second.front();
    it->second.pop_front();
    return err;
  }
  Error Change(const char* op, PowerHandle h, bool set) {
    log_.push_back(fmt::format("{} {}", op, h));
    if (Error err = Next(op)) return err;
    open_[h] = set;
    return {};
  }

  PowerHandle next_ = 1;
  std::map<PowerHandle, bool> open_;
  std::vector<std::string> log_;
  std::map<std::string, std::deque<Error>> failures_;
};

}  // namespace norvale::power
