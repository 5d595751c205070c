/*
 * Checks how windows are described, opened and tied to projects. Each test drives a Harness:
 * h.text and h.call send a command, h.shell.windows stands for the windows that exist, and
 * h.shell.focused lists the labels brought forward. WindowRegistry::held maps a window label to
 * the project id it holds; opening a project adds an entry, and release_project or the window's
 * disappearance from h.shell.windows ends it.
 */
#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "harness.hpp"

using namespace pm;
using namespace pm::test;

namespace {
// The folder's last part, "site", becomes the project name that shows up in window titles.
std::string first_project(Harness& h) { return h.add_project(h.env.dir.path / "proj" / "site"); }
}  // namespace

TEST(WindowSettings, BackgroundFollowsTheExactLightTheme) {
  struct Case {
    const char* prefs;
    Rgb expected;
  };
  // The match is case-sensitive: "Light", an empty string, "dark" and no prefs file at all give
  // 14, 14, 14.
  for (const Case& c : {Case{R"({"theme": "light"})", {241, 241, 244}}, Case{R"({"theme": "Light"})", {14, 14, 14}},
                        Case{R"({"theme": ""})", {14, 14, 14}}, Case{R"({"theme": "dark"})", {14, 14, 14}},
                        Case{nullptr, {14, 14, 14}}}) {
    Harness h([&](const fs::path& config) {
      if (c.prefs) write_file(config / "prefs.json", c.prefs);
    });
    auto launcher = launcher_window_spec(*h.app, "launcher");
    EXPECT_EQ(launcher.background.r, c.expected.r) << (c.prefs ? c.prefs : "none");
    EXPECT_EQ(launcher.background.b, c.expected.b) << (c.prefs ? c.prefs : "none");
    // Red and blue are compared on the launcher and green on a project window, so the three
    // channels are covered across both kinds. In the light theme blue is 244 where red and green
    // are 241.
    EXPECT_EQ(project_window_spec(*h.app, "ab", "Site").background.g, c.expected.g);
  }
}

TEST(WindowSettings, LauncherAndProjectWindows) {
  Harness h([](const fs::path& config) { write_file(config / "prefs.json", R"({"language": "fr"})"); });
  auto l = launcher_window_spec(*h.app, "launcher-5");
  EXPECT_EQ(l.label, "launcher-5");
  EXPECT_EQ(l.title, "pellow-marsk — projets");
  // The language is changed while the app runs, and the next spec already has the English title,
  // so the title must be worked out on each call and not kept from start.
  ASSERT_TRUE(h.call("prefs_write", {{"key", "language"}, {"value", "en"}}).ok());
  EXPECT_EQ(launcher_window_spec(*h.app, "launcher").title, "pellow-marsk — projects");
  EXPECT_EQ(std::vector<double>({l.width, l.height, l.min_width, l.min_height}),
            std::vector<double>({860, 660, 520, 400}));
  auto p = project_window_spec(*h.app, "0123456789abcdef", "Site");
  EXPECT_EQ(p.label, "project:0123456789abcdef");
  EXPECT_EQ(p.title, "Site — pellow-marsk");
  EXPECT_EQ(std::vector<double>({p.width, p.height, p.min_width, p.min_height}),
            std::vector<double>({1280, 820, 900, 560}));
}

TEST(OpenProject, HeldElsewhereFocusesTheHolderAndChangesNothing) {
  Harness h;
  auto id = first_project(h);
  // Both windows must exist in the shell, since a holder whose window is gone loses its project.
  h.shell.windows["launcher"] = {};
  h.shell.windows["launcher-1"] = {};
  auto first = h.call("open_project", {{"id", id}, {"currentLabel", "launcher"}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["focusedElsewhere"], false);
  EXPECT_EQ((*first)["project"]["id"], id);
  EXPECT_EQ((*first)["project"]["status"], "active");
  EXPECT_TRUE((*first)["project"]["lastOpenedAt"].is_number());

  EXPECT_EQ(h.text("open_project", {{"id", id}, {"currentLabel", "launcher-1"}}),
            R"({"focusedElsewhere":true,"project":null})");
  // The holder is focused, not the caller launcher-1, and the caller gets no entry in held.
  EXPECT_EQ(h.shell.focused, std::vector<std::string>{"launcher"});
  auto windows = h.app->state<WindowRegistry>();
  EXPECT_EQ(windows->held, (std::map<std::string, std::string>{{"launcher", id}}));

  // The calling window itself holding it is no focus change.
  EXPECT_EQ((*h.call("open_project", {{"id", id}, {"currentLabel", "launcher"}}))["focusedElsewhere"], false);
  EXPECT_EQ(h.shell.focused.size(), 1u);

  // A closed holder is pruned: the other window opens it without any release.
  h.shell.windows.erase("launcher");
  auto again = h.call("open_project", {{"id", id}, {"currentLabel", "launcher-1"}});
  EXPECT_EQ((*again)["focusedElsewhere"], false);
  EXPECT_EQ(windows->held, (std::map<std::string, std::string>{{"launcher-1", id}}));
}

TEST(OpenProject, UnknownIdStillSavesTheRegistryAndFails) {
  Harness h;
  first_project(h);
  auto file = h.config_dir() / "projects.json";
  // The file is removed so that its return proves a save took place although the id was not found.
  fs::remove(file);
  EXPECT_EQ(h.text("open_project", {{"id", "feedfacefeedface"}, {"currentLabel", "launcher"}}),
            "ERR: projet inconnu : feedfacefeedface");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(h.text("open_project_in_new_window", {{"id", "feedfacefeedface"}, {"currentLabel", "launcher"}}),
            "ERR: projet inconnu : feedfacefeedface");
  EXPECT_TRUE(h.app->state<WindowRegistry>()->held.empty());
}

TEST(OpenProject, AMissingFolderIsNotMadeAgain) {
  Harness h;
  auto id = first_project(h);
  auto root = fs::path(h.store().projects.front().path);
  auto opened = h.store().projects.front().last_opened_at;
  fs::remove_all(root);
  for (const char* command : {"open_project", "open_project_in_new_window"}) {
    EXPECT_EQ(h.text(command, {{"id", id}, {"currentLabel", "launcher"}}), "ERR: folder not found: " + root.string())
        << command;
    EXPECT_FALSE(fs::exists(root)) << command;
  }
  EXPECT_TRUE(h.app->state<WindowRegistry>()->held.empty());
  EXPECT_TRUE(h.store().projects.front().last_opened_at == opened);
  // The row still offers Forget.
  EXPECT_EQ(h.text("forget_project", {{"id", id}}), "[]");
}

TEST(OpenProjectInNewWindow, BuildsOnceThenFocusesAndReportsCreationErrors) {
  Harness h;
  auto id = first_project(h);
  h.shell.windows["launcher"] = {};
  EXPECT_EQ(h.text("open_project_in_new_window", {{"id", id}, {"currentLabel", "launcher"}}), "null");
  // The label is built from the project id, so a second request for the same project finds the
  // same window and focuses it.
  auto label = "project:" + id;
  // ASSERT, because the operator[] below would insert a blank window under a missing label.
  ASSERT_TRUE(h.shell.windows.count(label));
  EXPECT_EQ(h.shell.windows[label].title, "site — pellow-marsk");
  EXPECT_EQ(h.app->state<WindowRegistry>()->held[label], id);

  // Its page went back to the list: the window stays, holds nothing, and is brought forward.
  EXPECT_EQ(h.text("release_project", {{"currentLabel", label}}), "null");
  EXPECT_EQ(h.text("open_project_in_new_window", {{"id", id}, {"currentLabel", "launcher"}}), "null");
  EXPECT_EQ(h.shell.focused, std::vector<std::string>{label});
  // Focusing an existing window does not give it the project back.
  EXPECT_FALSE(h.app->state<WindowRegistry>()->held.count(label));

  // With the window still there the command would focus it and never reach creation, so it is
  // removed before the failure is set.
  h.shell.windows.erase(label);
  h.shell.fail_create = "window creation failed";
  EXPECT_EQ(h.text("open_project_in_new_window", {{"id", id}, {"currentLabel", "launcher"}}),
            "ERR: window creation failed");
  EXPECT_EQ(h.text("new_window"), "ERR: window creation failed");
}

TEST(NewWindow, LabelsALauncherWithTheTimeAndReusesOneOfTheSameMillisecond) {
  Harness h([](const fs::path& config) { write_file(config / "prefs.json", R"({"language": "fr"})"); });
  // Taken before the command, so the time in the label must lie between this value and the
  // now_ms() read afterwards.
  auto before = now_ms();
  EXPECT_EQ(h.text("new_window"), "null");
  ASSERT_EQ(h.shell.windows.size(), 1u);
  const auto& [label, spec] = *h.shell.windows.begin();
  ASSERT_EQ(label.rfind("launcher-", 0), 0u);
  // "launcher-" is 9 characters long: "launcher-1700000000000" leaves 1700000000000, which does
  // not fit in 32 bits, hence stoll.
  auto ms = std::stoll(label.substr(9));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, now_ms());
  EXPECT_EQ(spec.title, "pellow-marsk — projets");
  // The same label again (same millisecond) brings that window forward.
  ASSERT_TRUE(open_launcher_window(h.app, label).ok());
  EXPECT_EQ(h.shell.windows.size(), 1u);
  EXPECT_EQ(h.shell.focused, std::vector<std::string>{label});
}

TEST(ReleaseProject, WithoutEntryAndBootErrorsAreLogged) {
  Harness h;
  // Releasing a window that holds nothing is no error.
  EXPECT_EQ(h.text("release_project", {{"currentLabel", "launcher"}}), "null");
  EXPECT_EQ(h.text("report_boot_error", {{"label", "launcher"}, {"message", "Erreur au chargement :: x"}}), "null");
  EXPECT_NE(h.log_text().find("[app_lib::windows][ERROR] [webview launcher] Erreur au chargement :: x"),
            std::string::npos);
  EXPECT_EQ(
      h.text("report_boot_error", {{"label", "launcher"}}),
      "ERR: invalid args `message` for command `report_boot_error`: command report_boot_error missing required key "
      "message");
}
