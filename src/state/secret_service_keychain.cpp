#include "state/secret_service_keychain.hpp"

#include <string>
#include <utility>

#include <libsecret/secret.h>

#include "diag/logger.hpp"

namespace quorvel::state {
namespace {

constexpr diag::Logger kLog{"quorvel_desktop_lib::state::session"};
constexpr const char* kItemLabel = "Quorvel session";

// --- owning handles ---------------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <class T>
struct ObjectFreer {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectFreer<T>>;
void free_value(SecretValue* v) {
  secret_value_unref(v);
}
using ErrorPtr = std::unique_ptr<GError, Freer<GError, g_error_free>>;
using HashPtr = std::unique_ptr<GHashTable, Freer<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, Freer<SecretValue, free_value>>;
void free_object_list(GList* list) {
  g_list_free_full(list, g_object_unref);
}
using ItemListPtr = std::unique_ptr<GList, Freer<GList, free_object_list>>;

// An out-parameter for GError that lands in an owning handle.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  explicit operator bool() const { return raw_ != nullptr; }
  ~ErrorSlot() {
    if (raw_) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

// The generic-password schema. Not matched by name, so items written by other tools under the
// same attributes are the same item.
const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

HashPtr attributes() {
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(kKeychainService.data()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(kKeychainAccount.data()));
  return table;
}

// --- failures ---------------------------------------------------------------------------------

KeychainError unavailable(std::string_view detail) {
  kLog.warn("the keychain failed", {{"detail", detail}});
  return {KeychainError::Kind::Unavailable, {}};
}
KeychainError inaccessible(std::string_view detail) {
  kLog.warn("the keychain can't be accessed", {{"detail", detail}});
  return {KeychainError::Kind::Inaccessible, {}};
}

// Secret Service failures onto the keychain conditions. The provider's own description goes
// to the log only; the interface sees the condition's text.
KeychainError map_error(const GError& e) {
  const std::string_view detail = e.message ? e.message : "";
  if (e.domain == SECRET_ERROR) {
    switch (e.code) {
      case SECRET_ERROR_IS_LOCKED:
        return inaccessible(detail);
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return {KeychainError::Kind::NoEntry, {}};
      default:
        return unavailable(detail);
    }
  }
  if (e.domain == G_DBUS_ERROR &&
      (e.code == G_DBUS_ERROR_ACCESS_DENIED || e.code == G_DBUS_ERROR_AUTH_FAILED))
    return inaccessible(detail);
  // No bus, no provider, no keyring collection, a provider that timed out: the service is
  // not there for us.
  return unavailable(detail);
}

// A fresh connection to the Secret Service for one operation, its calls bounded.
KeychainResult<GObjectPtr<SecretService>> open_service(std::chrono::milliseconds bound) {
  ErrorSlot err;
  GObjectPtr<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, err.out()));
  if (err || !service)
    return std::unexpected(err ? map_error(*err.take()) : unavailable("no secret service"));
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), static_cast<gint>(bound.count()));
  return service;
}

KeychainResult<ItemListPtr> search(SecretService* service, bool load_secrets) {
  ErrorSlot err;
  auto attrs = attributes();
  int flags = SECRET_SEARCH_ALL;  // never SECRET_SEARCH_UNLOCK: that could prompt
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  ItemListPtr items(secret_service_search_sync(
      service, schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, err.out()));
  if (err) return std::unexpected(map_error(*err.take()));
  return items;
}

KeychainResult<std::optional<Secret>> do_read(std::chrono::milliseconds bound) {
  auto service = QUORVEL_TRY(open_service(bound));
  auto items = QUORVEL_TRY(search(service.get(), true));
  const guint count = g_list_length(items.get());
  if (count == 0) return std::optional<Secret>{};
  if (count > 1) return std::unexpected(KeychainError{KeychainError::Kind::Ambiguous, {}});
  auto* item = SECRET_ITEM(items.get()->data);
  if (secret_item_get_locked(item))
    return std::unexpected(inaccessible("the keyring holding the item is locked"));
  ValuePtr value(secret_item_get_secret(item));
  if (!value)
    return std::unexpected(inaccessible("the secret service did not hand over the item's data"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<Secret>(Secret(std::string(bytes, length)));
}

KeychainResult<void> do_write(std::chrono::milliseconds bound, const Secret& data) {
  auto service = QUORVEL_TRY(open_service(bound));
  // Storing into a locked or missing keyring makes the provider ask the user (unlock or create
  // a keyring), and that question may never be answered: check first and refuse instead.
  ErrorSlot err;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
  if (err) return std::unexpected(map_error(*err.take()));
  if (!collection) return std::unexpected(unavailable("there is no default keyring"));
  if (secret_collection_get_locked(collection.get()))
    return std::unexpected(inaccessible("the default keyring is locked"));
  const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));

  ValuePtr value(secret_value_new(data.expose().data(), static_cast<gssize>(data.expose().size()),
                                  "text/plain"));
  auto attrs = attributes();
  // Replaces the data of an existing item with the same attributes.
  secret_service_store_sync(service.get(), schema(), attrs.get(), path, kItemLabel, value.get(),
                            nullptr, err.out());
  if (err) return std::unexpected(map_error(*err.take()));
  return {};
}

KeychainResult<void> do_remove(std::chrono::milliseconds bound) {
  auto service = QUORVEL_TRY(open_service(bound));
  // Clearing skips locked items silently; a kept session that could not be removed must be
  // reported, so look first.
  auto items = QUORVEL_TRY(search(service.get(), false));
  for (GList* l = items.get(); l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data)))
      return std::unexpected(inaccessible("the keyring holding the item is locked"));
  if (!items.get()) return {};
  ErrorSlot err;
  auto attrs = attributes();
  secret_service_clear_sync(service.get(), schema(), attrs.get(), nullptr, err.out());
  if (err) return std::unexpected(map_error(*err.take()));
  return {};
}

// The Secret Service called directly, on the caller's thread.
class DirectSecretService final : public Keychain {
 public:
  explicit DirectSecretService(std::chrono::milliseconds bound) : bound_(bound) {}
  KeychainResult<std::optional<Secret>> read() override { return do_read(bound_); }
  KeychainResult<void> write(const Secret& data) override { return do_write(bound_, data); }
  KeychainResult<void> remove() override { return do_remove(bound_); }

 private:
  std::chrono::milliseconds bound_;
};

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds bound)
    : serial_(
          std::make_unique<SerialKeychain>(std::make_shared<DirectSecretService>(bound), bound)) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

KeychainResult<std::optional<Secret>> SecretServiceKeychain::read() {
  return serial_->read();
}

KeychainResult<void> SecretServiceKeychain::write(const Secret& data) {
  return serial_->write(data);
}

KeychainResult<void> SecretServiceKeychain::remove() {
  return serial_->remove();
}

}  // namespace quorvel::state
