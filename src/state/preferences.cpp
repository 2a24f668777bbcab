#include "state/preferences.hpp"

#include <exception>

#include "diag/logger.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace quorvel::json {
namespace {

constexpr std::string_view kReminderMessage = "taskReminderMinutes must be 0, 5, 10, 15, 30 or 60";

// taskReminderMinutes: a whole number of minutes from the fixed list.
struct ReminderMinutes {
  std::uint32_t value = 0;
};

}  // namespace

template <>
struct Decode<ReminderMinutes> {
  static Decoded<ReminderMinutes> decode(const Json& j) {
    const auto v = QUORVEL_TRY(Decode<std::uint32_t>::decode(j));
    switch (v) {
      case 0:
      case 5:
      case 10:
      case 15:
      case 30:
      case 60:
        return ReminderMinutes{v};
      default:
        return std::unexpected(DecodeError{std::string(kReminderMessage)});
    }
  }
};

namespace {
std::optional<std::uint32_t> minutes(const std::optional<ReminderMinutes>& m) {
  return m ? std::optional<std::uint32_t>(m->value) : std::nullopt;
}

// Reads one key of a patch, remembering whether it was there at all.
template <class T>
void patch_field(RecordReader& r, std::string_view key, std::optional<T>& out) {
  const bool present = r.has(key);
  T value{};
  r.defaulted(key, value);
  if (present && r.ok()) out = std::move(value);
}
}  // namespace

Decoded<state::LastSelection> Decode<state::LastSelection>::decode(const Json& j) {
  state::LastSelection s;
  RecordReader r(j, "struct LastSelection");
  r.required("userId", s.user_id)
      .required("organisationId", s.organisation_id)
      .required("projectId", s.project_id)
      .required("projectName", s.project_name)
      .optional("taskId", s.task_id)
      .optional("customTaskName", s.custom_task_name)
      .required("taskLabel", s.task_label);
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

Decoded<state::DesktopPreferences> Decode<state::DesktopPreferences>::decode(const Json& j) {
  state::DesktopPreferences p;
  std::optional<ReminderMinutes> reminder;
  RecordReader r(j, "struct DesktopPreferences");
  r.defaulted("rememberMe", p.remember_me)
      .defaulted("loginAutomatically", p.login_automatically)
      .defaulted("startOnLogin", p.start_on_login)
      .defaulted("minimizeToTray", p.minimize_to_tray)
      .defaulted("hideCaptureNotifications", p.hide_capture_notifications)
      .defaulted("taskReminderMinutes", reminder)
      .defaulted("lastEmail", p.last_email)
      .defaulted("lastSelection", p.last_selection)
      .defaulted("consents", p.consents)
      .defaulted("permissionsOnboarded", p.permissions_onboarded);
  if (!r.ok()) return std::unexpected(r.error());
  p.task_reminder_minutes = minutes(reminder);
  return p;
}

Decoded<state::PreferencesPatch> Decode<state::PreferencesPatch>::decode(const Json& j) {
  state::PreferencesPatch p;
  std::optional<std::optional<ReminderMinutes>> reminder;
  RecordReader r(j, "struct PreferencesPatch");
  // A boolean (or the consents) given as null counts as absent.
  r.optional("rememberMe", p.remember_me)
      .optional("loginAutomatically", p.login_automatically)
      .optional("startOnLogin", p.start_on_login)
      .optional("minimizeToTray", p.minimize_to_tray)
      .optional("hideCaptureNotifications", p.hide_capture_notifications);
  patch_field(r, "taskReminderMinutes", reminder);
  patch_field(r, "lastEmail", p.last_email);
  patch_field(r, "lastSelection", p.last_selection);
  r.optional("consents", p.consents).optional("permissionsOnboarded", p.permissions_onboarded);
  if (!r.ok()) return std::unexpected(r.error());
  if (reminder) p.task_reminder_minutes = minutes(*reminder);
  return p;
}

}  // namespace quorvel::json

namespace quorvel::state {

OrderedJson to_json(const LastSelection& s) {
  OrderedJson j;
  j["userId"] = s.user_id;
  j["organisationId"] = s.organisation_id;
  j["projectId"] = s.project_id;
  j["projectName"] = s.project_name;
  j["taskId"] = json::or_null(s.task_id);
  j["customTaskName"] = json::or_null(s.custom_task_name);
  j["taskLabel"] = s.task_label;
  return j;
}

OrderedJson to_json(const DesktopPreferences& p) {
  OrderedJson j;
  j["rememberMe"] = p.remember_me;
  j["loginAutomatically"] = p.login_automatically;
  j["startOnLogin"] = p.start_on_login;
  j["minimizeToTray"] = p.minimize_to_tray;
  j["hideCaptureNotifications"] = p.hide_capture_notifications;
  j["taskReminderMinutes"] = json::or_null(p.task_reminder_minutes);
  j["lastEmail"] = json::or_null(p.last_email);
  j["lastSelection"] = p.last_selection ? to_json(*p.last_selection) : OrderedJson(nullptr);
  OrderedJson consents = OrderedJson::object();
  for (const auto& [key, consent] : p.consents) consents[key] = quorvel::to_json(consent);
  j["consents"] = std::move(consents);
  j["permissionsOnboarded"] = p.permissions_onboarded;
  return j;
}

namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::preferences"};

bool is_short_clean(std::string_view text, std::size_t max_chars) {
  return !util::is_blank(text) && util::char_count(text) <= max_chars && !util::has_control(text);
}

}  // namespace

bool is_id(std::string_view text) {
  return is_short_clean(text, 128);
}

bool is_valid_last_email(std::string_view email) {
  return util::char_count(email) <= 320 && !util::has_control(email);
}

std::optional<std::string> last_selection_problem(const LastSelection& s) {
  if (!is_id(s.user_id) || !is_id(s.organisation_id) || !is_id(s.project_id))
    return "lastSelection needs userId, organisationId and projectId";
  if (s.task_id && s.custom_task_name)
    return "lastSelection: taskId and customTaskName are exclusive";
  if (s.task_id && !is_id(*s.task_id)) return "lastSelection.taskId is invalid";
  if (s.custom_task_name &&
      (util::is_blank(*s.custom_task_name) || util::char_count(*s.custom_task_name) > 1000))
    return "lastSelection.customTaskName must be 1 to 1000 characters";
  if (util::char_count(s.project_name) > 1000 || util::char_count(s.task_label) > 1000)
    return "lastSelection names must be at most 1000 characters";
  return std::nullopt;
}

bool is_valid_consent(std::string_view key, const TrackingConsent& consent) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  auto user = key.substr(0, colon);
  auto organisation = key.substr(colon + 1);
  return is_id(user) && is_id(organisation) && organisation.find(':') == std::string_view::npos &&
         is_short_clean(consent.version, 100) && is_short_clean(consent.accepted_at, 100);
}

PreferencesResult<void> check_patch(const PreferencesPatch& patch) {
  if (patch.last_email && *patch.last_email && !is_valid_last_email(**patch.last_email))
    return std::unexpected(PreferencesError::invalid(
        "lastEmail must be at most 320 characters, without control characters"));
  if (patch.last_selection && *patch.last_selection)
    if (auto problem = last_selection_problem(**patch.last_selection))
      return std::unexpected(PreferencesError::invalid(std::move(*problem)));
  if (patch.consents) {
    if (patch.consents->size() > kMaxConsents)
      return std::unexpected(PreferencesError::invalid("too many consents"));
    for (const auto& [key, consent] : *patch.consents)
      if (!is_valid_consent(key, consent))
        return std::unexpected(PreferencesError::invalid(
            "consents: keys are \"{userId}:{organisationId}\" with a non-empty version and "
            "acceptedAt"));
  }
  return {};
}

DesktopPreferences apply_patch(DesktopPreferences p, const PreferencesPatch& patch) {
  if (patch.remember_me) p.remember_me = *patch.remember_me;
  if (patch.login_automatically) p.login_automatically = *patch.login_automatically;
  if (patch.start_on_login) p.start_on_login = *patch.start_on_login;
  if (patch.minimize_to_tray) p.minimize_to_tray = *patch.minimize_to_tray;
  if (patch.hide_capture_notifications)
    p.hide_capture_notifications = *patch.hide_capture_notifications;
  if (patch.task_reminder_minutes) p.task_reminder_minutes = *patch.task_reminder_minutes;
  if (patch.last_email) p.last_email = *patch.last_email;
  if (patch.last_selection) p.last_selection = *patch.last_selection;
  if (patch.consents) p.consents = *patch.consents;
  if (patch.permissions_onboarded) p.permissions_onboarded = *patch.permissions_onboarded;
  return p;
}

std::string encode_preferences(const DesktopPreferences& prefs) {
  return to_json(prefs).dump(2);
}

namespace {

// What survives of a file whose values do not all read: each key is taken only if the
// record still reads with it.
DesktopPreferences salvage(const json::Json& object) {
  json::Json kept = json::Json::object();
  std::size_t dropped = 0;
  for (const auto& [key, value] : object.items()) {
    json::Json trial = kept;
    trial[key] = value;
    if (json::decode<DesktopPreferences>(trial))
      kept = std::move(trial);
    else
      ++dropped;
  }
  if (dropped > 0)
    kLog.warn("preferences.json had invalid values; they were reset", {{"dropped", dropped}});
  auto prefs = json::decode<DesktopPreferences>(kept);
  return prefs ? *prefs : DesktopPreferences{};
}

void clean(DesktopPreferences& p) {
  if (p.last_email && !is_valid_last_email(*p.last_email)) p.last_email.reset();
  if (p.last_selection && last_selection_problem(*p.last_selection)) p.last_selection.reset();
  std::erase_if(p.consents,
                [](const auto& entry) { return !is_valid_consent(entry.first, entry.second); });
  while (p.consents.size() > kMaxConsents)
    p.consents.erase(p.consents.begin());  // smallest key first
}

}  // namespace

DesktopPreferences load_preferences(const std::filesystem::path& file) {
  std::string text;
  if (auto ec = util::read_file(file, text)) {
    if (ec != std::errc::no_such_file_or_directory)
      kLog.warn("could not read preferences.json; using the defaults",
                {{"kind", util::io_error_kind(ec)}});
    return {};
  }
  if (!util::is_valid_utf8(text)) {
    kLog.warn("could not read preferences.json; using the defaults", {{"kind", "invalid_data"}});
    return {};
  }
  auto parsed = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    kLog.warn("preferences.json is not valid JSON; using the defaults");
    return {};
  }
  auto decoded = json::decode<DesktopPreferences>(parsed);
  DesktopPreferences prefs = decoded ? std::move(*decoded) : salvage(parsed);
  clean(prefs);
  return prefs;
}

PreferencesStore::PreferencesStore(std::filesystem::path file, std::shared_ptr<ShellHooks> hooks,
                                   std::shared_ptr<EventSink> events)
    : file_(std::move(file)), hooks_(std::move(hooks)), events_(std::move(events)) {}

const DesktopPreferences& PreferencesStore::loaded() {
  if (!cache_) cache_ = load_preferences(file_);
  return *cache_;
}

DesktopPreferences PreferencesStore::get() {
  std::lock_guard lock(mutex_);
  return loaded();
}

PreferencesResult<DesktopPreferences> PreferencesStore::update(const PreferencesPatch& patch) {
  QUORVEL_TRY(check_patch(patch));

  DesktopPreferences before;
  DesktopPreferences after;
  std::uint64_t turn = 0;
  {
    std::lock_guard lock(mutex_);
    before = loaded();
    after = apply_patch(before, patch);

    // Encoded before the login item is touched, so a record that cannot be written never
    // leaves the login item changed.
    std::string text;
    try {
      text = encode_preferences(after);
    } catch (const std::exception&) {
      return std::unexpected(PreferencesError(PreferencesError::Kind::Encode, {}));
    }

    const bool login_changed = after.start_on_login != before.start_on_login;
    if (login_changed) QUORVEL_TRY(hooks_->set_start_on_login(after.start_on_login));

    if (auto ec = util::atomic_write(file_, text, 0666)) {
      kLog.warn("could not write preferences.json", {{"kind", util::io_error_kind(ec)}});
      if (login_changed) {
        if (auto reverted = hooks_->set_start_on_login(before.start_on_login); !reverted)
          kLog.warn("could not revert start on login",
                    {{"code", code_name(reverted.error().bridge_code())}});
      }
      return std::unexpected(
          PreferencesError(PreferencesError::Kind::Write, std::string(util::io_error_kind(ec))));
    }
    cache_ = after;
    turn = ++saved_;
  }

  // The hooks and the event run without the lock, in the order the saves were made: the
  // last saved preferences are the last applied and announced.
  std::unique_lock order(announce_mutex_);
  announced_.wait(order, [&] { return announced_turn_ + 1 == turn; });
  struct Done {
    PreferencesStore& store;
    std::unique_lock<std::mutex>& order;
    ~Done() {
      ++store.announced_turn_;
      order.unlock();
      store.announced_.notify_all();
    }
  } done{*this, order};

  if (after.minimize_to_tray != before.minimize_to_tray) {
    if (auto done = hooks_->minimize_to_tray_changed(after.minimize_to_tray); !done)
      kLog.warn("minimizeToTray hook failed", {{"code", code_name(done.error().bridge_code())}});
  }
  if (after.hide_capture_notifications != before.hide_capture_notifications) {
    if (auto done = hooks_->hide_capture_notifications_changed(after.hide_capture_notifications);
        !done)
      kLog.warn("hideCaptureNotifications hook failed",
                {{"code", code_name(done.error().bridge_code())}});
  }
  if (events_) events_->emit(after);
  return after;
}

}  // namespace quorvel::state
