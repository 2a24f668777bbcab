#pragma once
// The interface's background duties, done by the core whether or not the window has a page:
// the heartbeat and the organisation's configuration it points to; the automatic update
// check and its install once tracking is not running; the task reminder's timer; the tray's
// "start" (from the last selection) and "stop" while no page can hear them. A page observes
// them through events ("quorvel://heartbeat", "quorvel://task-reminder") and drives them
// through commands (`reminder_answer`).
//
// The session's token refresh is made by the core alone, so that one single-use refresh
// token is never spent twice: ahead of the token's expiry and when the uploader asks for one
// while no page exists; when the page asks (`auth_refresh`: its token is about to expire, was
// refused, or the uploader asked it) while one does. The page signs in, and after it
// was built again resumes the kept session, by itself; it waits for a refresh in flight.
//
// One thread, "quorvel-duties", runs `pass()`; tests call it directly with a fake clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/core.hpp"
#include "util/http.hpp"
#include "util/loop.hpp"

namespace quorvel {

inline constexpr std::uint32_t kDefaultReminderMinutes = 60;

class BackgroundDuties final : public DutiesControl {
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
  ~BackgroundDuties() override;
  BackgroundDuties(const BackgroundDuties&) = delete;
  BackgroundDuties& operator=(const BackgroundDuties&) = delete;

  void start();
  void stop();
  // Something the duties plan by changed (the tracker, the preferences, the session): they
  // look again now rather than at their next turn.
  void wake();

  // Whether a page exists. The core refreshes the token by itself only while none does; a
  // page asks for each refresh (`refresh_for_page`).
  void set_page(bool present);
  bool page_present() const;
  // A call was refused for its token: with a page, the page is asked for a fresh one
  // ("auth-token-needed"); without, the core refreshes.
  void token_needed();
  // Returns once no refresh of the core's is in flight: a page that loads the kept session
  // must find the rotated token, never spend the one a refresh is spending.
  void wait_for_refresh();

  void reminder_answered() override;
  TokenRefresh refresh_for_page(const std::optional<std::string>& rejected) override;

  // The tray's "start" without a page: the signed-in user's last selection with the
  // organisation's settings and the consent the core holds. False when any of these is
  // missing or the start is refused: the window must ask.
  bool start_from_last_selection();
  // The tray's "stop": stops a running run with the reason "user".
  void stop_tracking();

  // One round: answers how long to wait.
  std::chrono::milliseconds pass();
  // The core's own refresh, while no page exists.
  RefreshOutcome refresh_token();
  // The heartbeat: an update required stops a run, a new configuration version loads the
  // configuration; the answer goes to the page. False when it was not answered.
  bool heartbeat();
  // The organisation's tracking configuration: its settings handed to the tracker, its
  // reminder interval kept for the reminder.
  bool load_configuration();
  // The automatic update: checked when due; a release found is installed once no run goes on.
  void check_for_update(std::int64_t now);

 private:
  // What the reminder's timer was armed for: it starts again when any of it changes.
  struct ReminderPlan {
    bool running = false;
    std::optional<std::int64_t> started_at;
    std::optional<TrackingTarget> target;
    std::int64_t every = 0;
    bool operator==(const ReminderPlan&) const = default;
  };
  using Account = std::pair<std::string, std::string>;  // user, organisation

  void plan_for(const std::optional<Account>& who, std::int64_t now);
  // One refresh with the kept session, under `refresh_mutex_`.
  RefreshOutcome refresh_locked();
  void remind(std::int64_t now, std::int64_t& next);

  std::shared_ptr<Core> core_;
  std::shared_ptr<util::HttpClient> http_;
  Hooks hooks_;
  Options options_;

  std::mutex refresh_mutex_;  // held across one refresh (kept session to rotated session)
  mutable std::mutex mutex_;
  bool page_ = true;
  std::string ended_code_;  // the server's reason when the last refresh ended the session
  std::optional<bool> enrolment_required_;  // as the last refresh's answer said
  bool token_wanted_ = false;
  std::optional<std::int64_t> retry_at_;
  // the account the duties run for; a new one beats at once and reads its configuration
  std::optional<Account> account_;
  std::int64_t next_beat_ = 0;
  bool configuration_read_ = false;
  std::optional<std::uint32_t> organisation_reminder_minutes_;
  // the automatic update: the next check, and a release found that waits for tracking to stop
  std::int64_t next_update_check_ = 0;
  bool update_pending_ = false;
  // the reminder: what it is armed for, and the moment its interval counts from (the start,
  // the change, the last reminder or the user's answer)
  ReminderPlan reminder_plan_;
  std::int64_t reminder_from_ = 0;

  std::unique_ptr<util::LoopDriver> loop_;
};

}  // namespace quorvel
