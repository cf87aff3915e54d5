// HTTP header fields as the service sends and receives them: names compared
// without regard to case, several values per name, and the order and spelling a
// caller or a server used kept as they came, so that requests go out exactly as
// written and recorded answers can be shown as they arrived.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::network {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // Appends one value under `name`.
  void Add(std::string name, std::string value);
  // Replaces every value under `name` (any case) with `values`, spelled `name`.
  void Set(std::string name, std::vector<std::string> values);
  void Set(std::string name, std::string value) { Set(std::move(name), std::vector<std::string>{std::move(value)}); }
  // Removes every value under `name` (any case).
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value under `name`, empty when there is none.
  std::string Get(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  // All fields in the order they were added, names as written.
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  std::vector<Field> fields_;
};

// True when two header names are the same field.
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace norvale::network
