/*
 * Builds the JSON answers every route sends and checks request bodies. send_data wraps a result as
 * {"data": …}. send_error wraps failures as {"error": {…}}. object_body parses a body into an
 * object or answers 400 itself. Validator reads typed fields from that object and collects a
 * problem for each bad one, and send() turns them into a single 422. Small text helpers for
 * length, case, trimming and UUID shape follow.
 */
#include "http_util.hpp"

#include <algorithm>
#include <cctype>

namespace devserver {

void send_data(httplib::Response& res, int status, const json& data) {
  res.status = status;
  res.set_content(json{{"data", data}}.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message,
                const json& details, std::optional<int64_t> retry_after_s) {
  res.status = status;
  // The id is read back from the response, so it appears only if it was set on res before this
  // call.
  const std::string request_id = res.get_header_value("X-Request-Id");
  // For example, 503 with 30 adds "Retry-After: 30", while 400 with a value adds no header.
  if ((status == 429 || status >= 500) && retry_after_s) {
    res.set_header("Retry-After", std::to_string(*retry_after_s));
  }
  const json body = {
      {"error",
       {{"code", code}, {"message", message}, {"details", details}, {"requestId", request_id}}}};
  res.set_content(body.dump(), "application/json");
}

std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
  // Bodies are stored and dumped again, and dumping recurses: nesting is bounded while
  // parsing, so a deeper value is never built.
  bool too_deep = false;
  // Exceptions are turned off, so malformed text yields a discarded value instead of throwing.
  json body = json::parse(
      req.body,
      [&](int depth, json::parse_event_t event, json&) {
        if (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start)
          return true;
        // The outermost container starts at depth 0, so depths 0 to 63 allow exactly 64 levels,
        // and a container opening at depth 64 stops the parse.
        if (depth < kMaxBodyNesting) return true;
        too_deep = true;
        return false;
      },
      false);
  // This is tested before the discarded check, because a stopped parse is discarded too and would
  // otherwise get the generic message.
  if (too_deep) {
    send_error(res, 400, "INVALID_JSON",
               "the request body nests deeper than " + std::to_string(kMaxBodyNesting) + " levels");
    return std::nullopt;
  }
  if (body.is_discarded() || !body.is_object()) {
    send_error(res, 400, "INVALID_JSON", "the request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// Each check ends the call, so a field records at most one problem.
std::optional<std::string> Validator::text(const char* key, size_t max_chars, bool allow_empty) {
  if (!body_.contains(key) || !body_[key].is_string()) {
    problem(key, "must be a string");
    return std::nullopt;
  }
  std::string value = body_[key];
  // Whitespace-only text counts as empty unless allow_empty is set.
  if (!allow_empty && trim_copy(value).empty()) {
    problem(key, "must not be empty");
    return std::nullopt;
  }
  if (utf8_length(value) > max_chars) {
    problem(key, "is too long");
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> Validator::optional_text(const char* key, size_t max_chars) {
  // An absent or null key gives nullopt with no problem, so callers cannot tell it apart from a
  // rejected value except through ok().
  if (!body_.contains(key) || body_[key].is_null()) return std::nullopt;
  return text(key, max_chars, true);
}

std::optional<int64_t> Validator::integer(const char* key, int64_t min, int64_t max) {
  // Floats such as 1.0 are refused, while unsigned JSON numbers pass this test.
  if (!body_.contains(key) || !body_[key].is_number_integer()) {
    problem(key, "must be an integer");
    return std::nullopt;
  }
  // Unsigned values above int64 cannot be in range anyway.
  if (body_[key].is_number_unsigned() && body_[key].get<uint64_t>() > static_cast<uint64_t>(max)) {
    problem(key, "is out of range");
    return std::nullopt;
  }
  const int64_t value = body_[key].get<int64_t>();
  if (value < min || value > max) {
    problem(key, "is out of range");
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> Validator::optional_integer(const char* key, int64_t min, int64_t max) {
  if (!body_.contains(key) || body_[key].is_null()) return std::nullopt;
  return integer(key, min, max);
}

std::optional<bool> Validator::boolean(const char* key) {
  if (!body_.contains(key) || !body_[key].is_boolean()) {
    problem(key, "must be true or false");
    return std::nullopt;
  }
  return body_[key].get<bool>();
}

void Validator::problem(std::string field, std::string message) {
  details_.push_back({{"field", std::move(field)}, {"message", std::move(message)}});
}

void Validator::send(httplib::Response& res) const {
  send_error(res, 422, "VALIDATION_FAILED", "the request is not valid", details_);
}

size_t utf8_length(std::string_view text) {
  // Only bytes of the form 10xxxxxx are skipped, so "é" (two bytes) counts as 1.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F valid input for tolower.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim_copy(std::string_view text) {
  // Only space, tab, LF and CR are trimmed, not other Unicode spaces.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Checks only the 8-4-4-4-12 hex shape in either letter case, not the version or variant digits.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace devserver
