// The keychain against a real Secret Service. Each suite needs its own surroundings, which
// tests/support/with-keyring provides (see the CTest entries in this folder):
//   LiveKeychain, LockedKeyring  a private bus with an unlocked gnome-keyring-daemon
//   NoSecretService               no session bus at all
//   NoKeyring                     a private bus whose keyring daemon is started on demand
//   HungSecretService             a private bus where the secrets name answers nothing
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <memory>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "state/secret_service_keychain.hpp"
#include "state/session.hpp"
#include "testing/log_capture.hpp"

namespace quorvel::state {
namespace {

using Kind = KeychainError::Kind;
constexpr std::string_view kTarget = "quorvel_desktop_lib::state::session";
const std::string kToken = "rt-live-0b5e55ed";

StoredSession sample() {
  return {
      Secret(kToken), "2030-01-01T00:00:00.000Z", "ada@example.com", "user-1", "org-1", "Engines",
      "device-1"};
}

// What another Secret Service client sees under our attributes.
std::string shell(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}
std::string secret_tool_lookup() {
  return shell("secret-tool lookup service com.quorvel.desktop account session 2>/dev/null");
}

class LiveKeychain : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keychain.remove()); }
  SecretServiceKeychain keychain;
  testing::LogCapture logs;
};

TEST_F(LiveKeychain, WriteReplacesReadsBackAndRemoveForgets) {
  auto empty = keychain.read();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_FALSE(*empty);

  ASSERT_TRUE(keychain.write(Secret(std::string("first"))));
  ASSERT_TRUE(keychain.write(Secret(std::string("second"))));
  auto read = keychain.read();
  ASSERT_TRUE(read) << read.error().display();  // one item, not two
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->expose(), "second");
  EXPECT_EQ(secret_tool_lookup(), "second");

  ASSERT_TRUE(keychain.remove());
  ASSERT_TRUE(keychain.remove());  // absent is fine
  read = keychain.read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_EQ(secret_tool_lookup(), "");
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(LiveKeychain, DataThatIsNotTextComesBackAsIsAndTheStoreRemovesIt) {
  const std::string bytes("\xff\x00\xfe", 3);
  ASSERT_TRUE(keychain.write(Secret(bytes)));
  auto read = keychain.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->expose(), bytes);

  auto shared = std::make_shared<SecretServiceKeychain>();
  SessionStore store(shared);
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(
      logs.messages(kTarget),
      std::vector<std::string>{"the kept session in the keychain was unreadable; removing it"});
  read = keychain.read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(LiveKeychain, SessionKeptAcrossRunsOnlyWhenPersisted) {
  auto shared = std::make_shared<SecretServiceKeychain>();
  {
    SessionStore run(shared);
    ASSERT_TRUE(run.save(sample(), true));
  }
  {
    SessionStore run(shared);
    auto loaded = run.load();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
    EXPECT_EQ(**loaded, sample());
    ASSERT_TRUE(run.save(sample(), false));  // forgets the kept one
    loaded = run.load();
    ASSERT_TRUE(loaded && *loaded);
  }
  {
    SessionStore run(shared);
    auto loaded = run.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
  }
  EXPECT_EQ(logs.all_text().find(kToken), std::string::npos);
}

TEST_F(LiveKeychain, SeveralMatchingItemsAreReportedAndRemovedTogether) {
  ASSERT_TRUE(keychain.write(Secret(std::string("ours"))));
  // another item that also carries our two attributes
  shell(
      "printf other | secret-tool store --label=other service com.quorvel.desktop account session "
      "extra 1");
  auto read = keychain.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "several keychain entries match");
  ASSERT_TRUE(keychain.remove());
  read = keychain.read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

// Locks the default keyring (locking needs no prompt; unlocking would).
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(LockedKeyring, EveryOperationRefusesWithoutPrompting) {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.write(Secret(std::string("kept"))));
  lock_default_keyring();
  testing::LogCapture logs;

  const std::string text = "the keychain is locked or can't be accessed";
  auto read = keychain.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), text);
  auto written = keychain.write(Secret(std::string("new")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), text);
  auto removed = keychain.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), text);
  auto messages = logs.messages(kTarget);
  EXPECT_EQ(messages, std::vector<std::string>(3, "the keychain can't be accessed"));

  // the store: save fails but the session is kept for this run; clear only logs
  logs.reset();
  SessionStore store(std::make_shared<SecretServiceKeychain>());
  auto saved = store.save(sample(), true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(to_bridge(saved.error()), BridgeError(ErrorCode::KeychainUnavailable, text));
  auto loaded = store.load();
  ASSERT_TRUE(loaded && *loaded);
  store.clear();
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"the keychain can't be accessed",
                                      "the keychain refused the session",
                                      "the keychain can't be accessed",
                                      "could not delete the kept session from the keychain"}));
  EXPECT_EQ(logs.all_text().find(kToken), std::string::npos);
}

TEST(NoSecretService, EveryOperationAnswersNoKeychain) {
  testing::LogCapture logs;
  SecretServiceKeychain keychain;
  const KeychainError none{Kind::Unavailable, {}};
  auto read = keychain.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), none);
  auto written = keychain.write(Secret(std::string("x")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), none);
  auto removed = keychain.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), none);
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>(3, "the keychain failed"));
}

// The program as the interface sees it: set-up, then the three commands.
TEST(NoSecretService, TheSessionCommandsAnswerKeychainUnavailable) {
  auto core = setup({});
  ASSERT_TRUE(core) << core.error();
  util::WorkerPool pool(2);
  CommandDispatcher dispatcher(*core, pool);
  const auto unavailable =
      BridgeError(ErrorCode::KeychainUnavailable, "no keychain or secret service");

  auto load = dispatcher.invoke_and_wait("session_load", json::Json::object());
  ASSERT_TRUE(std::holds_alternative<BridgeError>(load));
  EXPECT_EQ(std::get<BridgeError>(load), unavailable);

  auto session = to_json(sample());
  auto save = dispatcher.invoke_and_wait(
      "session_save",
      json::Json{{"session", json::Json::parse(session.dump())}, {"persist", true}});
  ASSERT_TRUE(std::holds_alternative<BridgeError>(save));
  EXPECT_EQ(std::get<BridgeError>(save), unavailable);

  auto clear = dispatcher.invoke_and_wait("session_clear", json::Json::object());
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(clear));
  EXPECT_TRUE(std::get<json::OrderedJson>(clear).is_null());
}

// A keyring daemon started on demand by the bus, with no keyring at all: asking to store would
// make it offer to create one, which nobody may be there to answer.
TEST(NoKeyring, ReadFindsNothingAndWriteRefusesWithoutPrompting) {
  testing::LogCapture logs;
  SecretServiceKeychain keychain;
  auto read = keychain.read();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(*read);
  auto written = keychain.write(Secret(std::string("x")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "no keychain or secret service");
  EXPECT_TRUE(keychain.remove());
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"the keychain failed"});
}

// Takes the Secret Service's bus name on a connection of its own and swallows every call made
// to it, like a provider that stopped answering.
class HungProvider {
 public:
  HungProvider() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) return;
    g_dbus_connection_add_filter(connection_, &HungProvider::swallow, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    owned_ = result == 1;  // primary owner
  }
  ~HungProvider() {
    if (connection_) g_object_unref(connection_);
  }
  bool owned() const { return owned_; }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                               gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

TEST(HungSecretService, CallsGiveUpAtTheBoundAndSayNoKeychain) {
  HungProvider provider;
  ASSERT_TRUE(provider.owned());
  testing::LogCapture logs;
  SecretServiceKeychain keychain(std::chrono::milliseconds(200));
  auto read = keychain.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "no keychain or secret service");
  // the next operation waits behind the stuck one and gives up the same way
  auto written = keychain.write(Secret(std::string("x")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "no keychain or secret service");

  SessionStore store(std::make_shared<SecretServiceKeychain>(std::chrono::milliseconds(200)));
  auto loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_bridge(loaded.error()),
            BridgeError(ErrorCode::KeychainUnavailable, "no keychain or secret service"));
  for (const auto& e : logs.events()) EXPECT_EQ(e.message, "the keychain failed");
}

}  // namespace
}  // namespace quorvel::state
