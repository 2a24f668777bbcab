#pragma once
// What the page does in the background, done by the core while no page exists (the window
// has been hidden long enough for its web view to be let go): the session's token refresh,
// ahead of the token's expiry and when the uploader asks for one; the task reminder's timer;
// the heartbeat; the automatic update check and its install once tracking is not running; the
// tray's "start" (from the last selection) and "stop". While a page exists it does these
// itself, and the duties rest: two refreshers would spend the same single-use refresh token.
//
// One thread, "quorvel-duties", runs `pass()`; tests call it directly with a fake clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core.hpp"
#include "util/http.hpp"
#include "util/loop.hpp"

namespace quorvel {

inline constexpr std::uint32_t kDefaultReminderMinutes = 60;

// When the reminder is next due: one interval after the run started or after the reminder
// last showed, moved on by whole intervals past `not_before` (a reminder the page would have
// shown already is not shown again).
std::int64_t reminder_due(std::int64_t started_at, std::optional<std::int64_t> last_shown,
                          std::int64_t every_ms, std::int64_t not_before);

// The outcome of one token refresh.
enum class RefreshOutcome : std::uint8_t {
  Refreshed,  // a new access token is in the core, the rotated session kept
  NoSession,  // nothing to refresh with: nobody signed in, or no kept session
  Ended,      // the server ended the session: tracking stopped, signed out in the core
  TryAgain,   // no answer, or one that did not read: again later
};

class BackgroundDuties {
 public:
  struct Hooks {
    // The task reminder is due while tracking runs: show the window with the task prompt.
    std::function<void()> reminder;
  };
  struct Options {
    // The reminder's interval instead of the preference's minutes (the end-to-end suite's
    // hidden stretch cannot wait five minutes).
    std::optional<std::chrono::milliseconds> reminder_every;
  };

  BackgroundDuties(std::shared_ptr<Core> core, std::shared_ptr<util::HttpClient> http, Hooks hooks,
                   Options options = {});
  ~BackgroundDuties();
  BackgroundDuties(const BackgroundDuties&) = delete;
  BackgroundDuties& operator=(const BackgroundDuties&) = delete;

  void start();
  void stop();

  // Whether a page exists. The duties run only while none does.
  void set_page(bool present);
  bool page_present() const;
  // The uploader asked for a token ("auth-token-needed") and no page heard it.
  void token_needed();
  // Returns once no refresh of the core's is in flight: a page that loads the kept session
  // must find the rotated token, never spend the one a refresh is spending.
  void wait_for_refresh();

  // The tray's "start" without a page: the signed-in user's last selection with the
  // organisation's settings and the consent the core holds. False when any of these is
  // missing or the start is refused: the window must ask.
  bool start_from_last_selection();
  // The tray's "stop": stops a running run with the reason "user".
  void stop_tracking();

  // One round: answers how long to wait.
  std::chrono::milliseconds pass();
  RefreshOutcome refresh_token();
  // The heartbeat, as the page sends it: an update required stops a run, a new configuration
  // version loads the configuration. False when it was not answered.
  bool heartbeat();
  // The organisation's tracking configuration: its settings handed to the tracker, its
  // reminder interval kept for the reminder.
  bool load_configuration();
  // The automatic update: checked when due; a release found is installed once no run goes on.
  void check_for_update(std::int64_t now);

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<util::HttpClient> http_;
  Hooks hooks_;
  Options options_;

  std::mutex refresh_mutex_;  // held across one refresh (kept session to rotated session)
  mutable std::mutex mutex_;
  bool page_ = true;
  std::int64_t page_gone_at_ = 0;
  bool token_wanted_ = false;
  std::optional<std::int64_t> retry_at_;
  // the run the reminder counts for, and when it last showed
  std::optional<std::int64_t> reminder_run_;
  std::optional<std::int64_t> reminder_shown_;
  // the heartbeat's next moment, and whether the configuration was read since the page went
  std::int64_t next_beat_ = 0;
  bool configuration_read_ = false;
  std::optional<std::uint32_t> organisation_reminder_minutes_;
  // the automatic update: the next check, and a release found that waits for tracking to stop
  std::int64_t next_update_check_ = 0;
  bool update_pending_ = false;

  std::unique_ptr<util::LoopDriver> loop_;
};

}  // namespace quorvel
