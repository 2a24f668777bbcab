#pragma once
// Records whose fields are written once. A record's fields are one list macro of rows
//   FIELD(member, "jsonKey", Type, default)   or   FIELD(member, "jsonKey", Type, default, Rule)
// in the order of their keys on the wire, and the rest is made from that list: the record's
// members, its patch's members, decoding, encoding, patching, the rules' checks, the defaults.
//
//   #define QUORVEL_TRACKING_CONSENT(FIELD)  FIELD(version, "version", std::string, {})  (...)
//   struct TrackingConsent {
//     QUORVEL_TRACKING_CONSENT(QUORVEL_FIELD_MEMBER)
//     bool operator==(const TrackingConsent&) const = default;
//     QUORVEL_FIELDS(TrackingConsent, QUORVEL_TRACKING_CONSENT, json::Absent::Refused)
//   };
//
// Decoding reads an object by key or an array by position (RecordReader). An absent key is
// refused (Absent::Refused) or keeps the member's default (Absent::Default); an optional
// member may always be absent or null. Encoding writes every key in row order, an empty
// optional as null.
//
// A patch (QUORVEL_FIELD_PATCH_MEMBER, QUORVEL_PATCH_FIELDS) holds each member as an
// optional: absent leaves the field as it is, present replaces it. For an optional member the
// patch tells null (clear the field) from absent; any other member given as null is absent.
//
// A Rule is a type with any of these, V being the member's type, or T for a member of type
// std::optional<T> (an empty optional breaks no rule):
//   static std::optional<std::string> refuse(std::string_view key, const V&);
//       a value the field never takes: decoding fails with this text (a patch is refused
//       while it is read; a file's value is dropped);
//   static std::optional<std::string> problem(std::string_view key, const V&);
//       a value the field reads but may not keep: a change is refused with this text, and
//       clean_fields resets the field to its default...
//   static void clean(V&);
//       ...or, when the rule has this, keeps what is valid of the value;
//   static void describe(std::string_view key, OrderedJson& limits);
//       the limits as the front end's description of the record shows them.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.hpp"
#include "util/text.hpp"

namespace quorvel::json {

enum class Absent : std::uint8_t { Refused, Default };

// A row's rule: the one it names, or none.
template <class... Rule>
struct RuleOf {
  struct None {};
  using type = None;
};
template <class Rule>
struct RuleOf<Rule> {
  using type = Rule;
};

// One row of a record's list, as the generic code below sees it.
template <class Record, class T, class Rule>
struct Field {
  using Type = T;
  using RuleType = Rule;
  std::string_view key;
  T Record::*member;
};
template <class Patch, class Record, class T, class Rule>
struct PatchField {
  using Type = T;
  using RuleType = Rule;
  std::string_view key;
  std::optional<T> Patch::*member;
  T Record::*record_member;
};

// The members: `Type member = default;`, and a patch's `std::optional<Type> member;`.
#define QUORVEL_FIELD_MEMBER(member_, key_, type_, init_, ...) type_ member_ = init_;
#define QUORVEL_FIELD_PATCH_MEMBER(member_, key_, type_, init_, ...) std::optional<type_> member_;

// Inside the record: its name, what an absent key means, and a visit of its rows.
#define QUORVEL_FIELDS(Record, LIST, absent)                 \
  static constexpr std::string_view kRecordName = #Record;   \
  static constexpr ::quorvel::json::Absent kAbsent = absent; \
  template <class Visit>                                     \
  static constexpr void visit_fields(Visit&& visit) {        \
    using Self = Record;                                     \
    LIST(QUORVEL_FIELD_ROW_)                                 \
  }
#define QUORVEL_FIELD_ROW_(member_, key_, type_, init_, ...)                                      \
  visit(::quorvel::json::Field<Self, type_, typename ::quorvel::json::RuleOf<__VA_ARGS__>::type>{ \
      key_, &Self::member_});

// Inside the patch of `Record`, whose list is LIST.
#define QUORVEL_PATCH_FIELDS(Patch, Record, LIST)           \
  static constexpr std::string_view kRecordName = #Patch;   \
  using PatchOf = Record;                                   \
  template <class Visit>                                    \
  static constexpr void visit_patch_fields(Visit&& visit) { \
    using Self = Patch;                                     \
    LIST(QUORVEL_PATCH_ROW_)                                \
  }
#define QUORVEL_PATCH_ROW_(member_, key_, type_, init_, ...)                              \
  visit(::quorvel::json::PatchField<Self, PatchOf, type_,                                 \
                                    typename ::quorvel::json::RuleOf<__VA_ARGS__>::type>{ \
      key_, &Self::member_, &PatchOf::member_});

template <class T>
concept FieldRecord = requires {
  { T::kAbsent } -> std::convertible_to<Absent>;
};
template <class T>
concept FieldPatch = requires {
  typename T::PatchOf;
};

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The type a rule sees: the member's, or what its optional holds.
template <class T>
struct RuledType {
  using type = T;
};
template <class T>
struct RuledType<std::optional<T>> {
  using type = T;
};

// The value a rule sees: the member, or what its optional holds (nullptr: nothing to check).
template <class T>
const auto* ruled(const T& value) {
  if constexpr (kIsOptional<T>) {
    return value ? &*value : nullptr;
  } else {
    return &value;
  }
}

template <class Rule, class T>
std::optional<std::string> refusal(std::string_view key, const T& value) {
  if constexpr (requires { Rule::refuse(key, *ruled(value)); }) {
    if (const auto* v = ruled(value)) return Rule::refuse(key, *v);
  }
  return std::nullopt;
}

template <class Rule, class T>
std::optional<std::string> problem(std::string_view key, const T& value) {
  if constexpr (requires { Rule::problem(key, *ruled(value)); }) {
    if (const auto* v = ruled(value)) return Rule::problem(key, *v);
  }
  return std::nullopt;
}

}  // namespace detail

// --- decoding ------------------------------------------------------------------------------

template <FieldRecord T>
struct Decode<T> {
  static Decoded<T> decode(const Json& j) {
    T record{};
    RecordReader r(j, "struct " + std::string(T::kRecordName));
    T::visit_fields([&](auto field) {
      using F = decltype(field);
      auto& out = record.*field.member;
      if constexpr (T::kAbsent == Absent::Refused && !detail::kIsOptional<typename F::Type>) {
        r.required(field.key, out);
      } else {
        r.defaulted(field.key, out);
      }
      if (!r.ok()) return;
      if (auto why = detail::refusal<typename F::RuleType>(field.key, out))
        r.refuse(DecodeError{std::move(*why)});
    });
    if (!r.ok()) return std::unexpected(r.error());
    return record;
  }
};

template <FieldPatch P>
struct Decode<P> {
  static Decoded<P> decode(const Json& j) {
    P patch;
    RecordReader r(j, "struct " + std::string(P::kRecordName));
    P::visit_patch_fields([&](auto field) {
      using F = decltype(field);
      using T = typename F::Type;
      auto& out = patch.*field.member;
      if constexpr (detail::kIsOptional<T>) {
        const bool present = r.has(field.key);
        T value{};
        r.defaulted(field.key, value);
        if (present && r.ok()) out = std::move(value);
      } else {
        r.optional(field.key, out);
      }
      if (!r.ok() || !out) return;
      if (auto why = detail::refusal<typename F::RuleType>(field.key, *out))
        r.refuse(DecodeError{std::move(*why)});
    });
    if (!r.ok()) return std::unexpected(r.error());
    return patch;
  }
};

// --- encoding ------------------------------------------------------------------------------

template <class T>
OrderedJson encode_value(const T& value);

// Every key in row order.
template <FieldRecord T>
OrderedJson encode_fields(const T& record) {
  OrderedJson j = OrderedJson::object();
  T::visit_fields([&](auto field) { j[field.key] = encode_value(record.*field.member); });
  return j;
}

template <class T>
OrderedJson encode_value(const T& value) {
  if constexpr (FieldRecord<T>) {
    return encode_fields(value);
  } else if constexpr (detail::kIsOptional<T>) {
    return value ? encode_value(*value) : OrderedJson(nullptr);
  } else if constexpr (requires { typename T::mapped_type; }) {
    OrderedJson j = OrderedJson::object();
    for (const auto& [key, item] : value) j[key] = encode_value(item);
    return j;
  } else if constexpr (requires { to_json(value); }) {
    return to_json(value);
  } else if constexpr (std::is_enum_v<T>) {
    return OrderedJson(to_string(value));  // the enum's wire name, found beside it
  } else {
    return OrderedJson(value);
  }
}

// --- patching and the rules ----------------------------------------------------------------

template <FieldPatch P>
typename P::PatchOf apply_fields(typename P::PatchOf record, const P& patch) {
  P::visit_patch_fields([&](auto field) {
    if (const auto& value = patch.*field.member) record.*field.record_member = *value;
  });
  return record;
}

// The first rule a value of the patch breaks, in row order.
template <FieldPatch P>
std::optional<std::string> first_problem(const P& patch) {
  std::optional<std::string> first;
  P::visit_patch_fields([&](auto field) {
    using Rule = typename decltype(field)::RuleType;
    if (const auto& value = patch.*field.member; value && !first)
      first = detail::problem<Rule>(field.key, *value);
  });
  return first;
}

// Each field that breaks its rule cleaned, or reset to its default.
template <FieldRecord T>
void clean_fields(T& record) {
  T::visit_fields([&](auto field) {
    using Rule = typename decltype(field)::RuleType;
    using Member = typename decltype(field)::Type;
    auto& value = record.*field.member;
    if constexpr (requires(typename detail::RuledType<Member>::type & v) { Rule::clean(v); }) {
      if constexpr (detail::kIsOptional<Member>) {
        if (value) Rule::clean(*value);
      } else {
        Rule::clean(value);
      }
    } else if (detail::problem<Rule>(field.key, value)) {
      value = T{}.*field.member;
    }
  });
}

// --- rules ---------------------------------------------------------------------------------

// One of a fixed list: "{key} must be 0, 5, 10 or 15".
template <auto... Values>
struct OneOf {
  template <class V>
  static std::optional<std::string> refuse(std::string_view key, const V& value) {
    if (((value == Values) || ...)) return std::nullopt;
    return message(key);
  }
  static std::string message(std::string_view key) {
    std::string text = std::string(key) + " must be ";
    std::size_t i = 0;
    ((text += (i == 0                       ? ""
               : i + 1 == sizeof...(Values) ? " or "
                                            : ", ") +
              std::to_string(Values),
      ++i),
     ...);
    return text;
  }
  static void describe(std::string_view key, OrderedJson& limits) {
    limits["oneOf"] = OrderedJson::array({Values...});
    limits["message"] = message(key);
  }
};

// Text of at most N characters, without control characters.
template <std::size_t N>
struct PlainText {
  static std::optional<std::string> problem(std::string_view key, const std::string& text) {
    if (util::char_count(text) <= N && !util::has_control(text)) return std::nullopt;
    return message(key);
  }
  static std::string message(std::string_view key) {
    return std::string(key) + " must be at most " + std::to_string(N) +
           " characters, without control characters";
  }
  static void describe(std::string_view key, OrderedJson& limits) {
    limits["maxChars"] = N;
    limits["message"] = message(key);
  }
};

}  // namespace quorvel::json
