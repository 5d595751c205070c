// The program's windows: a frameless GTK window holding the page's own view (and, above it, any
// child views), its resize borders, its life until it is destroyed, and the shell's window
// services the back end calls.
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_impl.hpp"

namespace pm::gtk {
namespace {

GdkRGBA rgba_of(Rgb c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0}; }

constexpr int kResizeBorder = 5;

// The work area (the monitor less the desktop's panels) of the monitor a window opens on: the one
// under its saved centre (the nearest one when that is off every screen), else the primary one.
std::optional<ScreenArea> work_area_for(const WindowGeometry& g) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (g.has_position) monitor = gdk_display_get_monitor_at_point(display, g.x + g.width / 2, g.y + g.height / 2);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return ScreenArea{r.x, r.y, r.width, r.height};
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0 && ::access(e.path().c_str(), R_OK | W_OK) == 0)
      return true;
  return false;
}

}  // namespace

// Without a GPU render node, WebKit composites its layers through a software GL; painting
// straight into the window is cheaper there in every respect: the first frame comes hundreds
// of ms sooner, each web process holds tens of MB less, and a repaint of the launcher's rows
// takes a third of the time. The user's own WEBKIT_DISABLE_COMPOSITING_MODE still decides.
// A driven program keeps compositing: the driver's screenshot of an idle view that paints
// without it never comes back.
void choose_compositing(WebKitSettings* settings, bool driven) {
  static const bool software = !has_render_node();
  if (software && !driven && !g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

GtkWidget* on_view_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no pop-up windows: outside links go to the system's opener
}

namespace {

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = w->impl;
  capture_geometry(w);
  // The view may outlive this record for a moment: nothing of it may reach the record again.
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  impl->saved[w->label] = w->geometry;
  std::string label = w->label;
  {
    std::lock_guard lock(impl->loads_m);
    impl->page_loads.erase(label);
  }
  // The child views go with the window. One whose print dialog runs has that dialog's loop on
  // the stack above: the dialog is closed, and its record goes when that loop has returned.
  bool printing = false;
  for (auto it = impl->children.begin(); it != impl->children.end();) {
    if (it->second->window == label) {
      g_signal_handlers_disconnect_by_data(it->second->view, it->second.get());
      if (it->second->printing) {
        it->second->dropped = true;
        (void)it->second.release();
        printing = true;
      }
      it = impl->children.erase(it);
    } else {
      ++it;
    }
  }
  if (printing) cancel_print_dialogs(GTK_WIDGET(w->window));
  auto handler = std::move(w->handler);
  impl->windows.erase(label);  // frees w
  if (handler) handler(WindowEvent::Destroyed);
  if (impl->windows.empty() && impl->had_window) impl->quit(false);
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  if (scale == w->last_scale) return;
  w->last_scale = scale;
  if (w->handler) {
    auto handler = w->handler;
    handler(WindowEvent::ScaleChanged);
  }
}

// Frameless windows have no border to grab: the outer few pixels of the view resize the window.
std::optional<GdkWindowEdge> edge_at(Window* w, double x, double y) {
  if (gtk_window_is_maximized(w->window)) return std::nullopt;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    default:
      return "e-resize";
  }
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto edge = edge_at(w, event->x, event->y);
  if (!edge) return FALSE;
  GdkWindow* gw = gtk_widget_get_window(widget);
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_name(*edge));
  gdk_window_set_cursor(gw, cursor);
  if (cursor) g_object_unref(cursor);
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  auto edge = edge_at(w, event->x, event->y);
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(w->window, *edge, 1, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time);
  return TRUE;
}

// The program's own views may record the microphone (dictation, voice remarks): audio only.
// Other requests keep WebKit's default answer.
gboolean on_own_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (webkit_user_media_permission_is_for_audio_device(media) &&
      !webkit_user_media_permission_is_for_video_device(media))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // every menu of the page is its own
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  log::error("app_lib::windows",
             "[webview " + w->label + "] " +
                 (reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "processus web planté"
                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "processus web à court de mémoire"
                                                                       : "processus web arrêté") +
                 ", rechargement");
  webkit_web_view_reload(view);
}

// Each document the window's own view commits is a new page: what the last one took on is no
// longer held by anyone.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Window*>(data);
  std::lock_guard lock(w->impl->loads_m);
  // Numbered across windows: a window closed and opened again under its label never shows a
  // page number that its earlier page had.
  w->impl->page_loads[w->label] = ++w->impl->pages_loaded;
}

// The view asks to be closed: the driver closing a browsing context (a window of its session, or
// all of them as its session ends), or the page's own window.close(). Nothing else closes the
// window in that case, and a program whose windows all stay open never quits.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(GTK_WIDGET(w->window));
}

}  // namespace

Result<void> GtkShell::Impl::create(const WindowSpec& spec) {
  if (windows.count(spec.label)) return Err("a window with the label `" + spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->view_label = spec.view_label.empty() ? spec.label : spec.view_label;
  if (any_view(w->view_label)) return Err("a web view with the label `" + w->view_label + "` already exists");
  w->impl = this;

  attach_bridge(w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, self->context().dev_build);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  choose_compositing(settings, self->options_.automation);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         self->options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(w->ucm);  // the view holds it
  if (self->options_.startup_probe)
    g_object_set_data_full(G_OBJECT(w->view), "pm-probe", new fs::path(*self->options_.startup_probe),
                           [](gpointer p) { delete static_cast<fs::path*>(p); });
  GdkRGBA bg = rgba_of(spec.background);
  webkit_web_view_set_background_color(w->view, &bg);
  if (!self->context().dev_build) g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(w->view, "create", G_CALLBACK(on_view_create), nullptr);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_own_permission), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  gtk_widget_add_events(GTK_WIDGET(w->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w.get());
  take_file_drops(w.get());

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_decorated(w->window, FALSE);
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(spec.min_width);
  hints.min_height = static_cast<int>(spec.min_height);
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  WindowGeometry g;
  g.width = static_cast<int>(spec.width);
  g.height = static_cast<int>(spec.height);
  if (auto it = saved.find(spec.label); it != saved.end()) g = it->second;
  g.width = std::max(g.width, hints.min_width);
  g.height = std::max(g.height, hints.min_height);
  // A geometry saved on another screen (or a default larger than this one) would put the window's
  // own buttons out of reach: it is made to fit the work area of the monitor it opens on.
  if (auto area = work_area_for(g)) {
    g = fit_to_area(g, *area, hints.min_width, hints.min_height);
    hints.min_width = std::min(hints.min_width, area->width);
    hints.min_height = std::min(hints.min_height, area->height);
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  w->geometry = g;
  gtk_window_set_default_size(w->window, g.width, g.height);
  if (g.has_position) gtk_window_move(w->window, g.x, g.y);
  GtkCssProvider* css = gtk_css_provider_new();
  auto css_text = "window { background-color: rgb(" + std::to_string(spec.background.r) + "," +
                  std::to_string(spec.background.g) + "," + std::to_string(spec.background.b) + "); }";
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (spec.centred && !g.has_position) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  w->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
  place_children(this, w->overlay);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->overlay));
  w->last_scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  follow_geometry(w.get());

  std::string uri = self->context().dev_build ? self->context().dev_url : std::string(kOrigin) + "/index.html";
  if (!spec.query.empty()) uri += "?" + spec.query;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  if (g.maximized) gtk_window_maximize(w->window);
  gtk_window_present(w->window);

  {
    std::lock_guard lock(loads_m);
    page_loads[spec.label] = 0;
  }
  windows[spec.label] = std::move(w);
  had_window = true;
  return {};
}

bool GtkShell::window_exists(const std::string& label) {
  return on_main([&] { return impl_->find(label) != nullptr; });
}

std::optional<std::uint64_t> GtkShell::page_load(const std::string& label) {
  std::lock_guard lock(impl_->loads_m);
  auto it = impl_->page_loads.find(label);
  if (it == impl_->page_loads.end()) return std::nullopt;
  return it->second;
}

bool GtkShell::focus_window(const std::string& label) {
  return on_main([&] {
    Window* w = impl_->find(label);
    if (!w) return false;
    gtk_window_deiconify(w->window);
    gtk_window_present(w->window);
    return true;
  });
}

Result<void> GtkShell::create_window(const WindowSpec& spec) {
  return on_main([&] { return impl_->create(spec); });
}

WebKitWebView* GtkShell::view_of(const std::string& label) {
  if (WebKitWebView* v = impl_->any_view(label)) return v;
  Window* w = impl_->find(label);
  return w ? w->view : nullptr;
}

void GtkShell::post_main(std::function<void()> job) { gtk::post_main(std::move(job)); }

std::optional<double> GtkShell::scale_factor(const std::string& window) {
  return on_main([&]() -> std::optional<double> {
    Window* w = impl_->find(window);
    if (!w) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  });
}

std::optional<PixelSize> GtkShell::inner_size(const std::string& window) {
  return on_main([&]() -> std::optional<PixelSize> {
    Window* w = impl_->find(window);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    return PixelSize{double(width) * scale, double(height) * scale};
  });
}

Result<PixelPoint> GtkShell::client_origin(const std::string& window) {
  return on_main([&]() -> Result<PixelPoint> {
    Window* w = impl_->find(window);
    if (!w) return Err("no window " + window);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw) return Err("the window is not shown");
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);  // logical units
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    return PixelPoint{x * scale, y * scale};
  });
}

namespace {

// One wait for the paints of a window: answered from its frame clock's after-paint. Two paints:
// the clock starts the second once the first was presented, and the first may still show a view's
// frame from before the one it was asked for.
struct PaintWait {
  std::promise<void> painted;
  GtkWidget* window = nullptr;
  gulong handler = 0;
  int left = 2;
};

void on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* wait = static_cast<PaintWait*>(data);
  if (--wait->left > 0) {
    gtk_widget_queue_draw(wait->window);
    return;
  }
  g_signal_handler_disconnect(clock, wait->handler);
  // The paint reached the X connection; the server has drawn it once it answers.
  gdk_display_sync(gdk_display_get_default());
  wait->painted.set_value();
  g_object_unref(clock);
  g_object_unref(wait->window);
  delete wait;
}

}  // namespace

bool GtkShell::await_paint(const std::string& window, std::chrono::milliseconds limit) {
  if (on_main_thread()) return false;
  std::future<void> painted;
  bool queued = on_main([&]() -> bool {
    Window* w = impl_->find(window);
    if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) return false;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(w->window));
    if (!clock) return false;
    auto* wait = new PaintWait;
    painted = wait->painted.get_future();
    g_object_ref(clock);
    wait->window = GTK_WIDGET(g_object_ref(w->window));
    wait->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), wait);
    gtk_widget_queue_draw(GTK_WIDGET(w->window));
    return true;
  });
  return queued && painted.wait_for(limit) == std::future_status::ready;
}

Result<void> GtkShell::close_window(const std::string& window) {
  return on_main([&]() -> Result<void> {
    Window* w = impl_->find(window);
    if (!w) return Err("no window " + window);
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
  });
}

void GtkShell::on_window_event(const std::string& window, std::function<void(WindowEvent)> handler) {
  on_main([&] {
    if (Window* w = impl_->find(window)) w->handler = std::move(handler);
  });
}

}  // namespace pm::gtk
