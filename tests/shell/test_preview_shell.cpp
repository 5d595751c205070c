// Preview windows on the real GTK shell: the chrome view and the page views, the bridge's
// absence in previewed pages, navigation, the `/open` route end to end, and profiles.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <mutex>

#include "core/ports/mcp_link.hpp"
#include "harness.hpp"
#include "net/http_server.hpp"
#include "preview/pages.hpp"
#include "preview/windows.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

using namespace pm;
using namespace pm::test;

namespace {

bool spin_until(const std::function<bool()>& done, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// In the page's own world, or (with `world`) in another, such as the annotation layer's.
constexpr const char* kLayer = "pellow-marsk-layer";

std::string run_js(WebKitWebView* view, const std::string& script, const char* world = nullptr) {
  struct Ctx {
    std::string result;
    bool finished = false;
  };
  auto ctx = std::make_shared<Ctx>();
  auto* holder = new std::shared_ptr<Ctx>(ctx);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, world, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<std::shared_ptr<Ctx>*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          char* s = jsc_value_to_string(v);
          (*c)->result = s;
          g_free(s);
          g_object_unref(v);
        } else {
          (*c)->result = std::string("JS ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        (*c)->finished = true;
        delete c;
      },
      holder);
  spin_until([&] { return ctx->finished; });
  return ctx->result;
}

// The person's own input, handed to the view as GDK events: WebKit takes these for trusted
// events, where a script's made-up ones are not (and the layer ignores those).
void send_input(WebKitWebView* v, GdkEvent* e, bool keyboard) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(e, keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat));
  gtk_widget_event(GTK_WIDGET(v), e);
  gdk_event_free(e);
}

void alt_key(WebKitWebView* v, bool press) {
  GdkEvent* e = gdk_event_new(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(v))));
  e->key.time = GDK_CURRENT_TIME;
  e->key.keyval = GDK_KEY_Alt_L;
  e->key.state = press ? 0 : GDK_MOD1_MASK;
  e->key.is_modifier = TRUE;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Alt_L, &keys,
                                        &n) &&
      n > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  send_input(v, e, true);
}

// A move, a press or a release of the first button at (x, y) of the view.
void mouse(WebKitWebView* v, GdkEventType type, double x, double y, bool alt) {
  GdkEvent* e = gdk_event_new(type);
  auto* window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(v))));
  guint state = alt ? GDK_MOD1_MASK : 0;
  if (type == GDK_MOTION_NOTIFY) {
    e->motion = GdkEventMotion{};
    e->motion.type = type;
    e->motion.window = window;
    e->motion.time = GDK_CURRENT_TIME;
    e->motion.x = x;
    e->motion.y = y;
    e->motion.state = state;
  } else {
    e->button = GdkEventButton{};
    e->button.type = type;
    e->button.window = window;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    e->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
  }
  send_input(v, e, false);
}

// Commands wait on the main thread for their window work: keep it turning meanwhile.
std::string call(Harness& h, const std::string& command, const json& args) {
  auto f = std::async(std::launch::async, [&] { return h.text(command, args); });
  spin_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
  return f.get();
}

// Test pages, and the reports they post back.
struct Pages {
  Pages() {
    server = *net::HttpServer::bind({});
    port = server->port();
    (void)server->start([this](net::HttpExchange& ex) -> net::HttpReply {
      if (ex.method() == "POST") {
        auto body = ex.read_body(1 << 20);
        std::lock_guard lock(m);
        reports.push_back(ex.target() + " " + body.bytes);
        return {204, {}, "", false};
      }
      std::string colour = "rgb(10, 200, 30)";
      if (ex.target().find("blue") != std::string::npos) colour = "rgb(0, 0, 255)";
      if (ex.target() == "/framed")
        return {200, {{"Content-Type", "text/html"}}, "<!doctype html><iframe src='/inner'></iframe>", false};
      std::string html = "<!doctype html><html><head><title>Page " + ex.target() +
                         "</title></head><body style='margin:0;background:" + colour +
                         "'><a id=blank href='/docs' target='_BLANK'>docs</a>"
                         "<div class='card'><button class='btn primary large'>Go</button></div></body></html>";
      return {200, {{"Content-Type", "text/html; charset=utf-8"}}, html, false};
    });
  }
  ~Pages() { server->stop(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::shared_ptr<net::HttpServer> server;
  std::uint16_t port = 0;
  std::mutex m;
  std::vector<std::string> reports;
};

class PreviewShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk::claim_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  void SetUp() override {
    shell = std::make_unique<gtk::GtkShell>(h.app, build_app_context(embedded_page()), gtk::ShellOptions{});
    h.app->set_shell(shell.get());
    a = h.add_project(h.env.dir.path / "a");
    b = h.add_project(h.env.dir.path / "b");
  }
  void TearDown() override {
    for (const auto& l : {label(a), label(b)}) (void)shell->close_window(l);
    spin_until([&] { return !shell->window_exists(label(a)) && !shell->window_exists(label(b)); });
    h.app->set_shell(&h.shell);
  }
  static std::string label(const std::string& id) { return "preview-" + id; }
  TabsSnapshot tabs(const std::string& l) { return tabs_snapshot(*h.app->state<PreviewState>(), l); }
  WebKitWebView* view(const std::string& l) { return shell->view_of(l); }
  bool loaded(WebKitWebView* v) {
    return v && !webkit_web_view_is_loading(v) && run_js(v, "document.readyState") == "complete";
  }

  Harness h;
  std::unique_ptr<gtk::GtkShell> shell;
  Pages pages;
  std::string a, b;
};

}  // namespace

TEST_F(PreviewShell, ChromeViewAndPageViewsWithoutTheBridge) {
  ASSERT_EQ(call(h, "open_preview", {{"url", pages.url("/one")}, {"title", "Café & co"}, {"projectId", a}}), "null");
  std::string l = label(a);
  WebKitWebView* chrome = view(l + "-chrome");
  ASSERT_TRUE(chrome);
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(chrome)));
  EXPECT_STREQ(gtk_window_get_title(window), "Café & co — preview");
  EXPECT_FALSE(gtk_window_get_decorated(window));
  ASSERT_TRUE(spin_until([&] { return run_js(chrome, "typeof window.__PM__") == "object"; }));
  EXPECT_EQ(run_js(chrome, "window.__PM__.label"), l + "-chrome");
  EXPECT_NE(run_js(chrome, "location.href").find("&title=Caf%C3%A9%20%26%20co&project=" + a), std::string::npos);

  WebKitWebView* page = view(l + "-tab1");
  ASSERT_TRUE(page);
  ASSERT_TRUE(spin_until([&] { return loaded(page); }));
  EXPECT_EQ(run_js(page, "typeof window.__PM__"), "undefined");
  EXPECT_EQ(run_js(page,
                   "String(!!(window.webkit && window.webkit.messageHandlers && "
                   "window.webkit.messageHandlers.pm))"),
            "false");
  // The layer lives in a world of its own: the page sees neither it nor its message handler.
  EXPECT_EQ(run_js(page, "String(window.__pellowMarsk)"), "undefined");
  EXPECT_EQ(run_js(page, "typeof (window.webkit && window.webkit.messageHandlers.pm_layer)"), "undefined");
  EXPECT_EQ(run_js(page, "String(window.__pellowMarsk)", kLayer), "true");
  EXPECT_EQ(run_js(page, "typeof window.__pellowMarskArm", kLayer), "function");
  // The program's scheme does not exist for the page.
  run_js(page,
         "window.__r = 'wait'; fetch('pm://localhost/index.html').then(() => window.__r = 'loaded', "
         "() => window.__r = 'refused'); 1");
  ASSERT_TRUE(spin_until([&] { return run_js(page, "window.__r") != "wait"; }));
  EXPECT_EQ(run_js(page, "window.__r"), "refused");

  // The page area: below the chrome's band, then where the page says it is.
  // Where a view lies in the window, in logical pixels.
  auto alloc = [&](WebKitWebView* v) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(v), &a);
    int x = -1, y = -1;
    gtk_widget_translate_coordinates(GTK_WIDGET(v), GTK_WIDGET(window), 0, 0, &x, &y);
    return std::vector<int>{x, y, a.width, a.height};
  };
  ASSERT_TRUE(spin_until([&] {
    return alloc(page) == std::vector<int>({0, 78, 1180, 782});
  })) << ::testing::PrintToString(alloc(page))
      << ::testing::PrintToString(alloc(chrome));
  EXPECT_EQ(alloc(chrome), std::vector<int>({0, 0, 1180, 860}));
  EXPECT_EQ(call(h, "preview_bounds", {{"label", l}, {"x", 300}, {"y", 78}, {"width", 880}, {"height", 782}}), "null");
  ASSERT_TRUE(spin_until([&] { return alloc(page) == std::vector<int>({300, 78, 880, 782}); }));

  // A second tab swaps the views.
  ASSERT_EQ(call(h, "preview_tab_open", {{"label", l}, {"url", pages.url("/two?blue")}, {"projectId", a}}),
            "\"" + l + "-tab2\"");
  WebKitWebView* second = view(l + "-tab2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(page)));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(second)));
  ASSERT_TRUE(spin_until([&] { return alloc(second) == std::vector<int>({300, 78, 880, 782}); }));
  // A resize keeps the insets.
  gtk_window_resize(window, 1000, 700);
  ASSERT_TRUE(spin_until([&] { return alloc(second) == std::vector<int>({300, 78, 700, 622}); }));

  // Closing the last tab closes the window and forgets it.
  EXPECT_EQ(call(h, "preview_tab_close", {{"label", l}, {"id", l + "-tab2"}}), "null");
  EXPECT_EQ(view(l + "-tab2"), nullptr);
  EXPECT_EQ(call(h, "preview_tab_close", {{"label", l}, {"id", l + "-tab1"}}), "null");
  ASSERT_TRUE(spin_until([&] { return !shell->window_exists(l); }));
  EXPECT_EQ(call(h, "preview_tabs", {{"label", l}}), "[]");
}

TEST_F(PreviewShell, NavigationAndTabsOpenedByThePage) {
  ASSERT_EQ(call(h, "open_preview", {{"url", pages.url("/one")}, {"title", "A"}, {"projectId", a}}), "null");
  std::string l = label(a);
  WebKitWebView* page = view(l + "-tab1");
  ASSERT_TRUE(spin_until([&] { return loaded(page); }));

  // The page navigates by itself: the tab follows.
  run_js(page, "location.href = '/moved'; 1");
  ASSERT_TRUE(spin_until([&] { return tabs(l).tabs.at(0).url == pages.url("/moved"); }));
  ASSERT_TRUE(spin_until([&] { return loaded(page) && run_js(page, "location.pathname") == "/moved"; }));

  // A frame's navigations are not the page's.
  run_js(page, "location.href = '/framed'; 1");
  ASSERT_TRUE(spin_until([&] { return loaded(page) && run_js(page, "location.pathname") == "/framed"; }));
  ASSERT_TRUE(spin_until([&] {
    return run_js(page, "String(document.querySelector('iframe').contentDocument.readyState)") == "complete";
  }));
  spin_until([] { return false; }, 200);
  EXPECT_EQ(tabs(l).tabs.at(0).url, pages.url("/framed"));

  // window.open of a relative address by a script, with no user gesture: null for the page, no
  // tab, and the refusal in the log. (With a click, the end-to-end tests open one.)
  EXPECT_EQ(run_js(page, "String(window.open('/docs'))"), "null");
  ASSERT_TRUE(spin_until([&] {
    return h.log_text().find("onglet non ouvert, sans geste de l'utilisateur : " + pages.url("/docs")) !=
           std::string::npos;
  }));
  EXPECT_EQ(tabs(l).tabs.size(), 1u);
  ASSERT_EQ(call(h, "preview_tab_open", {{"label", l}, {"url", pages.url("/docs")}, {"projectId", a}}),
            "\"" + l + "-tab2\"");
  ASSERT_TRUE(spin_until([&] { return tabs(l).tabs.size() == 2; }));
  auto snap = tabs(l);
  EXPECT_EQ(snap.tabs[1].url, pages.url("/docs"));
  EXPECT_EQ(snap.active, 1u);

  // The layer's posts leave no trace in the page's Resource Timing: no address, no pass.
  EXPECT_EQ(
      run_js(page, "String(performance.getEntriesByType('resource').some(e => /\\/(annotate|open)\\//.test(e.name)))"),
      "false");
  // Home tab, then navigation from it: same id and place.
  ASSERT_EQ(call(h, "preview_tab_open", {{"label", l}, {"url", " "}, {"projectId", a}}), "\"" + l + "-tab3\"");
  EXPECT_EQ(view(l + "-tab3"), nullptr);
  ASSERT_EQ(call(h, "preview_navigate", {{"label", l}, {"url", pages.url("/three")}}), "null");
  ASSERT_TRUE(view(l + "-tab3"));
  snap = tabs(l);
  ASSERT_EQ(snap.tabs.size(), 3u);
  EXPECT_FALSE(snap.tabs[2].home);
  EXPECT_EQ(snap.active, 2u);

  // Evaluating commands reach the page's functions; history walks back.
  WebKitWebView* third = view(l + "-tab3");
  ASSERT_TRUE(spin_until([&] { return loaded(third); }));
  run_js(third,
         "window.__seen = []; const arm = window.__pellowMarskArm; window.__pellowMarskArm = v => "
         "{ window.__seen.push(v); arm(v); }; 1",
         kLayer);
  ASSERT_EQ(call(h, "preview_annotate", {{"label", l}, {"on", true}}), "null");
  ASSERT_TRUE(spin_until([&] { return run_js(third, "JSON.stringify(window.__seen)", kLayer) == "[true]"; }));
  ASSERT_EQ(call(h, "preview_pins", {{"label", l}, {"pins", "oops"}, {"visible", true}}), "null");
  ASSERT_EQ(call(h, "preview_pins", {{"label", l}, {"pins", R"([{"x":5,"y":6,"text":"n"}])"}, {"visible", true}}),
            "null");
  ASSERT_TRUE(
      spin_until([&] { return run_js(third, "String(document.querySelectorAll('button[title=n]').length)") == "1"; }));

  // A post of the layer's form is taken for the view's own project, whatever it names.
  auto count = tabs(l).tabs.size();
  take_layer_message(h.app, l, a, l + "-tab3",
                     R"({"route":"open","body":{"project":")" + a + R"(-","url":")" + pages.url("/mine") + R"("}})");
  ASSERT_TRUE(spin_until([&] { return tabs(l).tabs.size() == count + 1; }));
  EXPECT_EQ(tabs(l).tabs.back().url, pages.url("/mine"));

  // Tabs are paced: a few at once (a person opening links in a row), then two a second.
  auto open_post = [&](const std::string& path) {
    take_layer_message(h.app, l, a, l + "-tab3", R"({"route":"open","body":{"url":")" + pages.url(path) + R"("}})");
  };
  for (int i = 0; i < 10; ++i) open_post("/burst" + std::to_string(i));
  ASSERT_TRUE(spin_until([&] { return tabs(l).tabs.size() >= count + 5; }));
  spin_until([] { return false; }, 300);
  auto after_burst = tabs(l).tabs.size();
  EXPECT_LE(after_burst, count + 6);  // the four left of the allowance, and what refilled meanwhile
  spin_until([] { return false; }, 1100);
  open_post("/later1");
  open_post("/later2");
  ASSERT_TRUE(spin_until([&] { return tabs(l).tabs.size() == after_burst + 2; }));
}

TEST_F(PreviewShell, EachProjectHasItsOwnCookies) {
  ASSERT_EQ(call(h, "open_preview", {{"url", pages.url("/a1")}, {"title", "A"}, {"projectId", a}}), "null");
  WebKitWebView* a1 = view(label(a) + "-tab1");
  ASSERT_TRUE(spin_until([&] { return loaded(a1); }));
  run_js(a1, "document.cookie = 'k=v; max-age=3600; path=/'; 1");
  ASSERT_EQ(call(h, "preview_tab_open", {{"label", label(a)}, {"url", pages.url("/a2")}, {"projectId", a}}),
            "\"" + label(a) + "-tab2\"");
  WebKitWebView* a2 = view(label(a) + "-tab2");
  ASSERT_TRUE(spin_until([&] { return loaded(a2); }));
  EXPECT_EQ(run_js(a2, "document.cookie"), "k=v");

  ASSERT_EQ(call(h, "open_preview", {{"url", pages.url("/b1")}, {"title", "B"}, {"projectId", b}}), "null");
  WebKitWebView* b1 = view(label(b) + "-tab1");
  ASSERT_TRUE(spin_until([&] { return loaded(b1); }));
  EXPECT_EQ(run_js(b1, "document.cookie"), "");
  EXPECT_TRUE(fs::exists(h.data_dir() / "browser" / a / "cookies.sqlite"));
}

TEST_F(PreviewShell, TheLayerPostsRemarksToTheChromeView) {
  ASSERT_EQ(call(h, "open_preview", {{"url", pages.url("/card")}, {"title", "A"}, {"projectId", a}}), "null");
  std::string l = label(a);
  WebKitWebView* chrome = view(l + "-chrome");
  WebKitWebView* page = view(l + "-tab1");
  ASSERT_TRUE(spin_until([&] { return run_js(chrome, "typeof window.__PM__") == "object"; }));
  run_js(chrome, "window.__got = []; window.__PM__.listen('preview://annotate', p => window.__got.push(p)); 1");
  ASSERT_TRUE(spin_until([&] { return loaded(page); }));
  // The page's load came before the listener: reload to see "ready". The mark goes with the old
  // document, so what follows runs in the new one (a busy machine may still be loading it when
  // the first load's "ready" arrives).
  run_js(page, "window.__old = true; 1");
  ASSERT_EQ(call(h, "preview_history", {{"label", l}, {"action", "reload"}}), "null");
  auto got = [&] { return run_js(chrome, "JSON.stringify(window.__got)"); };
  ASSERT_TRUE(spin_until([&] { return loaded(page) && run_js(page, "String(window.__old)") == "undefined"; }));
  ASSERT_TRUE(spin_until([&] { return got().find("\"ready\"") != std::string::npos; })) << got();
  EXPECT_NE(got().find(R"({"project":")" + a + R"(","tab":")" + l + R"(-tab1","phase":"ready","url":")" +
                       pages.url("/card") + R"(","title":"Page /card"})"),
            std::string::npos);

  // A page that wraps fetch sees none of the layer's posts.
  run_js(page,
         "window.__seen = []; const f = window.fetch; window.fetch = (...a) => "
         "{ window.__seen.push(String(a[0])); return f(...a); }; 1");
  // Where the button lies in the view, for the person's pointer.
  auto rect = parse_strict(run_js(page,
                                  "JSON.stringify((r => ({x: r.left + 5, y: r.top + 5}))("
                                  "document.querySelector('button').getBoundingClientRect()))"));
  ASSERT_TRUE(rect.ok());
  const double bx = (*rect)["x"].get<double>(), by = (*rect)["y"].get<double>();
  // Keys reach the page sooner than the pointer: the press waits until the layer has seen Alt
  // (its crosshair), the release lets Alt go once the layer has seen the button let go (its
  // "stop"), then waits until it has seen Alt let go.
  auto cursor = [&] { return run_js(page, "document.documentElement.style.cursor"); };
  auto press = [&](bool armed) {
    alt_key(page, true);
    if (armed) {
      ASSERT_TRUE(spin_until([&] { return cursor() == "crosshair"; }));
    }
    mouse(page, GDK_MOTION_NOTIFY, bx, by, true);
    mouse(page, GDK_BUTTON_PRESS, bx, by, true);
  };
  auto count = [&](const char* phase) {
    auto text = got();
    const std::string quoted = std::string("\"") + phase + "\"";
    std::size_t n = 0;
    for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++n;
    return n;
  };
  auto stops = [&] { return count("stop"); };
  // The button let go, then Alt: one "stop", from the release of the button.
  auto release = [&](bool armed) {
    std::size_t before = stops();
    mouse(page, GDK_BUTTON_RELEASE, bx, by, true);
    if (armed) {
      ASSERT_TRUE(spin_until([&] { return stops() > before; })) << got();
    } else {
      spin_until([] { return false; }, 300);
    }
    alt_key(page, false);
    ASSERT_TRUE(spin_until([&] { return cursor().empty(); }));
  };
  // The same gesture made up by the page's script posts nothing at all.
  const std::string fake =
      "(() => { const b = document.querySelector('button'); const r = b.getBoundingClientRect();"
      " const at = {clientX: r.left + 5, clientY: r.top + 5, bubbles: true, altKey: true};"
      " window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Alt'}));"
      " b.dispatchEvent(new MouseEvent('mousemove', at)); b.dispatchEvent(new MouseEvent('mousedown', at));"
      " b.dispatchEvent(new MouseEvent('mouseup', at)); window.dispatchEvent(new KeyboardEvent('keyup', {key: 'Alt'}));"
      " window.dispatchEvent(new Event('load')); return 1; })()";
  // Unarmed, Alt does nothing.
  run_js(chrome, "window.__got = []; 1");
  press(false);
  release(false);
  ASSERT_EQ(call(h, "preview_annotate", {{"label", l}, {"on", true}}), "null");
  ASSERT_TRUE(spin_until([&] { return run_js(page, "typeof window.__pellowMarskArm", kLayer) == "function"; }));
  run_js(page, fake);
  // "start" waits for the page to be drawn without the layer's marks: a press released before
  // then posts its "stop" alone (with how long it was held, for the window to say it was too
  // short), never a "start" after it.
  press(true);
  release(true);
  // The layer's marks (here an empty set of pins).
  ASSERT_EQ(call(h, "preview_pins", {{"label", l}, {"pins", "[]"}, {"visible", true}}), "null");
  auto layer = [&] {
    return run_js(page,
                  "(l => l ? l.style.display : 'none yet')([...document.documentElement.children]"
                  ".find(e => e.style && e.style.zIndex === '2147483646'))");
  };
  ASSERT_TRUE(spin_until([&] { return layer() != "none yet"; }));
  // The second press's own "start": the early one may have posted one too on a busy machine.
  std::size_t starts = count("start");
  press(true);
  ASSERT_TRUE(spin_until([&] { return count("start") > starts; })) << got();
  release(true);
  // Each start owes the program a shot of the page without the marks, which a busy machine may
  // take after the release: they stay hidden, past the release of Alt too, until every one is
  // taken (the early press may have posted a start too).
  // (Shown again within 5 s: sooner than the 10 s after which the layer stops waiting.)
  std::size_t shots = 0;
  auto shot = [&] {
    call(h, "preview_shot",
         {{"label", l},
          {"projectId", a},
          {"stamp", "2026-12-19T08:00:0" + std::to_string(shots++)},
          {"x", 0},
          {"y", 0},
          {"width", 10},
          {"height", 10}});
  };
  EXPECT_EQ(layer(), "none");
  for (std::size_t n = count("start"); shots < n;) {
    EXPECT_EQ(layer(), "none") << "after " << shots << " of " << n << " shots";
    shot();
  }
  EXPECT_TRUE(spin_until([&] { return layer() == "block"; }, 5000)) << layer();
  spin_until([] { return false; }, 300);  // a second "stop" would have come by now
  // Only the remark's posts count here ("ready" may still arrive from the reload, and "drawn"
  // follows a start the page could not draw at once on a busy machine).
  auto events = parse_strict(
      run_js(chrome, "JSON.stringify(window.__got.filter(e => e.phase !== 'ready' && e.phase !== 'drawn'))"));
  ASSERT_TRUE(events.ok());
  // The early release: its "stop" alone, or, on a machine slow enough that the page was drawn
  // before the release reached it, a whole remark; never a "start" after its "stop".
  ASSERT_TRUE(events->size() == 3u || events->size() == 4u) << got();
  std::size_t first = events->size() - 3;
  if (first == 1) {
    EXPECT_EQ((*events)[0]["phase"], "start");
  }
  EXPECT_EQ((*events)[first]["phase"], "stop");
  EXPECT_TRUE((*events)[first]["held"].is_number_integer());
  const auto& start = (*events)[first + 1];
  EXPECT_EQ(start["phase"], "start");
  EXPECT_EQ(start["element"]["selector"], "html > body > div.card > button.btn.primary");
  EXPECT_EQ(start["element"]["tag"], "button");
  EXPECT_EQ(start["element"]["label"], "Go");
  EXPECT_EQ(start["url"], pages.url("/card"));
  // The stop says how long the button was held, as the page measured it.
  auto stop = (*events)[first + 2];
  ASSERT_TRUE(stop["held"].is_number_integer()) << stop.dump();
  EXPECT_GE(stop["held"].get<int>(), 0);
  stop.erase("held");
  EXPECT_EQ(stop.dump(), R"({"phase":"stop","project":")" + a + R"(","tab":")" + l + R"(-tab1"})");
  EXPECT_EQ(run_js(page, "JSON.stringify(window.__seen)"), "[]");

  // A shot taken while the button is still held: the marks come back with the release.
  starts = count("start");
  press(true);
  ASSERT_TRUE(spin_until([&] { return count("start") > starts; })) << got();
  shot();
  EXPECT_EQ(layer(), "none");
  release(true);
  EXPECT_TRUE(spin_until([&] { return layer() == "block"; }, 5000)) << layer();
}

// The microphone is for the program's own views (dictation, voice remarks), audio only; a
// previewed page gets no device. With no capture device at all (Xvfb), WebKit refuses every
// request with OverconstrainedError before asking the view: WebKit's mock devices stand in.
TEST_F(PreviewShell, MediaCaptureIsTheProgramsAndAudioOnly) {
  ASSERT_EQ(call(h, "open_preview", {{"url", pages.url("/one")}, {"title", "A"}, {"projectId", a}}), "null");
  std::string l = label(a);
  WebKitWebView* own = view(l + "-chrome");
  WebKitWebView* page = view(l + "-tab1");
  ASSERT_TRUE(own && page);
  ASSERT_TRUE(spin_until([&] { return loaded(own) && loaded(page); }));
  auto ask = [&](WebKitWebView* v, const std::string& constraints) {
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(v), TRUE);
    run_js(v, "window.__media = 'wait'; navigator.mediaDevices.getUserMedia(" + constraints +
                  ").then(s => { s.getTracks().forEach(t => t.stop()); window.__media = 'granted'; },"
                  " e => window.__media = e.name); 1");
    spin_until([&] { return run_js(v, "window.__media") != "wait"; });
    return run_js(v, "window.__media");
  };
  struct Case {
    WebKitWebView* view;
    const char* constraints;
    const char* answer;
  };
  for (const auto& c : std::vector<Case>{{own, "{audio: true}", "granted"},
                                         {own, "{audio: true, video: true}", "NotAllowedError"},
                                         {own, "{video: true}", "NotAllowedError"},
                                         {page, "{audio: true}", "NotAllowedError"},
                                         {page, "{video: true}", "NotAllowedError"}})
    EXPECT_EQ(ask(c.view, c.constraints), c.answer) << (c.view == own ? "own view " : "page ") << c.constraints;
}
