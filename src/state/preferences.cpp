/*
 * Loads, validates, patches and saves the desktop preferences kept as JSON. Loading tolerates
 * damage: a missing, unreadable, non-UTF-8 or non-object file gives the defaults, and a record
 * that fails to decode is salvaged key by key before cleaning trims invalid entries.
 * PreferencesStore caches the record lazily under mutex_. Within that lock, update checks the
 * patch, encodes, moves the login item, writes the file and refreshes the cache, reverting the
 * login item if the write fails. It then takes a numbered turn, so the hooks and the change event
 * run outside mutex_ but in save order.
 */
#include "state/preferences.hpp"

#include <exception>

#include "diag/logger.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace quorvel::state {

OrderedJson to_json(const LastSelection& s) {
  return json::encode_fields(s);
}

OrderedJson to_json(const DesktopPreferences& p) {
  return json::encode_fields(p);
}

namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::preferences"};

bool is_short_clean(std::string_view text, std::size_t max_chars) {
  // The text must pass all three tests: it is not blank, it is no longer than max_chars as
  // util::char_count counts it, and it holds no control character.
  return !util::is_blank(text) && util::char_count(text) <= max_chars && !util::has_control(text);
}

}  // namespace

bool is_id(std::string_view text) {
  return is_short_clean(text, 128);
}

std::optional<std::string> last_selection_problem(const LastSelection& s) {
  // Rules are checked in this order and only the first failure is returned. Missing ids win over
  // the exclusivity message, which wins over an invalid taskId.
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
  // The key splits at its first colon and the rest may hold no further colon: "u:o" passes, while
  // "u:o:x" and "uo" fail.
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  auto user = key.substr(0, colon);
  auto organisation = key.substr(colon + 1);
  return is_id(user) && is_id(organisation) && organisation.find(':') == std::string_view::npos &&
         is_short_clean(consent.version, 100) && is_short_clean(consent.accepted_at, 100);
}

std::optional<std::string> ConsentsRule::problem(std::string_view, const Consents& consents) {
  // The size is checked before the entries, so an oversized map reports its count even when
  // entries are also invalid.
  if (consents.size() > kMaxConsents) return "too many consents";
  for (const auto& [key, consent] : consents)
    if (!is_valid_consent(key, consent))
      return "consents: keys are \"{userId}:{organisationId}\" with a non-empty version and "
             "acceptedAt";
  return std::nullopt;
}

void ConsentsRule::clean(Consents& consents) {
  std::erase_if(consents,
                [](const auto& entry) { return !is_valid_consent(entry.first, entry.second); });
  while (consents.size() > kMaxConsents) consents.erase(consents.begin());  // smallest key first
}

void ConsentsRule::describe(std::string_view, OrderedJson& limits) {
  limits["maxEntries"] = kMaxConsents;
  limits["message"] = "too many consents";
}

PreferencesResult<void> check_patch(const PreferencesPatch& patch) {
  // Only the first broken rule is reported, wrapped as an Invalid error.
  if (auto problem = json::first_problem(patch))
    return std::unexpected(PreferencesError::invalid(std::move(*problem)));
  return {};
}

DesktopPreferences apply_patch(DesktopPreferences p, const PreferencesPatch& patch) {
  return json::apply_fields(std::move(p), patch);
}

std::string encode_preferences(const DesktopPreferences& prefs) {
  return to_json(prefs).dump(2);
}

namespace {

// What survives of a file whose values do not all read: each key is taken only if the
// record still reads with it.
DesktopPreferences salvage(const json::Json& object) {
  // Keys are tried in the file's order, and each joins only if the growing record still decodes.
  // For example, {"rememberMe":false,"taskReminderMinutes":7} keeps rememberMe and drops 7, which
  // is not in the allowed list, so dropped is 1.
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
  // If even the kept keys fail to decode, the defaults are used.
  return prefs ? *prefs : DesktopPreferences{};
}

}  // namespace

DesktopPreferences load_preferences(const std::filesystem::path& file) {
  std::string text;
  if (auto ec = util::read_file(file, text)) {
    // A missing file is the normal first run, so only other read errors are logged; every read
    // error yields the defaults.
    if (ec != std::errc::no_such_file_or_directory)
      kLog.warn("could not read preferences.json; using the defaults",
                {{"kind", util::io_error_kind(ec)}});
    return {};
  }
  if (!util::is_valid_utf8(text)) {
    kLog.warn("could not read preferences.json; using the defaults", {{"kind", "invalid_data"}});
    return {};
  }
  // With exceptions off, a parse error returns a discarded value instead of throwing, which the
  // next check catches.
  auto parsed = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    kLog.warn("preferences.json is not valid JSON; using the defaults");
    return {};
  }
  auto decoded = json::decode<DesktopPreferences>(parsed);
  // The whole record is decoded first; salvage runs only when that fails.
  DesktopPreferences prefs = decoded ? std::move(*decoded) : salvage(parsed);
  // Cleaning runs on either path, so field rules such as ConsentsRule::clean trim entries that
  // decoded but break a rule.
  json::clean_fields(prefs);
  return prefs;
}

PreferencesStore::PreferencesStore(std::filesystem::path file, std::shared_ptr<ShellHooks> hooks,
                                   std::shared_ptr<EventSink> events)
    : file_(std::move(file)), hooks_(std::move(hooks)), events_(std::move(events)) {}

const DesktopPreferences& PreferencesStore::loaded() {
  // The file is read once and the cache reused, so edits made to the file outside the store are
  // not seen later. Callers must hold mutex_.
  if (!cache_) cache_ = load_preferences(file_);
  return *cache_;
}

DesktopPreferences PreferencesStore::get() {
  std::lock_guard lock(mutex_);
  return loaded();
}

PreferencesResult<DesktopPreferences> PreferencesStore::update(const PreferencesPatch& patch) {
  // An invalid patch is refused before the lock, without reading or touching anything.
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
      // An encoding failure returns before the login item, the file or the cache has been touched.
      text = encode_preferences(after);
    } catch (const std::exception&) {
      return std::unexpected(PreferencesError(PreferencesError::Kind::Encode, {}));
    }

    const bool login_changed = after.start_on_login != before.start_on_login;
    // If the login item cannot follow, update stops before writing, so the file and the cache keep
    // the old value.
    if (login_changed) QUORVEL_TRY(hooks_->set_start_on_login(after.start_on_login));

    if (auto ec = util::atomic_write(file_, text, 0666)) {
      kLog.warn("could not write preferences.json", {{"kind", util::io_error_kind(ec)}});
      if (login_changed) {
        // This puts the login item back to match the file still on disk; a failed revert is only
        // logged, and the Write error is returned either way.
        if (auto reverted = hooks_->set_start_on_login(before.start_on_login); !reverted)
          kLog.warn("could not revert start on login",
                    {{"code", code_name(reverted.error().bridge_code())}});
      }
      return std::unexpected(
          PreferencesError(PreferencesError::Kind::Write, std::string(util::io_error_kind(ec))));
    }
    // The cache moves only after a successful write. Numbering the turn under the same lock makes
    // turn order equal save order.
    cache_ = after;
    turn = ++saved_;
  }

  // The hooks and the event run without the lock, in the order the saves were made: the
  // last saved preferences are the last applied and announced.
  std::unique_lock order(announce_mutex_);
  // Waits until every earlier save has announced. With saves 1 and 2, turn 2 runs once
  // announced_turn_ is 1.
  announced_.wait(order, [&] { return announced_turn_ + 1 == turn; });
  struct Done {
    PreferencesStore& store;
    std::unique_lock<std::mutex>& order;
    // Runs on every exit, including an exception from a hook, so the turn always advances and
    // waiting updates wake instead of blocking forever.
    ~Done() {
      ++store.announced_turn_;
      order.unlock();
      store.announced_.notify_all();
    }
  } done{*this, order};

  // Hooks run only for fields that changed. Their failures are logged, not returned, because the
  // file is already saved.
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
  // The event carries the whole record after the change, not just the patched keys.
  if (events_) events_->emit(after);
  return after;
}

}  // namespace quorvel::state
