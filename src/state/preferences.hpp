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

// The project and task last tracked, offered again at the next sign-in of the same user.
struct LastSelection {
  std::string user_id;
  std::string organisation_id;
  std::string project_id;
  std::string project_name;
  std::optional<std::string> task_id;
  std::optional<std::string> custom_task_name;
  std::string task_label;
  bool operator==(const LastSelection&) const = default;
};
OrderedJson to_json(const LastSelection& s);

struct DesktopPreferences {
  bool remember_me = true;
  bool login_automatically = true;
  bool start_on_login = true;
  bool minimize_to_tray = true;
  bool hide_capture_notifications = false;
  std::optional<std::uint32_t> task_reminder_minutes;
  std::optional<std::string> last_email;
  std::optional<LastSelection> last_selection;
  std::map<std::string, TrackingConsent> consents;  // byte order of the keys
  bool permissions_onboarded = false;
  bool operator==(const DesktopPreferences&) const = default;
};
OrderedJson to_json(const DesktopPreferences& p);

// A change: every key optional. For taskReminderMinutes, lastEmail and lastSelection an
// inner nullopt (JSON null) clears the field; "consents" replaces the whole map.
struct PreferencesPatch {
  std::optional<bool> remember_me;
  std::optional<bool> login_automatically;
  std::optional<bool> start_on_login;
  std::optional<bool> minimize_to_tray;
  std::optional<bool> hide_capture_notifications;
  std::optional<std::optional<std::uint32_t>> task_reminder_minutes;
  std::optional<std::optional<std::string>> last_email;
  std::optional<std::optional<LastSelection>> last_selection;
  std::optional<std::map<std::string, TrackingConsent>> consents;
  std::optional<bool> permissions_onboarded;
};

// Not blank after trimming, at most 128 characters, no control character.
bool is_id(std::string_view text);
bool is_valid_last_email(std::string_view email);
// The first rule `selection` breaks, as the message an update answers; nullopt when valid.
std::optional<std::string> last_selection_problem(const LastSelection& selection);
// "{userId}:{organisationId}" with a version and acceptedAt that are not blank.
bool is_valid_consent(std::string_view key, const TrackingConsent& consent);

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

namespace quorvel::json {
template <>
struct Decode<state::LastSelection> {
  static Decoded<state::LastSelection> decode(const Json& j);
};
// Absent keys take their defaults; a taskReminderMinutes outside 0, 5, 10, 15, 30, 60 is
// refused.
template <>
struct Decode<state::DesktopPreferences> {
  static Decoded<state::DesktopPreferences> decode(const Json& j);
};
template <>
struct Decode<state::PreferencesPatch> {
  static Decoded<state::PreferencesPatch> decode(const Json& j);
};
}  // namespace quorvel::json
