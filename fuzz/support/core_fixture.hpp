#pragma once
// A Core wired as set-up wires it, with fakes where the platform would be: the engine on
// fake ports, preferences.json in a private directory (tmpfs when there is one), the kept
// session in an in-memory keychain, the Linux permissions provider, a URL opener that only
// records, the unavailable queue and the inert upload handles (no window: the window
// commands answer that they are not built). The command surface under it is the real one.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/core.hpp"
#include "app/tracking.hpp"
#include "engine/engine.hpp"
#include "queue/unavailable.hpp"
#include "queue/upload_ports.hpp"
#include "state/app_info.hpp"
#include "state/external.hpp"
#include "state/permissions.hpp"
#include "state/preferences.hpp"
#include "state/session.hpp"
#include "support/private_dir.hpp"
#include "testing/fake_keychain.hpp"
#include "testing/fake_ports.hpp"
#include "testing/fake_shell_hooks.hpp"
#include "util/worker_pool.hpp"

namespace quorvel::fuzz {

class RecordingOpener final : public state::UrlOpener {
 public:
  state::ExternalResult<void> open(const std::string& url) override {
    last = url;
    return {};
  }
  std::string last;
};

struct CoreFixture {
  explicit CoreFixture(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove(dir / "preferences.json", ec);
    core->version = "2.0.4";
    core->channel = "stable";
    core->dirs = Directories{dir, dir, std::nullopt};
    core->clock = fakes.clock;
    core->events = fakes.events;
    core->engine = std::make_shared<engine::TrackingEngine>(fakes.ports());
    core->uploader = std::make_shared<queue::InertUploader>();
    core->connectivity = std::make_shared<queue::InertConnectivity>();
    core->queue = std::make_shared<queue::UnavailableQueue>();
    core->sessions = std::make_shared<state::SessionStore>(keychain);
    core->permissions = std::make_shared<state::PermissionsService>(
        std::make_shared<state::LinuxPermissionsProvider>(state::DisplayServer::X11), fakes.events);
    core->shell_hooks = std::make_shared<testing::FakeShellHooks>();
    core->preferences = std::make_shared<state::PreferencesStore>(dir / "preferences.json",
                                                                  core->shell_hooks, fakes.events);
    core->url_opener = opener;
    core->app_info =
        std::make_shared<state::AppInfoService>(core->version, core->channel, dir, std::nullopt);
  }

  testing::FakeEnginePorts fakes;
  std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<Core> core = std::make_shared<Core>();
};

}  // namespace quorvel::fuzz
