#include "platform/sysinfo/local_machine_facts.h"

#include <optional>

#include "base/utf8.h"

namespace norvale::platform {
namespace {

Error NotFound() { return Error::Platform(2, "The system cannot find the file specified."); }
Error UnsupportedType() { return Error::Platform(kErrorUnsupportedType, "The registry value has another type."); }

// UTF-16LE to UTF-8, every code unit kept (an embedded NUL included, so the
// caller can cut at it as RegGetValueW's callers do); an unpaired surrogate
// becomes U+FFFD.
std::string Utf8FromUtf16Le(std::string_view bytes) {
  std::string out;
  const auto unit = [&](std::size_t i) {
    // The cast to unsigned char prevents sign extension: bytes E9 00 must give 0x00E9, and a
    // negative char would set the upper bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  // An odd last byte is not a full unit and is dropped.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // increment then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

class LayeredKey final : public RegistryKey {
 public:
  // Either layer may be absent, but LayeredFacts creates a key only when at least one was opened.
  LayeredKey(std::optional<registry::Key> stand_in, std::unique_ptr<RegistryKey> fallback)
      : stand_in_(std::move(stand_in)), fallback_(std::move(fallback)) {}

  Result<std::uint32_t> IntegerValue(std::string_view name) override {
    if (std::optional<registry::Value> v = StandIn(name)) {
      if (v->type != registry::kRegDword || v->data.size() != 4) return UnsupportedType();
      std::uint32_t out = 0;
      // The data is little-endian, so the loop goes from the last byte down: 0A 00 00 00 gives 10.
      for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(v->data[static_cast<std::size_t>(i)]);
      return out;
    }
    if (!fallback_) return NotFound();
    return fallback_->IntegerValue(name);
  }

  Result<std::string> TextValue(std::string_view name) override {
    if (std::optional<registry::Value> v = StandIn(name)) {
      if (v->type != registry::kRegSz) return UnsupportedType();
      std::string text = Utf8FromUtf16Le(v->data);
      // At most one NUL is removed, and only at the end; earlier ones remain in the text.
      if (!text.empty() && text.back() == '\0') text.pop_back();  // the stored terminator
      return text;
    }
    if (!fallback_) return NotFound();
    return fallback_->TextValue(name);
  }

 private:
  // A failed query of whatever kind counts as absent and sends the caller to the fallback. The
  // type is not judged here, so a value of the wrong type still stops at the caller's check.
  std::optional<registry::Value> StandIn(std::string_view name) const {
    if (!stand_in_) return std::nullopt;
    Result<registry::Value> v = stand_in_->QueryValue(name);
    if (!v.ok()) return std::nullopt;
    return std::move(v).value();
  }

  std::optional<registry::Key> stand_in_;
  std::unique_ptr<RegistryKey> fallback_;
};

class LayeredFacts final : public SystemFacts {
 public:
  LayeredFacts(const registry::Registry* stand_in, std::unique_ptr<SystemFacts> linux_facts)
      : stand_in_(stand_in), linux_(std::move(linux_facts)) {}

  Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) override {
    std::optional<registry::Key> key;
    if (stand_in_ != nullptr) {
      // Asks only for the right to query values. A failure to open is not reported; it just leaves
      // this layer out.
      Result<registry::Key> opened = stand_in_->OpenKey(path, registry::kKeyQueryValue);
      if (opened.ok()) key.emplace(std::move(opened).value());
    }
    std::unique_ptr<RegistryKey> fallback;
    if (linux_) {
      Result<std::unique_ptr<RegistryKey>> opened = linux_->OpenLocalMachineKey(path);
      if (opened.ok()) fallback = std::move(opened).value();
    }
    if (!key && !fallback) return NotFound();
    return std::unique_ptr<RegistryKey>(std::make_unique<LayeredKey>(std::move(key), std::move(fallback)));
  }

  Result<std::vector<std::string>> PreferredUILanguages() override {
    if (!linux_) return std::vector<std::string>{};
    return linux_->PreferredUILanguages();
  }

 private:
  const registry::Registry* stand_in_;
  std::unique_ptr<SystemFacts> linux_;
};

}  // namespace

std::unique_ptr<SystemFacts> LocalMachineFacts(const registry::Registry* stand_in,
                                               std::unique_ptr<SystemFacts> linux_facts) {
  return std::make_unique<LayeredFacts>(stand_in, std::move(linux_facts));
}

std::unique_ptr<SystemFacts> MachineLocalMachineFacts() {
  Result<registry::Registry*> machine = registry::MachineRegistry();
  // If the machine registry cannot be had, its error is dropped and the Linux facts answer alone.
  return LocalMachineFacts(machine.ok() ? *machine : nullptr, LinuxSystemFacts());
}

}  // namespace norvale::platform
