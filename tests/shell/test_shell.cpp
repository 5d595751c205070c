// The GTK shell with real windows and web views (under Xvfb when no display is given).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "app/windows.hpp"
#include "harness.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Turns the main loop until `done` holds or the time runs out.
bool spin_until(const std::function<bool()>& done, int ms = 10000) {
  // The condition is tested before the clock, so one that already holds succeeds even with no time
  // left. The clock is steady, so a change of the system time neither shortens nor stretches the
  // wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes the turn non-blocking: with nothing pending it returns at once, so the deadline
    // above is still noticed when no event ever comes.
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// Makes the asynchronous evaluation look synchronous by turning the main loop until its callback
// has run. A script that throws doesn't fail the test here: its message comes back as text
// starting "JS ERROR: ", which then fails to match what the caller compares with. If the time runs
// out, the result is empty.
std::string run_js(WebKitWebView* view, const std::string& script) {
  std::string result;
  bool finished = false;
  // The callback is a plain C function pointer and can capture nothing, so the two locals reach it
  // through this struct as user data.
  struct Ctx {
    std::string* result;
    bool* finished;
  } ctx{&result, &finished};
  // Length -1 means the script ends at its zero byte. The null world name picks the page's own
  // script world, which is why scripts here see the page's window.__PM__ and can leave variables
  // on window for a later call.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* error = nullptr;
        // Null here means the evaluation failed and error is set; otherwise the value is a
        // reference this callback owns and must release.
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          // This is JavaScript's own string conversion, so null reads "null" and an object loses
          // its content. Callers that compare arrays or objects use JSON.stringify in the script
          // first.
          char* s = jsc_value_to_string(v);
          *c->result = s;
          g_free(s);
          g_object_unref(v);
        } else {
          *c->result = std::string("JS ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        *c->finished = true;
      },
      &ctx);
  spin_until([&] { return finished; });
  return result;
}

class ShellTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, so the main thread is claimed before any shell
  // exists. gtk_init_check reports a missing display as false, where gtk_init would end the whole
  // process.
  static void SetUpTestSuite() {
    gtk::claim_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
};

}  // namespace

// The preferences are written by the harness callback, so the theme and the language come from the
// stored file: French gives the title "projets", and the light theme gives the background checked
// below.
TEST_F(ShellTest, LauncherWindowIsFramelessWithItsSizesAndThemeColour) {
  Harness h(
      [](const fs::path& config) { write_file(config / "prefs.json", R"({"theme": "light", "language": "fr"})"); });
  gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
  // The app is pointed at this local shell for the length of the test. The shell is declared after
  // the harness and so destroyed before it, which is why the last line hands the app back the
  // harness's own shell.
  h.app->set_shell(&shell);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  WebKitWebView* view = shell.view_of("launcher");
  ASSERT_TRUE(view);
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  EXPECT_STREQ(gtk_window_get_title(window), "pellow-marsk — projets");
  EXPECT_FALSE(gtk_window_get_decorated(window));
  GdkRGBA bg;
  webkit_web_view_get_background_color(view, &bg);
  // GdkRGBA channels run from 0 to 1. Rounding absorbs the floating error of the division: 241/255
  // is about 0.9451, and times 255 rounds back to 241.
  EXPECT_EQ(std::lround(bg.red * 255), 241);
  EXPECT_EQ(std::lround(bg.blue * 255), 244);
  // GTK gives a widget its size only as the loop runs, so the width is waited for. Width and
  // height arrive in one allocation, so the height can then be read directly.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) == 860; }));
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 660);
  // The bridge is there, with the window's label, once the carried page has loaded.
  ASSERT_TRUE(spin_until([&] { return run_js(view, "typeof window.__PM__") == "object"; }));
  EXPECT_EQ(run_js(view, "window.__PM__.label"), "launcher");
  EXPECT_EQ(run_js(view, "location.href"), "pm://localhost/index.html");

  // Asking again brings the same window forward.
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  // The same pointer shows that no second view replaced the first, so the page and its state are
  // kept.
  EXPECT_EQ(shell.view_of("launcher"), view);
  EXPECT_TRUE(shell.window_exists("launcher"));
  EXPECT_FALSE(shell.window_exists("launcher-1"));
  // gtk_window_close only asks for the close; the window goes once the loop has handled the
  // request, hence the wait.
  gtk_window_close(window);
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
  h.app->set_shell(&h.shell);
}

TEST_F(ShellTest, EventsReachTheNamedWindowOnly) {
  Harness h;
  gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
  h.app->set_shell(&shell);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  ASSERT_TRUE(open_launcher_window(h.app, "launcher-2").ok());
  auto* a = shell.view_of("launcher");
  auto* b = shell.view_of("launcher-2");
  for (auto* v : {a, b}) {
    ASSERT_TRUE(spin_until([&] { return run_js(v, "typeof window.__PM__") == "object"; }));
    // The array exists before the listener that pushes to it. The closing 1 gives the evaluation a
    // plain number as its result instead of whatever listen returns.
    run_js(v, "window.__got = []; window.__PM__.listen('tasks://changed', p => window.__got.push(p)); 1");
  }
  // The targeted event goes out before the broadcast, so the first window's list being exactly
  // ["all"] shows that the earlier one passed it by, while the second window must hold both in
  // sending order.
  ASSERT_TRUE(h.app->emit_to("launcher-2", "tasks://changed", ojson{{"n", 1}}).ok());
  ASSERT_TRUE(h.app->emit("tasks://changed", ojson("all")).ok());
  ASSERT_TRUE(spin_until([&] { return run_js(a, "JSON.stringify(window.__got)") == R"(["all"])"; }));
  ASSERT_TRUE(spin_until([&] { return run_js(b, "JSON.stringify(window.__got)") == R"([{"n":1},"all"])"; }));
  h.app->set_shell(&h.shell);
}

TEST_F(ShellTest, EventsFromAThreadArriveInOrderSeveralToAnEvaluation) {
  Harness h;
  gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
  h.app->set_shell(&shell);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  ASSERT_TRUE(open_launcher_window(h.app, "launcher-2").ok());
  auto* a = shell.view_of("launcher");
  ASSERT_TRUE(spin_until([&] { return run_js(a, "typeof window.__PM__") == "object"; }));
  // Each listener counts the evaluations it was called in: one a task, every event of a task
  // together.
  run_js(a, R"(window.__got = []; window.__tasks = 0; var open = false;
    window.__PM__.listen('tasks://changed', p => {
      if (!open) { open = true; window.__tasks++; queueMicrotask(() => { open = false; }); }
      window.__got.push(p.n);
    }); 1)");
  constexpr int kEvents = 2000;
  // The main thread blocks in join and doesn't turn its loop meanwhile, so the events pile up
  // before the page hears them. This also needs emit to return on a worker without waiting for the
  // main thread; otherwise the two would wait for each other forever.
  std::thread worker([&] {
    for (int i = 0; i < kEvents; ++i) (void)h.app->emit("tasks://changed", ojson{{"n", i}});
  });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return run_js(a, "window.__got.length") == std::to_string(kEvents); }));
  // Each payload is its sending index, so comparing it with its place in the array catches a swap,
  // a loss or a repeat.
  EXPECT_EQ(run_js(a, "window.__got.every((n, i) => n === i)"), "true");
  // Fewer than 1000 tasks for 2000 events means more than two events to a task on average. The
  // bound is loose because the exact grouping depends on timing.
  EXPECT_LT(std::stoi(run_js(a, "window.__tasks")), kEvents / 2);

  // A window closed with events still queued for it drops them; the other still hears.
  GtkWindow* second = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell.view_of("launcher-2"))));
  // Nothing turns the loop between these two sends and the destroy below, so both are still
  // waiting when their window goes.
  ASSERT_TRUE(h.app->emit_to("launcher-2", "tasks://changed", ojson{{"n", -1}}).ok());
  ASSERT_TRUE(h.app->emit_to("launcher-2", "tasks://changed", ojson{{"n", -2}}).ok());
  // Unlike gtk_window_close, this destroys the window at once, so the next check needs no wait.
  gtk_widget_destroy(GTK_WIDGET(second));
  EXPECT_FALSE(shell.window_exists("launcher-2"));
  run_js(a, "window.__got = []; 1");
  ASSERT_TRUE(h.app->emit("tasks://changed", ojson{{"n", 7}}).ok());
  // The list must be exactly [7]: neither -1 nor -2 may turn up in the window that stayed.
  ASSERT_TRUE(spin_until([&] { return run_js(a, "JSON.stringify(window.__got)") == "[7]"; }));
  h.app->set_shell(&h.shell);
}

TEST_F(ShellTest, StartTitleFollowsTheStoredLanguage) {
  // Plain variables, not a structured binding: clang 14 lets no lambda capture one.
  for (const auto& c : {std::pair{"en", "pellow-marsk — projects"}, {"fr", "pellow-marsk — projets"}}) {
    const char* language = c.first;
    const char* title = c.second;
    Harness h([&](const fs::path& config) {
      // The pieces join to {"language": "fr"} for the second case. Each round has a harness of its
      // own, so the title is built from a fresh start with that language.
      write_file(config / "prefs.json", std::string(R"({"language": ")") + language + "\"}");
    });
    gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
    h.app->set_shell(&shell);
    ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
    auto* view = shell.view_of("launcher");
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    EXPECT_STREQ(gtk_window_get_title(window), title);
    // The page loaded before the shell goes: its requests must not outlive it.
    ASSERT_TRUE(spin_until([&] { return run_js(view, "typeof window.__PM__") == "object"; }));
    gtk_window_close(window);
    ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
    h.app->set_shell(&h.shell);
  }
}

TEST_F(ShellTest, ShellVersionAnswersTheWebEngines) {
  Harness h;
  gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
  h.app->set_shell(&shell);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  auto* view = shell.view_of("launcher");
  ASSERT_TRUE(spin_until([&] { return run_js(view, "typeof window.__PM__") == "object"; }));
  // The command answers later, through a promise, while run_js returns at once. So the page stores
  // the outcome in a variable that starts as null, and the test polls until it is a string. The
  // "ok " or "err " prefix tells an answer from a refusal.
  run_js(view,
         "window.__v = null; window.__PM__.invoke('plugin:app|shell_version').then(v => window.__v = 'ok ' + v, "
         "e => window.__v = 'err ' + e); 1");
  ASSERT_TRUE(spin_until([&] { return run_js(view, "String(window.__v)") != "null"; }));
  // These functions give the version of the WebKit library loaded at run time, not that of the
  // headers compiled against.
  auto expected = "ok " + std::to_string(webkit_get_major_version()) + "." +
                  std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
  EXPECT_EQ(run_js(view, "window.__v"), expected);
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
  h.app->set_shell(&h.shell);
}

// Plugin commands pass the access rules first. The shell answers its own; one the program
// registered is the program's command, called for the calling window.
TEST_F(ShellTest, PluginCommandsGoToTheShellOrToTheProgram) {
  Harness h;
  CommandTable table;
  table.sync("plugin:updater|check", [](Args& a) -> Result<ojson> { return ojson("program " + a.window_label()); });
  gtk::ShellOptions options;
  // The options hold only a pointer, so the table must outlive the shell; being declared earlier,
  // it is destroyed later.
  options.commands = &table;
  auto context = build_app_context(embedded_page());
  // Copied out before the context is moved into the shell, after which its strings can't be relied
  // on.
  std::string identifier = context.identifier;
  gtk::GtkShell shell(h.app, std::move(context), options);
  h.app->set_shell(&shell);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  auto* view = shell.view_of("launcher");
  ASSERT_TRUE(spin_until([&] { return run_js(view, "typeof window.__PM__") == "object"; }));
  // Resets the variable before each call, so an answer left by the previous command can't be taken
  // for this one. Dumping the name as JSON gives a quoted and escaped JavaScript string literal.
  auto invoke = [&](const std::string& name) {
    run_js(view, "window.__v = null; window.__PM__.invoke(" + json(name).dump() +
                     ").then(v => window.__v = 'ok ' + v, e => window.__v = 'err ' + e); 1");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda returning a
    // string can't do.
    EXPECT_TRUE(spin_until([&] { return run_js(view, "String(window.__v)") != "null"; })) << name;
    return run_js(view, "window.__v");
  };
  EXPECT_EQ(invoke("plugin:updater|check"), "ok program launcher");
  EXPECT_EQ(invoke("plugin:app|identifier"), "ok " + identifier);
  // The two refusals differ: "not supported" means the rules let the command through but neither
  // the program nor the shell answers it, while "not allowed" means the rules stopped it first.
  EXPECT_EQ(invoke("plugin:updater|download"), "err plugin:updater|download is not supported by this shell");
  EXPECT_EQ(invoke("plugin:menu|append"), "err plugin:menu|append is not supported by this shell");
  EXPECT_EQ(invoke("plugin:fs|read_file"), "err plugin:fs|read_file not allowed");
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
  h.app->set_shell(&h.shell);
}

TEST_F(ShellTest, APageClosingItselfDestroysItsOwnWindowOnly) {
  Harness h;
  gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
  h.app->set_shell(&shell);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  ASSERT_TRUE(open_launcher_window(h.app, "launcher-2").ok());
  auto* closing = shell.view_of("launcher-2");
  // Both pages loaded first: the one kept must still answer after the other closed itself.
  ASSERT_TRUE(spin_until([&] { return run_js(shell.view_of("launcher"), "typeof window.__PM__") == "object"; }));
  ASSERT_TRUE(spin_until([&] { return run_js(closing, "typeof window.__PM__") == "object"; }));
  // After the script's answer: the view is gone once the page has closed itself.
  run_js(closing, "setTimeout(() => window.close(), 0); 1");
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher-2"); }));
  // A label without a window yields a null view, so view_of has to be checked before its result is
  // used.
  EXPECT_EQ(shell.view_of("launcher-2"), nullptr);
  auto* kept = shell.view_of("launcher");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(shell.window_exists("launcher"));
  EXPECT_EQ(run_js(kept, "typeof window.__PM__"), "object");
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(kept))));
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
  h.app->set_shell(&h.shell);
}

// Each page a window's own view commits gets a number of its own, across windows: a reload, or
// a window opened again under the same label, never shows the number of the page before.
TEST_F(ShellTest, EachPageOfAWindowHasANumberOfItsOwn) {
  Harness h;
  gtk::GtkShell shell(h.app, build_app_context(embedded_page()), {});
  h.app->set_shell(&shell);
  // Without a window there is no page and so no number; the same must hold again after the close
  // below.
  EXPECT_EQ(shell.page_load("launcher"), std::nullopt);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  ASSERT_TRUE(spin_until([&] { return run_js(shell.view_of("launcher"), "typeof window.__PM__") == "object"; }));
  auto first = shell.page_load("launcher");
  ASSERT_TRUE(first && *first > 0);
  run_js(shell.view_of("launcher"), "window.__old = 1; location.reload(); 1");
  // The reload runs on after the script has returned, and the old number stays until the new page
  // commits, so the change is waited for.
  ASSERT_TRUE(spin_until([&] { return shell.page_load("launcher") != first; }));
  auto second = shell.page_load("launcher");
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell.view_of("launcher")))));
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
  EXPECT_EQ(shell.page_load("launcher"), std::nullopt);
  ASSERT_TRUE(open_launcher_window(h.app, "launcher").ok());
  ASSERT_TRUE(spin_until([&] { return run_js(shell.view_of("launcher"), "typeof window.__PM__") == "object"; }));
  auto third = shell.page_load("launcher");
  ASSERT_TRUE(third);
  // The label is the same as before, so a count kept per label and restarted with the window would
  // repeat the first number here.
  EXPECT_NE(*third, *first);
  EXPECT_NE(*third, *second);
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell.view_of("launcher")))));
  ASSERT_TRUE(spin_until([&] { return !shell.window_exists("launcher"); }));
  h.app->set_shell(&h.shell);
}

TEST(WindowState, ExtraLaunchersLeaveNoEntry) {
  TempDir dir;
  auto file = dir.path / ".window-state.json";
  std::map<std::string, gtk::WindowGeometry> state;
  // Four entries go in and three come back. "preview-3" also ends in a dash and a number, so it is
  // the launcher prefix together with a suffix that drops an entry; plain "launcher" stays.
  for (const char* label : {"launcher", "launcher-1700000000000", "project:ab", "preview-3"})
    state[label] = {900, 700, 10, 20, true, false};
  ASSERT_TRUE(gtk::write_window_state(file, state).ok());
  auto back = gtk::read_window_state(file);
  EXPECT_EQ(back.size(), 3u);
  EXPECT_FALSE(back.count("launcher-1700000000000"));
  for (const char* label : {"launcher", "project:ab", "preview-3"}) EXPECT_TRUE(back.count(label)) << label;
}

TEST(WindowState, RoundTripAndDamagedEntries) {
  TempDir dir;
  auto file = dir.path / ".window-state.json";
  std::map<std::string, gtk::WindowGeometry> state;
  // The values are width, height, x, y, has_position and maximized, in that order.
  state["launcher"] = {900, 700, 10, 20, true, false};
  state["project:ab"] = {1280, 820, 0, 0, false, true};
  ASSERT_TRUE(gtk::write_window_state(file, state).ok());
  auto back = gtk::read_window_state(file);
  // Fatal on purpose: operator[] below would quietly insert a default entry for a missing label.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["launcher"].x, 10);
  EXPECT_TRUE(back["launcher"].has_position);
  // The flag is what tells "no position saved" from a window really placed at 0, 0.
  EXPECT_FALSE(back["project:ab"].has_position);
  EXPECT_TRUE(back["project:ab"].maximized);

  // One bad entry doesn't cost the others: "a" lacks a height, "b" has a fractional width, "c" is
  // no object, and only "d" is kept.
  write_file(file,
             R"({"a": {"width": 800}, "b": {"width": 1.5, "height": 2}, "c": [], "d": {"width": 10, "height": 10}})");
  auto partial = gtk::read_window_state(file);
  EXPECT_EQ(partial.size(), 1u);
  EXPECT_TRUE(partial.count("d"));
  write_file(file, "{not json");
  // A file that doesn't parse reads as no saved state, the same as an empty one.
  EXPECT_TRUE(gtk::read_window_state(file).empty());
}

// A geometry saved on a larger screen comes back inside the work area it opens on, never larger.
TEST(WindowState, FitsTheWorkAreaItOpensOn) {
  // The areas are x, y, width and height. The second starts at 1024, 32, so a clamp that assumed
  // an origin of 0, 0 would show up in the "second monitor" case.
  const gtk::ScreenArea small{0, 0, 1024, 700}, right{1024, 32, 1280, 768};
  struct Case {
    const char* name;
    gtk::WindowGeometry saved;
    gtk::ScreenArea area;
    gtk::WindowGeometry fit;
  };
  // Size is settled first, then position. "Half off the right" would end at 900 + 800 = 1700, past
  // 1024, so x becomes 1024 - 800 = 224. On the second monitor 1600 x 1000 shrinks to 1280 x 768,
  // which fills the area and leaves 1024, 32 as the one place it fits. A saved 300 x 200 is raised
  // to the 640 x 480 minimum. The two flags pass through unchanged.
  for (const Case& c : {
           Case{"larger, placed", {1600, 1000, 40, 30, true, false}, small, {1024, 700, 0, 0, true, false}},
           Case{"larger, no position", {1180, 860, 0, 0, false, false}, small, {1024, 700, 0, 0, false, false}},
           Case{"fits, kept", {800, 600, 100, 50, true, false}, small, {800, 600, 100, 50, true, false}},
           Case{"half off the right", {800, 600, 900, 50, true, false}, small, {800, 600, 224, 50, true, false}},
           Case{"above and left", {800, 600, -300, -80, true, false}, small, {800, 600, 0, 0, true, false}},
           Case{"second monitor", {1600, 1000, 3000, 900, true, true}, right, {1280, 768, 1024, 32, true, true}},
           Case{"min size within the area", {300, 200, 0, 0, false, false}, small, {640, 480, 0, 0, false, false}},
       }) {
    auto g = gtk::fit_to_area(c.saved, c.area, 640, 480);
    EXPECT_EQ(g.width, c.fit.width) << c.name;
    EXPECT_EQ(g.height, c.fit.height) << c.name;
    EXPECT_EQ(g.x, c.fit.x) << c.name;
    EXPECT_EQ(g.y, c.fit.y) << c.name;
    EXPECT_EQ(g.has_position, c.fit.has_position) << c.name;
    EXPECT_EQ(g.maximized, c.fit.maximized) << c.name;
  }
  // A minimum larger than the screen gives way to it.
  auto g = gtk::fit_to_area({900, 700, 0, 0, false, false}, {0, 0, 600, 400}, 800, 560);
  // The area wins over the minimum: 800 x 560 is asked for, but only 600 x 400 is there.
  EXPECT_EQ(g.width, 600);
  EXPECT_EQ(g.height, 400);
}

TEST(Origins, OfAddresses) {
  // An origin is the scheme, host and port; path and query are cut off, and the slash after the
  // host may be missing.
  EXPECT_EQ(gtk::origin_of("pm://localhost/index.html?x=1"), "pm://localhost");
  EXPECT_EQ(gtk::origin_of("http://127.0.0.1:1431/"), "http://127.0.0.1:1431");
  EXPECT_EQ(gtk::origin_of("http://127.0.0.1:1431"), "http://127.0.0.1:1431");
  // A host that merely begins with "localhost" has a different origin, so origins must be compared
  // whole and not by prefix.
  EXPECT_EQ(gtk::origin_of("pm://localhost.evil.example/"), "pm://localhost.evil.example");
  // An address without a host has no origin, given as an empty string.
  EXPECT_EQ(gtk::origin_of("about:blank"), "");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK is set up in the ShellTest fixture and not here, so the window state and origin tests can
  // be run by themselves without a display.
  return RUN_ALL_TESTS();
}
