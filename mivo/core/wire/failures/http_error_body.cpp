// Reads the back end's error body for its failure word. The body comes from the
// network and is only looked at for one member, so it is walked with
// nlohmann-json's event (SAX) interface instead of being built into a tree: a
// depth count caps nesting at 128 levels, only the top-level "error" string is
// kept (the last occurrence wins), and no exception leaves this file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mivo/core/text/utf8.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

namespace {

constexpr std::size_t kMaxErrorBodyDepth = 128;

class ErrorWordScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (at_error_member()) {
      error_ = std::move(text);
      error_key_ = false;
      return true;
    }
    return value();
  }
  bool key(string_t& name) override {
    error_key_ = depth_ == 1 && name == "error";
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The top-level "error" member's string, when the body was one object and its
  // last "error" member held a string.
  std::optional<std::string> error_word() const { return top_is_object_ ? error_ : std::nullopt; }

 private:
  bool at_error_member() const { return depth_ == 1 && error_key_; }

  // Any value other than a string under "error" replaces an earlier string.
  bool value() {
    if (at_error_member()) error_.reset();
    error_key_ = false;
    return true;
  }
  bool open() {
    if (at_error_member()) error_.reset();
    error_key_ = false;
    return ++depth_ <= kMaxErrorBodyDepth;
  }
  bool close() {
    --depth_;
    error_key_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool error_key_ = false;
  bool top_is_object_ = false;
  std::optional<std::string> error_;
};

bool error_word_well_formed(std::string_view word) {
  if (word.empty() || word.size() > 64 || word[0] < 'a' || word[0] > 'z') return false;
  for (const char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> read_error_word(std::string_view body) {
  if (!utf8_valid(body)) return std::nullopt;
  try {
    ErrorWordScan scan;
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &scan, nlohmann::json::input_format_t::json,
                                   /*strict=*/true)) {
      return std::nullopt;
    }
    std::optional<std::string> word = scan.error_word();
    if (!word || !error_word_well_formed(*word)) return std::nullopt;
    return word;
  } catch (...) {  // allocation failure or a parser fault: no word
    return std::nullopt;
  }
}

}  // namespace

ApiFailure classify_http_error_response(std::uint16_t status, std::string_view body) {
  std::optional<std::string> word = read_error_word(body);
  ApiFailure failure{.code = word ? std::move(*word) : std::string("http_error"), .status = status};
  failure.retryable = status_is_retryable(status) || (status == 401 && failure.code == "clock_skew");
  return failure;
}

}  // namespace mivo
