#pragma once
// The preferences store: the user's local settings in preferences.json (configuration
// directory). Loaded lazily and forgivingly, every change validated, written atomically,
// start on login kept in step with the file, every change announced as
// "quorvel://preferences".
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/events.hpp"
#include "bridge/kind_error.hpp"
#include "state/shell_hooks.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace quorvel::state {

inline constexpr std::size_t kMaxConsents = 500;

// Why a change of the preferences was refused: the kind and the underlying text.
enum class PreferencesErrorKind : std::uint8_t {
  Invalid,    // the change breaks a rule; the message says which
  Encode,     // the record could not be encoded
  LoginItem,  // the login item could not follow startOnLogin; the message is the hook's
  Write,      // preferences.json could not be written; the message is the system's kind
};

class PreferencesError : public KindError<PreferencesError, PreferencesErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::Invalid, "invalid", "{}", ErrorCode::InvalidArgument},
      {Kind::Encode, "encode", "could not encode the preferences", ErrorCode::Internal},
      {Kind::LoginItem, "login_item", "{}", ErrorCode::Internal},
      {Kind::Write, "write", "could not save the preferences", ErrorCode::Internal},
  };
  using KindError::KindError;
  // The login item could not follow startOnLogin: the hook's display text.
  explicit PreferencesError(const ShellHookError& e) : KindError(Kind::LoginItem, e.display()) {}
  static PreferencesError invalid(std::string rule) { return {Kind::Invalid, std::move(rule)}; }
};

template <class T>
using PreferencesResult = util::Result<T, PreferencesError>;

// Not blank after trimming, at most 128 characters, no control character.
bool is_id(std::string_view text);

// The project and task last tracked, offered again at the next sign-in of the same user.
#define QUORVEL_LAST_SELECTION(FIELD)                                                 \
  FIELD(user_id, "userId", std::string, {})                                           \
  FIELD(organisation_id, "organisationId", std::string, {})                           \
  FIELD(project_id, "projectId", std::string, {})                                     \
  FIELD(project_name, "projectName", std::string, {})                                 \
  FIELD(task_id, "taskId", std::optional<std::string>, std::nullopt)                  \
  FIELD(custom_task_name, "customTaskName", std::optional<std::string>, std::nullopt) \
  FIELD(task_label, "taskLabel", std::string, {})
struct LastSelection {
  QUORVEL_LAST_SELECTION(QUORVEL_FIELD_MEMBER)
  bool operator==(const LastSelection&) const = default;
  QUORVEL_FIELDS(LastSelection, QUORVEL_LAST_SELECTION, json::Absent::Refused)
};
OrderedJson to_json(const LastSelection& s);

// The first rule `selection` breaks, as the message an update answers; nullopt when valid.
std::optional<std::string> last_selection_problem(const LastSelection& selection);
// "{userId}:{organisationId}" with a version and acceptedAt that are not blank.
bool is_valid_consent(std::string_view key, const TrackingConsent& consent);

// The rules of the preferences' fields (see util/fields.hpp).
using ReminderMinutes = json::OneOf<0u, 5u, 10u, 15u, 30u, 60u>;
struct SelectionRule {
  static std::optional<std::string> problem(std::string_view, const LastSelection& s) {
    return last_selection_problem(s);
  }
};
using Consents = std::map<std::string, TrackingConsent>;  // byte order of the keys
// At most 500 consents, each valid. Cleaning drops the invalid ones, then the smallest keys.
struct ConsentsRule {
  static std::optional<std::string> problem(std::string_view, const Consents& consents);
  static void clean(Consents& consents);
  static void describe(std::string_view, OrderedJson& limits);
};

// The preferences, one row per key of preferences.json in the file's order: the member, the
// key, the type, the default, the rule. The record, its patch, their decoding and encoding,
// the checks of a change and the cleaning of a loaded file are made from this list, and so is
// the front end's copy (apps/desktop/src/shared/api/records.ts, written by
// `scripts/build front_end_records`).
#define QUORVEL_PREFERENCES(FIELD)                                                                \
  FIELD(remember_me, "rememberMe", bool, true)                                                    \
  FIELD(login_automatically, "loginAutomatically", bool, true)                                    \
  FIELD(start_on_login, "startOnLogin", bool, true)                                               \
  FIELD(minimize_to_tray, "minimizeToTray", bool, true)                                           \
  FIELD(hide_capture_notifications, "hideCaptureNotifications", bool, false)                      \
  FIELD(task_reminder_minutes, "taskReminderMinutes", std::optional<std::uint32_t>, std::nullopt, \
        ReminderMinutes)                                                                          \
  FIELD(last_email, "lastEmail", std::optional<std::string>, std::nullopt, json::PlainText<320>)  \
  FIELD(last_selection, "lastSelection", std::optional<LastSelection>, std::nullopt,              \
        SelectionRule)                                                                            \
  FIELD(consents, "consents", Consents, {}, ConsentsRule)                                         \
  FIELD(permissions_onboarded, "permissionsOnboarded", bool, false)

// Absent keys take their defaults; a taskReminderMinutes outside the list does not read.
struct DesktopPreferences {
  QUORVEL_PREFERENCES(QUORVEL_FIELD_MEMBER)
  bool operator==(const DesktopPreferences&) const = default;
  QUORVEL_FIELDS(DesktopPreferences, QUORVEL_PREFERENCES, json::Absent::Default)
};
OrderedJson to_json(const DesktopPreferences& p);

// A change: every key optional. For taskReminderMinutes, lastEmail and lastSelection an
// inner nullopt (JSON null) clears the field; "consents" replaces the whole map.
struct PreferencesPatch {
  QUORVEL_PREFERENCES(QUORVEL_FIELD_PATCH_MEMBER)
  QUORVEL_PATCH_FIELDS(PreferencesPatch, DesktopPreferences, QUORVEL_PREFERENCES)
};

// The first rule the patch breaks, as an Invalid error.
PreferencesResult<void> check_patch(const PreferencesPatch& patch);
DesktopPreferences apply_patch(DesktopPreferences prefs, const PreferencesPatch& patch);

// The file's content: two-space indentation, keys in their fixed order.
std::string encode_preferences(const DesktopPreferences& prefs);

// Reads preferences.json: defaults when it is missing, unreadable or not a JSON object;
// invalid values reset one by one; invalid entries cleaned; the 500 consents with the
// largest keys kept. Logs what it had to repair; never writes.
DesktopPreferences load_preferences(const std::filesystem::path& file);

class PreferencesStore {
 public:
  PreferencesStore(std::filesystem::path file, std::shared_ptr<ShellHooks> hooks,
                   std::shared_ptr<EventSink> events);

  // The current preferences (the file is read on first use).
  DesktopPreferences get();
  // Validates, applies, keeps start on login in step and writes the file; the hooks and
  // the event run after the lock is released.
  PreferencesResult<DesktopPreferences> update(const PreferencesPatch& patch);

  const std::filesystem::path& file() const { return file_; }

 private:
  const DesktopPreferences& loaded();  // mutex_ held

  const std::filesystem::path file_;
  const std::shared_ptr<ShellHooks> hooks_;
  const std::shared_ptr<EventSink> events_;
  std::mutex mutex_;  // guards cache_; held across the file write, never across the hooks
  std::optional<DesktopPreferences> cache_;
  std::uint64_t saved_ = 0;  // saves made (mutex_)
  // Turns of the hooks and the event, taken in the order of the saves.
  std::mutex announce_mutex_;
  std::condition_variable announced_;
  std::uint64_t announced_turn_ = 0;
};

}  // namespace quorvel::state

namespace quorvel {
template <>
inline constexpr std::string_view kEventName<state::DesktopPreferences> = "quorvel://preferences";
}  // namespace quorvel
