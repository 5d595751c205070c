// Preview windows on the fake shell: tab records, layout, events, the commands that act on the
// active page, the `/open` route's work, and the pure parts of shots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"
#include "platform/new_file.hpp"
#include "preview/pages.hpp"
#include "preview/shots.hpp"
#include "preview/windows.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Shared start for most of the window tests: a harness with one project in a folder named shop,
// and the label its window will have. Building it opens no window, so a test can look at the state
// before the first open. The harness is declared before the other members because it must exist
// when the constructor body asks it for the project's id.
struct Preview {
  Preview() {
    root = h.env.dir.path / "shop";
    id = h.add_project(root);
    label = "preview-" + id;
  }

  // Gives the command's reply as text: "null" when it worked, "ERR: " and the message when it did
  // not. The tests compare these strings whole, so the wording of an error is part of what they
  // hold fixed.
  std::string open(const std::string& url = "http://127.0.0.1:9/a", const std::string& title = "Shop") {
    return h.text("open_preview", {{"url", url}, {"title", title}, {"projectId", id}});
  }
  // On success the reply is the new tab's id as a JSON string, quotes included, which is why the
  // callers compare it with the id wrapped in quotes.
  std::string tab_open(const std::string& url) {
    return h.text("preview_tab_open", {{"label", label}, {"url", url}, {"projectId", id}});
  }
  std::string tab(int n) const { return label + "-tab" + std::to_string(n); }
  PreviewState& state() { return *h.app->state<PreviewState>(); }
  // The ids in strip order and the active index, as the last "preview://tabs" said.
  std::string last_tabs() {
    // Reads the last list sent since the events were cleared, not the current state, so "none"
    // proves that a command sent nothing. Ids lose the window's label and its dash: with the label
    // "preview-ab", the id "preview-ab-tab2" is cut at 11 and leaves "tab2".
    auto events = h.shell.events_named("preview://tabs");
    if (events.empty()) return "none";
    std::string out;
    for (const auto& t : events.back().payload["tabs"])
      out += t["id"].get<std::string>().substr(label.size() + 1) + " ";
    return out + "active " + std::to_string(events.back().payload["active"].get<std::size_t>());
  }
  std::string call(const std::string& command, json args) {
    // The arguments are taken by value, so adding the window's label leaves the caller's object as
    // it was. A test that needs another window's label goes through h.text instead, since this
    // line would overwrite it.
    args["label"] = label;
    return h.text(command, args);
  }
  std::vector<std::string> scripts() {
    // The list is copied while the shell's mutex is held, so the caller can compare it afterwards
    // without the lock.
    std::lock_guard lock(h.shell.m);
    std::vector<std::string> out;
    for (const auto& [view, script] : h.shell.evaluated) out.push_back(view + ": " + script);
    return out;
  }

  Harness h;
  fs::path root;
  std::string id, label;
};

}  // namespace

TEST(PreviewWindows, OpenPreviewMakesTheWindowItsChromeAndTheFirstActiveTab) {
  Preview p;
  // The address has a raw space and the title has an accent and an ampersand, so that the checks
  // below can tell the places where text is kept as given from the place where it is
  // percent-encoded.
  EXPECT_EQ(p.open("http://127.0.0.1:9/a b?x=1", "Café & co"), "null");
  WindowSpec spec;
  {
    std::lock_guard lock(p.h.shell.m);
    ASSERT_TRUE(p.h.shell.windows.count(p.label));
    spec = p.h.shell.windows[p.label];
  }
  EXPECT_EQ(spec.title, "Café & co — preview");
  EXPECT_EQ(spec.view_label, p.label + "-chrome");
  EXPECT_EQ(spec.width, 1180);
  EXPECT_EQ(spec.height, 860);
  EXPECT_EQ(spec.min_width, 520);
  EXPECT_EQ(spec.min_height, 360);
  EXPECT_TRUE(spec.centred);
  EXPECT_EQ(spec.background.r, 14);
  // Each value is encoded on its own before the parts are joined. The title's ampersand must
  // become %26, or the query would end the title there and begin another parameter; "é" is two
  // bytes in UTF-8 and so gives %C3%A9.
  EXPECT_EQ(spec.query,
            "preview=http%3A%2F%2F127.0.0.1%3A9%2Fa%20b%3Fx%3D1&title=Caf%C3%A9%20%26%20co&project=" + p.id);

  // The payload goes to the chrome view only, keys in byte order.
  auto events = p.h.shell.events_named("preview://tabs");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().label, p.label + "-chrome");
  EXPECT_EQ(to_compact(events.back().payload),
            R"({"active":0,"tabs":[{"id":")" + p.tab(1) +
                R"(","url":"http://127.0.0.1:9/a b?x=1","title":"","name":"","home":false}]})");

  // The page view: placed in the page area, with its project's profile and the filled layer.
  FakeView view;
  {
    std::lock_guard lock(p.h.shell.m);
    view = p.h.shell.views.at(p.tab(1));
  }
  EXPECT_EQ(view.window, p.label);
  EXPECT_EQ(view.x, 0);
  EXPECT_EQ(view.y, 78);
  EXPECT_EQ(view.width, 1180);
  // The page area is the window less the 78 pixels of chrome at its top: 860 - 78 = 782.
  EXPECT_EQ(view.height, 782);
  EXPECT_TRUE(view.visible);
  ASSERT_TRUE(view.spec.data_folder);
  EXPECT_EQ(*view.spec.data_folder, p.h.data_dir() / "browser" / p.id);
  // No placeholder may be left in the script. The two lines after it check that the tab and the
  // project went into their own constants and were not exchanged.
  EXPECT_EQ(view.spec.script.find("__PM_"), std::string::npos);
  EXPECT_NE(view.spec.script.find("const TAB = \"" + p.tab(1) + "\";"), std::string::npos);
  EXPECT_NE(view.spec.script.find("const PROJECT = \"" + p.id + "\";"), std::string::npos);
  // No address and no pass: the layer posts through the shell, in its own script world.
  EXPECT_EQ(view.spec.script.find("\"http://127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(view.spec.on_layer_message);
  EXPECT_NE(view.spec.page_script.find("__pellowMarskOpen"), std::string::npos);

  // Again while the window exists: a second tab, active, and the window comes forward.
  p.h.shell.clear_events();
  EXPECT_EQ(p.open("https://127.0.0.1:9/b"), "null");
  EXPECT_EQ(p.last_tabs(), "tab1 tab2 active 1");
  {
    std::lock_guard lock(p.h.shell.m);
    EXPECT_EQ(p.h.shell.focused.back(), p.label);
    EXPECT_FALSE(p.h.shell.views.at(p.tab(1)).visible);
    EXPECT_TRUE(p.h.shell.views.at(p.tab(2)).visible);
  }
  // The events were cleared before the second open, so this covers what that open sent: none of it
  // may be addressed to a page view, which shows content from outside the program.
  for (const auto& e : p.h.shell.events()) EXPECT_EQ(e.label, p.label + "-chrome");
}

TEST(PreviewWindows, LightThemeAndAddressChecks) {
  // The callback is given the configuration folder and writes the preferences there, so the light
  // theme comes from a settings file and not from a call made by the test.
  Harness h([](const fs::path& config) { write_file(config / "prefs.json", R"({"theme": "light"})"); });
  auto open = [&](const std::string& url) {
    return h.text("open_preview", {{"url", url}, {"title", "t"}, {"projectId", "p1"}});
  };
  // The scheme is compared exactly as written: no trimming and no change of case. The two spaces
  // in the second message are the message's own and the one that begins the address.
  EXPECT_EQ(open("ftp://x"), "ERR: address refused: ftp://x");
  EXPECT_EQ(open(" http://x"), "ERR: address refused:  http://x");
  EXPECT_EQ(open("HTTP://x"), "ERR: address refused: HTTP://x");
  // This has to come before the valid open below: it shows that the three refusals stopped before
  // a window was made.
  EXPECT_TRUE(h.shell.windows.empty());
  EXPECT_EQ(open("http://x"), "null");
  EXPECT_EQ(h.shell.windows["preview-p1"].background.r, 241);
  EXPECT_EQ(h.shell.windows["preview-p1"].background.b, 244);
  // An id without letters or digits still names one window.
  EXPECT_EQ(preview_label_of("--/--"), "preview-");
}

TEST(PreviewWindows, CreationFailures) {
  Preview p;
  p.h.shell.fail_create = "no display";
  EXPECT_EQ(p.open(), "ERR: no display");
  // A window that could not be created leaves no record behind, so its tab list is empty and the
  // open further down starts from nothing.
  EXPECT_EQ(p.call("preview_tabs", json::object()), "[]");
  p.h.shell.fail_create.reset();

  // A tab whose page view fails is not added, and its number is spent.
  EXPECT_EQ(p.open(), "null");
  // The failed tab had already taken number 2, so the next one is tab3. Spending the number means
  // that an id handed to a view that failed is not given to a later tab of the same window.
  p.h.shell.fail_add_view = "out of views";
  EXPECT_EQ(p.tab_open("http://x/2"), "ERR: out of views");
  p.h.shell.fail_add_view.reset();
  EXPECT_EQ(p.tab_open("http://x/3"), "\"" + p.tab(3) + "\"");
  EXPECT_EQ(p.last_tabs(), "tab1 tab3 active 1");
  // These addresses pass the check on the scheme and fail later, when they are parsed, hence a
  // different message with the parser's reason: a space in the host, no host at all, a port above
  // 65535.
  EXPECT_EQ(p.tab_open("http://exa mple/"), "ERR: adresse illisible : invalid domain character");
  EXPECT_EQ(p.tab_open("http://:80/"), "ERR: adresse illisible : empty host");
  EXPECT_EQ(p.tab_open("http://x:99999/"), "ERR: adresse illisible : invalid port number");

  // No window, no stray record.
  auto other = p.h.text("preview_tab_open", {{"label", "preview-zz"}, {"url", "http://x"}, {"projectId", "zz"}});
  EXPECT_EQ(other, "ERR: no preview named preview-zz");
  // A blank address asks for a home tab, which needs no page view. It must be refused for an
  // unknown window all the same, and neither attempt may leave a record that a later lookup would
  // find.
  other = p.h.text("preview_tab_open", {{"label", "preview-zz"}, {"url", " "}, {"projectId", "zz"}});
  EXPECT_EQ(other, "ERR: no preview named preview-zz");
  EXPECT_FALSE(preview_project(p.state(), "preview-zz"));
}

// A page on a port the web view keeps closed opens (its line in the page says why it stays
// blank) and the log keeps it; other ports, the default ones included, say nothing.
TEST(PreviewWindows, APortTheWebViewKeepsClosedIsLogged) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  // The forms differ so that the port is read properly: a plain host, a user name before the host,
  // and an IPv6 address whose own colons must not be taken for the port's. A reply that begins
  // with a quote is a tab id, while a failure would begin with "E".
  for (const char* url : {"http://127.0.0.1:6000/", "https://user@localhost:6667/x", "http://[::1]:10080"})
    EXPECT_EQ(p.tab_open(url).front(), '"') << url;
  for (const char* url : {"http://localhost:3000/", "http://localhost/", "https://x:443/", "http://x:60000/"})
    EXPECT_EQ(p.tab_open(url).front(), '"') << url;
  auto log = p.h.log_text();
  for (const char* port : {"6000", "6667", "10080"})
    EXPECT_NE(log.find(std::string("[preview] port ") + port + " fermé aux pages par la vue web : "), std::string::npos)
        << port << log;
  for (const char* port : {"3000", "80 ", "443", "60000"})
    EXPECT_EQ(log.find(std::string("[preview] port ") + port), std::string::npos) << port << log;
}

TEST(PreviewWindows, InsertionAndActiveIndex) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  ASSERT_EQ(p.tab_open("http://x/2"), "\"" + p.tab(2) + "\"");
  ASSERT_EQ(p.tab_open("http://x/3"), "\"" + p.tab(3) + "\"");
  // After the second of three, the third active, no activation: the third stays active at 3.
  auto id = open_page_tab(p.h.app, p.label, "http://x/4", p.id, p.tab(2), false);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(p.last_tabs(), "tab1 tab2 tab4 tab3 active 3");
  // After a tab that is gone: at the end.
  ASSERT_TRUE(open_page_tab(p.h.app, p.label, "http://x/5", p.id, std::string("nope"), false).ok());
  EXPECT_EQ(p.last_tabs(), "tab1 tab2 tab4 tab3 tab5 active 3");
  // Before the active one, activated.
  ASSERT_TRUE(open_page_tab(p.h.app, p.label, "http://x/6", p.id, p.tab(1), true).ok());
  EXPECT_EQ(p.last_tabs(), "tab1 tab6 tab2 tab4 tab3 tab5 active 1");
}

TEST(PreviewWindows, SelectCloseAndMove) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  p.tab_open("http://x/2");
  p.tab_open("http://x/3");
  EXPECT_EQ(p.call("preview_tab_select", {{"id", p.tab(2)}}), "null");
  EXPECT_EQ(p.last_tabs(), "tab1 tab2 tab3 active 1");
  EXPECT_EQ(p.call("preview_tab_select", {{"id", "x"}}), "ERR: onglet inconnu");
  EXPECT_EQ(p.h.text("preview_tab_select", {{"label", "preview-q"}, {"id", "x"}}), "ERR: no preview named preview-q");

  // Moves keep the same tab active; a move in place sends nothing.
  p.h.shell.clear_events();
  EXPECT_EQ(p.call("preview_tab_move", {{"id", p.tab(2)}, {"to", 1}}), "null");
  EXPECT_EQ(p.last_tabs(), "none");
  // The target is the place the tab has after the move, and a number past the end means the last
  // place: 99 becomes 2. Taking tab1 out from before the active tab2 brings the active index from
  // 1 down to 0.
  EXPECT_EQ(p.call("preview_tab_move", {{"id", p.tab(1)}, {"to", 99}}), "null");
  EXPECT_EQ(p.last_tabs(), "tab2 tab3 tab1 active 0");
  EXPECT_EQ(p.call("preview_tab_move", {{"id", p.tab(2)}, {"to", 2}}), "null");
  EXPECT_EQ(p.last_tabs(), "tab3 tab1 tab2 active 2");
  EXPECT_EQ(p.call("preview_tab_move", {{"id", "x"}, {"to", 0}}), "ERR: onglet inconnu");
  // A negative place is refused as an argument, unlike one that is too large. The message comes
  // from the decoding of the arguments, so only its prefix is checked.
  EXPECT_NE(p.call("preview_tab_move", {{"id", p.tab(1)}, {"to", -1}}).find("ERR: "), std::string::npos);

  // Closing the active middle tab activates the left one; its view goes.
  EXPECT_EQ(p.call("preview_tab_move", {{"id", p.tab(2)}, {"to", 1}}), "null");
  EXPECT_EQ(p.last_tabs(), "tab3 tab2 tab1 active 1");
  EXPECT_EQ(p.call("preview_tab_close", {{"id", p.tab(2)}}), "null");
  EXPECT_EQ(p.last_tabs(), "tab3 tab1 active 0");
  EXPECT_FALSE(p.h.shell.view_exists(p.tab(2)));
  // An unknown tab: nothing, no event.
  p.h.shell.clear_events();
  EXPECT_EQ(p.call("preview_tab_close", {{"id", p.tab(2)}}), "null");
  EXPECT_EQ(p.last_tabs(), "none");
  // The first, active: the next one takes index 0.
  EXPECT_EQ(p.call("preview_tab_close", {{"id", p.tab(3)}}), "null");
  EXPECT_EQ(p.last_tabs(), "tab1 active 0");
  // The last one closes the window, whose record and insets go with it.
  EXPECT_EQ(p.call("preview_bounds", {{"x", 10}, {"y", 78}, {"width", 100}, {"height", 100}}), "null");
  p.h.shell.clear_events();
  EXPECT_EQ(p.call("preview_tab_close", {{"id", p.tab(1)}}), "null");
  EXPECT_EQ(p.last_tabs(), "none");
  EXPECT_FALSE(p.h.shell.window_exists(p.label));
  EXPECT_EQ(p.call("preview_tabs", json::object()), "[]");
  EXPECT_EQ(insets_of(p.state(), p.label).left, 0);
  // Closing an unknown tab of a living window is quietly accepted, but here the window itself is
  // gone, and that is an error.
  EXPECT_EQ(p.call("preview_tab_close", {{"id", p.tab(1)}}), "ERR: no preview named " + p.label);
  // A new window starts its numbers again.
  ASSERT_EQ(p.open(), "null");
  EXPECT_EQ(p.last_tabs(), "tab1 active 0");
}

TEST(PreviewWindows, DownloadsReachTheChromeAndOnlyItsOwnPageTabsCancel) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  std::function<void(const DownloadReport&)> report;
  {
    std::lock_guard lock(p.h.shell.m);
    // The callback is copied out under the lock and called after it is released, because a report
    // goes back into the shell as an event.
    report = p.h.shell.views.at(p.tab(1)).spec.on_download;
  }
  ASSERT_TRUE(report);
  report(DownloadReport{"download-1", "a.bin", "/home/me/Downloads/a.bin", true, 1000, 4000, "running"});
  auto events = p.h.shell.events_named("preview://download");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, p.label + "-chrome");
  EXPECT_EQ(events[0].payload, ojson::parse(R"({"tab":")" + p.tab(1) +
                                            R"(","id":"download-1","name":"a.bin","path":"/home/me/Downloads/a.bin",)"
                                            R"("inDownloads":true,"received":1000,"total":4000,"state":"running"})"));

  EXPECT_EQ(p.call("preview_download_cancel", {{"tab", p.tab(1)}, {"id", "download-1"}}), "null");
  EXPECT_EQ(p.h.shell.calls_log().back(), "cancel_download " + p.tab(1) + " download-1");
  // A tab not of this window, an unknown window, no id: nothing reaches the shell.
  auto before = p.h.shell.calls_log().size();
  EXPECT_EQ(p.call("preview_download_cancel", {{"tab", "preview-x-tab1"}, {"id", "download-1"}}),
            "ERR: no tab preview-x-tab1");
  EXPECT_EQ(p.h.text("preview_download_cancel", {{"label", "preview-q"}, {"tab", p.tab(1)}, {"id", "d"}}),
            "ERR: no preview named preview-q");
  EXPECT_EQ(p.call("preview_download_cancel", {{"tab", p.tab(1)}}).substr(0, 5), "ERR: ");
  EXPECT_EQ(p.h.shell.calls_log().size(), before);
}

TEST(PreviewWindows, RenameAndTitle) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  // A name typed by the user is trimmed, and one that is blank after trimming clears the name. A
  // page's title is stored exactly as it came, spaces included.
  EXPECT_EQ(p.call("preview_tab_rename", {{"id", p.tab(1)}, {"name", "  Mine "}}), "null");
  EXPECT_EQ(p.call("preview_tab_title", {{"id", p.tab(1)}, {"title", " T "}}), "null");
  auto tabs = *p.h.call("preview_tabs", {{"label", p.label}});
  EXPECT_EQ(tabs[0]["name"], "Mine");
  EXPECT_EQ(tabs[0]["title"], " T ");
  EXPECT_EQ(p.call("preview_tab_rename", {{"id", p.tab(1)}, {"name", "  "}}), "null");
  EXPECT_EQ((*p.h.call("preview_tabs", {{"label", p.label}}))[0]["name"], "");
  // Unknown window or tab: nothing changes, the list still goes out.
  p.h.shell.clear_events();
  EXPECT_EQ(p.h.text("preview_tab_title", {{"label", "preview-q"}, {"id", "x"}, {"title", "y"}}), "null");
  auto events = p.h.shell.events_named("preview://tabs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "preview-q-chrome");
  EXPECT_EQ(to_compact(events[0].payload), R"({"active":0,"tabs":[]})");
}

TEST(PreviewWindows, EvaluatingCommandsReachTheActivePage) {
  Preview p;
  // No window exists yet, and still the answer is about the action: the action is checked before
  // the window is looked up. The level command on the next line gets as far as the lookup and
  // fails there.
  EXPECT_EQ(p.call("preview_history", {{"action", "Back"}}), "ERR: action inconnue : Back");
  EXPECT_EQ(p.call("preview_level", {{"level", 0.5}}), "ERR: no preview named " + p.label);
  ASSERT_EQ(p.open(), "null");
  std::string v = p.tab(1) + ": ";
  // Values are turned into script text in a fixed form. Levels get three decimals, so 0.12345
  // gives 0.123 and 1 gives 1.000; a selector becomes a JSON string literal; pins are parsed and
  // written out again. Pins that are not a JSON array are dropped while the command still answers
  // "null", so text such as "1);alert(1" does not reach the page. The "&&" before a call makes it
  // harmless in a page where the function is not defined.
  struct Case {
    const char* command;
    json args;
    std::string script;  // empty: nothing evaluated
  } cases[] = {
      {"preview_level", {{"level", 0.12345}}, "window.__pellowMarskLevel && window.__pellowMarskLevel(0.123)"},
      {"preview_level", {{"level", 1}}, "window.__pellowMarskLevel && window.__pellowMarskLevel(1.000)"},
      {"preview_annotate", {{"on", true}}, "window.__pellowMarskArm && window.__pellowMarskArm(true)"},
      {"preview_annotate", {{"on", false}}, "window.__pellowMarskArm && window.__pellowMarskArm(false)"},
      {"preview_reveal",
       {{"selector", "a[title=\"x\\\"]\n"}},
       R"(window.__pellowMarskReveal && window.__pellowMarskReveal("a[title=\"x\\\"]\n"))"},
      {"preview_pins",
       {{"pins", R"([ {"x": 1, "text": "a"} ])"}, {"visible", false}},
       R"(window.__pellowMarskPins && window.__pellowMarskPins([{"x":1,"text":"a"}],false))"},
      {"preview_pins", {{"pins", "oops"}, {"visible", true}}, ""},
      {"preview_pins", {{"pins", "1);alert(1"}, {"visible", true}}, ""},
      {"preview_pins", {{"pins", R"({"a":1})"}, {"visible", true}}, ""},
      {"preview_history", {{"action", "back"}}, "history.back()"},
      {"preview_history", {{"action", "forward"}}, "history.forward()"},
      {"preview_history", {{"action", "reload"}}, "location.reload()"},
  };
  for (const auto& c : cases) {
    {
      // The list is emptied before each case, so that what is compared below is that case's script
      // alone.
      std::lock_guard lock(p.h.shell.m);
      p.h.shell.evaluated.clear();
    }
    EXPECT_EQ(p.call(c.command, c.args), "null") << c.command;
    auto s = p.scripts();
    if (c.script.empty()) {
      EXPECT_TRUE(s.empty()) << c.command << " " << c.args.dump();
    } else {
      EXPECT_EQ(s, std::vector<std::string>{v + c.script}) << c.command;
    }
  }
  EXPECT_EQ(p.call("preview_focus", json::object()), "null");
  EXPECT_EQ(p.h.shell.calls_log().back(), "focus " + p.tab(1));
  EXPECT_NE(p.call("preview_level", {{"level", "x"}}).find("ERR: "), std::string::npos);

  // A home tab has no page.
  EXPECT_EQ(p.tab_open("   "), "\"" + p.tab(2) + "\"");
  EXPECT_EQ(p.last_tabs(), "tab1 tab2 active 1");
  EXPECT_EQ(p.call("preview_annotate", {{"on", true}}), "ERR: onglet disparu");
  auto tabs = *p.h.call("preview_tabs", {{"label", p.label}});
  EXPECT_EQ(tabs[1].dump(), R"({"id":")" + p.tab(2) + R"(","url":"","title":"","name":"","home":true})");
  // The home tab leaves the page area to the chrome view.
  EXPECT_FALSE(p.h.shell.views.at(p.tab(1)).visible);
  EXPECT_EQ(p.tab_open("ftp://x"), "ERR: address refused: ftp://x");
  EXPECT_EQ(p.tab_open(" http://x"), "ERR: address refused:  http://x");
}

TEST(PreviewWindows, BoundsAndLayout) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  EXPECT_EQ(p.call("preview_bounds", {{"x", 0}, {"y", 78}, {"width", 1180}, {"height", 782}}), "null");
  // The rectangle is stored as its distances to the window's edges: right is 1180 - 0 - 1180 = 0
  // and bottom is 860 - 78 - 782 = 0.
  auto in = insets_of(p.state(), p.label);
  EXPECT_EQ(std::vector<double>({in.left, in.top, in.right, in.bottom}), std::vector<double>({0, 78, 0, 0}));

  p.h.shell.clear_calls();
  EXPECT_EQ(p.call("preview_bounds", {{"x", 300}, {"y", 78}, {"width", 880}, {"height", 782}}), "null");
  EXPECT_EQ(p.h.shell.calls_log(), std::vector<std::string>{"place " + p.tab(1) + " 300 78 880 782"});
  // A resize keeps the insets; the chrome view fills the window.
  p.h.shell.clear_calls();
  // With insets of 300 on the left and 78 at the top, a window of 1400 by 900 leaves a page of
  // 1100 by 822. Storing distances instead of a size is what lets the page follow a resize before
  // the chrome sends new bounds.
  p.h.shell.resize(p.label, 1400, 900);
  EXPECT_EQ(p.h.shell.calls_log(),
            (std::vector<std::string>{"place " + p.label + "-chrome 0 0 1400 900", "show " + p.tab(1),
                                      "place " + p.tab(1) + " 300 78 1100 822"}));
  // Logical pixels: a scale of 2 halves the physical size.
  p.h.shell.scales[p.label] = 2;
  p.h.shell.clear_calls();
  // The shell reports physical pixels: 2800 by 1800 at a scale of 2 is 1400 by 900, so the
  // placement is the same as before.
  p.h.shell.resize(p.label, 2800, 1800);
  EXPECT_EQ(p.h.shell.calls_log().back(), "place " + p.tab(1) + " 300 78 1100 822");
  // Minimised: nothing is placed, the insets stay.
  p.h.shell.clear_calls();
  p.h.shell.resize(p.label, 0, 0);
  EXPECT_TRUE(p.h.shell.calls_log().empty());
  // A rectangle without width is placed with a width of 1 but is not remembered: the left inset is
  // still 300 and not 1. A passing collapse of the page area therefore does not spoil the layout
  // used by the next resize.
  EXPECT_EQ(p.call("preview_bounds", {{"x", 1}, {"y", 2}, {"width", 0}, {"height", 5}}), "null");
  EXPECT_EQ(insets_of(p.state(), p.label).left, 300);
  EXPECT_EQ(p.h.shell.calls_log().back(), "place " + p.tab(1) + " 1 2 1 5");
  // Never fails.
  EXPECT_EQ(p.h.text("preview_bounds", {{"label", "preview-q"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}),
            "null");
}

TEST(PreviewWindows, NavigationKeepsTheTabsAddress) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  p.h.shell.clear_events();
  EXPECT_EQ(p.call("preview_navigate", {{"url", "http://127.0.0.1:9/next"}}), "null");
  EXPECT_EQ(p.h.shell.calls_log().back(), "navigate " + p.tab(1) + " http://127.0.0.1:9/next");
  auto events = p.h.shell.events_named("preview://tabs");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["tabs"][0]["url"], "http://127.0.0.1:9/next");
  // A page that navigates by itself.
  EXPECT_TRUE(on_page_navigation(p.h.app, p.label, p.tab(1), "http://127.0.0.1:9/self"));
  EXPECT_EQ((*p.h.call("preview_tabs", {{"label", p.label}}))[0]["url"], "http://127.0.0.1:9/self");
  EXPECT_TRUE(on_page_navigation(p.h.app, "preview-q", "x", "http://y"));

  EXPECT_EQ(p.call("preview_navigate", {{"url", "ftp://x"}}), "ERR: address refused: ftp://x");
  EXPECT_EQ(p.call("preview_navigate", {{"url", "http://a b"}}), "ERR: adresse illisible : invalid domain character");
  EXPECT_EQ(p.h.text("preview_navigate", {{"label", "preview-q"}, {"url", "http://x"}}),
            "ERR: no preview named preview-q");

  // From a home tab: the same id and place, now a page tab.
  p.tab_open(" ");
  p.tab_open("http://x/3");
  EXPECT_EQ(p.call("preview_tab_select", {{"id", p.tab(2)}}), "null");
  EXPECT_EQ(p.call("preview_navigate", {{"url", "https://127.0.0.1:9/docs"}}), "null");
  auto tabs = *p.h.call("preview_tabs", {{"label", p.label}});
  EXPECT_EQ(tabs[1].dump(),
            R"({"id":")" + p.tab(2) + R"(","url":"https://127.0.0.1:9/docs","title":"","name":"","home":false})");
  EXPECT_EQ(p.last_tabs(), "tab1 tab2 tab3 active 1");
  EXPECT_TRUE(p.h.shell.view_exists(p.tab(2)));
  EXPECT_TRUE(p.h.shell.views.at(p.tab(2)).visible);
}

TEST(PreviewWindows, OpenTabFromPageOnlyInTheProjectsOwnWindow) {
  Preview p;
  ASSERT_EQ(p.open(), "null");
  p.tab_open("http://x/2");
  ASSERT_EQ(p.call("preview_tab_select", {{"id", p.tab(1)}}), "null");
  // Ctrl+click on the first tab: right after it, the active tab kept.
  open_tab_from_page(p.h.app, p.label, "http://x/new", p.id, p.tab(1), false);
  EXPECT_EQ(p.last_tabs(), "tab1 tab3 tab2 active 0");
  // Without an opener there is no place to insert after, so the tab goes to the end; this one also
  // takes the focus.
  open_tab_from_page(p.h.app, p.label, "http://x/focus", p.id, std::nullopt, true);
  EXPECT_EQ(p.last_tabs(), "tab1 tab3 tab2 tab4 active 3");

  // Another project whose key is the same label, and a window without record: nothing opens.
  open_tab_from_page(p.h.app, p.label, "http://x/evil", p.id + "-", p.tab(1), true);
  open_tab_from_page(p.h.app, "preview-none", "http://x/evil", "none", std::nullopt, true);
  EXPECT_EQ(p.last_tabs(), "tab1 tab3 tab2 tab4 active 3");
  auto log = p.h.log_text();
  EXPECT_NE(log.find("[preview] onglet refusé : projet étranger à cette fenêtre : " + p.id + "-"), std::string::npos);
  EXPECT_NE(log.find("[preview] onglet refusé : no preview named preview-none"), std::string::npos);
}

TEST(PreviewLayer, FilledInOnePassAsStringLiterals) {
  auto text = annotation_layer_text();
  EXPECT_NE(text.find("__PM_PROJECT__"), std::string::npos);
  // The layer carries no address and no pass: it posts through the shell.
  EXPECT_EQ(text.find("__PM_ENDPOINT__"), std::string::npos);
  EXPECT_EQ(text.find("fetch"), std::string::npos);
  auto filled = fill_annotation_layer("0123456789abcdef", "preview-0-tab1");
  EXPECT_EQ(filled.find("__PM_"), std::string::npos);
  EXPECT_NE(filled.find(R"(const PROJECT = "0123456789abcdef";)"), std::string::npos);
  // A crafted value stays a string, and inserted text is never scanned again.
  auto crafted = fill_annotation_layer("x\";alert(1);\"__PM_TAB__", "t</script>\n");
  EXPECT_NE(crafted.find(R"(const PROJECT = "x\";alert(1);\"__PM_TAB__";)"), std::string::npos);
  EXPECT_NE(crafted.find(R"(const TAB = "t</script>\n";)"), std::string::npos);
}

TEST(PreviewShots, PageToDesktopAndArguments) {
  // The page's insets are added before scaling, then the window's origin: x = 100 + (0 + 10) × 1.5
  // = 115 and y = 50 + (78 + 20) × 1.5 = 197. The size is only scaled: 100 by 40 becomes 150 by
  // 60.
  auto r = page_to_desktop(1.5, 100, 50, 0, 78, 10, 20, 100, 40);
  EXPECT_EQ(std::vector<double>({r.x, r.y, r.width, r.height}), std::vector<double>({115, 197, 150, 60}));
  // Insets that were never set stand for the chrome's 78 pixels at the top, so y = 9 + 78 = 87.
  auto d = page_to_desktop(1, 7, 9, PageInsets{}.left, PageInsets{}.top, 0, 0, 1, 1);
  EXPECT_EQ(d.x, 7);
  EXPECT_EQ(d.y, 87);

  // Fractions are cut toward zero, values out of range stop at the type's limits, and NaN becomes
  // 0. A plain cast of the last three would be undefined behaviour in C++.
  EXPECT_EQ(saturate_i64(0.9), 0);
  EXPECT_EQ(saturate_i64(-0.9), 0);
  EXPECT_EQ(saturate_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_i64(std::nan("")), 0);

  Preview p;
  auto shot = [&](const std::string& label, const std::string& project, double w) {
    return p.h.text("preview_shot", {{"label", label},
                                     {"projectId", project},
                                     {"stamp", "2026-12-16T18:30:05"},
                                     {"x", 0},
                                     {"y", 0},
                                     {"width", w},
                                     {"height", 10}});
  };
  // The order of the refusals matters here: no window is open yet, and the unknown project is what
  // gets reported. Once both exist, a width below one pixel counts as empty, and the captures
  // folder is not created for a shot that fails.
  EXPECT_EQ(shot(p.label, "nope", 10), "ERR: unknown project: nope");
  EXPECT_EQ(shot(p.label, p.id, 10), "ERR: no preview named " + p.label);
  ASSERT_EQ(p.open(), "null");
  EXPECT_EQ(shot(p.label, p.id, 0.9), "ERR: rectangle vide");
  EXPECT_FALSE(fs::exists(p.root / ".pellow-marsk" / "captures"));
}

TEST(PreviewShots, MonitorAtPoint) {
  // Each monitor holds its left and top edges but not its right and bottom ones, so neighbours
  // share no point. The first spans y from -200 to 879, which is why (-1, 880) is on none; x =
  // 2560 belongs to the third, and 3840 = 2560 + 1280 is already past it.
  std::vector<MonitorRect> monitors = {{-1920, -200, 1920, 1080}, {0, 0, 2560, 1440}, {2560, 0, 1280, 1024}};
  struct Case {
    std::int64_t x, y;
    int monitor;  // -1: none
  } cases[] = {{-1920, -200, 0}, {-1, 879, 0}, {-1, 880, -1},   {0, 0, 1},
               {2559, 1439, 1},  {2560, 0, 2}, {3839, 1023, 2}, {3840, 0, -1}};
  for (const auto& c : cases) {
    auto m = monitor_at_point(monitors, c.x, c.y);
    if (c.monitor < 0) {
      EXPECT_FALSE(m) << c.x << "," << c.y;
    } else {
      ASSERT_TRUE(m) << c.x << "," << c.y;
      EXPECT_EQ(m->x, monitors[c.monitor].x) << c.x << "," << c.y;
    }
  }
}

namespace {

// Each pixel says where it is: red and green the column, blue the row (mod 256).
Image positional(std::uint32_t w, std::uint32_t h) {
  Image img;
  img.width = w, img.height = h, img.channels = 4, img.depth = 8;
  img.pixels.resize(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t(y) * w + x) * 4];
      // A column takes two bytes because the monitor pictures are wider than 256: column 775 is
      // red 7 and green 3, as 3 × 256 + 7 = 775. The row has one byte and is exact below 256 rows.
      p[0] = std::uint8_t(x & 255), p[1] = std::uint8_t(x >> 8), p[2] = std::uint8_t(y & 255), p[3] = 255;
    }
  return img;
}

std::pair<std::uint32_t, std::uint32_t> origin_of(const Image& cut) {
  // Undoes the coding of positional() on the first pixel, which tells where the cut began in the
  // source. It needs a picture of at least one pixel whose values were copied without scaling.
  const auto* p = cut.pixels.data();
  return {p[0] | (p[1] << 8), p[2]};
}

}  // namespace

TEST(PreviewShots, CutOutArithmetic) {
  Image monitor = positional(800, 200);
  // The cut is the rectangle with 24 pixels added on each side, made relative to the monitor's
  // origin and clipped to its picture. First row: 100 - 24 = 76 and 10 + 48 = 58. Fifth row: -700
  // on a monitor at -800 is column 100, so the cut again begins at 76. In the last row, adding the
  // largest sizes to a position would overflow, so the sums must stop at the limit; what is left
  // is 800 - 775 = 25.
  struct Case {
    std::int64_t mx, my, x, y, w, h;
    std::uint32_t left, top, width, height;
  } cases[] = {
      {0, 0, 100, 50, 10, 20, 76, 26, 58, 68},       // margins all round
      {0, 0, 10, 5, 10, 10, 0, 0, 44, 39},           // margins clamped at the left and top edges
      {0, 0, 790, 190, 100, 100, 766, 166, 34, 34},  // past the right and bottom edges
      {0, 0, 0, 0, 5000, 5000, 0, 0, 800, 200},      // larger than the monitor: all of it
      {-800, 0, -700, 10, 50, 20, 76, 0, 98, 54},    // a monitor at a negative origin
      {0, 0, 799, 199, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 775, 175, 25,
       25},  // saturating arithmetic
  };
  for (const auto& c : cases) {
    Image cut = cut_shot(monitor, c.mx, c.my, c.x, c.y, c.w, c.h);
    EXPECT_EQ(cut.width, c.width) << c.x;
    EXPECT_EQ(cut.height, c.height) << c.x;
    EXPECT_EQ(origin_of(cut), std::make_pair(c.left, c.top)) << c.x;
  }
}

TEST(PreviewShots, ScalingToTheLongestSide) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // A picture already within 1400 is not enlarged. Otherwise both sides take the same ratio and
  // are cut down, not rounded: 10 × 1400 / 2123 is about 6.59 and gives 6, and the long side
  // itself may end at 1399.
  EXPECT_EQ(shot_size(1400, 900), P(1400, 900));
  EXPECT_EQ(shot_size(2000, 1000), P(1400, 700));
  EXPECT_EQ(shot_size(2123, 10), P(1399, 6));
  EXPECT_EQ(shot_size(10, 2123).second, 1399u);

  // A constant picture resamples unchanged; a hard edge stays clean on both sides. Large enough
  // to be resampled by bands on several threads: a band left out would show.
  Image flat;
  flat.width = 1200, flat.height = 500, flat.channels = 4, flat.depth = 8;
  flat.pixels.assign(std::size_t(1200) * 500 * 4, 0);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4)
    flat.pixels[i] = 200, flat.pixels[i + 1] = 17, flat.pixels[i + 2] = 0, flat.pixels[i + 3] = 255;
  // Each output pixel is a weighted sum, so a constant picture comes back exact only if the
  // weights add up to one. The channels at 0 and 255 also show that rounding does not push a value
  // past either end.
  Image small = resize_lanczos3(flat, 211, 97);
  ASSERT_EQ(small.width, 211u);
  ASSERT_EQ(small.height, 97u);
  for (std::size_t i = 0; i < small.pixels.size(); i += 4)
    ASSERT_EQ(std::vector<int>(small.pixels.begin() + i, small.pixels.begin() + i + 4),
              (std::vector<int>{200, 17, 0, 255}));

  Image edge = flat;
  for (std::uint32_t y = 0; y < 500; ++y)
    for (std::uint32_t x = 0; x < 1200; ++x) {
      auto* p = &edge.pixels[(std::size_t(y) * 1200 + x) * 4];
      p[0] = p[1] = p[2] = x < 600 ? 0 : 255;
    }
  // Twelve source columns make one output column, so the edge at 600 falls at 50. Columns 47 to 52
  // are left unchecked, because the kernel reaches three output pixels each way and mixes the two
  // sides there.
  Image e = resize_lanczos3(edge, 100, 50);
  for (std::uint32_t x = 0; x < 100; ++x) {
    int v = e.pixels[(std::size_t(25) * 100 + x) * 4];
    if (x < 47) {
      EXPECT_LE(v, 20) << x;  // no wrap of a negative ring to bright
    }
    if (x > 52) {
      EXPECT_GE(v, 235) << x;  // nor of an overshoot to dark
    }
  }
}

TEST(PreviewShots, NewFilesNeverReplaceOldOnes) {
  TempDir dir;
  auto first = write_new_file(dir.path, "2026-12-16T18-30-05", ".png", "one");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->filename(), "2026-12-16T18-30-05.png");
  auto second = write_new_file(dir.path, "2026-12-16T18-30-05", ".png", "two");
  // A name already taken gets a number that starts at 2, since the file without a number counts as
  // the first. Reading all the contents back below shows that no later write touched an earlier
  // file.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->filename(), "2026-12-16T18-30-05-2.png");
  auto third = write_new_file(dir.path, "2026-12-16T18-30-05", ".png", "three");
  EXPECT_EQ(third->filename(), "2026-12-16T18-30-05-3.png");
  EXPECT_EQ(read_file(*first), "one");
  EXPECT_EQ(read_file(*second), "two");
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    (void)e;
    ++files;
  }
  // The folder is counted whole, so a temporary file under any name would make the number differ.
  EXPECT_EQ(files, 3);  // no temporary file left
  EXPECT_FALSE(write_new_file(dir.path / "missing", "x", ".png", "a").ok());
}
