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

Result<ojson> on_active_page(Args& a, const std::function<Result<void>(Shell&, const std::string&)>& act) {
  auto label = TRY(a.str("label"));
  auto view = TRY(active_page_webview(a.app(), label));
  TRY(act(*a.app()->shell(), view));
  return ojson(nullptr);
}

Result<ojson> evaluate_in_active_page(Args& a, const std::string& script) {
  return on_active_page(a, [&](Shell& shell, const std::string& view) { return shell.evaluate(view, script); });
}

}  // namespace

void register_preview_commands(CommandTable& t) {
  t.sync("preview_tabs", [](Args& a) -> Result<ojson> {
    auto previews = TRY(a.state<PreviewState>("previews"));
    auto label = TRY(a.str("label"));
    ojson out = ojson::array();
    for (const auto& tab : tabs_snapshot(*previews, label).tabs) out.push_back(tab_to_json(tab));
    return out;
  });
  t.sync("preview_tab_select", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto id = TRY(a.str("id"));
    TRY(preview_tab_select(a.app(), label, id));
    return ojson(nullptr);
  });
  t.sync("preview_tab_close", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto id = TRY(a.str("id"));
    TRY(preview_tab_close(a.app(), label, id));
    return ojson(nullptr);
  });
  t.sync("preview_download_cancel", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto tab = TRY(a.str("tab"));
    auto id = TRY(a.str("id"));
    TRY(preview_download_cancel(a.app(), label, tab, id));
    return ojson(nullptr);
  });
  t.sync("preview_tab_move", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto id = TRY(a.str("id"));
    auto to = TRY(a.usize("to"));
    TRY(preview_tab_move(a.app(), label, id, to));
    return ojson(nullptr);
  });
  t.sync("preview_tab_rename", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto id = TRY(a.str("id"));
    auto name = TRY(a.str("name"));
    preview_tab_set(a.app(), label, id, true, trim(name));
    return ojson(nullptr);
  });
  t.sync("preview_tab_title", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto id = TRY(a.str("id"));
    auto title = TRY(a.str("title"));
    preview_tab_set(a.app(), label, id, false, title);
    return ojson(nullptr);
  });
  t.sync("preview_bounds", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto x = TRY(a.f64("x"));
    auto y = TRY(a.f64("y"));
    auto width = TRY(a.f64("width"));
    auto height = TRY(a.f64("height"));
    preview_bounds(a.app(), label, x, y, width, height);
    return ojson(nullptr);
  });
  t.sync("preview_focus", [](Args& a) -> Result<ojson> {
    return on_active_page(a, [](Shell& shell, const std::string& view) { return shell.focus_view(view); });
  });
  t.sync("preview_annotate", [](Args& a) -> Result<ojson> {
    auto on = TRY(a.boolean("on"));
    return evaluate_in_active_page(
        a, std::string("window.__pellowMarskArm && window.__pellowMarskArm(") + (on ? "true" : "false") + ")");
  });
  t.sync("preview_level", [](Args& a) -> Result<ojson> {
    auto level = TRY(a.f64("level"));
    return evaluate_in_active_page(
        a, fmt::format("window.__pellowMarskLevel && window.__pellowMarskLevel({:.3f})", level));
  });
  t.sync("preview_pins", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto pins = TRY(a.str("pins"));
    auto visible = TRY(a.boolean("visible"));
    auto view = TRY(active_page_webview(a.app(), label));
    // The list goes in as a JSON value the program wrote itself, never as the text it came as.
    auto parsed = parse_strict_ordered(pins);
    if (!parsed.ok() || !parsed->is_array()) return ojson(nullptr);
    std::string script = "window.__pellowMarskPins && window.__pellowMarskPins(" + to_compact(*parsed) + "," +
                         (visible ? "true" : "false") + ")";
    TRY(a.app()->shell()->evaluate(view, script));
    return ojson(nullptr);
  });
  t.sync("preview_reveal", [](Args& a) -> Result<ojson> {
    auto selector = TRY(a.str("selector"));
    return evaluate_in_active_page(
        a, "window.__pellowMarskReveal && window.__pellowMarskReveal(" + to_compact(json(selector)) + ")");
  });
  t.sync("preview_history", [](Args& a) -> Result<ojson> {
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
  });

  t.async("open_preview", [](Args& a) -> Result<ojson> {
    auto url = TRY(a.str("url"));
    auto title = TRY(a.str("title"));
    auto project = TRY(a.str("projectId"));
    TRY(open_preview(a.app(), url, title, project));
    return ojson(nullptr);
  });
  t.async("preview_tab_open", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto url = TRY(a.str("url"));
    auto project = TRY(a.str("projectId"));
    return ojson(TRY(preview_tab_open(a.app(), label, url, project)));
  });
  t.async("preview_navigate", [](Args& a) -> Result<ojson> {
    auto label = TRY(a.str("label"));
    auto url = TRY(a.str("url"));
    TRY(preview_navigate(a.app(), label, url));
    return ojson(nullptr);
  });
  t.async("preview_shot", [](Args& a) -> Result<ojson> {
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
    if (auto s = shell->scale_factor(label); s && *s > 0) scale = *s;
    auto origin = shell->client_origin(label);
    if (!origin.ok()) return Err("unreadable window position: " + origin.error());
    PageInsets in = insets_of(*previews, label);
    // The page asks once its own frame is drawn; the window may not have put it on screen yet
    // on a busy machine, and the screen is what the shot reads. The limit only bounds a window
    // that never paints (a hidden one): the paint normally comes within a frame.
    (void)shell->await_paint(label, std::chrono::milliseconds(3000));
    ShotRect r = page_to_desktop(scale, origin->x, origin->y, in.left, in.top, x, y, width, height);
    std::string name = dash_key(stamp);
    auto taken = blocking("capture interrompue : ",
                          [root, name, r] { return take_preview_shot(root, name, r.x, r.y, r.width, r.height); });
    // The layer keeps its marks hidden after a release until the screen is read: it may show
    // them again now, whether or not the shot could be taken.
    (void)evaluate_in_active_page(a, "window.__pellowMarskShot && window.__pellowMarskShot()");
    return ojson(TRY(std::move(taken)));
  });
}

}  // namespace pm
