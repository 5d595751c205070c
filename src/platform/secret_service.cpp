#include "platform/secret_service.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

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

// How long a call may wait for the service: a plain request, and one that may show the desktop's
// prompt (an unlock, or the first store that makes the default collection) for a person to answer.
// A service that takes its bus name and never answers (a keyring daemon activated with nothing to
// unlock it) would otherwise hold the call for ever.
constexpr std::chrono::seconds kCallWait{10};
constexpr std::chrono::seconds kPromptWait{120};

// A cancellable that a watcher thread cancels once `wait` has passed: libsecret's sync calls run
// their own main loop, so a timer on any other context would never fire inside them.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds wait) : wait_(wait), cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, wait_, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool expired() const {
    std::lock_guard lock(m_);
    return expired_;
  }
  std::string expired_text() const {
    return "the system keyring did not answer within " + std::to_string(wait_.count()) + " s";
  }

 private:
  std::chrono::seconds wait_;
  GCancellable* cancellable_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, expired_ = false;
  std::thread watcher_;
};

std::string take_error(GError* e, const char* fallback) {
  std::unique_ptr<GError, ErrorFree> owned(e);
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// The error of a failed call: the time-out when it was the deadline that ended it.
std::string take_error(GError* e, const char* fallback, const Deadline& d) {
  auto text = take_error(e, fallback);
  return d.expired() ? d.expired_text() : text;
}

std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& service, const std::string& user) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t, g_strdup("user"), g_strdup(user.c_str()));
  return std::unique_ptr<GHashTable, TableUnref>(t);
}

// Whether the environment names a session bus, where GIO looks: the address, else the bus of the
// user's runtime folder. With neither GIO would start a bus of its own (dbus-launch on X11), and
// the keyring it activated there would be no one's, its prompts waiting on a screen nobody watches:
// no bus is said at once instead.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return run && *run && ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The shared service proxy, with a session open. GIO keeps one session bus connection per
// process; it must not end the program when the bus goes away.
Result<std::unique_ptr<SecretService, ObjectUnref>> service_proxy() {
  if (!session_bus_named()) return Err(kNoBus);
  Deadline d(kCallWait);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, d.get(), &err);
  if (!bus) return Err(take_error(err, "no session bus", d));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool closed = g_dbus_connection_is_closed(bus);
  g_object_unref(bus);
  if (closed) return Err("the session bus connection is closed");
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, d.get(), &err);
  if (!s) return Err(take_error(err, "no Secret Service", d));
  std::unique_ptr<SecretService, ObjectUnref> owned(s);
  if (!secret_service_ensure_session_sync(s, d.get(), &err))
    return Err(take_error(err, "no Secret Service session", d));
  return owned;
}

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// The default collection (where items are stored) unlocked, asking the service when it is not.
// Without a default collection there is nothing to unlock: storing makes one.
Result<void> unlock_default(SecretService* s) {
  GError* err = nullptr;
  SecretCollection* c = nullptr;
  {
    Deadline d(kCallWait);
    c = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, d.get(), &err);
    if (!c && err) return Err(take_error(err, "no default collection", d));
  }
  if (!c) {
    return {};
  }
  std::unique_ptr<SecretCollection, ObjectUnref> owned(c);
  if (!secret_collection_get_locked(c)) return {};
  // The service answers with a prompt, which libsecret performs and waits for.
  GList* objects = g_list_append(nullptr, g_object_ref(c));
  std::unique_ptr<GList, ListFree> asked(objects);
  GList* unlocked = nullptr;
  Deadline d(kPromptWait);
  gint n = secret_service_unlock_sync(s, objects, d.get(), &unlocked, &err);
  std::unique_ptr<GList, ListFree> done(unlocked);
  if (err) return Err(take_error(err, "the keyring could not be unlocked", d));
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
  // Storing may prompt for the default collection to be made: a person's wait.
  Deadline d(kPromptWait);
  // No schema on the item: exactly the two attributes, as other tools write them.
  if (!secret_service_store_sync(proxy.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.get(),
                                 d.get(), &err))
    return Err(take_error(err, "the Secret Service refused the item", d));
  return {};
}

Result<std::optional<std::string>> lookup(const std::string& service, const std::string& user) {
  auto proxy = TRY(service_proxy());
  auto attrs = attributes(service, user);
  GError* err = nullptr;
  Deadline d(kCallWait);
  SecretValue* v = secret_service_lookup_sync(proxy.get(), schema(), attrs.get(), d.get(), &err);
  if (err) return Err(take_error(err, "lookup failed", d));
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
  Deadline d(kCallWait);
  gboolean removed = secret_service_clear_sync(proxy.get(), schema(), attrs.get(), d.get(), &err);
  if (err) return Err(take_error(err, "removal failed", d));
  return removed != FALSE;
}

}  // namespace pm::secret_service
