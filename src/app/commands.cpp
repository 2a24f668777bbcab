#include "app/commands.hpp"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "app/tracking.hpp"
#include "app/update_commands.hpp"
#include "bridge/records.hpp"
#include "diag/logger.hpp"
#include "state/app_info.hpp"
#include "state/external.hpp"
#include "state/last_stop.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "state/session.hpp"

namespace quorvel {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::commands"};

using Args = json::Json;
using Result = BridgeResult<OrderedJson>;
using Handler = Result (*)(Core&, const Args&);

Result not_built(std::string_view what) {
  return bridge_error(ErrorCode::Internal, std::string(what) + " is not available in this build");
}

// --- the commands --------------------------------------------------------------------------
// Each decodes its arguments and hands them to the part of the core that owns the work; the
// errors of that part become BridgeErrors here, through QUORVEL_TRY.

Result app_info(Core& core, const Args&) {
  return state::to_json(QUORVEL_TRY(core.app_info->get()));
}
Result app_quit(Core& core, const Args&) {
  if (!core.app_control) return not_built("app_quit");
  if (!core.app_control->quit()) return bridge_error(ErrorCode::Internal, "quit failed");
  return OrderedJson(nullptr);
}
Result auth_clear(Core& core, const Args&) {
  quorvel::auth_clear(core);
  return OrderedJson(nullptr);
}
// The page's token refresh, which the core makes so that one refresh token is never spent
// twice: {"outcome":"refreshed","accessToken","expiresAt"}, {"outcome":"ended","code"} (the
// session is over: signed out in the core), {"outcome":"no-session"} or
// {"outcome":"try-again"}; a new token says "mfaEnrolmentRequired" as the server did.
// `rejected`: the token the API refused or the page wants replaced, never handed back.
Result auth_refresh(Core& core, const Args& args) {
  auto duties = core.duties.lock();
  if (!duties) return not_built("auth_refresh");
  std::optional<std::string> rejected;
  if (args.is_object() && args.contains("rejected"))
    rejected = QUORVEL_TRY(decode_arg<std::optional<std::string>>(args, "rejected"));
  const TokenRefresh refresh = duties->refresh_for_page(rejected);
  OrderedJson answer;
  switch (refresh.outcome) {
    case RefreshOutcome::Refreshed:
      answer["outcome"] = "refreshed";
      answer["accessToken"] = refresh.access_token ? refresh.access_token->expose() : "";
      answer["expiresAt"] = refresh.expires_at;
      if (refresh.enrolment_required) answer["mfaEnrolmentRequired"] = *refresh.enrolment_required;
      break;
    case RefreshOutcome::Ended:
      answer["outcome"] = "ended";
      answer["code"] = refresh.code;
      break;
    case RefreshOutcome::NoSession:
      answer["outcome"] = "no-session";
      break;
    case RefreshOutcome::TryAgain:
      answer["outcome"] = "try-again";
      break;
  }
  return answer;
}
Result auth_set(Core& core, const Args& args) {
  QUORVEL_TRY(quorvel::auth_set(core, QUORVEL_TRY(decode_arg<CoreAuth>(args, "auth"))));
  return OrderedJson(nullptr);
}
Result capture_image(Core& core, const Args& args) {
  auto id = QUORVEL_TRY(decode_arg<std::string>(args, "id"));
  auto user = core.credentials.user_id();
  if (!user) return bridge_error(ErrorCode::NotFound, "capture not in the queue");
  return OrderedJson(QUORVEL_TRY(core.queue->image(*user, id)));
}
Result captures_recent(Core& core, const Args& args) {
  auto query = QUORVEL_TRY(decode_arg<queue::RecentCapturesQuery>(args, "query"));
  auto who = core.credentials.who();
  if (!who) return OrderedJson::array();
  OrderedJson out = OrderedJson::array();
  for (const auto& c : QUORVEL_TRY(core.queue->recent(who->first, who->second, query)))
    out.push_back(to_json(c));
  return out;
}
Result network_status(Core& core, const Args&) {
  return to_json(core.connectivity->status());
}
Result open_external(Core& core, const Args& args) {
  auto url = QUORVEL_TRY(decode_arg<std::string>(args, "url"));
  QUORVEL_TRY(state::open_external(url, is_development_channel(core.channel), *core.url_opener));
  return OrderedJson(nullptr);
}
Result permissions_get(Core& core, const Args&) {
  return to_json(core.permissions->get());
}
Result permissions_open_settings(Core& core, const Args& args) {
  QUORVEL_TRY(
      core.permissions->open_settings(QUORVEL_TRY(decode_arg<PermissionKind>(args, "kind"))));
  return OrderedJson(nullptr);
}
Result permissions_request(Core& core, const Args& args) {
  auto kind = QUORVEL_TRY(decode_arg<PermissionKind>(args, "kind"));
  return to_json(QUORVEL_TRY(core.permissions->request(kind)));
}
Result preferences_get(Core& core, const Args&) {
  return to_json(core.preferences->get());
}
Result preferences_update(Core& core, const Args& args) {
  auto patch = QUORVEL_TRY(decode_arg<state::PreferencesPatch>(args, "patch"));
  return to_json(QUORVEL_TRY(core.preferences->update(patch)));
}
Result queue_status(Core& core, const Args&) {
  auto user = core.credentials.user_id();
  if (!user) return to_json(QueueStatus{});
  return to_json(QUORVEL_TRY(core.queue->status(*user)));
}
// The user answered the task reminder: the core's timer counts the next one from now. Nothing
// to do where no duties run (the headless bridge).
Result reminder_answer(Core& core, const Args&) {
  if (auto duties = core.duties.lock()) duties->reminder_answered();
  return OrderedJson(nullptr);
}
Result session_clear(Core& core, const Args&) {
  core.sessions->clear();
  return OrderedJson(nullptr);
}
Result session_load(Core& core, const Args&) {
  auto session = QUORVEL_TRY(core.sessions->load());
  return session ? state::to_json(*session) : OrderedJson(nullptr);
}
Result session_save(Core& core, const Args& args) {
  auto session = QUORVEL_TRY(decode_arg<state::StoredSession>(args, "session"));
  auto persist = QUORVEL_TRY(decode_arg<bool>(args, "persist"));
  QUORVEL_TRY(core.sessions->save(session, persist));
  return OrderedJson(nullptr);
}
// The minutes of today's captures of the signed-in user and organisation that are not failed.
Result time_today(Core& core, const Args& args) {
  auto since = QUORVEL_TRY(decode_arg<std::int64_t>(args, "since"));
  auto who = core.credentials.who();
  if (!who) return queue::to_json(queue::TimeToday{});
  return queue::to_json(QUORVEL_TRY(core.queue->time_today(who->first, who->second, since)));
}
// When and why tracking stopped before this start of the program: for the account that ran
// it, once; null when there is nothing (left) to say.
Result tracker_last_stop(Core& core, const Args&) {
  auto who = core.credentials.who();
  if (!who || !core.last_stop) return OrderedJson(nullptr);
  auto stop = core.last_stop->take(who->first, who->second);
  return stop ? state::to_json(*stop) : OrderedJson(nullptr);
}
Result tracker_snapshot(Core& core, const Args&) {
  return to_json(quorvel::tracker_snapshot(core));
}
Result tracker_start(Core& core, const Args& args) {
  auto request = QUORVEL_TRY(decode_arg<StartTrackingRequest>(args, "request"));
  return to_json(QUORVEL_TRY(quorvel::tracker_start(core, request)));
}
Result tracker_stop(Core& core, const Args& args) {
  return to_json(quorvel::tracker_stop(core, QUORVEL_TRY(decode_arg<StopReason>(args, "reason"))));
}
Result tracker_update_settings(Core& core, const Args& args) {
  auto settings = QUORVEL_TRY(decode_arg<TrackerSettings>(args, "settings"));
  return to_json(QUORVEL_TRY(quorvel::tracker_update_settings(core, settings)));
}
Result update_check(Core& core, const Args&) {
  return quorvel::update_check(core);
}
Result update_install(Core& core, const Args&) {
  return quorvel::update_install(core);
}
Result window_hide(Core& core, const Args&) {
  if (!core.app_control) return not_built("window_hide");
  QUORVEL_TRY(core.app_control->hide_window());
  return OrderedJson(nullptr);
}
Result window_show(Core& core, const Args&) {
  if (!core.app_control) return not_built("window_show");
  QUORVEL_TRY(core.app_control->show_window());
  return OrderedJson(nullptr);
}

struct Command {
  std::string_view name;
  Handler handler;
};

constexpr Command kCommands[] = {
    {"app_info", app_info},
    {"app_quit", app_quit},
    {"auth_clear", auth_clear},
    {"auth_refresh", auth_refresh},
    {"auth_set", auth_set},
    {"capture_image", capture_image},
    {"captures_recent", captures_recent},
    {"network_status", network_status},
    {"open_external", open_external},
    {"permissions_get", permissions_get},
    {"permissions_open_settings", permissions_open_settings},
    {"permissions_request", permissions_request},
    {"preferences_get", preferences_get},
    {"preferences_update", preferences_update},
    {"queue_status", queue_status},
    {"reminder_answer", reminder_answer},
    {"session_clear", session_clear},
    {"session_load", session_load},
    {"session_save", session_save},
    {"time_today", time_today},
    {"tracker_last_stop", tracker_last_stop},
    {"tracker_snapshot", tracker_snapshot},
    {"tracker_start", tracker_start},
    {"tracker_stop", tracker_stop},
    {"tracker_update_settings", tracker_update_settings},
    {"update_check", update_check},
    {"update_install", update_install},
    {"window_hide", window_hide},
    {"window_show", window_show},
};

const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::string permission(std::string_view prefix, std::string_view command) {
  std::string p(prefix);
  for (char c : command) p.push_back(c == '_' ? '-' : c);
  return p;
}

}  // namespace

std::string allow_permission(std::string_view command) {
  return permission("allow-", command);
}
std::string deny_permission(std::string_view command) {
  return permission("deny-", command);
}

Capability Capability::application() {
  std::set<std::string> p;
  for (const auto& c : kCommands) p.insert(allow_permission(c.name));
  return Capability(std::move(p));
}

bool Capability::grants(std::string_view command) const {
  return permissions_.contains(allow_permission(command)) &&
         !permissions_.contains(deny_permission(command));
}

const std::vector<std::string_view>& CommandDispatcher::names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : kCommands) v.push_back(c.name);
    return v;
  }();
  return names;
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<Core> core, util::WorkerPool& pool,
                                     Capability capability)
    : core_(std::move(core)), pool_(pool), capability_(std::move(capability)) {}

void CommandDispatcher::invoke(std::string_view name, json::Json args, Reply reply) {
  const Command* command = find(name);
  if (!command) return reply(Refusal{"command " + std::string(name) + " not found"});
  if (!capability_.grants(name))
    return reply(Refusal{
        std::string(name) +
        " not allowed. Permissions associated with this command: " + allow_permission(name)});
  // Decoders copy what they read, and copying recurses: a value deeper than any request
  // needs never reaches a command body, whichever front parsed it.
  if (json::nests_deeper_than(args, json::kMaxNesting))
    return reply(
        BridgeError(ErrorCode::InvalidArgument,
                    fmt::format("the arguments nest deeper than {} levels", json::kMaxNesting)));
  pool_.post([core = core_, command, args = std::move(args), reply = std::move(reply)]() mutable {
    CommandAnswer answer = BridgeError(ErrorCode::Internal, "command failed");
    try {
      auto result = command->handler(*core, args);
      if (result) {
        answer = std::move(*result);
      } else {
        answer = std::move(result.error());
      }
    } catch (const std::exception& e) {
      kLog.error("command body failed", {{"command", command->name}, {"error", e.what()}});
    } catch (...) {
      kLog.error("command body failed", {{"command", command->name}});
    }
    reply(std::move(answer));
  });
}

CommandAnswer CommandDispatcher::invoke_and_wait(std::string_view name, json::Json args) {
  std::promise<CommandAnswer> promise;
  auto future = promise.get_future();
  invoke(name, std::move(args), [&promise](CommandAnswer a) { promise.set_value(std::move(a)); });
  return future.get();
}

}  // namespace quorvel
