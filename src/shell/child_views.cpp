// Child views: pages from outside laid over a window's own view (the preview's tabs), each in
// the web context of its browser profile, with no bridge and no program scheme.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_impl.hpp"

namespace pm::gtk {
namespace {

// Addresses a page view loads itself; any other scheme (mailto:, tel:, an application's own)
// belongs to the desktop.
bool page_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "about", "data", "blob"})
    if (scheme == s) return true;
  return false;
}

// How long a press stays usable for what the page asks in response to it.
constexpr gint64 kGestureWindow = 5 * G_USEC_PER_SEC;

// Spends the person's last press: true when there was one, recent enough.
bool take_gesture(ChildView* c) {
  bool fresh = c->gesture_at != 0 && g_get_monotonic_time() - c->gesture_at <= kGestureWindow;
  c->gesture_at = 0;
  return fresh;
}

gboolean on_child_press(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ChildView*>(data)->gesture_at = g_get_monotonic_time();
  return FALSE;
}

std::string page_source(const ChildView* c) { return "page " + c->label; }

gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* c = static_cast<ChildView*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string address = uri ? uri : "";
  auto colon = address.find(':');
  std::string scheme = to_lower(address.substr(0, colon == std::string::npos ? 0 : colon));
  // A new window of the web: the annotation layer turns it into a tab. One of another scheme (a
  // mailto: link with target=_blank, window.open of a mailto:) goes to the desktop like a link.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && page_scheme(scheme)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (page_scheme(scheme)) return FALSE;
  // The page stays where it is. A link the user followed opens in the desktop's application for
  // its scheme; files, scripts and whatever a page tries by itself go nowhere.
  webkit_policy_decision_ignore(decision);
  // The action's own flag stays set for every click a handler makes: one launch per press.
  bool followed = webkit_navigation_action_is_user_gesture(action) && take_gesture(c);
  if (followed && c->opener && scheme != "file" && scheme != "javascript" && scheme != kScheme && !scheme.empty() &&
      address.front() != '-') {
    Opener* opener = c->opener;
    (void)blocking_pool().submit([opener, address] {
      auto r = opener->open_url(address);
      if (!r.ok()) log::error("app_lib", "[opener] " + r.error());
    });
  } else {
    log::warn_from(page_source(c), "app_lib::windows",
                   "[webview " + c->label + "] adresse non ouverte : " + lossy_utf8(address.substr(0, 200)));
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

// Previewed pages get no device, location or notification: whatever they ask is refused.
gboolean on_page_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

ChildView* child_of(GtkShell::Impl* impl, WebKitWebView* view) {
  for (auto& [_, c] : impl->children)
    if (c->view == view) return c.get();
  return nullptr;
}

std::string size_text(guint64 bytes) {
  if (bytes == 0) return "";
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  return u == 0 ? std::to_string(bytes) + " B" : fmt::format("{:.1f} {}", v, units[u]);
}

// How often a download's progress is told at most.
constexpr gint64 kProgressEvery = G_USEC_PER_SEC / 4;

ChildView::Transfer* transfer_of(ChildView* c, WebKitDownload* download) {
  for (auto& t : c->downloads)
    if (t.download == download) return &t;
  return nullptr;
}

ChildView::Transfer* transfer_of(ChildView* c, const std::string& id) {
  for (auto& t : c->downloads)
    if (t.report.id == id) return &t;
  return nullptr;
}

void report_download(ChildView* c, const DownloadReport& report) {
  if (!c->on_download) return;
  auto handler = c->on_download;  // the handler may close the view
  handler(report);
}

// Lets go of a download the view holds; a report of its end goes first.
void release_download(ChildView* c, WebKitDownload* download, const char* state) {
  auto it = std::find_if(c->downloads.begin(), c->downloads.end(),
                         [download](const ChildView::Transfer& t) { return t.download == download; });
  if (it == c->downloads.end()) return;
  DownloadReport report = it->report;
  report.state = state;
  if (report.state == "done") {
    report.received = webkit_download_get_received_data_length(download);
    report.total = report.received;
  }
  c->downloads.erase(it);
  g_signal_handlers_disconnect_by_data(download, c);
  g_object_unref(download);
  report_download(c, report);
}

void on_download_data(WebKitDownload* download, guint64, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  ChildView::Transfer* t = transfer_of(c, download);
  if (!t) return;
  t->report.received = webkit_download_get_received_data_length(download);
  gint64 now = g_get_monotonic_time();
  if (now - t->reported_at < kProgressEvery) return;
  t->reported_at = now;
  DownloadReport report = t->report;
  report_download(c, report);
}

// "failed" comes before "finished" when the download could not end well.
void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  release_download(
      c, download,
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) ? "cancelled" : "failed");
}

void on_download_over(WebKitDownload* download, gpointer data) {
  release_download(static_cast<ChildView*>(data), download, "done");
}

std::string downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string downloads = dir ? dir : std::string(g_get_home_dir()) + "/Downloads";
  if (!g_file_test(downloads.c_str(), G_FILE_TEST_IS_DIR)) downloads = g_get_home_dir();
  return downloads;
}

// The person chooses where the file goes (the desktop's Downloads folder to begin with), with the
// name and size in the chooser's title; their Cancel ends the download before a byte is written.
// What they chose then shows in the preview window, with its progress and a way to stop it.
gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  ChildView* c = child_of(impl, view);
  Window* w = c ? impl->find(c->window) : nullptr;
  std::string name = suggested && *suggested ? suggested : "download";
  guint64 length = 0;
  if (WebKitURIResponse* r = webkit_download_get_response(download)) length = webkit_uri_response_get_content_length(r);
  std::string title = name;
  if (std::string size = size_text(length); !size.empty()) title += " \u2014 " + size;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), w ? GTK_WINDOW(w->window) : nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  std::string downloads = downloads_folder();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), downloads.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_object_ref(download);
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser)) : nullptr;
  char* file = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  g_object_unref(chooser);
  // The person may have closed the tab while the chooser was up.
  c = child_of(impl, view);
  if (uri && file && c) {
    webkit_download_set_allow_overwrite(download, TRUE);  // the chooser asked already
    webkit_download_set_destination(download, uri);
    ChildView::Transfer t;
    t.download = WEBKIT_DOWNLOAD(g_object_ref(download));
    t.report.id = "download-" + std::to_string(++impl->downloads_started);
    fs::path chosen(file);
    t.report.name = lossy_utf8(chosen.filename().string());
    t.report.path = lossy_utf8(chosen.string());
    // The home folder stands in for a missing Downloads folder: it is then said as a path.
    t.report.in_downloads = chosen.parent_path() == fs::path(downloads) && downloads != g_get_home_dir();
    t.report.total = length;
    t.report.received = webkit_download_get_received_data_length(download);
    t.report.state = "running";
    t.reported_at = g_get_monotonic_time();
    DownloadReport first = t.report;
    c->downloads.push_back(std::move(t));
    g_signal_connect(download, "received-data", G_CALLBACK(on_download_data), c);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_over), c);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), c);
    report_download(c, first);
  } else {
    webkit_download_cancel(download);
  }
  g_free(file);
  g_free(uri);
  g_object_unref(download);
  return TRUE;
}

// A page starts downloads by itself (a navigation to an attachment, a script's click): only one
// following the person's own press may go on, and only where they say.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  ChildView* c = child_of(impl, webkit_download_get_web_view(download));
  if (c && !c->printing && take_gesture(c)) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), impl);
    return;
  }
  webkit_download_cancel(download);
  if (c && c->refused_download_logged) return;
  if (c) c->refused_download_logged = true;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string address = uri ? uri : "";
  log::warn_from(c ? page_source(c) : "page", "app_lib::windows",
                 "[webview " + (c ? c->label : std::string("?")) +
                     "] téléchargement refusé (aucun geste) : " + lossy_utf8(address.substr(0, 200)));
}

// A print dialog is modal over the whole window: only from the person's press, one at a time.
// It runs here, so that a tab closed meanwhile can close it and go once it has returned.
gboolean on_child_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
  auto* c = static_cast<ChildView*>(data);
  if (c->printing || !take_gesture(c)) {
    log::warn_from(page_source(c), "app_lib::windows", "[webview " + c->label + "] impression refusée (aucun geste)");
    return TRUE;
  }
  c->printing = true;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  g_object_ref(operation);
  g_object_ref(view);  // its window may be destroyed while the dialog runs
  (void)webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  g_object_unref(operation);
  c->printing = false;
  if (c->dropped) {
    gtk_widget_destroy(GTK_WIDGET(c->view));
    delete c;
  }
  g_object_unref(view);
  return TRUE;
}

}  // namespace

void cancel_print_dialogs(GtkWidget* window) {
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GtkPrintUnixDialog") == 0 && window &&
        gtk_window_get_transient_for(GTK_WINDOW(l->data)) == GTK_WINDOW(window))
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  g_list_free(list);
}

namespace {

// Child views lie where the preview placed them, not where the overlay would centre them.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  ChildView* c = impl->find_child(widget);
  if (!c) return FALSE;
  *allocation = c->rect;
  return TRUE;
}

}  // namespace

void place_children(GtkShell::Impl* impl, GtkOverlay* overlay) {
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), impl);
}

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
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), this);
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
  c->on_download = spec.on_download;
  c->opener = app ? app->opener() : nullptr;
  c->rect = GdkRectangle{static_cast<int>(std::lround(spec.x)), static_cast<int>(std::lround(spec.y)),
                         std::max(1, static_cast<int>(std::lround(spec.width))),
                         std::max(1, static_cast<int>(std::lround(spec.height)))};

  // The page's own content manager: nothing of the bridge exists in previewed pages. The
  // layer runs in a world of its own, the only one where its message handler exists, in every
  // frame: a frame of the page, of its origin or another, is covered as the page is.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!spec.script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(spec.script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLayerWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  if (!spec.page_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(spec.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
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
  g_signal_connect(c->view, "create", G_CALLBACK(on_view_create), nullptr);
  g_signal_connect(c->view, "permission-request", G_CALLBACK(on_page_permission), nullptr);
  g_signal_connect(c->view, "web-process-terminated", G_CALLBACK(on_child_terminated), c.get());
  g_signal_connect(c->view, "print", G_CALLBACK(on_child_print), c.get());
  g_signal_connect(c->view, "button-press-event", G_CALLBACK(on_child_press), c.get());
  g_signal_connect(c->view, "key-press-event", G_CALLBACK(on_child_press), c.get());
  gtk_overlay_add_overlay(w->overlay, GTK_WIDGET(c->view));
  gtk_widget_show(GTK_WIDGET(c->view));
  webkit_web_view_load_uri(c->view, spec.url.c_str());
  children[spec.label] = std::move(c);
  return {};
}

void GtkShell::Impl::drop_child(ChildView* c) {
  g_signal_handlers_disconnect_by_data(c->view, c);
  if (c->printing) {
    // The print dialog's loop is still on the stack above: it is closed, and the view goes
    // when that loop has returned.
    gtk_widget_hide(GTK_WIDGET(c->view));
    c->dropped = true;
    auto it = children.find(c->label);
    (void)it->second.release();
    children.erase(it);
    cancel_print_dialogs(gtk_widget_get_toplevel(GTK_WIDGET(c->view)));
    return;
  }
  gtk_widget_destroy(GTK_WIDGET(c->view));
  children.erase(c->label);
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

Result<void> GtkShell::cancel_download(const std::string& view, const std::string& id) {
  return on_main([&]() -> Result<void> {
    ChildView* c = impl_->find_child(view);
    if (!c) return Err("no web view " + view);
    ChildView::Transfer* t = transfer_of(c, id);
    if (!t) return Err("no download under way: " + id);
    // WebKit removes the partial file; the view lets go at once, so that a late "finished"
    // cannot tell it done.
    WebKitDownload* download = t->download;
    g_object_ref(download);
    webkit_download_cancel(download);
    release_download(c, download, "cancelled");
    g_object_unref(download);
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
