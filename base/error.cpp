/*
 * Builds errors as immutable shared nodes that form a tree through their causes. Wrapping makes a
 * new node above the old ones, so searches for a sentinel or a code walk down from the outermost
 * error. Helpers that take an error return an empty one when given nothing but empty errors, so
 * callers can wrap a result without testing it first.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace norvale {
namespace {
// text() and causes() return references, so an empty error needs lasting objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// Windows-style codes for a missing file or path, as the platform layer reports them.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
}  // namespace

const Error ErrBusy = Error::Sentinel("busy");

// Identity comes from the node allocated here: copies share it, while a second call with the same
// text makes a different sentinel.
Error Error::Sentinel(std::string text) { return New(std::move(text)); }

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{.text = std::move(text)}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Node>(Node{.text = std::move(text), .causes = std::move(causes)}));
}

Error Error::Sys(int errnum, std::string_view op) {
  char buf[256];
  // The GNU variant may return a fixed string and leave buf untouched, so only the returned
  // pointer is used.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  std::string text = op.empty() ? std::string(msg) : fmt::format("{}: {}", op, msg);
  return Error(std::make_shared<const Node>(Node{.text = std::move(text), .sys = errnum}));
}

Error Error::Platform(std::uint32_t code, std::string text) {
  return Error(std::make_shared<const Node>(Node{.text = std::move(text), .platform = code}));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

// An error's own code wins; otherwise causes are searched in order, each to its full depth before
// the next.
std::optional<int> Error::SysCode() const {
  if (!node_) return std::nullopt;
  if (node_->sys) return node_->sys;
  for (const auto& c : node_->causes) {
    if (auto code = c.SysCode()) return code;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Error::PlatformCode() const {
  if (!node_) return std::nullopt;
  if (node_->platform) return node_->platform;
  for (const auto& c : node_->causes) {
    if (auto code = c.PlatformCode()) return code;
  }
  return std::nullopt;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const auto& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

// errno and platform codes are kept in separate fields, so the same number in each is not
// confused. Only the first code found of each kind is tested.
bool IsNotExist(const Error& err) {
  if (!err) return false;
  auto sys = err.SysCode();
  if (sys && *sys == ENOENT) return true;
  auto platform = err.PlatformCode();
  return platform && (*platform == kFileNotFound || *platform == kPathNotFound);
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  return Error::WithCauses(fmt::format("{}: {}", context, cause.text()), {cause});
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  // A single remaining error is returned as it is, keeping its node and so its identity.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error::WithCauses(std::move(text), std::move(errs));
}

Error MarkBusy(const Error& err) {
  if (!err) return {};
  // The original comes first among the causes, so its sentinels and codes stay findable beside the
  // busy mark.
  return Error::WithCauses(err.text(), {err, ErrBusy});
}

}  // namespace norvale
