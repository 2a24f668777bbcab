#pragma once
// The process-wide logger: every module reports what happens to it as events with a level,
// a target, a fixed message and named fields. Events go to standard error and quorvel.log.
//
//   constexpr diag::Logger kLog{"quorvel_desktop_lib::queue::store"};
//   kLog.warn("the queue database was damaged: moved aside", {{"kind", "corrupt"}});
//   kLog.diag("capture queued", {{"keyboard", k}, {"mouse", m}});   // target quorvel_diag, INFO
//
// Secrets never reach a line: field values are text, integers, booleans or floats, and
// `Secret` (the type that holds tokens) has no conversion to any of them.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvel {
class Secret;
}

namespace quorvel::diag {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

inline constexpr std::string_view kDiagTarget = "quorvel_diag";
inline constexpr std::string_view kLibTarget = "quorvel_desktop_lib";

// A text field keeps its own copy only when it must; literals and views are borrowed for
// the duration of the call.
struct Text {
  std::string_view value;
};
// A value shown in its debug form (errors, durations, anything without a plain form).
struct Debug {
  std::string value;
};

// Integers of any width are fields; a bool is its own kind of field, not a count.
template <class T>
concept SignedCount = std::signed_integral<T>;
template <class T>
concept UnsignedCount = std::unsigned_integral<T> && !std::same_as<T, bool>;

using FieldValue = std::variant<Text, std::int64_t, std::uint64_t, bool, double, Debug>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, std::string_view v) : name(n), value(Text{v}) {}
  Field(std::string_view n, const char* v) : name(n), value(Text{v}) {}
  Field(std::string_view n, const std::string& v) : name(n), value(Text{v}) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, Debug v) : name(n), value(std::move(v)) {}
  template <SignedCount T>
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <UnsignedCount T>
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  // Tokens never become log fields.
  Field(std::string_view, const Secret&) = delete;
};

using Fields = std::initializer_list<Field>;

// One event as the outputs see it.
struct Record {
  Level level;
  std::string_view target;
  std::string_view module_path;  // empty for events from outside the program's code
  std::string_view message;
  std::span<const Field> fields;
  std::int64_t time_us;  // wall clock, microseconds since the Unix epoch
};

// Does an event at this level and target pass the filter? Cheap; call sites use it to skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

void log(Level level, std::string_view target, std::string_view module_path,
         std::string_view message, Fields fields = {});

class Logger {
 public:
  constexpr explicit Logger(std::string_view module_path) : path_(module_path) {}
  std::string_view path() const { return path_; }

  void trace(std::string_view msg, Fields f = {}) const { emit(Level::Trace, msg, f); }
  void debug(std::string_view msg, Fields f = {}) const { emit(Level::Debug, msg, f); }
  void info(std::string_view msg, Fields f = {}) const { emit(Level::Info, msg, f); }
  void warn(std::string_view msg, Fields f = {}) const { emit(Level::Warn, msg, f); }
  void error(std::string_view msg, Fields f = {}) const { emit(Level::Error, msg, f); }
  // The operational trail: INFO under the target quorvel_diag, keeping this module's path.
  void diag(std::string_view msg, Fields f = {}) const {
    if (enabled(Level::Info, kDiagTarget)) log(Level::Info, kDiagTarget, path_, msg, f);
  }
  // An explicit target, for the few events whose target is not the module path.
  void at(Level level, std::string_view target, std::string_view msg, Fields f = {}) const {
    if (enabled(level, target)) log(level, target, path_, msg, f);
  }

 private:
  void emit(Level level, std::string_view msg, Fields f) const {
    if (enabled(level, path_)) log(level, path_, path_, msg, f);
  }
  std::string_view path_;
};

// --- set-up -------------------------------------------------------------------------------

inline constexpr std::uint64_t kRotateAboveBytes = 5'242'880;
inline constexpr std::string_view kDefaultFilter =
    "warn,quorvel_desktop_lib=info,quorvel_diag=info";
inline constexpr std::string_view kFilterEnv = "QUORVEL_LOG";

// Installs the logger for the whole process: the filter from QUORVEL_LOG (default above),
// standard error, and quorvel.log in `log_dir` when given (rotated to quorvel.log.1 when it
// is above 5 MiB). Never fails; a second call has no effect.
void init(const std::optional<std::filesystem::path>& log_dir, std::string_view version);

// The version text given to the first init, or "0.0.0".
std::string version();

// A further output behind the two log outputs (the report collector). Called for every
// event that passed the filter, on the emitting thread; must not log itself.
using Collector = std::function<void(const Record&)>;
void set_collector(Collector collector);
// The report collector's own slot, after the one above (which tests take for themselves).
void set_report_collector(Collector collector);

// --- pieces, exposed for tests ------------------------------------------------------------

struct Directive {
  std::string prefix;          // empty: every target
  std::optional<Level> level;  // nullopt: off
};
struct Filter {
  std::vector<Directive> directives;
  bool allows(Level level, std::string_view target) const;
  // nullopt when the text does not parse
  static std::optional<Filter> parse(std::string_view text);
};

// The line as it is written to the file (no colours), with its final line feed.
std::string format_line(const Record& record, bool colour = false);

// Rotates quorvel.log (when above the limit) and opens it for appending; -1 on failure.
int open_log_file(const std::filesystem::path& log_dir);

}  // namespace quorvel::diag
