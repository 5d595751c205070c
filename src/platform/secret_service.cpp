#include "platform/secret_service.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace pm::secret_service {
namespace {

// Matching by attributes alone: items written by earlier versions or by other tools under the
// same two attributes are ours too.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.pellowmarsk.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

std::string take_error(GError* e, const char* fallback) {
  std::unique_ptr<GError, ErrorFree> owned(e);
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& service, const std::string& user) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t, g_strdup("user"), g_strdup(user.c_str()));
  return std::unique_ptr<GHashTable, TableUnref>(t);
}

// The shared service proxy, with a session open. GIO keeps one session bus connection per
// process; it must not end the program when the bus goes away.
Result<std::unique_ptr<SecretService, ObjectUnref>> service_proxy() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return Err(take_error(err, "no session bus"));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool closed = g_dbus_connection_is_closed(bus);
  g_object_unref(bus);
  if (closed) return Err("the session bus connection is closed");
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!s) return Err(take_error(err, "no Secret Service"));
  std::unique_ptr<SecretService, ObjectUnref> owned(s);
  if (!secret_service_ensure_session_sync(s, nullptr, &err)) return Err(take_error(err, "no Secret Service session"));
  return owned;
}

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// The default collection (where items are stored) unlocked, asking the service when it is not.
// Without a default collection there is nothing to unlock: storing makes one.
Result<void> unlock_default(SecretService* s) {
  GError* err = nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  if (!c) {
    if (err) return Err(take_error(err, "no default collection"));
    return {};
  }
  std::unique_ptr<SecretCollection, ObjectUnref> owned(c);
  if (!secret_collection_get_locked(c)) return {};
  // The service answers with a prompt, which libsecret performs and waits for.
  GList* objects = g_list_append(nullptr, g_object_ref(c));
  std::unique_ptr<GList, ListFree> asked(objects);
  GList* unlocked = nullptr;
  gint n = secret_service_unlock_sync(s, objects, nullptr, &unlocked, &err);
  std::unique_ptr<GList, ListFree> done(unlocked);
  if (err) return Err(take_error(err, "the keyring could not be unlocked"));
  if (n < 1) return Err(kLocked);  // dismissed, or no prompt could be shown
  return {};
}

}  // namespace

Result<void> connect() {
  auto proxy = TRY(service_proxy());
  return unlock_default(proxy.get());
}

Result<void> store(const std::string& service, const std::string& user, const std::string& value) {
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return Err("the value is not UTF-8");
  auto proxy = TRY(service_proxy());
  auto attrs = attributes(service, user);
  std::unique_ptr<SecretValue, ValueUnref> v(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  std::string label = user + "." + service;
  GError* err = nullptr;
  // No schema on the item: exactly the two attributes, as other tools write them.
  if (!secret_service_store_sync(proxy.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.get(),
                                 nullptr, &err))
    return Err(take_error(err, "the Secret Service refused the item"));
  return {};
}

Result<std::optional<std::string>> lookup(const std::string& service, const std::string& user) {
  auto proxy = TRY(service_proxy());
  auto attrs = attributes(service, user);
  GError* err = nullptr;
  SecretValue* v = secret_service_lookup_sync(proxy.get(), schema(), attrs.get(), nullptr, &err);
  if (err) return Err(take_error(err, "lookup failed"));
  if (!v) return std::optional<std::string>();
  std::unique_ptr<SecretValue, ValueUnref> owned(v);
  gsize len = 0;
  const gchar* bytes = secret_value_get(v, &len);
  if (!g_utf8_validate(bytes, static_cast<gssize>(len), nullptr)) return Err("the stored value is not UTF-8 text");
  return std::optional<std::string>(std::string(bytes, len));
}

Result<bool> remove(const std::string& service, const std::string& user) {
  auto proxy = TRY(service_proxy());
  auto attrs = attributes(service, user);
  GError* err = nullptr;
  gboolean removed = secret_service_clear_sync(proxy.get(), schema(), attrs.get(), nullptr, &err);
  if (err) return Err(take_error(err, "removal failed"));
  return removed != FALSE;
}

}  // namespace pm::secret_service
