#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/updater.hpp"
#include "identity.hpp"
#include "platform/atomic.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scripts.hpp"

namespace pm::gtk {

std::string origin_of(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  auto end = uri.find_first_of("/?#", sep + 3);
  return std::string(uri.substr(0, end == std::string_view::npos ? uri.size() : end));
}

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

std::string shell_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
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

namespace {

void replace_once(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

std::string js_string(const std::string& s) { return to_compact(json(s)); }

GdkRGBA rgba_of(Rgb c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0}; }

constexpr int kResizeBorder = 5;

}  // namespace

// A drag from the system over a window's own view. Drags that carry local files are the page's
// ("webview://drag-drop"); any other is left to WebKit, as if the shell had never looked.
struct FileDrag {
  enum class State { Asking, Files, Other };
  GdkDragContext* context = nullptr;  // held, so that a later drag can never be taken for it
  State state = State::Other;
  std::vector<std::string> paths;
  int x = 0, y = 0;           // the last position, logical pixels in the view
  bool hovering = false;      // over the view now
  bool inside = false;        // the page was told "enter" and not yet "leave"
  bool drop_waiting = false;  // dropped before the paths came
  guint leave = 0;            // the "leave" to send unless a drop follows

  FileDrag() = default;
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;
  ~FileDrag() { reset(); }
  void reset() {
    if (leave) g_source_remove(leave);
    if (context) g_object_unref(context);
    context = nullptr;
    state = State::Other;
    paths.clear();
    hovering = inside = drop_waiting = false;
    leave = 0;
  }
};

struct Window {
  std::string label;
  std::string view_label;  // the label of its own view
  GtkWindow* window = nullptr;
  GtkOverlay* overlay = nullptr;  // the own view, and the child views above it
  WebKitWebView* view = nullptr;
  std::function<void(WindowEvent)> handler;
  int last_scale = 0;
  WebKitUserContentManager* ucm = nullptr;
  WindowGeometry geometry;  // last known, for the window-state file
  int last_width = 0, last_height = 0;
  bool minimized = false;
  FileDrag drag;
  GtkShell::Impl* impl = nullptr;
};

// A page from outside laid over a window's own view.
// The script world of the annotation layer: its globals and its message handler are out of the
// page's reach (the page's scripts see neither), while both share the document.
constexpr const char* kLayerWorld = "pellow-marsk-layer";

struct ChildView {
  std::string label;
  std::string window;
  WebKitWebView* view = nullptr;
  GdkRectangle rect{0, 0, 1, 1};  // logical pixels inside the window
  std::function<bool(const std::string&)> on_navigation;
  std::function<void(const std::string&, const std::string&)> on_load_failed;
  Opener* opener = nullptr;
  std::function<void(const std::string&)> on_layer_message;
  WebKitUserContentManager* ucm = nullptr;  // held while the layer's messages are listened to

  ChildView() = default;
  ChildView(const ChildView&) = delete;
  ChildView& operator=(const ChildView&) = delete;
  ~ChildView() {
    if (!ucm) return;
    g_signal_handlers_disconnect_by_data(ucm, this);
    g_object_unref(ucm);
  }
};

struct GtkShell::Impl {
  // Windows still open when the shell goes are destroyed with it: their views would otherwise
  // go on delivering calls and signals to records that no longer exist.
  ~Impl() {
    for (auto& [_, c] : children) g_signal_handlers_disconnect_by_data(c->view, c.get());
    children.clear();
    auto open = std::move(windows);
    for (auto& [_, w] : open) {
      g_signal_handlers_disconnect_by_data(w->ucm, w.get());
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      gtk_widget_destroy(GTK_WIDGET(w->window));
    }
  }

  GtkShell* self = nullptr;
  AppHandle app;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;      // main thread only
  std::map<std::string, std::unique_ptr<ChildView>> children;  // main thread only
  // One context per browser profile folder ("" for the default one), kept for the process.
  std::map<std::string, WebKitWebContext*> page_contexts;
  std::map<std::string, WindowGeometry> saved;  // from .window-state.json
  std::optional<fs::path> state_file;
  bool had_window = false;
  bool quitting = false;

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find_view(WebKitWebView* view) {
    for (auto& [_, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }
  ChildView* find_child(const std::string& label) {
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.get();
  }
  ChildView* find_child(GtkWidget* widget) {
    for (auto& [_, c] : children)
      if (GTK_WIDGET(c->view) == widget) return c.get();
    return nullptr;
  }
  // Any web view by its label: a window's own or a child.
  WebKitWebView* any_view(const std::string& label) {
    if (ChildView* c = find_child(label)) return c->view;
    for (auto& [_, w] : windows)
      if (w->view_label == label) return w->view;
    return nullptr;
  }
  WebKitWebContext* page_context(const std::optional<fs::path>& folder);
  Result<void> add_child(const std::string& window, const ChildViewSpec& spec);
  void drop_child(ChildView* c);

  bool view_trusted(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && self->trusted_origin(origin_of(uri));
  }

  void quit(bool restart) {
    if (quitting) return;
    quitting = true;
    if (self->on_quit) self->on_quit(restart);
  }

  Result<void> create(const WindowSpec& spec);
  void answer_call(Window* w, const std::string& text, WebKitScriptMessageReply* reply, JSCValue* value);
  Result<ojson> window_command(Window* w, const std::string& name, const json& args, bool& close_after);
  void updater_command(Window* w, const std::string& name, const json& args, WebKitScriptMessageReply* reply,
                       JSCValue* value);
  void serve(WebKitURISchemeRequest* request);
  std::string bridge_script(const std::string& label) const;
  WebKitWebView* automation_view();
};

namespace {

bool has_render_node() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0 && ::access(e.path().c_str(), R_OK | W_OK) == 0)
      return true;
  return false;
}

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

void reply_text(WebKitScriptMessageReply* reply, JSCValue* anchor, const std::string& text) {
  JSCContext* ctx = jsc_value_get_context(anchor);
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// {"ok": answer} or {"err": text}. The answer is written straight into the envelope's text:
// copying a large answer into an envelope object first cost as much as writing it.
std::string result_text(const Result<ojson>& r) {
  if (r.ok()) return "{\"ok\":" + to_compact(r.value()) + "}";
  ojson o = ojson::object();
  o["err"] = r.error();
  return to_compact(o);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text ? text : "";
  g_free(text);
  w->impl->answer_call(w, message, reply, value);
  return TRUE;
}

gboolean on_dialog(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string message = text ? text : "";
  g_free(text);
  if (!w->impl->view_trusted(w->view)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  auto parsed = parse_strict(message);
  if (!parsed.ok() || !parsed->is_object() || !parsed->value("kind", json()).is_string()) {
    webkit_script_message_reply_return_error_message(reply, "bad dialog request");
    return TRUE;
  }
  std::string kind = (*parsed)["kind"].get<std::string>();
  std::string body = parsed->value("text", json("")).is_string() ? (*parsed)["text"].get<std::string>() : "";
  Dialogs* dialogs = w->impl->app->dialogs();
  webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  // The dialog waits on a worker so that the window keeps drawing meanwhile.
  auto submitted = blocking_pool().submit([dialogs, kind, body, reply, value] {
    bool answer = false;
    if (dialogs) {
      if (kind == "confirm")
        answer = dialogs->confirm(identity::kProduct, body);
      else
        dialogs->message(identity::kProduct, body);
    }
    gtk::post_main([reply, value, answer] {
      reply_text(reply, value, answer ? "true" : "false");
      webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    });
  });
  if (!submitted.ok()) {
    webkit_script_message_reply_return_error_message(reply, submitted.error().c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(value);
  }
  return TRUE;
}

gboolean on_open(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string url = text ? text : "";
  g_free(text);
  auto scheme = to_lower(url.substr(0, url.find(':') + 1));
  bool allowed = scheme == "http:" || scheme == "https:" || scheme == "mailto:" || scheme == "tel:";
  if (!w->impl->view_trusted(w->view) || !allowed) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  if (Opener* opener = w->impl->app->opener()) {
    (void)blocking_pool().submit([opener, url] {
      auto r = opener->open_url(url);
      if (!r.ok()) log::error("app_lib", "[opener] " + r.error());
    });
  }
  reply_text(reply, value, "null");
  return TRUE;
}

gboolean on_probe(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* path = static_cast<fs::path*>(g_object_get_data(G_OBJECT(w->view), "pm-probe"));
  if (path) {
    std::ofstream out(*path, std::ios::app);
    out << w->label << " " << now_ms() << "\n";
  }
  reply_text(reply, value, "null");
  return TRUE;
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
  // The child views go with the window.
  for (auto it = impl->children.begin(); it != impl->children.end();) {
    if (it->second->window == label) {
      g_signal_handlers_disconnect_by_data(it->second->view, it->second.get());
      it = impl->children.erase(it);
    } else {
      ++it;
    }
  }
  auto handler = std::move(w->handler);
  impl->windows.erase(label);  // frees w
  if (handler) handler(WindowEvent::Destroyed);
  if (impl->windows.empty() && impl->had_window) impl->quit(false);
}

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

// Child views lie where the preview placed them, not where the overlay would centre them.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  ChildView* c = impl->find_child(widget);
  if (!c) return FALSE;
  *allocation = c->rect;
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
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

// Previewed pages get no device, location or notification: whatever they ask is refused.
gboolean on_page_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // every menu of the page is its own
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no pop-up windows: outside links go to the system's opener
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

// Files dragged from the system. The own view asks for the drag's URI list on its first motion,
// answers "no drop yet" until it comes, then either takes the drag (local files: the page hears
// "enter", "over" on every motion, "leave" and "drop", positions in physical pixels) or hands it
// to WebKit's own handling (anything else, such as text for the editor).

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uris(GdkDragContext* context) {
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list()) return true;
  return false;
}

// Local paths of the list's file:// URIs; other URIs, other hosts' files and names that are not
// UTF-8 (the page cannot name them) are left out.
std::vector<std::string> local_paths(GtkSelectionData* selection) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
    if (path && local && g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

GdkDragAction drop_action(GdkDragContext* context) {
  GdkDragAction offered = gdk_drag_context_get_actions(context);
  if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
  if (offered & GDK_ACTION_LINK) return GDK_ACTION_LINK;
  return gdk_drag_context_get_suggested_action(context);
}

void send_drag(Window* w, const char* type) {
  const FileDrag& d = w->drag;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  ojson position = ojson::object();
  position["x"] = d.x * scale;
  position["y"] = d.y * scale;
  ojson paths = ojson::array();
  if (std::string_view(type) != "leave")
    for (const auto& p : d.paths) paths.push_back(p);
  ojson payload = ojson::object();
  payload["type"] = type;
  payload["position"] = position;
  payload["paths"] = paths;
  (void)w->impl->self->emit(&w->view_label, "webview://drag-drop", payload);
}

void finish_drop(Window* w, guint time) {
  send_drag(w, "drop");
  gtk_drag_finish(w->drag.context, TRUE, FALSE, time);
  w->drag.reset();
}

gboolean send_leave(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->drag.leave = 0;
  w->drag.inside = false;
  send_drag(w, "leave");
  return G_SOURCE_REMOVE;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  FileDrag& d = w->drag;
  if (d.context != context) {
    if (d.leave) {  // the previous drag's "leave" goes first
      g_source_remove(d.leave);
      send_leave(w);
    }
    d.reset();
    d.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    d.state = w->impl->view_trusted(w->view) && offers_uris(context) ? FileDrag::State::Asking : FileDrag::State::Other;
    if (d.state == FileDrag::State::Asking) gtk_drag_get_data(widget, context, uri_list(), time);
  }
  if (d.state == FileDrag::State::Other) return FALSE;
  if (d.leave) {  // back over the view before the "leave" went out
    g_source_remove(d.leave);
    d.leave = 0;
  }
  d.x = x, d.y = y;
  d.hovering = true;
  if (d.state == FileDrag::State::Asking) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  gdk_drag_status(context, drop_action(context), time);
  if (!d.inside) {
    d.inside = true;
    send_drag(w, "enter");
  }
  send_drag(w, "over");
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  FileDrag& d = w->drag;
  if (d.context != context || d.state != FileDrag::State::Asking) return;  // WebKit's own request
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  d.paths = local_paths(selection);
  if (d.paths.empty()) {
    d.state = FileDrag::State::Other;
    if (d.drop_waiting) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      d.reset();
    } else if (d.hovering) {
      // WebKit takes the drag from here, as if from its first motion.
      gboolean handled = FALSE;
      g_signal_emit_by_name(widget, "drag-motion", context, d.x, d.y, time, &handled);
    }
    return;
  }
  d.state = FileDrag::State::Files;
  if (d.drop_waiting) return finish_drop(w, time);
  if (!d.hovering) return;
  gdk_drag_status(context, drop_action(context), time);
  d.inside = true;
  send_drag(w, "enter");
  send_drag(w, "over");
}

// GTK also sends this just before a drop: the "leave" waits for the main loop's next turn and
// is dropped when the drop came meanwhile.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  FileDrag& d = w->drag;
  if (d.context != context || d.state == FileDrag::State::Other) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  d.hovering = false;
  if (d.inside && !d.leave) d.leave = g_idle_add(send_leave, w);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  FileDrag& d = w->drag;
  if (d.context != context || d.state == FileDrag::State::Other) return FALSE;
  if (d.leave) {
    g_source_remove(d.leave);
    d.leave = 0;
  }
  d.x = x, d.y = y;
  if (d.state == FileDrag::State::Asking) {
    d.drop_waiting = true;
    return TRUE;
  }
  finish_drop(w, time);
  return TRUE;
}

// The view asks to be closed: the driver closing a browsing context (a window of its session, or
// all of them as its session ends), or the page's own window.close(). Nothing else closes the
// window in that case, and a program whose windows all stay open never quits.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(GTK_WIDGET(w->window));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve(request);
}

}  // namespace

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->context(), path ? path : "");
  if (!served.ok()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (served->csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string GtkShell::Impl::bridge_script(const std::string& label) const {
  std::string script = kBridgeScript;
  json trusted = json::array({kOrigin});
  if (self->context().dev_build) trusted.push_back(origin_of(self->context().dev_url));
  replace_once(script, "TRUSTED", to_compact(trusted));
  replace_once(script, "LABEL", js_string(label));
  replace_once(script, "PROBE", self->options_.startup_probe ? kProbeScript : "");
  return script;
}

void GtkShell::Impl::answer_call(Window* w, const std::string& text, WebKitScriptMessageReply* reply, JSCValue* value) {
  // The bridge answers only the program's own page, whatever the view has navigated to since.
  if (!view_trusted(w->view)) {
    reply_text(reply, value, result_text(Err("commands are not available to this page")));
    return;
  }
  auto parsed = parse_strict(text);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply_text(reply, value, result_text(Err("invalid command message")));
    return;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  json args = parsed->contains("args") ? (*parsed)["args"] : json::object();

  if (starts_with(name, "plugin:updater|") && plugin_command_allowed(name)) {
    updater_command(w, name, args, reply, value);
    return;
  }
  if (starts_with(name, "plugin:")) {
    bool close_after = false;
    Result<ojson> r = plugin_command_allowed(name) ? window_command(w, name, args, close_after)
                                                   : Result<ojson>(Err(name + " not allowed"));
    reply_text(reply, value, result_text(r));
    if (close_after) {
      GtkWindow* win = w->window;
      gtk::post_main([this, win] {
        for (auto& [_, other] : windows)
          if (other->window == win) gtk_window_close(win);
      });
    }
    return;
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  Call call;
  call.command = name;
  call.payload = std::move(args);
  call.window_label = w->label;
  call.reply = [reply, value](Result<ojson> r) {
    auto answer = result_text(r);
    gtk::post_main([reply, value, answer] {
      reply_text(reply, value, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    });
  };
  // Every body runs on a worker: the main thread only turns the event loop.
  auto shared = std::make_shared<Call>(std::move(call));
  auto app_handle = app;
  const CommandTable* commands = self->options_.commands;
  if (!commands) {
    shared->reply(Err("Command " + shared->command + " not found"));
    return;
  }
  auto submitted =
      task_pool().submit([app_handle, shared, commands] { dispatch(*commands, app_handle, std::move(*shared)); });
  if (!submitted.ok()) shared->reply(Err("task cancelled: " + submitted.error()));
}

void GtkShell::Impl::updater_command(Window* w, const std::string& name, const json& args,
                                     WebKitScriptMessageReply* reply, JSCValue* value) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(value);
  auto answer = [reply, value](Result<ojson> r) {
    auto text = result_text(r);
    gtk::post_main([reply, value, text] {
      reply_text(reply, value, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    });
  };
  std::string cmd = name.substr(name.find('|') + 1);
  auto app_handle = app;
  GtkShell* shell = self;
  std::string label = w->label;
  auto submitted = task_pool().submit([=] {
    auto updater = app_handle ? app_handle->state<SelfUpdater>() : nullptr;
    if (!updater) return answer(Err(kNoSelfUpdater));
    if (cmd == "check") return answer(updater->check());
    if (cmd == "download_and_install") {
      auto rid = args.is_object() ? args.find("rid") : args.end();
      if (rid == args.end() || !rid->is_number_unsigned())
        return answer(Err("invalid args `rid` for command `download_and_install`"));
      std::uint64_t id = rid->get<std::uint64_t>();
      // Progress goes to the calling window only.
      auto done = updater->download_and_install(id, [&](const ojson& event) {
        ojson payload = event;
        payload["rid"] = id;
        (void)shell->emit(&label, "updater://progress", payload);
      });
      if (!done.ok()) return answer(Err(done.error()));
      return answer(ojson(nullptr));
    }
    // The package is verified and installed in one step, never kept half-way.
    answer(Err(name + " is not supported by this shell: use plugin:updater|download_and_install"));
  });
  if (!submitted.ok()) answer(Err("task cancelled: " + submitted.error()));
}

Result<ojson> GtkShell::Impl::window_command(Window* w, const std::string& name, const json& args, bool& close_after) {
  std::string cmd = name.substr(name.find('|') + 1);
  std::string plugin = name.substr(7, name.find('|') - 7);
  GtkWindow* win = w->window;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  auto size_json = [&](int width, int height) {
    ojson o = ojson::object();
    o["width"] = width * scale;
    o["height"] = height * scale;
    return o;
  };
  if (plugin == "window") {
    if (cmd == "set_title") {
      auto it = args.find("title");
      if (!args.is_object() || it == args.end() || !it->is_string())
        return Err("invalid args `title` for command `set_title`: command set_title missing required key title");
      gtk_window_set_title(win, it->get<std::string>().c_str());
      return ojson(nullptr);
    }
    if (cmd == "title") return ojson(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (cmd == "minimize") return gtk_window_iconify(win), ojson(nullptr);
    if (cmd == "unminimize") return gtk_window_deiconify(win), ojson(nullptr);
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      return ojson(nullptr);
    }
    if (cmd == "close") {
      close_after = true;
      return ojson(nullptr);
    }
    if (cmd == "start_dragging") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return ojson(nullptr);
    }
    if (cmd == "is_maximized") return ojson(static_cast<bool>(gtk_window_is_maximized(win)));
    if (cmd == "is_minimized") return ojson(w->minimized);
    if (cmd == "is_focused") return ojson(static_cast<bool>(gtk_window_is_active(win)));
    if (cmd == "is_visible") return ojson(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(win))));
    if (cmd == "is_decorated") return ojson(static_cast<bool>(gtk_window_get_decorated(win)));
    if (cmd == "is_resizable" || cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" ||
        cmd == "is_enabled")
      return ojson(true);
    if (cmd == "is_fullscreen" || cmd == "is_always_on_top") return ojson(false);
    if (cmd == "scale_factor") return ojson(scale);
    if (cmd == "inner_size" || cmd == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      return size_json(width, height);
    }
    if (cmd == "inner_position" || cmd == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      ojson o = ojson::object();
      o["x"] = x * scale;
      o["y"] = y * scale;
      return o;
    }
  } else if (plugin == "process" && cmd == "restart") {
    quit(true);
    return ojson(nullptr);
  } else if (plugin == "app") {
    if (cmd == "version") return ojson(self->context().version);
    if (cmd == "shell_version") return ojson(shell_version());
    if (cmd == "identifier") return ojson(self->context().identifier);
    if (cmd == "supports_multiple_windows") return ojson(true);
  }
  return Err(name + " is not supported by this shell");
}

Result<void> GtkShell::Impl::create(const WindowSpec& spec) {
  if (windows.count(spec.label)) return Err("a window with the label `" + spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->view_label = spec.view_label.empty() ? spec.label : spec.view_label;
  if (any_view(w->view_label)) return Err("a web view with the label `" + w->view_label + "` already exists");
  w->impl = this;

  w->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm_dialog", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm_open", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::pm", G_CALLBACK(on_call), w.get());
  g_signal_connect(w->ucm, "script-message-with-reply-received::pm_dialog", G_CALLBACK(on_dialog), w.get());
  g_signal_connect(w->ucm, "script-message-with-reply-received::pm_open", G_CALLBACK(on_open), w.get());
  if (self->options_.startup_probe) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm_probe", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::pm_probe", G_CALLBACK(on_probe), w.get());
  }
  auto script_text = bridge_script(w->view_label);
  WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);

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
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_own_permission), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  gtk_widget_add_events(GTK_WIDGET(w->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());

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
  g_signal_connect(w->overlay, "get-child-position", G_CALLBACK(on_child_position), this);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->overlay));
  w->last_scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());

  std::string uri = self->context().dev_build ? self->context().dev_url : std::string(kOrigin) + "/index.html";
  if (!spec.query.empty()) uri += "?" + spec.query;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  if (g.maximized) gtk_window_maximize(w->window);
  gtk_window_present(w->window);

  windows[spec.label] = std::move(w);
  had_window = true;
  return {};
}

WebKitWebView* GtkShell::Impl::automation_view() {
  // The driver's first window is the launcher that the set-up left to it; later ones are
  // further launchers.
  const auto& options = self->options_;
  if (!options.open_launcher) return nullptr;
  const std::string& first = options.launcher_label;
  std::string label = find(first) ? first + "-" + std::to_string(now_ms()) : first;
  auto r = options.open_launcher(app, label);
  if (!r.ok()) {
    log::error("app_lib::windows", "[automation] " + r.error());
    return nullptr;
  }
  Window* w = find(label);
  return w ? w->view : nullptr;
}

namespace {

WebKitWebView* on_automation_create(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell::Impl*>(data)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, identity::kProduct);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(identity::kVersion, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create), data);
}

// Every window of the program (and every dialog) gets the icon at each size it was drawn at:
// the window manager picks the one that fits the task bar, Alt+Tab or the title.
void set_default_icons(std::span<const WindowIcon> icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                                 icon.size * 4, nullptr, nullptr);
    list = g_list_append(list, pixbuf);
  }
  if (list) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

GtkShell::GtkShell(AppHandle app, AppContext context, ShellOptions options)
    : app_(std::move(app)),
      context_(std::move(context)),
      options_(std::move(options)),
      impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->app = app_;
  WebKitWebsiteDataManager* data = nullptr;
  if (auto folder = app_->local_data_folder()) {
    auto base = (*folder / "webview").string();
    auto cache = (*folder / "webview-cache").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  }
  impl_->context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl_->context, kScheme, on_scheme_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  if (auto folder = app_->app_config_folder()) {
    impl_->state_file = *folder / ".window-state.json";
    impl_->saved = read_window_state(*impl_->state_file);
  }
  set_default_icons(context_.window_icons);
}

GtkShell::~GtkShell() = default;

bool GtkShell::trusted_origin(std::string_view origin) const {
  if (origin == kOrigin) return true;
  return context_.dev_build && origin == origin_of(context_.dev_url);
}

bool GtkShell::window_exists(const std::string& label) {
  return on_main([&] { return impl_->find(label) != nullptr; });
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

Result<void> GtkShell::emit(const std::string* label, const std::string& event, const ojson& payload) {
  std::optional<std::string> target = label ? std::optional<std::string>(*label) : std::nullopt;
  std::string script = "window.__PM_EMIT__&&window.__PM_EMIT__(" + js_string(event) + "," + to_compact(payload) + ")";
  auto deliver = [this, target, script] {
    for (auto& [l, w] : impl_->windows) {
      if (target && w->view_label != *target) continue;
      // A page from elsewhere could define the dispatcher itself; it hears nothing.
      if (!impl_->view_trusted(w->view)) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  // On the main thread (a page's layer posting) at once: nothing is left queued behind.
  if (gtk::on_main_thread())
    deliver();
  else
    gtk::post_main(deliver);
  return {};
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

WebKitWebView* GtkShell::view_of(const std::string& label) {
  if (WebKitWebView* v = impl_->any_view(label)) return v;
  Window* w = impl_->find(label);
  return w ? w->view : nullptr;
}

// Child web views.

namespace {

// Addresses a page view loads itself; any other scheme (mailto:, tel:, an application's own)
// belongs to the desktop.
bool page_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "about", "data", "blob"})
    if (scheme == s) return true;
  return false;
}

gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the annotation layer turns these into tabs
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* c = static_cast<ChildView*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string address = uri ? uri : "";
  auto colon = address.find(':');
  std::string scheme = to_lower(address.substr(0, colon == std::string::npos ? 0 : colon));
  if (page_scheme(scheme)) return FALSE;
  // The page stays where it is. A link the user followed opens in the desktop's application for
  // its scheme; files, scripts and whatever a page tries by itself go nowhere.
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_is_user_gesture(action);
  if (followed && c->opener && scheme != "file" && scheme != "javascript" && scheme != kScheme && !scheme.empty() && address.front() != '-') {
    Opener* opener = c->opener;
    (void)blocking_pool().submit([opener, address] {
      auto r = opener->open_url(address);
      if (!r.ok()) log::error("app_lib", "[opener] " + r.error());
    });
  } else {
    log::warn("app_lib::windows", "[webview " + c->label + "] adresse non ouverte : " + address.substr(0, 200));
  }
  return TRUE;
}

// The web view's own error page is bare, white and English: the view shows an empty page and the
// program says what went wrong in its own words. A load the program or the page cancelled is no
// failure.
gboolean on_child_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  if (!error || error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return FALSE;
  std::string kind = "other";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    kind = "refused";
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    kind = "timeout";
  else if (error->domain == G_RESOLVER_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND))
    kind = "host";
  else if (error->domain == G_TLS_ERROR)
    kind = "tls";
  std::string address = uri ? uri : "";
  log::warn("app_lib::windows", "[webview " + c->label + "] chargement impossible : " + address.substr(0, 200) + " (" +
                                    (error->message ? error->message : "") + ")");
  webkit_web_view_load_alternate_html(view, "<!doctype html><meta name=\"color-scheme\" content=\"light dark\">",
                                      address.c_str(), nullptr);
  if (c->on_load_failed) {
    auto handler = c->on_load_failed;  // the handler may close the view
    handler(address, kind);
  }
  return TRUE;
}

gboolean on_child_tls_failed(WebKitWebView* view, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  std::string address = uri ? uri : "";
  webkit_web_view_load_alternate_html(view, "<!doctype html><meta name=\"color-scheme\" content=\"light dark\">",
                                      address.c_str(), nullptr);
  if (c->on_load_failed) {
    auto handler = c->on_load_failed;
    handler(address, "tls");
  }
  return TRUE;
}

// The main frame's address: its navigations, redirects and in-page moves. Policy decisions
// cannot tell a frame's navigation from the page's, so they are not used for this.
void on_child_uri(GObject* object, GParamSpec*, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
  if (!uri || !*uri || !c->on_navigation) return;
  auto handler = c->on_navigation;  // the handler may close the view
  (void)handler(uri);
}

// A post of the annotation layer: one JSON text, handed on as it came.
void on_layer_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!c->on_layer_message || !value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (!text) return;
  std::string message(text);
  g_free(text);
  auto handler = c->on_layer_message;  // the handler may close the view
  handler(message);
}

void on_child_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  log::error("app_lib::windows", "[webview " + c->label + "] processus web arrêté, rechargement");
  webkit_web_view_reload(view);
}

}  // namespace

WebKitWebContext* GtkShell::Impl::page_context(const std::optional<fs::path>& folder) {
  std::string key = folder ? folder->string() : "";
  if (auto it = page_contexts.find(key); it != page_contexts.end()) return it->second;
  WebKitWebContext* ctx = nullptr;
  if (folder) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    auto data = folder->string();
    auto cache = (*folder / "cache").string();
    auto* manager =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr));
    // WebKit keeps cookies in memory unless told where to store them.
    auto cookies = (*folder / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    ctx = webkit_web_context_new();
  }
  // No program scheme and no automation here: these contexts only ever show outside pages.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  page_contexts[key] = ctx;
  return ctx;
}

Result<void> GtkShell::Impl::add_child(const std::string& window, const ChildViewSpec& spec) {
  Window* w = find(window);
  if (!w) return Err("no window " + window);
  if (any_view(spec.label)) return Err("a web view with the label `" + spec.label + "` already exists");
  auto c = std::make_unique<ChildView>();
  c->label = spec.label;
  c->window = window;
  c->on_navigation = spec.on_navigation;
  c->on_load_failed = spec.on_load_failed;
  c->opener = app ? app->opener() : nullptr;
  c->rect = GdkRectangle{static_cast<int>(std::lround(spec.x)), static_cast<int>(std::lround(spec.y)),
                         std::max(1, static_cast<int>(std::lround(spec.width))),
                         std::max(1, static_cast<int>(std::lround(spec.height)))};

  // The page's own content manager: nothing of the bridge exists in previewed pages. The
  // layer runs in a world of its own, the only one where its message handler exists.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!spec.script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(spec.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLayerWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  if (!spec.page_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(spec.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  if (spec.on_layer_message) {
    c->on_layer_message = spec.on_layer_message;
    c->ucm = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(ucm));
    g_signal_connect(ucm, "script-message-received::pm_layer", G_CALLBACK(on_layer_message), c.get());
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "pm_layer", kLayerWorld);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, self->context().dev_build);
  choose_compositing(settings, self->options_.automation);
  c->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(spec.data_folder),
                                         "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(c->view, "decide-policy", G_CALLBACK(on_child_policy), c.get());
  g_signal_connect(c->view, "notify::uri", G_CALLBACK(on_child_uri), c.get());
  g_signal_connect(c->view, "load-failed", G_CALLBACK(on_child_load_failed), c.get());
  g_signal_connect(c->view, "load-failed-with-tls-errors", G_CALLBACK(on_child_tls_failed), c.get());
  g_signal_connect(c->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(c->view, "permission-request", G_CALLBACK(on_page_permission), nullptr);
  g_signal_connect(c->view, "web-process-terminated", G_CALLBACK(on_child_terminated), c.get());
  gtk_overlay_add_overlay(w->overlay, GTK_WIDGET(c->view));
  gtk_widget_show(GTK_WIDGET(c->view));
  webkit_web_view_load_uri(c->view, spec.url.c_str());
  children[spec.label] = std::move(c);
  return {};
}

void GtkShell::Impl::drop_child(ChildView* c) {
  g_signal_handlers_disconnect_by_data(c->view, c);
  gtk_widget_destroy(GTK_WIDGET(c->view));
  children.erase(c->label);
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

Result<void> GtkShell::add_child_view(const std::string& window, const ChildViewSpec& spec) {
  return on_main([&] { return impl_->add_child(window, spec); });
}

bool GtkShell::view_exists(const std::string& view) {
  return on_main([&] { return impl_->any_view(view) != nullptr; });
}

Result<void> GtkShell::place_view(const std::string& view, double x, double y, double width, double height) {
  return on_main([&]() -> Result<void> {
    ChildView* c = impl_->find_child(view);
    if (!c) {
      // A window's own view always fills its window.
      if (impl_->any_view(view)) return {};
      return Err("no web view " + view);
    }
    c->rect = GdkRectangle{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                           std::max(1, static_cast<int>(std::lround(width))),
                           std::max(1, static_cast<int>(std::lround(height)))};
    if (Window* w = impl_->find(c->window)) gtk_widget_queue_resize(GTK_WIDGET(w->overlay));
    return {};
  });
}

Result<void> GtkShell::show_view(const std::string& view) {
  return on_main([&]() -> Result<void> {
    WebKitWebView* v = impl_->any_view(view);
    if (!v) return Err("no web view " + view);
    gtk_widget_show(GTK_WIDGET(v));
    return {};
  });
}

Result<void> GtkShell::hide_view(const std::string& view) {
  return on_main([&]() -> Result<void> {
    WebKitWebView* v = impl_->any_view(view);
    if (!v) return Err("no web view " + view);
    gtk_widget_hide(GTK_WIDGET(v));
    return {};
  });
}

Result<void> GtkShell::close_view(const std::string& view) {
  return on_main([&]() -> Result<void> {
    ChildView* c = impl_->find_child(view);
    if (!c) return Err("no web view " + view);
    impl_->drop_child(c);
    return {};
  });
}

Result<void> GtkShell::focus_view(const std::string& view) {
  return on_main([&]() -> Result<void> {
    WebKitWebView* v = impl_->any_view(view);
    if (!v) return Err("no web view " + view);
    gtk_widget_grab_focus(GTK_WIDGET(v));
    return {};
  });
}

Result<void> GtkShell::navigate_view(const std::string& view, const std::string& url) {
  return on_main([&]() -> Result<void> {
    ChildView* c = impl_->find_child(view);
    if (!c) return Err("no web view " + view);
    webkit_web_view_load_uri(c->view, url.c_str());
    return {};
  });
}

Result<void> GtkShell::evaluate(const std::string& view, const std::string& script) {
  return on_main([&]() -> Result<void> {
    ChildView* c = impl_->find_child(view);
    if (!c) return Err("no web view " + view);
    // Page views run the program's scripts in the layer's world, where its functions live.
    webkit_web_view_evaluate_javascript(c->view, script.c_str(), -1, kLayerWorld, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

}  // namespace pm::gtk
