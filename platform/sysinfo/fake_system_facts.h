// A SystemFacts double: keys and values from a table, languages from a list.
#pragma once

#include <map>
#include <variant>

#include "base/error.h"
#include "platform/sysinfo/system_facts.h"

namespace norvale::platform {

class FakeSystemFacts final : public SystemFacts {
 public:
  using Values = std::map<std::string, std::variant<std::uint32_t, std::string>, std::less<>>;

  // The transparent comparator lets find take a string_view directly. Paths must match exactly,
  // case included.
  std::map<std::string, Values, std::less<>> keys;
  std::vector<std::string> languages;
  // When set, it takes precedence over the language list.
  Error languages_error;

  Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) override {
    auto it = keys.find(path);
    if (it == keys.end()) return Error::Platform(2, "The system cannot find the file specified.");
    // The key gets its own copy of the table, so later edits to `keys` show up only in keys opened
    // afterwards.
    return std::unique_ptr<RegistryKey>(std::make_unique<Key>(it->second));
  }
  Result<std::vector<std::string>> PreferredUILanguages() override {
    if (languages_error) return languages_error;
    return languages;
  }

 private:
  class Key final : public RegistryKey {
   public:
    explicit Key(Values values) : values_(std::move(values)) {}
    Result<std::uint32_t> IntegerValue(std::string_view name) override {
      auto it = values_.find(name);
      // A value stored with the other type counts as missing: asking IntegerValue for a name that
      // holds text gives code 2, not a type error. TextValue treats a stored number the same way.
      if (it == values_.end() || !std::holds_alternative<std::uint32_t>(it->second)) return Missing();
      return std::get<std::uint32_t>(it->second);
    }
    Result<std::string> TextValue(std::string_view name) override {
      auto it = values_.find(name);
      if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return Missing();
      return std::get<std::string>(it->second);
    }

   private:
    static Error Missing() { return Error::Platform(2, "The system cannot find the file specified."); }
    Values values_;
  };
};

}  // namespace norvale::platform
