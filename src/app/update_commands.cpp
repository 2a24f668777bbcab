/*
 * Runs the updater's two commands. update_check answers a JSON record telling whether a newer
 * release exists. update_install downloads and installs one, sending progress events and preparing
 * the core to quit first. Both read the signed-in user's feed credentials when the command runs,
 * and every failure passes through update_failed.
 */
#include "app/update_commands.hpp"

#include "app/tracking.hpp"
#include "diag/logger.hpp"
#include "update/install.hpp"
#include "update/updater.hpp"

namespace quorvel {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::shell::updater"};

// The signed-in user's API base and token, as they are when the command starts.
std::optional<update::FeedAuth> feed_auth(const Core& core) {
  // get() hands back a copy, so the token can be moved out of it. With nobody signed in, the
  // updater gets nullopt instead of credentials.
  auto auth = core.credentials.get();
  if (!auth) return std::nullopt;
  return update::FeedAuth{auth->api_base_url, std::move(auth->access_token)};
}

std::unexpected<BridgeError> update_failed(const update::UpdateError& error) {
  // Each failure is logged once here, with the kind's log code and the underlying text, before it
  // becomes the bridge's error.
  kLog.warn("update failed", {{"kind", error.code()}, {"detail", error.message()}});
  return std::unexpected(error.to_bridge());
}

}  // namespace

BridgeResult<json::OrderedJson> update_check(Core& core) {
  if (!core.updater)
    return update_failed(update::UpdateError(update::UpdateError::Kind::NotConfigured));
  // the system's package: its package manager brings updates, none is offered here
  auto program = update::ProgramLocation::current();
  // With a program location, check_update decides using it. Without one, the updater's own check
  // runs, bounded by kCheckTimeout.
  auto release = program ? update::check_update(*core.updater, feed_auth(core), *program)
                         : core.updater->check(feed_auth(core), update::Updater::kCheckTimeout);
  if (!release) return update_failed(release.error());
  json::OrderedJson result;
  // Every key is written even when no release is offered, so the page always sees one shape, for
  // example {"available":false,"currentVersion":…,"version":null,"notes":null,"publishedAt":null}.
  result["available"] = release->has_value();
  result["currentVersion"] = core.updater->config().current_version;
  result["version"] = nullptr;
  result["notes"] = nullptr;
  result["publishedAt"] = nullptr;
  if (*release) {
    result["version"] = (*release)->version;
    if ((*release)->notes) result["notes"] = *(*release)->notes;
    if ((*release)->published_at) result["publishedAt"] = *(*release)->published_at;
  }
  return result;
}

BridgeResult<json::OrderedJson> update_install(Core& core) {
  if (!core.updater)
    return update_failed(update::UpdateError(update::UpdateError::Kind::NotConfigured));
  auto program = update::ProgramLocation::current();
  if (!program)
    return update_failed(update::UpdateError(update::UpdateError::Kind::Failed, "no program path"));
  update::InstallHooks hooks;
  // Captures core.events by value and tests it before each call. Each UpdateProgress turns into an
  // Event through Event's implicit constructor.
  hooks.progress = [events = core.events](const UpdateProgress& progress) {
    if (events) events->emit(progress);
  };
  // Commands run on a blocking worker, so prepare_quit may wait here.
  hooks.prepare_quit = [&core] {
    // A prepare_quit that does not finish cleanly is only logged; the install still goes on.
    if (!prepare_quit(core)) kLog.warn("prepare_quit before the update did not finish cleanly");
  };
  // If install_update returns at all, the install failed, so its result is always answered as an
  // error.
  return update_failed(update::install_update(*core.updater, feed_auth(core), *program, hooks));
}

}  // namespace quorvel
