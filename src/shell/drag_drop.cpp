// Files dragged from the system onto a window's own view. The view asks for the drag's URI list
// on its first motion, answers "no drop yet" until it comes, then either takes the drag (local
// files: the page hears "enter", "over" on every motion, "leave" and "drop", positions in
// physical pixels) or hands it to WebKit's own handling (anything else, such as text for the
// editor).
#include "core/json.hpp"
#include "shell/shell_impl.hpp"

namespace pm::gtk {
namespace {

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

}  // namespace

void take_file_drops(Window* w) {
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
}

}  // namespace pm::gtk
