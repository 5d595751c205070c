/*
 * Launches xdg-open as a detached child, or asks the file manager over the session bus first when
 * a file is to be revealed. Success from a launch means only that the process started, since its
 * exit status is not collected. The recording variant appends a line to its file instead and
 * reports success even if the write fails.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>

#include "core/json.hpp"

namespace pm::gtk {
namespace {

// Runs in the child before exec: a new session keeps the terminal's Ctrl+C from reaching it.
void child_setup(gpointer) { ::setsid(); }

Result<void> xdg_open(const std::string& target) {
  // Arguments go straight to exec: nothing in the address is read by a shell.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* error = nullptr;
  gboolean ok = g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      child_setup, nullptr, nullptr, &error);
  if (!ok) {
    std::string text = error ? error->message : "xdg-open";
    if (error) g_error_free(error);
    return Err("cannot open: " + text);
  }
  return {};
}

}  // namespace

Result<void> XdgOpener::open_url(const std::string& url) {
  // A leading "-" would read as an option of xdg-open.
  if (url.empty() || url.front() == '-') return Err("cannot open: " + url);
  return xdg_open(url);
}

Result<void> XdgOpener::reveal(const fs::path& path) {
  GError* error = nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  if (bus) {
    const char* uris[] = {uri, nullptr};
    // Blocks the calling thread for up to 5000 ms; a null reply leads to the folder fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  // One variable serves both calls, because the second runs only if the first set no error.
  if (error) g_error_free(error);
  g_free(uri);
  if (shown) return {};
  // For /a/b.txt this opens /a; a bare b.txt has no parent and is opened itself.
  fs::path folder = path.has_parent_path() ? path.parent_path() : path;
  return xdg_open(folder.string());
}

Result<void> RecordingOpener::open_url(const std::string& url) {
  // Keeps lines from concurrent callers whole.
  std::lock_guard lock(m_);
  std::ofstream(file_, std::ios::app) << to_compact(json{{"open", url}}) << "\n";
  return {};
}

Result<void> RecordingOpener::reveal(const fs::path& path) {
  std::lock_guard lock(m_);
  std::ofstream(file_, std::ios::app) << to_compact(json{{"reveal", path.string()}}) << "\n";
  return {};
}

}  // namespace pm::gtk
