/*
 * Builds the decode error messages, decodes scalar JSON values, and parses outside messages within
 * a byte and nesting bound. Each DecodeError carries a message that may quote the value through
 * describe and a shown text built from the expected type alone. parse_bounded stops containers
 * past the bound from inside the parser's callback and keeps the top-level members that stayed
 * shallow. RecordReader reads fields from an object by key or from an array by position and
 * ignores every read after its first failure.
 */
#include "util/json.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace quorvel::json {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      // Re-dumped as JSON so quotes and escapes appear as in the message text, e.g. string "a\"b".
      return "string " + Json(v.get_ref<const std::string&>()).dump();
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    // Reached by the library's other value kinds, such as discarded values.
    default:
      return "value";
  }
}

DecodeError invalid_type(const Json& got, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(got), expected),
          fmt::format("invalid type, expected {}", expected)};
}
DecodeError invalid_value(const Json& got, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(got), expected),
          fmt::format("invalid value, expected {}", expected)};
}
// The one-argument constructor puts the same text in both message and shown, as a key name echoes
// nothing received.
DecodeError missing_field(std::string_view key) {
  return DecodeError{fmt::format("missing field `{}`", key)};
}
DecodeError unknown_variant(std::string_view got,
                            std::initializer_list<std::string_view> expected) {
  // Joins the names as "`a`, `b`"; an empty list yields "expected one of " with nothing after it.
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return {fmt::format("unknown variant `{}`, expected one of {}", got, list),
          fmt::format("unknown variant, expected one of {}", list)};
}

std::string clean_decode_message(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"invalid type: ", "invalid type"},
      {"invalid value: ", "invalid value"},
      {"invalid length ", "invalid length"},
      {"unknown variant ", "unknown variant"},
  };
  // The first matching prefix decides; any other message, such as "missing field `x`", is returned
  // unchanged.
  for (auto [prefix, kept] : kPrefixes) {
    if (!message.starts_with(prefix)) continue;
    auto rest = message.substr(prefix.size());
    // The expected type is written last and never holds ", expected": the last one is it,
    // whatever the quoted value contains.
    auto at = rest.rfind(", expected");
    // Example: "invalid type: string \"a, expected b\", expected u32" becomes "invalid type,
    // expected u32"; without ", expected" only the kind is kept.
    std::string out(kept);
    if (at != std::string_view::npos) out += rest.substr(at);
    return out;
  }
  return std::string(message);
}

std::string ParseError::text() const {
  switch (kind) {
    case Kind::TooLong:
      return fmt::format("the message is longer than {} bytes", kMaxMessageBytes);
    case Kind::TooDeep:
      return fmt::format("the message nests deeper than {} levels", kMaxNesting);
    case Kind::NotJson:
      break;
  }
  // NotJson leaves the switch so every path ends in a return.
  return "the message is not JSON";
}

std::expected<Json, ParseError> parse_bounded(std::string_view text, std::size_t max_nesting,
                                              std::size_t max_bytes) {
  // Counted in bytes, before any parsing, so an oversized text of only spaces is TooLong rather
  // than NotJson.
  if (text.size() > max_bytes) return std::unexpected(ParseError{ParseError::Kind::TooLong});
  // The callback refuses every container past the bound, so nothing below it is built; the
  // top-level member it sat in is remembered and dropped whole.
  bool too_deep = false;
  // The latest key read at the top level, i.e. the member any deeper container belongs to.
  std::string member;
  std::set<std::string> deep_members;
  Json parsed = Json::parse(
      text.begin(), text.end(),
      [&](int depth, Json::parse_event_t event, Json& value) {
        if (event == Json::parse_event_t::key && depth == 1) {
          member = value.get<std::string>();
          return true;
        }
        if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start)
          return true;
        // The outermost container reports depth 0, so depth < max_nesting admits exactly
        // max_nesting levels: with 64, the 65th opening bracket arrives at depth 64 and is
        // refused.
        if (static_cast<std::size_t>(depth) < max_nesting) return true;
        // Depth 0 is the top-level container itself, which belongs to no member.
        if (depth >= 1) deep_members.insert(member);
        too_deep = true;
        return false;
      },
      /*allow_exceptions=*/false);
  // A discarded result without a refusal is a syntax error; a text both too deep and malformed
  // reports TooDeep.
  if (parsed.is_discarded() && !too_deep)
    return std::unexpected(ParseError{ParseError::Kind::NotJson});
  if (!too_deep) return parsed;
  ParseError error{ParseError::Kind::TooDeep};
  // A top-level array, or a refused top level, leaves shallow_members an empty object.
  if (parsed.is_object()) {
    for (auto& [key, value] : parsed.items())
      if (!deep_members.contains(key) && !value.is_discarded()) error.shallow_members[key] = value;
  }
  return std::unexpected(std::move(error));
}

bool nests_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  // An explicit stack of (node, level) with the root at level 1, so a value 100000 levels deep
  // does not exhaust the call stack; scalars never count as nesting.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    // Checked when popped: a container at level limit + 1 returns true.
    if (level > limit) return true;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, level + 1);
  }
  return false;
}

Decoded<std::string> Decode<std::string>::decode(const Json& j) {
  // No coercion: "true" or 1 is an invalid type here, not a boolean.
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  return j.get<std::string>();
}

Decoded<bool> Decode<bool>::decode(const Json& j) {
  if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
  return j.get<bool>();
}

namespace {
// Non-negative literals are stored as unsigned and negative ones as signed, so each branch
// range-checks against T; floats, even 5.0, are an invalid type. Example: 4294967296 as u32 gives
// "invalid value: integer `4294967296`, expected u32".
template <class T>
Decoded<T> decode_integer(const Json& j, std::string_view name) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(j, name));
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return std::unexpected(invalid_value(j, name));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(j, name));
    } else {
      // Always within range for int64, but narrower signed types are bounded here.
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(j, name));
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(j, name));
}
}  // namespace

Decoded<std::uint32_t> Decode<std::uint32_t>::decode(const Json& j) {
  return decode_integer<std::uint32_t>(j, "u32");
}
Decoded<std::int64_t> Decode<std::int64_t>::decode(const Json& j) {
  return decode_integer<std::int64_t>(j, "i64");
}
Decoded<std::uint64_t> Decode<std::uint64_t>::decode(const Json& j) {
  return decode_integer<std::uint64_t>(j, "u64");
}

RecordReader::RecordReader(const Json& j, std::string_view expected) : j_(j) {
  // A scalar fails the reader at once; every later read then does nothing.
  if (!j.is_object() && !j.is_array()) fail(invalid_type(j, expected));
}

const Json* RecordReader::next(std::string_view key) {
  if (failed_) return nullptr;
  if (j_.is_array()) {
    // The position advances on each read whatever key is named, so fields must be read in the
    // array's key order.
    std::size_t i = index_++;
    return i < j_.size() ? &j_[i] : nullptr;
  }
  auto it = j_.find(key);
  return it == j_.end() ? nullptr : &*it;
}

bool RecordReader::has(std::string_view key) const {
  // Looks at the next position without taking it.
  if (j_.is_array()) return index_ < j_.size();
  return j_.contains(key);
}

}  // namespace quorvel::json
