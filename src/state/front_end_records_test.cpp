// The front end's copy of the records written as field lists (apps/desktop/src/shared/api/
// records.ts) is made from those lists: this test fails while the file in the tree differs
// from what the lists make, and `scripts/build front_end_records` runs it with
// QUORVEL_WRITE_FRONT_END_RECORDS=1 to write the file instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "state/preferences.hpp"

namespace quorvel::state {
namespace {

using json::OrderedJson;

// Relative to the source root named by QUORVEL_SOURCE_DIR.
constexpr const char* kFile = "apps/desktop/src/shared/api/records.ts";

// True only for std::optional; it adds " | null" to a type and sets a rule's nullable.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// TypeScript's spelling of a value: strings in single quotes, as the front end writes them.
std::string ts_value(const OrderedJson& value) {
  if (value.is_string()) {
    std::string out = "'";
    for (char c : value.get<std::string>()) {
      // Only quote and backslash are escaped, so it's becomes 'it\'s'.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + ts_value(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    // An empty object prints as {} rather than "{  }".
    if (value.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    // OrderedJson keeps insertion order, and keys are written unquoted.
    for (const auto& [key, item] : value.items()) {
      out += (first ? "" : ", ") + key + ": " + ts_value(item);
      first = false;
    }
    return out + " }";
  }
  // Numbers, booleans and null have the same spelling in JSON and TypeScript.
  return value.dump();
}

// The front end's names of the enums a record holds (their unions live in types.ts).
template <class T>
constexpr std::string_view kEnumName = {};
template <>
constexpr std::string_view kEnumName<TrackerState> = "TrackerState";

template <class T>
std::string ts_type(const OrderedJson& limits) {
  // Optional is handled first so that the inner type still sees the limits: an optional field with
  // oneOf [1, 2] becomes "1 | 2 | null".
  if constexpr (kIsOptional<T>) {
    return ts_type<typename T::value_type>(limits) + " | null";
  } else if (limits.contains("oneOf")) {
    std::string out;
    for (const auto& v : limits["oneOf"]) out += (out.empty() ? "" : " | ") + v.dump();
    return out;
  } else if constexpr (json::FieldRecord<T>) {
    return std::string(T::kRecordName);
  } else if constexpr (requires { typename T::mapped_type; }) {
    return "Record<string, " + ts_type<typename T::mapped_type>({}) + ">";
  } else if constexpr (std::is_enum_v<T>) {
    // Fails the build for an enum without a kEnumName specialisation.
    static_assert(!kEnumName<T>.empty(), "an enum the front end's description cannot name");
    return std::string(kEnumName<T>);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else {
    // Any other type fails the build unless it is std::string.
    static_assert(std::is_same_v<T, std::string>, "a type the front end's description lacks");
    return "string";
  }
}

template <class F>
OrderedJson limits_of(const F& field) {
  OrderedJson limits = OrderedJson::object();
  using Rule = typename F::RuleType;
  // A rule without describe contributes no limits, which leaves an empty object.
  if constexpr (requires { Rule::describe(field.key, limits); }) Rule::describe(field.key, limits);
  return limits;
}

template <json::FieldRecord T>
std::string interface_of() {
  std::string out = "export interface " + std::string(T::kRecordName) + " {\n";
  // Fields appear in visit_fields order.
  T::visit_fields([&](auto field) {
    using Type = typename decltype(field)::Type;
    out += "  " + std::string(field.key) + ": " + ts_type<Type>(limits_of(field)) + ";\n";
  });
  return out + "}\n";
}

std::string front_end_records() {
  std::string out =
      "// Made from the core's field lists (src/bridge/records.hpp, src/state/preferences.hpp)\n"
      "// by `scripts/build front_end_records`; the core's tests fail while it is stale. Do not\n"
      "// edit it by hand.\n"
      "import type { TrackerState } from './types';\n\n";
  // The order here fixes the file's order; reordering changes the file and fails the test until it
  // is rewritten.
  out += interface_of<TrackingTarget>() + "\n";
  out += interface_of<TrackerSnapshot>() + "\n";
  out += interface_of<TrackerSettings>() + "\n";
  out += interface_of<TrackingConsent>() + "\n";
  out += interface_of<StartTrackingRequest>() + "\n";
  out += interface_of<QueueStatus>() + "\n";
  out += interface_of<NetworkStatus>() + "\n";
  out += interface_of<LastSelection>() + "\n";
  out += interface_of<DesktopPreferences>() + "\n";

  // Defaults come from the value-initialised struct through encode_value, so the front end's
  // defaults follow the C++ member initialisers.
  const DesktopPreferences defaults{};
  out += "export const defaultPreferences = (): DesktopPreferences => ({\n";
  DesktopPreferences::visit_fields([&](auto field) {
    out += "  " + std::string(field.key) + ": " +
           ts_value(json::encode_value(defaults.*field.member)) + ",\n";
  });
  out += "});\n\n";

  out +=
      "// The rules a change of each preference keeps: null clears a `nullable` one and leaves\n"
      "// the others as they are; a value outside `oneOf` does not read at all; `maxChars` (with\n"
      "// no control characters) and `maxEntries` bound the rest; `message` is the refusal.\n"
      "export interface PreferenceRule {\n"
      "  nullable: boolean;\n"
      "  oneOf?: readonly number[];\n"
      "  maxChars?: number;\n"
      "  maxEntries?: number;\n"
      "  message?: string;\n"
      "}\n\n"
      "export const PREFERENCE_RULES: Record<keyof DesktopPreferences, PreferenceRule> = {\n";
  DesktopPreferences::visit_fields([&](auto field) {
    using Type = typename decltype(field)::Type;
    OrderedJson rule = {{"nullable", kIsOptional<Type>}};
    // update merges the limits after nullable, so a described key overwrites an earlier key of the
    // same name.
    rule.update(limits_of(field));
    out += "  " + std::string(field.key) + ": " + ts_value(rule) + ",\n";
  });
  out += "};\n";
  return out;
}

TEST(FrontEndRecords, TheFrontEndsCopyIsWhatTheFieldListsMake) {
  const char* root = std::getenv("QUORVEL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "QUORVEL_SOURCE_DIR is set by CTest";
  const auto path = std::filesystem::path(root) / kFile;
  const std::string made = front_end_records();
  // Write mode overwrites the file and skips the comparison, so the test passes.
  if (std::getenv("QUORVEL_WRITE_FRONT_END_RECORDS")) {
    // Binary mode writes the newlines unchanged, which matches the binary read below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << made;
    return;
  }
  // A missing file reads as empty and fails the comparison with the stale message.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), made) << kFile << " is stale: run `scripts/build front_end_records`";
}

}  // namespace
}  // namespace quorvel::state
