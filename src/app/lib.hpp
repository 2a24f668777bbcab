#pragma once
// The program's entry point and its set-up.
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core.hpp"
#include "engine/engine.hpp"

namespace quorvel::util {
class HttpClient;
}

namespace quorvel {

// Where the per-user directories are, from an environment lookup (tests pass their own).
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

// $XDG_<kind>_HOME (absolute paths only) or the default under $HOME, then the bundle id.
std::expected<Directories, std::string> resolve_directories(EnvLookup env = process_env);

struct SetupOptions {
  std::string channel;                      // the build channel unless a test says otherwise
  std::shared_ptr<EventDelivery> delivery;  // where events go (web view or standard output)
  EnvLookup env = process_env;
  // Replaces engine ports before the engine is built (tests put fakes in place of sensors).
  std::function<void(engine::EnginePorts&)> engine_ports = {};
  // The desktop shell's hooks (login item, tray); empty: none, as in the headless bridge,
  // which must never register itself to start at login.
  std::shared_ptr<state::ShellHooks> shell_hooks = nullptr;
  // Replaces the browser opener (tests); empty: the system's own.
  std::shared_ptr<state::UrlOpener> url_opener = nullptr;
  // The data folder's lock when the front took it already (the window program takes it first
  // as its single-instance lock); empty: set-up takes it.
  std::shared_ptr<state::DataDirLock> data_lock = nullptr;
  // The program's one HTTP client when the front shares it (the window program's background
  // duties); empty: set-up builds it.
  std::shared_ptr<util::HttpClient> http = nullptr;
  // The core's clock (tests move time on); empty: the system's.
  std::shared_ptr<Clock> clock = nullptr;
};

// The hooks of the program on a desktop: its XDG autostart entry.
std::shared_ptr<state::ShellHooks> desktop_shell_hooks(EnvLookup env = process_env);

// Builds every long-lived component in order and assembles the Core. An error ends the
// start: the caller logs "the app could not start" and exits with status 1.
std::expected<std::shared_ptr<Core>, std::string> setup(const SetupOptions& options);

// Once the program is up (set-up done, the page on its way): an update that brought this
// program has started well, and is kept.
void confirm_healthy_start();

}  // namespace quorvel
