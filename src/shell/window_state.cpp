// The window-state file (`.window-state.json`): each window's size, position and maximised flag,
// followed as the window changes and written at exit, so that a window comes back as it was.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "shell/shell_impl.hpp"

namespace pm::gtk {

std::map<std::string, WindowGeometry> read_window_state(const fs::path& file) {
  std::map<std::string, WindowGeometry> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_strict(ss.str());
  if (!parsed.ok() || !parsed->is_object()) return out;  // a damaged file only loses the geometry
  for (const auto& item : parsed->items()) {
    // Plain names rather than a structured binding: clang 14 cannot capture one in a lambda.
    const std::string& label = item.key();
    const json& v = item.value();
    if (!v.is_object()) continue;
    WindowGeometry g;
    auto whole = [&](const char* key, int& into) {
      auto it = v.find(key);
      if (it == v.end() || !it->is_number_integer()) return false;
      into = it->get<int>();
      return true;
    };
    if (!whole("width", g.width) || !whole("height", g.height) || g.width <= 0 || g.height <= 0) continue;
    g.has_position = whole("x", g.x) && whole("y", g.y);
    if (auto it = v.find("maximized"); it != v.end() && it->is_boolean()) g.maximized = it->get<bool>();
    out[label] = g;
  }
  return out;
}

WindowGeometry fit_to_area(WindowGeometry g, const ScreenArea& area, int min_width, int min_height) {
  if (area.width <= 0 || area.height <= 0) return g;
  g.width = std::min(std::max(g.width, std::min(min_width, area.width)), area.width);
  g.height = std::min(std::max(g.height, std::min(min_height, area.height)), area.height);
  if (g.has_position) {
    g.x = std::clamp(g.x, area.x, area.x + area.width - g.width);
    g.y = std::clamp(g.y, area.y, area.y + area.height - g.height);
  }
  return g;
}

bool keeps_geometry(std::string_view label) {
  // An extra launcher's label holds the time it was opened: no window will ever have it again.
  return !starts_with(label, "launcher-");
}

Result<void> write_window_state(const fs::path& file, const std::map<std::string, WindowGeometry>& state) {
  json root = json::object();
  for (const auto& [label, g] : state) {
    if (!keeps_geometry(label)) continue;
    json o = {{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    if (g.has_position) o["x"] = g.x, o["y"] = g.y;
    root[label] = o;
  }
  auto text = TRY(to_pretty(root));
  return write_atomic(file, text);
}

// Reads the window's geometry now: a window that never moved sends no configure event.
void capture_geometry(Window* w) {
  if (!gtk_widget_get_realized(GTK_WIDGET(w->window))) return;
  w->geometry.maximized = gtk_window_is_maximized(w->window);
  if (w->geometry.maximized) return;  // keep the size to restore to
  gtk_window_get_size(w->window, &w->geometry.width, &w->geometry.height);
  gtk_window_get_position(w->window, &w->geometry.x, &w->geometry.y);
  w->geometry.has_position = true;
}

namespace {

// The size and position the window is left at; a size change is also the page's "window://resized".
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (!gtk_window_is_maximized(GTK_WINDOW(widget))) {
    w->geometry.width = width;
    w->geometry.height = height;
    gtk_window_get_position(GTK_WINDOW(widget), &w->geometry.x, &w->geometry.y);
    w->geometry.has_position = true;
  }
  if (width != w->last_width || height != w->last_height) {
    w->last_width = width;
    w->last_height = height;
    int scale = gtk_widget_get_scale_factor(widget);
    ojson size = ojson::object();
    size["width"] = width * scale;
    size["height"] = height * scale;
    (void)w->impl->self->emit(&w->view_label, "window://resized", size);
    if (w->handler) {
      auto handler = w->handler;  // may close the window
      handler(WindowEvent::Resized);
    }
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

}  // namespace

void follow_geometry(Window* w) {
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
}

void GtkShell::save_window_state() {
  if (!impl_->state_file) return;
  for (auto& [label, w] : impl_->windows) {
    capture_geometry(w.get());
    impl_->saved[label] = w->geometry;
  }
  auto r = write_window_state(*impl_->state_file, impl_->saved);
  if (!r.ok()) log::error("app_lib", "[window-state] cannot write: " + r.error());
}

}  // namespace pm::gtk
