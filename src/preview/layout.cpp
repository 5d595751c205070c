// A preview window's page area: the insets the chrome leaves around it, and the page views laid
// out in it (the active one shown, the others hidden).

#include <algorithm>

#include "preview/windows.hpp"

namespace pm {

// Divides the shell's inner size by the scale, so 1600 pixels at scale 2 become 800. A missing,
// zero or negative scale leaves the default in place. Callers test `sized` before trusting width
// or height.
LogicalSize logical_size(Shell& shell, const std::string& label) {
  LogicalSize l;
  if (auto s = shell.scale_factor(label); s && *s > 0) l.scale = *s;
  if (auto size = shell.inner_size(label)) {
    l.sized = true;
    l.width = size->width / l.scale;
    l.height = size->height / l.scale;
  }
  return l;
}

PageInsets insets_of(PreviewState& state, const std::string& label) {
  std::lock_guard lock(state.insets_m);
  auto it = state.insets.find(label);
  return it == state.insets.end() ? PageInsets{} : it->second;
}

void store_insets(PreviewState& state, const std::string& label, const PageInsets& insets) {
  std::lock_guard lock(state.insets_m);
  state.insets[label] = insets;
}

void set_page_bounds(Shell& shell, const std::string& view, double x, double y, double width, double height) {
  (void)shell.place_view(view, x, y, std::max(width, 1.0), std::max(height, 1.0));
}

void layout_preview(const AppHandle& app, const std::string& label) {
  Shell* shell = app->shell();
  auto state = app->state<PreviewState>();
  if (!shell || !state || !shell->window_exists(label)) return;
  LogicalSize l = logical_size(*shell, label);
  // Written as !(x > 0) so that a NaN size is refused along with zero and negative ones.
  if (!l.sized || !(l.width > 0) || !(l.height > 0)) return;
  if (shell->view_exists(chrome_label(label))) set_page_bounds(*shell, chrome_label(label), 0, 0, l.width, l.height);
  PageInsets in = insets_of(*state, label);
  TabsSnapshot snap = tabs_snapshot(*state, label);
  for (std::size_t i = 0; i < snap.tabs.size(); ++i) {
    const std::string& id = snap.tabs[i].id;
    if (snap.tabs[i].home || !shell->view_exists(id)) continue;
    if (i == snap.active) {
      (void)shell->show_view(id);
      // The page gets what the insets leave: a 1000 by 800 window with top 78 and right 300 gives
      // 700 by 722.
      set_page_bounds(*shell, id, in.left, in.top, l.width - in.left - in.right, l.height - in.top - in.bottom);
    } else {
      (void)shell->hide_view(id);
    }
  }
}

// Keeps the rectangle as distances from the window's edges, so layout_preview can reapply it after
// a resize. In a window 1200 wide, x = 0 and width 900 store a right inset of 300; at 1000 wide
// the page then gets 700.
void preview_bounds(const AppHandle& app, const std::string& label, double x, double y, double width, double height) {
  Shell* shell = app->shell();
  if (!shell) return;
  if (auto state = app->state<PreviewState>(); state && shell->window_exists(label)) {
    LogicalSize l = logical_size(*shell, label);
    if (l.sized && l.width > 0 && l.height > 0)
      store_insets(*state, label, {x, y, std::max(l.width - x - width, 0.0), std::max(l.height - y - height, 0.0)});
  }
  // Runs even when no insets were stored, since placing the view needs no window size.
  auto view = active_page_webview(app, label);
  if (view.ok()) set_page_bounds(*shell, *view, x, y, width, height);
}

}  // namespace pm
