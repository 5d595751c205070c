// A preview window's tab list: which tab is active, closing, moving, naming, and the downloads of
// its page tabs. Each holds the window records' lock only while it reads or changes a record.

#include <algorithm>

#include "preview/pages.hpp"
#include "preview/windows.hpp"

namespace pm {

// Under the lock only the active index changes. The layout and the tab list follow once the lock
// is released: emit_preview_tabs takes `windows_m` itself, and a std::mutex must not be locked
// twice by one thread.
Result<void> preview_tab_select(const AppHandle& app, const std::string& label, const std::string& id) {
  auto state = TRY(preview_state(*app));
  {
    std::lock_guard lock(state->windows_m);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return Err("no preview named " + label);
    auto& tabs = it->second.tabs;
    auto pos = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
    if (pos == tabs.end()) return Err("onglet inconnu");
    it->second.active = static_cast<std::size_t>(pos - tabs.begin());
  }
  layout_preview(app, label);
  emit_preview_tabs(app, label);
  return {};
}

Result<void> preview_download_cancel(const AppHandle& app, const std::string& label, const std::string& tab,
                                     const std::string& id) {
  auto state = TRY(preview_state(*app));
  {
    // Only a page tab of this window: the chrome of one window stops nothing of another's.
    std::lock_guard lock(state->windows_m);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return Err("no preview named " + label);
    const auto& tabs = it->second.tabs;
    if (std::none_of(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == tab && !t.home; }))
      return Err("no tab " + tab);
  }
  Shell* shell = app->shell();
  if (!shell) return Err("no preview named " + label);
  return shell->cancel_download(tab, id);
}

// The record goes first and its web view after, so a tab list sent in between no longer names the
// tab. When the last tab goes, the window is closed instead, with no layout or tab list to follow.
Result<void> preview_tab_close(const AppHandle& app, const std::string& label, const std::string& id) {
  auto state = TRY(preview_state(*app));
  bool remain = false;
  {
    std::lock_guard lock(state->windows_m);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return Err("no preview named " + label);
    PreviewWindow& w = it->second;
    auto pos = std::find_if(w.tabs.begin(), w.tabs.end(), [&](const Tab& t) { return t.id == id; });
    // An id that is already gone counts as closed, so a repeated close succeeds and changes
    // nothing.
    if (pos == w.tabs.end()) return {};
    auto i = static_cast<std::size_t>(pos - w.tabs.begin());
    w.tabs.erase(pos);
    // Keeps the same tab active, or picks the left neighbour when the active one goes. With active
    // 2, closing index 0 or 2 gives 1; with active 0, closing index 0 leaves 0, now the tab that
    // slid into its place.
    if (w.active >= i && w.active > 0) --w.active;
    remain = !w.tabs.empty();
  }
  Shell* shell = app->shell();
  if (!shell) return {};
  if (remain) {
    // A home tab is only a record until it is navigated, so it may have no view to close.
    if (shell->view_exists(id)) (void)shell->close_view(id);
    layout_preview(app, label);
    emit_preview_tabs(app, label);
  } else {
    (void)shell->close_window(label);
  }
  return {};
}

Result<void> preview_tab_move(const AppHandle& app, const std::string& label, const std::string& id, std::uint64_t to) {
  auto state = TRY(preview_state(*app));
  {
    std::lock_guard lock(state->windows_m);
    auto it = state->windows.find(label);
    if (it == state->windows.end()) return Err("no preview named " + label);
    PreviewWindow& w = it->second;
    auto pos = std::find_if(w.tabs.begin(), w.tabs.end(), [&](const Tab& t) { return t.id == id; });
    if (pos == w.tabs.end()) return Err("onglet inconnu");
    auto from = static_cast<std::size_t>(pos - w.tabs.begin());
    // `to` is the index wanted after the move, held to the last one: with 3 tabs, 9 becomes 2. The
    // tab was found above, so the list is not empty and the subtraction cannot wrap.
    std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(to, w.tabs.size() - 1));
    if (target == from) return {};
    // The active tab is remembered by id, because moving another tab can shift its index: with
    // active 1, moving index 0 to 2 leaves the active tab at 0.
    std::optional<std::string> active_id;
    if (w.active < w.tabs.size()) active_id = w.tabs[w.active].id;
    Tab moved = std::move(*pos);
    w.tabs.erase(pos);
    w.tabs.insert(w.tabs.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
    if (active_id)
      for (std::size_t i = 0; i < w.tabs.size(); ++i)
        if (w.tabs[i].id == *active_id) w.active = i;
  }
  emit_preview_tabs(app, label);
  return {};
}

void preview_tab_set(const AppHandle& app, const std::string& label, const std::string& id, bool name,
                     const std::string& text) {
  if (auto state = app->state<PreviewState>()) {
    std::lock_guard lock(state->windows_m);
    if (auto it = state->windows.find(label); it != state->windows.end()) {
      // Name and title are separate fields, so a new page title never overwrites a name; only
      // titles are shortened.
      for (auto& t : it->second.tabs)
        if (t.id == id) (name ? t.name : t.title) = name ? text : cut_title(text);
    }
  }
  emit_preview_tabs(app, label);
}

}  // namespace pm
