// The bridge between the program's own page and the back end: the page's calls (commands, the
// shell's own plugin commands, dialogs, outside links, the start-up probe) and the events sent
// back to it.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string_view>

#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "identity.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell_impl.hpp"

namespace pm::gtk {
namespace {

void replace_once(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

std::string js_string(const std::string& s) { return to_compact(json(s)); }

// The text a message carries; "" for anything else.
std::string message_text(JSCValue* value) {
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void reply_text(WebKitScriptMessageReply* reply, JSCValue* anchor, const std::string& text) {
  JSCContext* ctx = jsc_value_get_context(anchor);
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// A reply given after the signal has returned, once: the message and its reply are held until
// `send` answers from any thread (the answer goes out on the main thread), or `fail` refuses on
// the main thread.
}  // namespace

class HeldReply {
 public:
  HeldReply(WebKitScriptMessageReply* reply, JSCValue* anchor) : reply_(reply), anchor_(anchor) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(anchor_);
  }
  void send(std::string text) const {
    gtk::post_main([reply = reply_, anchor = anchor_, text = std::move(text)] {
      reply_text(reply, anchor, text);
      release(reply, anchor);
    });
  }
  void fail(const std::string& message) const {
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
    release(reply_, anchor_);
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCValue* anchor) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(anchor);
  }
  WebKitScriptMessageReply* reply_;
  JSCValue* anchor_;
};

namespace {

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
  w->impl->answer_call(w, message_text(value), reply, value);
  return TRUE;
}

gboolean on_dialog(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string message = message_text(value);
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
  HeldReply held(reply, value);
  // The dialog waits on a worker so that the window keeps drawing meanwhile.
  auto submitted = blocking_pool().submit([dialogs, kind, body, held] {
    bool answer = false;
    if (dialogs) {
      if (kind == "confirm")
        answer = dialogs->confirm(identity::kProduct, body);
      else
        dialogs->message(identity::kProduct, body);
    }
    held.send(answer ? "true" : "false");
  });
  if (!submitted.ok()) held.fail(submitted.error());
  return TRUE;
}

gboolean on_open(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string url = message_text(value);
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

}  // namespace

void GtkShell::Impl::attach_bridge(Window* w) {
  w->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm_dialog", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm_open", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::pm", G_CALLBACK(on_call), w);
  g_signal_connect(w->ucm, "script-message-with-reply-received::pm_dialog", G_CALLBACK(on_dialog), w);
  g_signal_connect(w->ucm, "script-message-with-reply-received::pm_open", G_CALLBACK(on_open), w);
  if (self->options_.startup_probe) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "pm_probe", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::pm_probe", G_CALLBACK(on_probe), w);
  }
  auto script_text = bridge_script(w->view_label);
  WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
}

std::string GtkShell::Impl::bridge_script(const std::string& label) const {
  std::string script = kBridgeScript;
  json trusted = json::array({kOrigin});
  if (self->context().dev_build) trusted.push_back(origin_of(self->context().dev_url));
  replace_once(script, "TRUSTED", to_compact(trusted));
  replace_once(script, "LABEL", js_string(label));
  // The desktop's double-click time: a page that tells one click from two waits as long as the
  // web view's own double-click detection does.
  gint double_click_ms = 400;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-double-click-time", &double_click_ms, nullptr);
  replace_once(script, "DOUBLECLICKMS", std::to_string(std::clamp(double_click_ms, 100, 2000)));
  replace_once(script, "PROBE", self->options_.startup_probe ? kProbeScript : "");
  return script;
}

namespace {
// A command message past this is parsed on a worker: a transcript's write of a 100 MB answer
// parsed on the main thread stops every window's events and answers meanwhile.
constexpr size_t kParseOnMain = size_t{256} << 10;
}  // namespace

void GtkShell::Impl::answer_call(Window* w, std::string text, WebKitScriptMessageReply* reply, JSCValue* value) {
  // The bridge answers only the program's own page, whatever the view has navigated to since.
  if (!view_trusted(w->view)) {
    reply_text(reply, value, result_text(Err("commands are not available to this page")));
    return;
  }
  HeldReply held(reply, value);
  if (text.size() < kParseOnMain) return answer_parsed(w, parse_strict(text), held);
  auto submitted = task_pool().submit([this, w, label = w->label, held, text = std::move(text)] {
    auto parsed = std::make_shared<Result<json>>(parse_strict(text));
    gtk::post_main([this, w, label, held, parsed] {
      // The window may have closed while its message was read.
      if (find(label) != w || !view_trusted(w->view))
        held.send(result_text(Err("commands are not available to this page")));
      else
        answer_parsed(w, std::move(*parsed), held);
    });
  });
  if (!submitted.ok()) held.send(result_text(Err("task cancelled: " + submitted.error())));
}

void GtkShell::Impl::answer_parsed(Window* w, Result<json> parsed, const HeldReply& held) {
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    held.send(result_text(Err("invalid command message")));
    return;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  json args = parsed->contains("args") ? std::move((*parsed)["args"]) : json::object();
  const CommandTable* commands = self->options_.commands;

  // Plugin commands pass the access rules first. One that the program registered is its own
  // command from there on; any other is the shell's to answer.
  bool plugin = starts_with(name, "plugin:");
  bool allowed = plugin && plugin_command_allowed(name);
  if (plugin && !(allowed && commands && commands->find(name))) {
    bool close_after = false;
    Result<ojson> r = allowed ? shell_command(w, name, args, close_after) : Result<ojson>(Err(name + " not allowed"));
    held.send(result_text(r));
    if (close_after) {
      GtkWindow* win = w->window;
      gtk::post_main([this, win] {
        for (auto& [_, other] : windows)
          if (other->window == win) gtk_window_close(win);
      });
    }
    return;
  }

  Call call;
  call.command = name;
  call.payload = std::move(args);
  call.window_label = w->label;
  // A failure's whole text goes to the log: the page shows it in its own words, which may leave
  // a library's or the system's detail out.
  call.reply = [held, name](Result<ojson> r) {
    if (!r.ok()) log::warn("command", name + " failed: " + r.error());
    held.send(result_text(r));
  };
  // Every body runs on a worker: the main thread only turns the event loop.
  auto shared = std::make_shared<Call>(std::move(call));
  auto app_handle = app;
  if (!commands) {
    shared->reply(Err("Command " + shared->command + " not found"));
    return;
  }
  auto submitted = task_pool().submit(
      [app_handle, shared, commands] { dispatch(*commands, app_handle, std::move(*shared), From::TaskWorker); });
  if (!submitted.ok()) shared->reply(Err("task cancelled: " + submitted.error()));
}

// The shell's own plugin commands: the calling window, the process and the application.
Result<ojson> GtkShell::Impl::shell_command(Window* w, const std::string& name, const json& args, bool& close_after) {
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

namespace {

// One script evaluation a frame at most, and one at a time: each costs the web view far more
// than the events it carries, and a stream sends hundreds a second. A page busy with the last
// one gets the events that came meanwhile together once it is done, and its timers and frames
// run between two: a flood costs it one evaluation's time at a stretch, never a queue of them.
constexpr gint64 kFrameUs = 16000;
// One evaluation carries at most these (or one event, whatever its size); past them a window's
// events go out at once rather than wait for the frame.
constexpr size_t kOutboxBytes = size_t{1} << 20;
constexpr size_t kOutboxEvents = 4096;

gboolean on_outbox_due(gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->outbox_flush = 0;
  w->impl->deliver_events(w);
  return G_SOURCE_REMOVE;
}

struct Delivery {
  std::shared_ptr<bool> alive;
  Window* w;
};

void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(v);
  if (!*d->alive) return;
  d->w->delivering = false;
  d->w->impl->events_due(d->w);
}

}  // namespace

void GtkShell::Impl::queue_event(Window* w, std::shared_ptr<const std::string> item) {
  w->outbox_bytes += item->size();
  w->outbox.push_back(std::move(item));
  events_due(w);
}

void GtkShell::Impl::events_due(Window* w) {
  if (w->delivering || w->outbox.empty()) return;
  if (w->outbox_bytes >= kOutboxBytes || w->outbox.size() >= kOutboxEvents) return deliver_events(w);
  if (w->outbox_flush) return;
  // The first event after a quiet frame goes out at once; those that follow wait for the next.
  gint64 since = g_get_monotonic_time() - w->last_delivery;
  if (since >= kFrameUs) return deliver_events(w);
  auto wait_ms = static_cast<guint>((kFrameUs - since + 999) / 1000);
  w->outbox_flush = g_timeout_add_full(G_PRIORITY_DEFAULT, wait_ms, on_outbox_due, w, nullptr);
}

void GtkShell::Impl::deliver_events(Window* w) {
  if (w->outbox_flush) {
    g_source_remove(w->outbox_flush);
    w->outbox_flush = 0;
  }
  if (w->delivering || w->outbox.empty()) return;
  size_t count = 0, bytes = 0;
  while (count < w->outbox.size() && count < kOutboxEvents &&
         (count == 0 || bytes + w->outbox[count]->size() <= kOutboxBytes))
    bytes += w->outbox[count++]->size();
  w->last_delivery = g_get_monotonic_time();
  // A page from elsewhere could define the dispatcher itself; it hears nothing.
  if (!view_trusted(w->view)) {
    w->outbox.clear();
    w->outbox_bytes = 0;
    return;
  }
  static constexpr std::string_view kHead = "window.__PM_EMIT_BATCH__&&window.__PM_EMIT_BATCH__([";
  std::string script;
  script.reserve(kHead.size() + bytes + count + 2);
  script += kHead;
  for (size_t i = 0; i < count; ++i) {
    if (i) script += ',';
    script += *w->outbox[i];
  }
  script += "])";
  w->outbox.erase(w->outbox.begin(), w->outbox.begin() + static_cast<std::ptrdiff_t>(count));
  w->outbox_bytes -= bytes;
  w->delivering = true;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_delivered, new Delivery{w->alive, w});
}

Result<void> GtkShell::emit(const std::string* label, const std::string& event, const ojson& payload) {
  std::optional<std::string> target = label ? std::optional<std::string>(*label) : std::nullopt;
  // Written once on the caller's thread, shared by every window it goes to.
  auto item = std::make_shared<const std::string>("[" + js_string(event) + "," + to_compact(payload) + "]");
  auto deliver = [this, target, item] {
    for (auto& [l, w] : impl_->windows) {
      if (target && w->view_label != *target) continue;
      if (!impl_->view_trusted(w->view)) continue;
      impl_->queue_event(w.get(), item);
    }
  };
  // Threads hand their events to the main thread, which owns the windows and their queues.
  if (gtk::on_main_thread())
    deliver();
  else
    gtk::post_main(deliver);
  return {};
}

}  // namespace pm::gtk
