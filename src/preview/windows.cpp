// The preview windows and their tab records: labels, the window's opening, its page tabs and home
// tabs, its events, and the `/open` route's work.

#include "preview/windows.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/text.hpp"
#include "preview/pages.hpp"
#include "projects/prefs.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::preview";

// Looks at the prefix alone; what follows the scheme is not checked here.
bool web_address(const std::string& url) { return starts_with(url, "http://") || starts_with(url, "https://"); }

// The record of `label`, created empty when missing; the first non-empty project stays.
PreviewWindow& take_record(PreviewState& state, const std::string& label, const std::string& project) {
  // The caller holds `windows_m`, and the reference is good only under that lock: the window's
  // Destroyed event erases the record.
  PreviewWindow& w = state.windows[label];
  if (w.project.empty()) w.project = project;
  return w;
}

// The counter only grows while the record lives, so the id of a closed tab is not given out again.
// The first tab of `preview-abc` is `preview-abc-tab1`. For a page tab the id is also the label of
// its web view. The caller holds `windows_m`.
std::string next_tab_id(const std::string& label, PreviewWindow& w) {
  ++w.counter;
  return label + "-tab" + std::to_string(w.counter);
}

}  // namespace

Result<std::shared_ptr<PreviewState>> preview_state(const App& app) {
  auto state = app.state<PreviewState>();
  if (!state) return Err("preview state not managed");
  return state;
}

ojson tab_to_json(const Tab& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["url"] = t.url;
  o["title"] = t.title;
  o["name"] = t.name;
  o["home"] = t.home;
  return o;
}

// Keeps ASCII letters and digits in their order and case and drops every other byte: `my-app_2`
// becomes `myapp2`.
std::string project_key(const std::string& project_id) {
  std::string key;
  for (char c : project_id)
    if (ascii_alnum(c)) key += c;
  return key;
}

std::string preview_label_of(const std::string& project_id) { return "preview-" + project_key(project_id); }

std::string chrome_label(const std::string& label) { return label + "-chrome"; }

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that those above 127 give valid indexes into `kHex`. A space
  // (0x20) becomes `%20`, and a two-byte UTF-8 letter such as C3 A9 becomes `%C3%A9`.
  for (unsigned char c : text) {
    if (ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Copies the list while the lock is held, so the caller can read it without the lock; it may be
// out of date by then. A missing record gives an empty list with active 0.
TabsSnapshot tabs_snapshot(PreviewState& state, const std::string& label) {
  std::lock_guard lock(state.windows_m);
  auto it = state.windows.find(label);
  if (it == state.windows.end()) return {};
  return {it->second.tabs, it->second.active};
}

std::optional<std::string> preview_project(PreviewState& state, const std::string& label) {
  std::lock_guard lock(state.windows_m);
  auto it = state.windows.find(label);
  if (it == state.windows.end()) return std::nullopt;
  return it->second.project;
}

// The id is read under the lock, then the shell is asked without it. A home tab has an id but no
// page view built for it, so it ends in the same error as a tab whose view is gone.
Result<std::string> active_page_webview(const AppHandle& app, const std::string& label) {
  auto state = TRY(preview_state(*app));
  std::string id;
  {
    std::lock_guard lock(state->windows_m);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return Err("no preview named " + label);
    if (it->second.active >= it->second.tabs.size()) return Err("aucun onglet");
    id = it->second.tabs[it->second.active].id;
  }
  Shell* shell = app->shell();
  if (!shell || !shell->view_exists(id)) return Err("onglet disparu");
  return id;
}

// Sends the whole list each time, so the chrome needs no earlier message to understand this one. A
// window without a record yields an empty list, and a failed send is ignored.
void emit_preview_tabs(const AppHandle& app, const std::string& label) {
  auto state = app->state<PreviewState>();
  if (!state) return;
  TabsSnapshot snap = tabs_snapshot(*state, label);
  ojson tabs = ojson::array();
  for (const auto& t : snap.tabs) tabs.push_back(tab_to_json(t));
  ojson payload = ojson::object();
  payload["active"] = snap.active;
  payload["tabs"] = std::move(tabs);
  (void)app->emit_to(chrome_label(label), "preview://tabs", payload);
}

void on_preview_window_event(const AppHandle& app, const std::string& label, WindowEvent event) {
  switch (event) {
    case WindowEvent::Resized:
    case WindowEvent::ScaleChanged:
      layout_preview(app, label);
      break;
    case WindowEvent::Destroyed: {
      auto state = app->state<PreviewState>();
      if (!state) break;
      {
        // This inner scope releases `insets_m` before `windows_m` is taken, so the two locks are
        // never nested here.
        std::lock_guard lock(state->insets_m);
        state->insets.erase(label);
      }
      std::lock_guard lock(state->windows_m);
      state->windows.erase(label);
      break;
    }
  }
}

// Works in three steps: reserve an id under the lock, build the web view without it, then insert
// the record under it again. If the build fails, no tab was added and only the number is used up.
// Layout and tab list come last, when record and view both exist.
Result<std::string> open_page_tab(const AppHandle& app, const std::string& label, const std::string& url,
                                  const std::string& project, const std::optional<std::string>& after, bool activate) {
  Shell* shell = app->shell();
  if (!shell || !shell->window_exists(label)) return Err("no preview named " + label);
  auto state = TRY(preview_state(*app));
  std::string id;
  {
    std::lock_guard lock(state->windows_m);
    id = next_tab_id(label, take_record(*state, label, project));
  }
  TRY(build_page_webview(app, label, id, url, project));
  {
    std::lock_guard lock(state->windows_m);
    // The record is looked up again, since the lock was released during the build and the tab list
    // may have changed.
    PreviewWindow& w = take_record(*state, label, project);
    // The new tab goes to the end unless `after` is found, in which case it lands just right of
    // it; an `after` closed in the meantime therefore means the end.
    std::size_t pos = w.tabs.size();
    if (after) {
      for (std::size_t i = 0; i < w.tabs.size(); ++i)
        if (w.tabs[i].id == *after) pos = i + 1;
    }
    w.tabs.insert(w.tabs.begin() + static_cast<std::ptrdiff_t>(pos), Tab{id, url, "", "", false});
    // Without activation the index follows the tab it pointed at: with active 2, an insert at 1
    // makes it 3, while an insert at 3 leaves it at 2.
    if (activate)
      w.active = pos;
    else if (pos <= w.active)
      ++w.active;
    // Needed for the first tab of an empty list opened without activation: position 0 raises
    // active from 0 to 1, and this brings it back to 0.
    w.active = std::min(w.active, w.tabs.size() - 1);
  }
  layout_preview(app, label);
  emit_preview_tabs(app, label);
  return id;
}

// Adds only a record, with an empty address and no web view; preview_navigate builds the view
// under the same id when an address is entered. The new tab is always last and active.
Result<std::string> add_home_tab(const AppHandle& app, const std::string& label, const std::string& project) {
  Shell* shell = app->shell();
  if (!shell || !shell->window_exists(label)) return Err("no preview named " + label);
  auto state = TRY(preview_state(*app));
  std::string id;
  {
    std::lock_guard lock(state->windows_m);
    PreviewWindow& w = take_record(*state, label, project);
    id = next_tab_id(label, w);
    w.tabs.push_back(Tab{id, "", "", "", true});
    w.active = w.tabs.size() - 1;
  }
  layout_preview(app, label);
  emit_preview_tabs(app, label);
  return id;
}

// One window per label: if it exists, it is focused and the address opens there as a further
// active tab, with `title` unused. Otherwise the window is created, its events are connected, and
// only then does the first page tab open, because open_page_tab refuses a window that does not
// exist.
Result<void> open_preview(const AppHandle& app, const std::string& url, const std::string& title,
                          const std::string& project_id) {
  if (!web_address(url)) return Err("address refused: " + url);
  Shell* shell = app->shell();
  if (!shell) return Err("no window shell");
  std::string label = preview_label_of(project_id);
  if (shell->window_exists(label)) {
    (void)shell->focus_window(label);
    TRY(open_page_tab(app, label, url, project_id, std::nullopt, true));
    return {};
  }
  WindowSpec spec;
  spec.label = label;
  spec.view_label = chrome_label(label);
  spec.title = title + " — preview";
  spec.width = 1180;
  spec.height = 860;
  spec.min_width = 520;
  spec.min_height = 360;
  spec.background = read_pref(*app, "theme") == "light" ? Rgb{241, 241, 244} : Rgb{14, 14, 14};
  spec.centred = true;
  // Each value is encoded on its own, so that an `&` or `=` inside the address or the title cannot
  // split the query.
  spec.query = "preview=" + encode_component(url) + "&title=" + encode_component(title) +
               "&project=" + encode_component(project_id);
  // The window's own view is the chrome view: it fills the window and carries the bridge.
  TRY(shell->create_window(spec));
  // The handler holds the app weakly, so it does not keep it alive; an event that comes after the
  // app is gone is dropped.
  std::weak_ptr<App> weak = app;
  shell->on_window_event(label, [weak, label](WindowEvent e) {
    if (auto a = weak.lock()) on_preview_window_event(a, label, e);
  });
  TRY(open_page_tab(app, label, url, project_id, std::nullopt, true));
  return {};
}

// A blank address means a home tab, so it is tested before the scheme, which a blank text would
// fail.
Result<std::string> preview_tab_open(const AppHandle& app, const std::string& label, const std::string& url,
                                     const std::string& project_id) {
  if (trim(url).empty()) return add_home_tab(app, label, project_id);
  if (web_address(url)) return open_page_tab(app, label, url, project_id, std::nullopt, true);
  return Err("address refused: " + url);
}

void open_tab_from_page(const AppHandle& app, const std::string& label, const std::string& url,
                        const std::string& project, const std::optional<std::string>& tab, bool focus) {
  Shell* shell = app->shell();
  if (!shell) return;
  // The task owns copies of its arguments, since it may run after this call has returned. For the
  // same reason the shell and the window are checked again inside it, and a refusal can only be
  // logged.
  shell->post_main([app, label, url, project, tab, focus] {
    // The post names its project, but only the window's own record says which project the
    // window shows: a page of one project must not open tabs in another's window.
    auto state = app->state<PreviewState>();
    auto shown = state ? preview_project(*state, label) : std::nullopt;
    Shell* shell = app->shell();
    Result<std::string> r = Err("no preview named " + label);
    if (shown && shell && shell->window_exists(label)) {
      if (*shown != project)
        r = Err("projet étranger à cette fenêtre : " + project);
      else
        r = open_page_tab(app, label, url, *shown, tab, focus);
    }
    if (!r.ok()) log::warn_from("page " + label, kTarget, "[preview] onglet refusé : " + r.error());
  });
}

Result<void> preview_navigate(const AppHandle& app, const std::string& label, const std::string& url) {
  // Only the web's own addresses: a file or a program scheme never loads in a page view.
  if (!web_address(url)) return Err("address refused: " + url);
  // Two paths: a page tab just sends its existing view to the address, while a home tab first gets
  // a view and then becomes a page tab in place, keeping its id and position.
  auto state = TRY(preview_state(*app));
  std::optional<std::string> home_id;
  std::string project;
  {
    std::lock_guard lock(state->windows_m);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return Err("no preview named " + label);
    const PreviewWindow& w = it->second;
    if (w.active >= w.tabs.size()) return Err("aucun onglet");
    if (w.tabs[w.active].home) {
      home_id = w.tabs[w.active].id;
      project = w.project;
    }
  }
  if (!home_id) {
    auto parsed = TRY(parse_address(url));
    auto view = TRY(active_page_webview(app, label));
    // The shell is not tested here because active_page_webview has already failed if there is
    // none.
    return app->shell()->navigate_view(view, parsed);
  }
  TRY(build_page_webview(app, label, *home_id, url, project));
  {
    std::lock_guard lock(state->windows_m);
    if (auto it = state->windows.find(label); it != state->windows.end()) {
      // The tab is found by id, not by the active index, which may have changed while the view was
      // being built. A tab closed meanwhile is left out, and the record is not created anew.
      for (auto& t : it->second.tabs)
        if (t.id == *home_id) {
          t.home = false;
          t.url = url;
        }
    }
  }
  layout_preview(app, label);
  emit_preview_tabs(app, label);
  return {};
}

namespace {

// Holds no state: each call passes straight on to the functions above, so the caller needs only
// the PreviewPeer interface.
class WindowTabs : public PreviewPeer {
 public:
  void open_tab(const AppHandle& app, const std::string& label, const std::string& url, const std::string& project,
                const std::optional<std::string>& tab, bool focus) override {
    open_tab_from_page(app, label, url, project, tab, focus);
  }
  void set_tab_title(const AppHandle& app, const std::string& label, const std::string& tab,
                     const std::string& title) override {
    preview_tab_set(app, label, tab, false, title);
  }
};

}  // namespace

std::shared_ptr<PreviewPeer> make_preview_peer() { return std::make_shared<WindowTabs>(); }

}  // namespace pm
