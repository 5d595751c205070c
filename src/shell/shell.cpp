// The shell itself: the web context of the program's own views, the carried page served on the
// `pm` scheme, the automation sessions of WebKitWebDriver, and the windows' icons.
#include "shell/shell.hpp"

#include <libsoup/soup.h>

#include <cstdio>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "identity.hpp"
#include "shell/shell_impl.hpp"

namespace pm::gtk {

std::string origin_of(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  auto end = uri.find_first_of("/?#", sep + 3);
  return std::string(uri.substr(0, end == std::string_view::npos ? uri.size() : end));
}

std::string shell_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve(request);
}

}  // namespace

// Each path through here must finish the request exactly once. An asset that cannot be served ends
// as a load error, not as a response with an error status.
void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->context(), path ? path : "");
  if (!served.ok()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this function has returned, so the body moves to a heap
  // string that the GBytes owns and deletes with its last reference. The bytes themselves are not
  // copied again.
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
  // Only an asset that comes with a policy gets these two headers; "no-store" makes each load
  // fetch the page again, together with its current policy.
  if (served->csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references: the response keeps the stream, and the stream keeps the
  // bytes, for as long as WebKit needs them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* GtkShell::Impl::automation_view() {
  // The driver's first window is the launcher that the set-up left to it; later ones are
  // further launchers.
  const auto& options = self->options_;
  if (!options.open_launcher) return nullptr;
  const std::string& first = options.launcher_label;
  // With "launcher" already open, the next label is like "launcher-1700000000000". That prefix is
  // what `keeps_geometry` looks for, so such a window is left out of the window-state file.
  std::string label = find(first) ? first + "-" + std::to_string(now_ms()) : first;
  auto r = options.open_launcher(app, label);
  if (!r.ok()) {
    log::error("app_lib::windows", "[automation] " + r.error());
    return nullptr;
  }
  // `open_launcher` returns no window, so it is looked up by label: it must be registered in
  // `windows` by the time the call returns, or the driver gets no view.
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
  // The zeros stand for parts that sscanf does not reach: "1.4" is reported as 1.4.0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(identity::kVersion, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Connected per session, since the signal belongs to the session and not to the web context.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create), data);
}

// Every window of the program (and every dialog) gets the icon at each size it was drawn at:
// the window manager picks the one that fits the task bar, Alt+Tab or the title.
void set_default_icons(std::span<const WindowIcon> icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    // The pixbuf borrows the pixels and has no free function, so `icon.rgba` must outlive the
    // default icon list. Rows are packed RGBA: a 32-pixel icon has a stride of 128 bytes.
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
  // The parameters were moved from above; from here on only the members are valid.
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
  // The callbacks get a plain pointer to the Impl, which `impl_` goes on owning; hence no destroy
  // function.
  webkit_web_context_register_uri_scheme(impl_->context, kScheme, on_scheme_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // As a secure scheme, `pm` pages count as a secure context, which WebKit requires for microphone
  // capture.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  // Read before any window exists, because `create` looks up its geometry in `saved`. Without a
  // config folder `state_file` stays empty and nothing is saved at exit.
  if (auto folder = app_->app_config_folder()) {
    impl_->state_file = *folder / ".window-state.json";
    impl_->saved = read_window_state(*impl_->state_file);
  }
  set_default_icons(context_.window_icons);
}

// Defined here, where Impl is a complete type: the unique_ptr in the header cannot delete it
// otherwise.
GtkShell::~GtkShell() = default;

bool GtkShell::trusted_origin(std::string_view origin) const {
  if (origin == kOrigin) return true;
  return context_.dev_build && origin == origin_of(context_.dev_url);
}

}  // namespace pm::gtk
