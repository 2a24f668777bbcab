#pragma once
// Decoding JSON into typed records with short, predictable messages:
//   "missing field `projectId`", "invalid type: string \"x\", expected u32",
//   "unknown variant `x`, expected one of `user`, `quit`".
// Records decode from an object (unknown keys ignored) or from an array of their values in
// key order. `clean_decode_message` turns a message into one that never echoes the value.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// `message` may quote the received value (for a developer reading a test); `shown` is built
// from the kind of error and the expected type alone and is what reaches the interface.
struct DecodeError {
  DecodeError() = default;
  // A fixed text that holds nothing of the value.
  explicit DecodeError(std::string fixed) : message(fixed), shown(std::move(fixed)) {}
  DecodeError(std::string message, std::string shown)
      : message(std::move(message)), shown(std::move(shown)) {}
  std::string message;
  std::string shown;
};
template <class T>
using Decoded = util::Result<T, DecodeError>;

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence"
std::string describe(const Json& value);
DecodeError invalid_type(const Json& got, std::string_view expected);
DecodeError invalid_value(const Json& got, std::string_view expected);
DecodeError missing_field(std::string_view key);
DecodeError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

// Keeps the kind of error and the expected type, never the received value. Prefer
// DecodeError::shown, which never held the value in the first place.
std::string clean_decode_message(std::string_view message);

// --- messages from outside -----------------------------------------------------------------
// A message from the interface is parsed with bounds, so that a hostile or broken sender
// cannot make the core build (and later copy or print, which recurse) a value nested
// thousands of levels deep, or hold an endless line.
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

struct ParseError {
  enum class Kind : std::uint8_t { TooLong, TooDeep, NotJson };
  Kind kind = Kind::NotJson;
  // For TooDeep: the top-level object's members that were not too deep (a request's id can
  // still be answered); empty otherwise.
  Json shallow_members = Json::object();
  std::string text() const;
};

// Parses `text` whose arrays and objects nest at most `max_nesting` levels (the outermost
// counts as one). The depth is checked while parsing: a deeper value is never built.
std::expected<Json, ParseError> parse_bounded(std::string_view text,
                                              std::size_t max_nesting = kMaxNesting,
                                              std::size_t max_bytes = kMaxMessageBytes);

// Whether `value` nests arrays and objects more than `limit` levels (it counts as the first
// level itself). Walks without recursion.
bool nests_deeper_than(const Json& value, std::size_t limit);

// Decode<T>::decode(const Json&) -> Decoded<T>; specialise it for records.
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static Decoded<std::string> decode(const Json& j);
};
template <>
struct Decode<bool> {
  static Decoded<bool> decode(const Json& j);
};
template <>
struct Decode<std::uint32_t> {
  static Decoded<std::uint32_t> decode(const Json& j);
};
template <>
struct Decode<std::int64_t> {
  static Decoded<std::int64_t> decode(const Json& j);
};
template <>
struct Decode<std::uint64_t> {
  static Decoded<std::uint64_t> decode(const Json& j);
};
template <>
struct Decode<Json> {
  static Decoded<Json> decode(const Json& j) { return j; }
};
template <class T>
struct Decode<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Json& j) {
    if (j.is_null()) return std::optional<T>{};
    return std::optional<T>{QUORVEL_TRY(Decode<T>::decode(j))};
  }
};
template <class T>
struct Decode<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& j) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) {
      out.push_back(QUORVEL_TRY(Decode<T>::decode(item)));
    }
    return out;
  }
};
template <class T>
struct Decode<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> decode(const Json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, item] : j.items()) {
      out.emplace(k, QUORVEL_TRY(Decode<T>::decode(item)));
    }
    return out;
  }
};

template <class T>
Decoded<T> decode(const Json& j) {
  return Decode<T>::decode(j);
}

// Reads a record field by field, from an object by key or from an array by position.
//   RecordReader r(j, "struct TrackingTarget");
//   r.required("projectId", t.project_id);
//   r.optional("taskId", t.task_id);
//   if (!r.ok()) return std::unexpected(r.error());
class RecordReader {
 public:
  RecordReader(const Json& j, std::string_view expected);

  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    const Json* v = next(key);
    if (failed_) return *this;
    if (!v) return fail(missing_field(key));
    auto d = Decode<T>::decode(*v);
    if (!d) return fail(std::move(d.error()));
    out = std::move(*d);
    return *this;
  }
  // Absent or null reads as nullopt.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    const Json* v = next(key);
    if (failed_) return *this;
    if (!v || v->is_null()) {
      out.reset();
      return *this;
    }
    auto d = Decode<T>::decode(*v);
    if (!d) return fail(std::move(d.error()));
    out = std::move(*d);
    return *this;
  }
  // Absent keeps the default; null is decoded like any value.
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    const Json* v = next(key);
    if (failed_ || !v) return *this;
    auto d = Decode<T>::decode(*v);
    if (!d) return fail(std::move(d.error()));
    out = std::move(*d);
    return *this;
  }
  // Whether the key (or position) is present at all.
  bool has(std::string_view key) const;
  // Fails the record with `e` (a value read that breaks the field's rule), unless it failed
  // already.
  RecordReader& refuse(DecodeError e) { return failed_ ? *this : fail(std::move(e)); }

  bool ok() const { return !failed_; }
  DecodeError error() const { return error_; }

 private:
  const Json* next(std::string_view key);
  RecordReader& fail(DecodeError e) {
    failed_ = true;
    error_ = std::move(e);
    return *this;
  }
  const Json& j_;
  std::size_t index_ = 0;
  bool failed_ = false;
  DecodeError error_;
};

// Maps a string onto an enum's values.
template <class E>
Decoded<E> decode_variant(const Json& j,
                          std::initializer_list<std::pair<std::string_view, E>> table) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  const auto& s = j.get_ref<const std::string&>();
  for (const auto& [name, value] : table)
    if (name == s) return value;
  std::string expected = "one of ";
  bool first = true;
  for (const auto& [name, value] : table) {
    if (!first) expected += ", ";
    first = false;
    expected += "`";
    expected += name;
    expected += "`";
  }
  return std::unexpected(DecodeError{"unknown variant `" + s + "`, expected " + expected,
                                     "unknown variant, expected " + expected});
}

// JSON value or null.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace quorvel::json
