// The commands of the preview window: its tabs, its page area, the active page's annotation
// layer and history, and shots.

#include "core/commands.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "preview/shots.hpp"
#include "preview/windows.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

// Shared path of the commands that act on whichever tab is active: the window's `label` is
// resolved to the view of its active page, and `act` runs on that view. Each TRY returns its error
// at once, so `act` does not run when no view was found. Success answers JSON null.
Result<ojson> on_active_page(Args& a, const std::function<Result<void>(Shell&, const std::string&)>& act) {
  auto label = TRY(a.str("label"));
  auto view = TRY(active_page_webview(a.app(), label));
  TRY(act(*a.app()->shell(), view));
  return ojson(nullptr);
}

// `script` runs as code in the page, so callers must build it from fixed text and from values they
// have serialized themselves.
Result<ojson> evaluate_in_active_page(Args& a, const std::string& script) {
  return on_active_page(a, [&](Shell& shell, const std::string& view) { return shell.evaluate(view, script); });
}

Result<ojson> preview_tabs_command(Args& a) {
  auto previews = TRY(a.state<PreviewState>("previews"));
  auto label = TRY(a.str("label"));
  ojson out = ojson::array();
  for (const auto& tab : tabs_snapshot(*previews, label).tabs) out.push_back(tab_to_json(tab));
  return out;
}

Result<ojson> preview_tab_select_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto id = TRY(a.str("id"));
  TRY(preview_tab_select(a.app(), label, id));
  return ojson(nullptr);
}

Result<ojson> preview_tab_close_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto id = TRY(a.str("id"));
  TRY(preview_tab_close(a.app(), label, id));
  return ojson(nullptr);
}

Result<ojson> preview_download_cancel_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto tab = TRY(a.str("tab"));
  auto id = TRY(a.str("id"));
  TRY(preview_download_cancel(a.app(), label, tab, id));
  return ojson(nullptr);
}

Result<ojson> preview_tab_move_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto id = TRY(a.str("id"));
  auto to = TRY(a.usize("to"));
  TRY(preview_tab_move(a.app(), label, id, to));
  return ojson(nullptr);
}

// Shares preview_tab_set with the title command below; the boolean tells the two apart, true for a
// rename. Only the rename trims its text, so a name made of blanks reaches preview_tab_set as an
// empty string.
Result<ojson> preview_tab_rename_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto id = TRY(a.str("id"));
  auto name = TRY(a.str("name"));
  preview_tab_set(a.app(), label, id, true, trim(name));
  return ojson(nullptr);
}

Result<ojson> preview_tab_title_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto id = TRY(a.str("id"));
  auto title = TRY(a.str("title"));
  preview_tab_set(a.app(), label, id, false, title);
  return ojson(nullptr);
}

// No result of preview_bounds is looked at here, so the errors this command answers come from
// reading its arguments.
Result<ojson> preview_bounds_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto x = TRY(a.f64("x"));
  auto y = TRY(a.f64("y"));
  auto width = TRY(a.f64("width"));
  auto height = TRY(a.f64("height"));
  preview_bounds(a.app(), label, x, y, width, height);
  return ojson(nullptr);
}

Result<ojson> preview_focus_command(Args& a) {
  return on_active_page(a, [](Shell& shell, const std::string& view) { return shell.focus_view(view); });
}

Result<ojson> preview_annotate_command(Args& a) {
  auto on = TRY(a.boolean("on"));
  // The `&&` makes this a no-op in a page where the function is not defined, where a bare call
  // would throw. The other `__pellowMarsk` calls use the same test.
  return evaluate_in_active_page(
      a, std::string("window.__pellowMarskArm && window.__pellowMarskArm(") + (on ? "true" : "false") + ")");
}

Result<ojson> preview_level_command(Args& a) {
  auto level = TRY(a.f64("level"));
  // Three fixed decimals: 0.33333 goes in as 0.333 and 2 as 2.000.
  return evaluate_in_active_page(a,
                                 fmt::format("window.__pellowMarskLevel && window.__pellowMarskLevel({:.3f})", level));
}

Result<ojson> preview_pins_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto pins = TRY(a.str("pins"));
  auto visible = TRY(a.boolean("visible"));
  // Resolved before the list is parsed, so a window without an active page is an error even when
  // `pins` is malformed.
  auto view = TRY(active_page_webview(a.app(), label));
  // The list goes in as a JSON value the program wrote itself, never as the text it came as.
  auto parsed = parse_strict_ordered(pins);
  // Text that does not parse, or parses to something other than an array, is dropped quietly: the
  // page keeps the pins it has and the caller still gets null.
  if (!parsed.ok() || !parsed->is_array()) return ojson(nullptr);
  std::string script = "window.__pellowMarskPins && window.__pellowMarskPins(" + to_compact(*parsed) + "," +
                       (visible ? "true" : "false") + ")";
  TRY(a.app()->shell()->evaluate(view, script));
  return ojson(nullptr);
}

Result<ojson> preview_reveal_command(Args& a) {
  auto selector = TRY(a.str("selector"));
  // Serializing the selector as JSON adds the quotes and escapes those inside: a[href="x"] becomes
  // "a[href=\"x\"]", one string argument that the selector's own characters cannot end early.
  return evaluate_in_active_page(
      a, "window.__pellowMarskReveal && window.__pellowMarskReveal(" + to_compact(json(selector)) + ")");
}

// `action` only chooses among three fixed scripts and is never pasted into one. An unknown word is
// refused before the active page is even looked up.
Result<ojson> preview_history_command(Args& a) {
  auto action = TRY(a.str("action"));
  std::string script;
  if (action == "back")
    script = "history.back()";
  else if (action == "forward")
    script = "history.forward()";
  else if (action == "reload")
    script = "location.reload()";
  else
    return Err("action inconnue : " + action);
  return evaluate_in_active_page(a, script);
}

Result<ojson> open_preview_command(Args& a) {
  auto url = TRY(a.str("url"));
  auto title = TRY(a.str("title"));
  auto project = TRY(a.str("projectId"));
  TRY(open_preview(a.app(), url, title, project));
  return ojson(nullptr);
}

// Unlike most commands here it answers a value, the one preview_tab_open returns, rather than
// null.
Result<ojson> preview_tab_open_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto url = TRY(a.str("url"));
  auto project = TRY(a.str("projectId"));
  return ojson(TRY(preview_tab_open(a.app(), label, url, project)));
}

Result<ojson> preview_navigate_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto url = TRY(a.str("url"));
  TRY(preview_navigate(a.app(), label, url));
  return ojson(nullptr);
}

// Photographs a rectangle of the page by reading the screen at the place where the window shows
// it. The steps depend on their order: find the project folder and the window, wait for the paint,
// convert page coordinates to desktop ones, read the screen, and only then tell the page it may
// show its marks again.
Result<ojson> preview_shot_command(Args& a) {
  auto label = TRY(a.str("label"));
  auto project_id = TRY(a.str("projectId"));
  auto stamp = TRY(a.str("stamp"));
  auto x = TRY(a.f64("x"));
  auto y = TRY(a.f64("y"));
  auto width = TRY(a.f64("width"));
  auto height = TRY(a.f64("height"));
  auto store = TRY(a.state<Store>("store"));
  auto previews = TRY(a.state<PreviewState>("previews"));
  std::filesystem::path root = TRY(project_root(*store, project_id));
  Shell* shell = a.app()->shell();
  if (!shell || !shell->window_exists(label)) return Err("no preview named " + label);
  double scale = 1;
  // An unreadable or non-positive scale falls back to 1, whereas an unreadable origin ends the
  // command: without it there is no telling where on the desktop the page lies.
  if (auto s = shell->scale_factor(label); s && *s > 0) scale = *s;
  auto origin = shell->client_origin(label);
  if (!origin.ok()) return Err("unreadable window position: " + origin.error());
  PageInsets in = insets_of(*previews, label);
  // The page asks once its own frame is drawn; the window may not have put it on screen yet
  // on a busy machine, and the screen is what the shot reads. The limit only bounds a window
  // that never paints (a hidden one): the paint normally comes within a frame.
  (void)shell->await_paint(label, std::chrono::milliseconds(3000));
  // `x` and `y` are relative to the page, so the conversion also needs the window's origin and the
  // insets that separate the page area from the window's left and top edges.
  ShotRect r = page_to_desktop(scale, origin->x, origin->y, in.left, in.top, x, y, width, height);
  std::string name = dash_key(stamp);
  // The result is held without TRY so that a failed shot still reaches the script call below;
  // returning here would leave the marks hidden. The lambda copies `root`, `name` and `r`, so it
  // holds no reference to this function's locals.
  auto taken = blocking("capture interrompue : ",
                        [root, name, r] { return take_preview_shot(root, name, r.x, r.y, r.width, r.height); });
  // The layer keeps its marks hidden after a release until the screen is read: it may show
  // them again now, whether or not the shot could be taken.
  (void)evaluate_in_active_page(a, "window.__pellowMarskShot && window.__pellowMarskShot()");
  // Only now is a failure of the shot passed on. The outcome of the script call above is ignored,
  // so it cannot turn a good shot into an error.
  return ojson(TRY(std::move(taken)));
}

}  // namespace

// The strings are the names under which the table knows the commands, so changing one breaks
// whoever calls it by that name.
void register_preview_commands(CommandTable& t) {
  t.sync("preview_tabs", preview_tabs_command);
  t.sync("preview_tab_select", preview_tab_select_command);
  t.sync("preview_tab_close", preview_tab_close_command);
  t.sync("preview_download_cancel", preview_download_cancel_command);
  t.sync("preview_tab_move", preview_tab_move_command);
  t.sync("preview_tab_rename", preview_tab_rename_command);
  t.sync("preview_tab_title", preview_tab_title_command);
  t.sync("preview_bounds", preview_bounds_command);
  t.sync("preview_focus", preview_focus_command);
  t.sync("preview_annotate", preview_annotate_command);
  t.sync("preview_level", preview_level_command);
  t.sync("preview_pins", preview_pins_command);
  t.sync("preview_reveal", preview_reveal_command);
  t.sync("preview_history", preview_history_command);

  t.async("open_preview", open_preview_command);
  t.async("preview_tab_open", preview_tab_open_command);
  t.async("preview_navigate", preview_navigate_command);
  // This one can spend up to three seconds in await_paint before the screen is even read; keep
  // that in mind before moving it to the sync group.
  t.async("preview_shot", preview_shot_command);
}

}  // namespace pm
