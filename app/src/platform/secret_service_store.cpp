// Error mapping: a session bus or Secret Service that cannot be reached, a keyring that stays
// locked, or a default collection that does not exist mean the store cannot be used at all
// (NoStorageAccess); any other failure is a PlatformFailure. The detail is GLib's message, which
// never holds the secret.
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "darsk/app/secret_service_store.hpp"

namespace darsk::app {
namespace {

const SecretSchema& drive_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "ai.darsk.drive";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

CredentialError to_credential_error(const GError* error) {
  if (error == nullptr) return CredentialError::platform_failure("Secret Service: unknown error");
  std::string detail = fmt::format("Secret Service: {}", error->message ? error->message : "");
  bool unreachable = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
  bool unusable = error->domain == SECRET_ERROR &&
                  (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT);
  if (unreachable || unusable) return CredentialError::no_storage_access(std::move(detail));
  return CredentialError::platform_failure(std::move(detail));
}

// The attributes that name one account's item; the table borrows the texts.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& user)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// The secret of the one item in `items`: none is NoEntry, more than one Ambiguous.
CredentialResult<std::string> secret_of_only_item(GList* items) {
  CredentialResult<std::string> result = std::unexpected(CredentialError::no_entry());
  guint count = g_list_length(items);
  if (count > 1) {
    std::vector<std::string> matches;
    for (GList* it = items; it != nullptr; it = it->next) {
      matches.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(it->data)));
    }
    result = std::unexpected(CredentialError::ambiguous(std::move(matches)));
  } else if (count == 1) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
    if (value == nullptr) {
      // The item was found but its secret was not handed over: the keyring stayed locked.
      result = std::unexpected(
          CredentialError::no_storage_access("Secret Service: the keyring is locked"));
    } else {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      result = std::string(bytes, length);
      secret_value_unref(value);
    }
  }
  return result;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<void> store(std::string_view service, std::string_view user,
                               std::string_view secret) override {
    const auto call = [&](SecretService* connection,
                          const Attributes& attributes) -> CredentialResult<void> {
      std::string label = fmt::format("{} ({})", user, service);
      // secret_value_new copies the secret into the library's non-pageable memory.
      SecretValue* value =
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      GErrorHolder error;
      gboolean ok = secret_service_store_sync(connection, &drive_schema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                              nullptr, &error.error);
      secret_value_unref(value);
      if (!ok) return std::unexpected(to_credential_error(error.error));
      return {};
    };
    return on_item(service, user, call);
  }

  CredentialResult<std::string> lookup(std::string_view service, std::string_view user) override {
    const auto call = [](SecretService* connection,
                         const Attributes& attributes) -> CredentialResult<std::string> {
      GErrorHolder error;
      auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                  SECRET_SEARCH_LOAD_SECRETS);
      GList* items = secret_service_search_sync(connection, &drive_schema(), attributes.get(),
                                                flags, nullptr, &error.error);
      if (error.error != nullptr) return std::unexpected(to_credential_error(error.error));
      CredentialResult<std::string> result = secret_of_only_item(items);
      g_list_free_full(items, g_object_unref);
      return result;
    };
    return on_item(service, user, call);
  }

  CredentialResult<void> clear(std::string_view service, std::string_view user) override {
    const auto call = [](SecretService* connection,
                         const Attributes& attributes) -> CredentialResult<void> {
      GErrorHolder error;
      gboolean deleted = secret_service_clear_sync(connection, &drive_schema(), attributes.get(),
                                                   nullptr, &error.error);
      if (error.error != nullptr) return std::unexpected(to_credential_error(error.error));
      if (!deleted) return std::unexpected(CredentialError::no_entry());
      return {};
    };
    return on_item(service, user, call);
  }

 private:
  // A new reference to the process's Secret Service connection with an open session (needed to
  // move secrets). libsecret keeps the connection once made; a failed attempt is tried again.
  static CredentialResult<SecretService*> connect() {
    GErrorHolder error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr,
                                                     &error.error);
    if (service == nullptr) return std::unexpected(to_credential_error(error.error));
    return service;
  }

  // Runs `call` with a connection and the attributes that name the account's item, one call at a
  // time; the connection is let go once `call` is over.
  template <class Call>
  std::invoke_result_t<Call&, SecretService*, const Attributes&> on_item(std::string_view service,
                                                                         std::string_view user,
                                                                         Call call) {
    std::lock_guard lock(mutex_);
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    std::string service_text(service), user_text(user);
    Attributes attributes(service_text, user_text);
    auto result = call(*connection, attributes);
    g_object_unref(*connection);
    return result;
  }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace darsk::app
