// The local-state commands through the dispatcher, on a Core built by set-up.
#include <gtest/gtest.h>

#include <map>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "state/external.hpp"
#include "state/preferences.hpp"
#include "testing/fake_shell_hooks.hpp"
#include "testing/recording_delivery.hpp"
#include "testing/temp_dir.hpp"

namespace quorvel {
namespace {

class RecordingOpener final : public state::UrlOpener {
 public:
  state::ExternalResult<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

std::map<std::string, std::string> g_env;
std::optional<std::string> test_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? std::nullopt : std::optional(it->second);
}

class LocalStateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    g_env = {{"HOME", (dir / "home").string()},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()},
             {"QUORVEL_API_URL", "https://localhost:8443/"}};
    hooks->login_item = state::LoginItemState::Disabled;  // the preference (true) must win
    auto made = setup({.channel = "stable",
                       .delivery = delivered,
                       .env = test_env,
                       .shell_hooks = hooks,
                       .url_opener = opener});
    ASSERT_TRUE(made.has_value()) << made.error();
    core = *made;
    core->start_on_login_sync.join();
    dispatcher = std::make_unique<CommandDispatcher>(core, pool);
  }

  CommandAnswer call(std::string_view name, const char* args) {
    return dispatcher->invoke_and_wait(name, json::Json::parse(args));
  }

  testing::TempDir dir;
  std::shared_ptr<testing::FakeShellHooks> hooks = std::make_shared<testing::FakeShellHooks>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<testing::RecordingDelivery> delivered =
      std::make_shared<testing::RecordingDelivery>();
  std::shared_ptr<Core> core;
  util::WorkerPool pool{2};
  std::unique_ptr<CommandDispatcher> dispatcher;
};

OrderedJson ok(const CommandAnswer& a) {
  if (auto* e = std::get_if<BridgeError>(&a)) ADD_FAILURE() << e->message();
  auto* j = std::get_if<OrderedJson>(&a);
  return j ? *j : OrderedJson();
}
BridgeError err(const CommandAnswer& a) {
  auto* e = std::get_if<BridgeError>(&a);
  return e ? *e : BridgeError(ErrorCode::Internal, "no error");
}

TEST_F(LocalStateCommands, PreferencesThroughTheBridge) {
  EXPECT_EQ(hooks->recorded(), std::vector<std::string>{"set_start_on_login true"});
  EXPECT_EQ(ok(call("preferences_get", "{}")), to_json(state::DesktopPreferences{}));
  EXPECT_EQ(err(call("preferences_update", R"({"patch": {"taskReminderMinutes": 7}})")),
            BridgeError(ErrorCode::InvalidArgument,
                        "`patch`: taskReminderMinutes must be 0, 5, 10, 15, 30 or 60"));
  EXPECT_EQ(err(call("preferences_update", R"({"patch": {"rememberMe": "no"}})")),
            BridgeError(ErrorCode::InvalidArgument, "`patch`: invalid type, expected a boolean"));
  auto updated = ok(call("preferences_update", R"({"patch": {"minimizeToTray": false}})"));
  EXPECT_EQ(updated["minimizeToTray"], false);
  EXPECT_TRUE(std::filesystem::exists(dir / "config/com.quorvel.desktop/preferences.json"));
  EXPECT_EQ(delivered->seen().back(), "quorvel://preferences " + updated.dump());
}

TEST_F(LocalStateCommands, AppInfoAndExternalLinks) {
  auto info = ok(call("app_info", "{}"));
  EXPECT_EQ(info["version"], "2.0.4");
  EXPECT_EQ(info["channel"], "stable");
  EXPECT_EQ(info["installId"].get<std::string>().size(), 22u);
  EXPECT_TRUE(info["apiOriginOverride"].is_null());  // not a development build
  EXPECT_EQ(ok(call("app_info", "{}")), info);

  EXPECT_TRUE(ok(call("open_external", R"({"url": "https://app.quorvel.com"})")).is_null());
  EXPECT_EQ(err(call("open_external", R"({"url": "http://localhost:5173/"})")),
            BridgeError(ErrorCode::UrlNotAllowed, "URL not allowed: https only"));
  EXPECT_EQ(err(call("open_external", "{}")),
            BridgeError(ErrorCode::InvalidArgument, "`url` is required"));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://app.quorvel.com/"});
}

// The headless bridge is handed no shell hooks: neither the launch nor a change of the
// preference may leave a login item behind that would start a core without a window.
TEST(HeadlessCore, NeverRegistersItselfToStartAtLogin) {
  testing::TempDir dir;
  g_env = {{"HOME", (dir / "home").string()},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"XDG_CONFIG_HOME", (dir / "config").string()}};
  auto core = setup({.channel = "stable", .delivery = nullptr, .env = test_env});
  ASSERT_TRUE(core.has_value()) << core.error();
  (*core)->start_on_login_sync.join();
  util::WorkerPool pool{2};
  CommandDispatcher dispatcher(*core, pool);
  for (const char* patch :
       {R"({"patch":{"startOnLogin":false}})", R"({"patch":{"startOnLogin":true}})"}) {
    auto answer = dispatcher.invoke_and_wait("preferences_update", json::Json::parse(patch));
    ASSERT_TRUE(std::holds_alternative<OrderedJson>(answer)) << patch;
  }
  EXPECT_TRUE((*core)->preferences->get().start_on_login);
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "autostart"));
}

}  // namespace
}  // namespace quorvel
