#pragma once
// Answer shapes shared by every route: {"data": …} on success, {"error": {…}} on failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace devserver {

using json = nlohmann::json;

void send_data(httplib::Response& res, int status, const json& data);
void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message,
                const json& details = json::array(),
                std::optional<int64_t> retry_after_s = std::nullopt);
// Arrays and objects in a body nest at most this deep (the outermost counts as one), as
// the desktop core allows in its own messages.
inline constexpr int kMaxBodyNesting = 64;

// A JSON object body, or a 400 answer (and nullopt).
std::optional<json> object_body(const httplib::Request& req, httplib::Response& res);

// Collects field problems; send() answers 422 VALIDATION_FAILED with them as details.
class Validator {
 public:
  explicit Validator(const json& body) : body_(body) {}
  // Each returns the value when valid; problems are recorded.
  std::optional<std::string> text(const char* key, size_t max_chars, bool allow_empty = false);
  std::optional<std::string> optional_text(const char* key, size_t max_chars);  // null allowed
  std::optional<int64_t> integer(const char* key, int64_t min, int64_t max);
  std::optional<int64_t> optional_integer(const char* key, int64_t min, int64_t max);
  std::optional<bool> boolean(const char* key);
  void problem(std::string field, std::string message);
  bool ok() const { return details_.empty(); }
  void send(httplib::Response& res) const;

 private:
  const json& body_;
  json details_ = json::array();
};

// Counts Unicode scalar values in UTF-8 text.
size_t utf8_length(std::string_view text);
std::string lower_ascii(std::string_view text);
std::string trim_copy(std::string_view text);
bool is_uuid(std::string_view text);

}  // namespace devserver
