// Case-insensitive header fields (see header.h).
#include "internal/network/http/header.h"

#include <algorithm>

namespace norvale::network {

namespace {
// Keeps header fields in one flat vector, so order and spelling survive and every lookup is a
// linear scan. All name matching goes through SameHeaderName, which folds ASCII letters alone and
// so does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

Header::Header(std::initializer_list<Field> fields) : fields_(fields) {}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::vector<std::string> values) {
  // Old values go first, or the new ones would be deleted with them. The new fields land at the
  // end of the list, and an empty `values` just removes the name.
  Del(name);
  for (auto& v : values) fields_.emplace_back(name, std::move(v));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [name](const Field& f) { return SameHeaderName(f.first, name); });
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [name](const Field& f) { return SameHeaderName(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameHeaderName(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameHeaderName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace norvale::network
