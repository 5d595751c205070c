/*
 * Gives the tests a Secret Service of their own: a private D-Bus session bus and a
 * gnome-keyring-daemon, both living in a temporary folder. The first call to use_test_keyring
 * starts them, later calls share them through `running`, and a global test environment stops them
 * after the last test. Locking and unlocking talk to the daemon over short-lived connections,
 * while secret_tool runs the command-line client against the same bus. These helpers start the
 * keyring themselves, so a test may call them in any order.
 */
#include "keyring.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "scratch.hpp"

namespace pm::test {
namespace {

// Everything that belongs to one running keyring. The folder holds the bus socket and the daemon's
// data, so it has to outlive both processes. The environment is given to both daemons and to
// secret-tool, which makes them meet on the same bus.
struct Keyring {
  TempDir dir;
  std::string address;
  pid_t bus = -1;
  pid_t keyring = -1;
  std::vector<std::pair<std::string, std::string>> env;
};

// Null until both daemons answer. A start that fails leaves it null, so the next call tries again
// from the beginning.
Keyring* running = nullptr;
std::mutex start_lock;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Asks the bus whether somebody holds the name. A bus that does not accept connections yet counts
// as "no", which lets the caller poll while it starts.
bool name_has_owner(const std::string& address, const char* name) {
  GError* err = nullptr;
  // A connection of its own, not GLib's shared one, so it can be closed after each question. The
  // message-bus flag makes GLib send the Hello that a bus expects before other calls.
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

void stop(pid_t pid) {
  // kill treats 0 and -1 as whole groups of processes, so a pid that was never set must not get
  // that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waits for the end, so the process is reaped and no longer uses the folder when that is
  // deleted.
  proc::wait_child(pid);
}

class KeyringEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { stop_test_keyring(); }
};

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

}  // namespace

// Does nothing when no keyring runs. The daemon goes before the bus it is connected to, and the
// record with its folder goes last. A later use_test_keyring starts a new pair.
void stop_test_keyring() {
  std::lock_guard lock(start_lock);
  if (!running) return;
  stop(running->keyring);
  stop(running->bus);
  delete running;
  running = nullptr;
}

// Answers the bus address; the reference holds until stop_test_keyring deletes the record. Throws
// when a daemon cannot be started or does not answer in time.
const std::string& use_test_keyring() {
  std::lock_guard lock(start_lock);
  if (running) return running->address;
  auto k = std::make_unique<Keyring>();
  fs::path root = k->dir.path;
  for (const char* sub : {"home", "config", "data", "cache", "run"}) fs::create_directories(root / sub);
  // A runtime folder is meant to be open to its owner alone, whatever the umask gave it.
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  k->address = "unix:path=" + (root / "bus").string();
  // A session bus of our own: no service activation, so nothing but our keyring answers.
  write_text(root / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>" +
                 k->address +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // Has to be the same text as kKeyringPassword: the daemon sets up the login keyring with this
  // one and unlock_test_keyring sends the other.
  write_text(root / "password", "pm-test-keyring");
  k->env = {{"HOME", (root / "home").string()},           {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},  {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()}, {"DBUS_SESSION_BUS_ADDRESS", k->address}};

  proc::SpawnSpec bus;
  bus.program = "dbus-daemon";
  // With --nofork the bus stays the process that was spawned, so its pid is the right one to
  // signal and wait for.
  bus.argv = {"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork"};
  bus.env_set = k->env;
  bus.out = proc::Output::Null;
  bus.err = proc::Output::Null;
  auto b = proc::spawn(bus);
  if (!b.ok()) throw std::runtime_error("dbus-daemon: " + b.error());
  k->bus = b->pid;
  // One limit of ten seconds covers both waits, the bus and then the keyring.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The bus owns this name itself, so it is held as soon as the bus answers at all.
  while (!name_has_owner(k->address, "org.freedesktop.DBus")) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the test bus did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // --unlock reads the login keyring's password on standard input.
  auto gk = proc::shell_command("exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" +
                                (root / "password").string() + "'");
  gk.env_set = k->env;
  gk.out = proc::Output::Null;
  gk.err = proc::Output::Null;
  auto g = proc::spawn(gk);
  if (!g.ok()) {
    stop(k->bus);
    throw std::runtime_error("gnome-keyring-daemon: " + g.error());
  }
  // The command uses exec, so the daemon replaces the shell and keeps this pid.
  k->keyring = g->pid;
  // A successful spawn only means that the process exists. Owning the name means that it can be
  // called.
  while (!name_has_owner(k->address, "org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > until) {
      stop(k->keyring);
      stop(k->bus);
      throw std::runtime_error("gnome-keyring-daemon did not take the bus name");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", k->address.c_str(), 1);
  running = k.release();
  return running->address;
}

namespace {

constexpr const char* kKeyringPassword = "pm-test-keyring";

// Calls the keyring over a connection of its own; answers the reply, or throws.
GVariant* keyring_call(GDBusConnection* c, const char* interface, const char* method, GVariant* params) {
  GError* err = nullptr;
  // No reply type is checked here, so the format a caller unpacks with has to match the method's
  // answer. The reply belongs to the caller, who must unref it.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
                                            params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    // The message is copied before the error that holds it is freed.
    std::string what = err ? err->message : "no answer";
    g_clear_error(&err);
    throw std::runtime_error(std::string(method) + ": " + what);
  }
  return r;
}

// Starts the keyring if needed, passes f an open connection and closes it on both ways out, since
// keyring_call reports failure by throwing.
template <class F>
void with_keyring_connection(F&& f) {
  const std::string& address = use_test_keyring();
  GError* err = nullptr;
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  if (!c) {
    std::string what = err ? err->message : "no connection";
    g_clear_error(&err);
    throw std::runtime_error(what);
  }
  try {
    f(c);
  } catch (...) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    throw;
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

std::string default_collection(GDBusConnection* c) {
  GVariant* r = keyring_call(c, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  const char* path = nullptr;
  // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
  g_variant_get(r, "(&o)", &path);
  std::string out = path;
  g_variant_unref(r);
  return out;
}

}  // namespace

// Locks the collection behind the "default" alias, so tests can see how the program copes with a
// locked keyring. Stays in force until unlock_test_keyring or another unlock.
void lock_test_keyring() {
  with_keyring_connection([](GDBusConnection* c) {
    std::string collection = default_collection(c);
    const char* paths[] = {collection.c_str()};
    g_variant_unref(keyring_call(c, "org.freedesktop.Secret.Service", "Lock",
                                 g_variant_new("(@ao)", g_variant_new_objv(paths, 1))));
  });
}

// Uses gnome-keyring's own interface, which takes the password directly; the standard Unlock may
// answer with a prompt that nobody is there to fill in.
void unlock_test_keyring() {
  with_keyring_connection([](GDBusConnection* c) {
    std::string collection = default_collection(c);
    // A plain session on this connection carries the password, as the prompt would.
    GVariant* opened = keyring_call(c, "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
    GVariant* output = nullptr;
    const char* session = nullptr;
    // "v" hands over a reference that must be released, while "&o" only lends the session path,
    // which is therefore copied before `opened` goes.
    g_variant_get(opened, "(v&o)", &output, &session);
    std::string session_path = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    // The secret is the session, its parameters (empty for a plain session), the password bytes
    // without the closing zero, and the content type.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword, std::strlen(kKeyringPassword), 1),
        "text/plain");
    g_variant_unref(keyring_call(c, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "UnlockWithMasterPassword",
                                 g_variant_new("(o@(oayays))", collection.c_str(), secret)));
  });
}

// Runs secret-tool on the test bus and answers its output unchanged. The arguments reach the shell
// as they are, so the caller does the quoting. A non-zero exit gives a marker text instead of an
// exception, which a failed comparison then shows.
std::string secret_tool(const std::string& args, const std::string& input) {
  use_test_keyring();
  TempDir d;
  write_text(d.path / "in", input);
  std::string env;
  for (const auto& [k, v] : running->env) env += k + "='" + v + "' ";
  std::string cmd = "env " + env + "secret-tool " + args + " < '" + (d.path / "in").string() + "' > '" +
                    (d.path / "out").string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "<secret-tool failed>";
  std::ifstream f(d.path / "out", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace pm::test
