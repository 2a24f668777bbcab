#include "commands.hpp"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "diag/logger.hpp"
#include "queue/unavailable.hpp"
#include "bridge/records.hpp"
#include "state/app_info.hpp"
#include "state/external.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "state/session.hpp"
#include "tracking.hpp"
#include "update_commands.hpp"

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
// Each decodes its arguments and hands them to the part of the core that owns the work.

Result app_info(Core& core, const Args&) {
  if (!core.app_info) return not_built("app_info");
  auto info = core.app_info->get();
  if (!info) return std::unexpected(info.error());
  return state::to_json(*info);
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
Result auth_set(Core& core, const Args& args) {
  auto auth = decode_arg<CoreAuth>(args, "auth");
  if (!auth) return std::unexpected(auth.error());
  if (auto done = quorvel::auth_set(core, std::move(*auth)); !done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}
Result capture_image(Core& core, const Args& args) {
  auto id = decode_arg<std::string>(args, "id");
  if (!id) return std::unexpected(id.error());
  auto user = core.credentials.user_id();
  if (!user) return bridge_error(ErrorCode::NotFound, "capture not in the queue");
  if (!core.queue) return bridge_error(ErrorCode::Internal, queue::kQueueUnavailableMessage);
  auto image = core.queue->image(*user, *id);
  if (!image) return std::unexpected(image.error());
  return OrderedJson(std::move(*image));
}
Result captures_recent(Core& core, const Args& args) {
  auto query = decode_arg<queue::RecentCapturesQuery>(args, "query");
  if (!query) return std::unexpected(query.error());
  auto user = core.credentials.user_id();
  if (!user) return OrderedJson::array();
  if (!core.queue) return bridge_error(ErrorCode::Internal, queue::kQueueUnavailableMessage);
  auto captures = core.queue->recent(*user, *query);
  if (!captures) return std::unexpected(captures.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& c : *captures) out.push_back(to_json(c));
  return out;
}
Result network_status(Core& core, const Args&) { return to_json(core.connectivity->status()); }
Result open_external(Core& core, const Args& args) {
  auto url = decode_arg<std::string>(args, "url");
  if (!url) return std::unexpected(url.error());
  if (!core.url_opener) return not_built("open_external");
  auto opened = state::open_external(*url, is_development_channel(core.channel), *core.url_opener);
  if (!opened) return std::unexpected(opened.error());
  return OrderedJson(nullptr);
}
Result permissions_get(Core& core, const Args&) {
  if (!core.permissions) return not_built("permissions_get");
  return to_json(core.permissions->get());
}
Result permissions_open_settings(Core& core, const Args& args) {
  auto kind = decode_arg<PermissionKind>(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (!core.permissions) return not_built("permissions_open_settings");
  auto opened = core.permissions->open_settings(*kind);
  if (!opened) return std::unexpected(opened.error());
  return OrderedJson(nullptr);
}
Result permissions_request(Core& core, const Args& args) {
  auto kind = decode_arg<PermissionKind>(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (!core.permissions) return not_built("permissions_request");
  auto report = core.permissions->request(*kind);
  if (!report) return std::unexpected(report.error());
  return to_json(*report);
}
Result preferences_get(Core& core, const Args&) {
  if (!core.preferences) return not_built("preferences_get");
  return to_json(core.preferences->get());
}
Result preferences_update(Core& core, const Args& args) {
  auto patch = decode_arg<state::PreferencesPatch>(args, "patch");
  if (!patch) return std::unexpected(patch.error());
  if (!core.preferences) return not_built("preferences_update");
  auto updated = core.preferences->update(*patch);
  if (!updated) return std::unexpected(updated.error());
  return to_json(*updated);
}
Result queue_status(Core& core, const Args&) {
  auto user = core.credentials.user_id();
  if (!user) return to_json(QueueStatus{});
  if (!core.queue) return bridge_error(ErrorCode::Internal, queue::kQueueUnavailableMessage);
  auto status = core.queue->status(*user);
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}
Result session_clear(Core& core, const Args&) {
  if (!core.sessions) return not_built("session_clear");
  core.sessions->clear();
  return OrderedJson(nullptr);
}
Result session_load(Core& core, const Args&) {
  if (!core.sessions) return not_built("session_load");
  auto session = core.sessions->load();
  if (!session) return std::unexpected(session.error());
  return *session ? state::to_json(**session) : OrderedJson(nullptr);
}
Result session_save(Core& core, const Args& args) {
  auto session = decode_arg<state::StoredSession>(args, "session");
  if (!session) return std::unexpected(session.error());
  auto persist = decode_arg<bool>(args, "persist");
  if (!persist) return std::unexpected(persist.error());
  if (!core.sessions) return not_built("session_save");
  if (auto saved = core.sessions->save(*session, *persist); !saved) return std::unexpected(saved.error());
  return OrderedJson(nullptr);
}
Result tracker_snapshot(Core& core, const Args&) { return to_json(quorvel::tracker_snapshot(core)); }
Result tracker_start(Core& core, const Args& args) {
  auto request = decode_arg<StartTrackingRequest>(args, "request");
  if (!request) return std::unexpected(request.error());
  auto snapshot = quorvel::tracker_start(core, *request);
  if (!snapshot) return std::unexpected(snapshot.error());
  return to_json(*snapshot);
}
Result tracker_stop(Core& core, const Args& args) {
  auto reason = decode_arg<StopReason>(args, "reason");
  if (!reason) return std::unexpected(reason.error());
  return to_json(quorvel::tracker_stop(core, *reason));
}
Result tracker_update_settings(Core& core, const Args& args) {
  auto settings = decode_arg<TrackerSettings>(args, "settings");
  if (!settings) return std::unexpected(settings.error());
  auto snapshot = quorvel::tracker_update_settings(core, *settings);
  if (!snapshot) return std::unexpected(snapshot.error());
  return to_json(*snapshot);
}
Result update_check(Core& core, const Args&) { return quorvel::update_check(core); }
Result update_install(Core& core, const Args&) { return quorvel::update_install(core); }
Result window_hide(Core& core, const Args&) {
  if (!core.app_control) return not_built("window_hide");
  if (auto done = core.app_control->hide_window(); !done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}
Result window_show(Core& core, const Args&) {
  if (!core.app_control) return not_built("window_show");
  if (auto done = core.app_control->show_window(); !done) return std::unexpected(done.error());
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
    {"session_clear", session_clear},
    {"session_load", session_load},
    {"session_save", session_save},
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

std::string allow_permission(std::string_view command) { return permission("allow-", command); }
std::string deny_permission(std::string_view command) { return permission("deny-", command); }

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
    return reply(Refusal{std::string(name) + " not allowed. Permissions associated with this command: " +
                         allow_permission(name)});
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
