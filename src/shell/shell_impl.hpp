#pragma once
// The shell's records that its files share (a window, its file drag, a child view, the shell's
// own state) and the hooks each file gives the others. Private to src/shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace pm::gtk {

// A page's call held for its answer (bridge.cpp).
class HeldReply;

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
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (outbox_flush) g_source_remove(outbox_flush);
    *alive = false;
  }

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
  // Events on their way to the page, in order, each "[event,payload]": delivered together at
  // most once a frame, one delivery at a time. They go with the window when it is destroyed.
  std::deque<std::shared_ptr<const std::string>> outbox;
  size_t outbox_bytes = 0;
  guint outbox_flush = 0;    // the timeout that delivers them
  gint64 last_delivery = 0;  // monotonic microseconds
  bool delivering = false;   // the page has not run the last delivery yet
  // Read by a delivery's end, which may come after the window is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// The script world of the annotation layer: its globals and its message handler are out of the
// page's reach (the page's scripts see neither), while both share the document.
inline constexpr const char* kLayerWorld = "pellow-marsk-layer";

// A page from outside laid over a window's own view.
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
  // The time of the person's last press in the view not yet spent on a launch to the desktop, a
  // download or a print (monotonic µs; 0: none). A page's script may click or print as often as
  // it likes inside one handler: one gesture allows one.
  gint64 gesture_at = 0;
  bool printing = false;
  bool dropped = false;  // closed while its print dialog ran: the print handler deletes it
  bool refused_download_logged = false;
  // Downloads under way, held: closing the tab cancels them.
  struct Transfer {
    WebKitDownload* download = nullptr;
    DownloadReport report;
    gint64 reported_at = 0;  // monotonic µs of the last progress report
  };
  std::vector<Transfer> downloads;
  std::function<void(const DownloadReport&)> on_download;

  ChildView() = default;
  ChildView(const ChildView&) = delete;
  ChildView& operator=(const ChildView&) = delete;
  ~ChildView() {
    for (Transfer& t : downloads) {
      g_signal_handlers_disconnect_by_data(t.download, this);
      webkit_download_cancel(t.download);
      g_object_unref(t.download);
    }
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
  std::uint64_t downloads_started = 0;                         // main thread only; names each one
  // One context per browser profile folder ("" for the default one), kept for the process.
  std::map<std::string, WebKitWebContext*> page_contexts;
  std::map<std::string, WindowGeometry> saved;  // from .window-state.json
  std::optional<fs::path> state_file;
  bool had_window = false;
  bool quitting = false;
  // The page number of each window's own view (`page_load`), read from any thread.
  std::mutex loads_m;
  std::map<std::string, std::uint64_t> page_loads;
  std::uint64_t pages_loaded = 0;

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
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

  bool view_trusted(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && self->trusted_origin(origin_of(uri));
  }

  void quit(bool restart) {
    if (quitting) return;
    quitting = true;
    if (self->on_quit) self->on_quit(restart);
  }

  // windows.cpp
  Result<void> create(const WindowSpec& spec);
  // bridge.cpp: the window's content manager, with the bridge's handlers and script.
  void attach_bridge(Window* w);
  std::string bridge_script(const std::string& label) const;
  void answer_call(Window* w, std::string text, WebKitScriptMessageReply* reply, JSCValue* value);
  void answer_parsed(Window* w, Result<json> parsed, const HeldReply& held);
  Result<ojson> shell_command(Window* w, const std::string& name, const json& args, bool& close_after);
  void queue_event(Window* w, std::shared_ptr<const std::string> item);
  void deliver_events(Window* w);
  void events_due(Window* w);
  // child_views.cpp
  WebKitWebContext* page_context(const std::optional<fs::path>& folder);
  Result<void> add_child(const std::string& window, const ChildViewSpec& spec);
  void drop_child(ChildView* c);
  // shell.cpp
  void serve(WebKitURISchemeRequest* request);
  WebKitWebView* automation_view();
};

// windows.cpp: the settings every view shares, and the refusal of pop-up windows.
void choose_compositing(WebKitSettings* settings, bool driven);
GtkWidget* on_view_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
// window_state.cpp: the geometry the window-state file keeps, followed as the window changes.
void capture_geometry(Window* w);
void follow_geometry(Window* w);
// drag_drop.cpp: files dragged from the system onto the window's own view.
void take_file_drops(Window* w);
// child_views.cpp: child views lie where the preview placed them.
void place_children(GtkShell::Impl* impl, GtkOverlay* overlay);
// Ends the print dialogs over `window` as their Cancel would.
void cancel_print_dialogs(GtkWidget* window);

}  // namespace pm::gtk
