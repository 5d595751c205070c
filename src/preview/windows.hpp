#pragma once
// Preview windows: one small browser per project. Its own web view (`<label>-chrome`) draws the
// tab strip and the address bar; each page tab is a child web view laid over the page area.
// The records live in memory only, in the preview's state that the app manages, behind one mutex
// per table; no lock is held while the shell works.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/pacing.hpp"

namespace pm {

class CommandTable;
class PreviewPeer;

struct Tab {
  std::string id;
  std::string url;
  std::string title;
  std::string name;
  bool home = false;
};
ojson tab_to_json(const Tab& t);

struct PreviewWindow {
  std::vector<Tab> tabs;
  std::string project;
  std::size_t active = 0;
  std::uint64_t counter = 0;
};

struct PageInsets {
  double left = 0, top = 78, right = 0, bottom = 0;
};

// The preview's shared state: the windows' tab records and the page area's insets, both by
// window label, and the pacing of each page's layer. A window's records go with the window.
struct PreviewState {
  std::mutex windows_m;
  std::map<std::string, PreviewWindow> windows;
  std::mutex insets_m;
  std::map<std::string, PageInsets> insets;
  LayerPaces paces;
};
// The state as the app manages it; the error says it is not.
Result<std::shared_ptr<PreviewState>> preview_state(const App& app);

// ---- Windows and their records (windows.cpp)

inline bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// "preview-" and the project id's ASCII letters and digits.
std::string project_key(const std::string& project_id);
std::string preview_label_of(const std::string& project_id);
std::string chrome_label(const std::string& label);
// Percent-encoding that keeps letters, digits and "-._~".
std::string encode_component(std::string_view text);

struct TabsSnapshot {
  std::vector<Tab> tabs;
  std::size_t active = 0;
};
TabsSnapshot tabs_snapshot(PreviewState& state, const std::string& label);
// The window's project as its record holds it; nothing without a record.
std::optional<std::string> preview_project(PreviewState& state, const std::string& label);

// The page web view of the active tab: its label.
Result<std::string> active_page_webview(const AppHandle& app, const std::string& label);
void emit_preview_tabs(const AppHandle& app, const std::string& label);
void on_preview_window_event(const AppHandle& app, const std::string& label, WindowEvent event);

Result<std::string> open_page_tab(const AppHandle& app, const std::string& label, const std::string& url,
                                  const std::string& project, const std::optional<std::string>& after, bool activate);
// Fails only when the window is gone: a record without a window would linger.
Result<std::string> add_home_tab(const AppHandle& app, const std::string& label, const std::string& project);

Result<void> open_preview(const AppHandle& app, const std::string& url, const std::string& title,
                          const std::string& project_id);
Result<std::string> preview_tab_open(const AppHandle& app, const std::string& label, const std::string& url,
                                     const std::string& project_id);
// The `/open` route's work, on the main thread: the tab opens only in the window that shows
// exactly `project`.
void open_tab_from_page(const AppHandle& app, const std::string& label, const std::string& url,
                        const std::string& project, const std::optional<std::string>& tab, bool focus);
Result<void> preview_navigate(const AppHandle& app, const std::string& label, const std::string& url);

// The two calls above that the MCP server's preview routes make (`PreviewPeer`).
std::shared_ptr<PreviewPeer> make_preview_peer();

// ---- The tab list (tabs.cpp); each holds the records' lock only while it reads or changes one

Result<void> preview_tab_select(const AppHandle& app, const std::string& label, const std::string& id);
Result<void> preview_tab_close(const AppHandle& app, const std::string& label, const std::string& id);
Result<void> preview_tab_move(const AppHandle& app, const std::string& label, const std::string& id, std::uint64_t to);
// Sets the tab's name (`name`) or title; the tab list goes out whether or not the tab exists.
void preview_tab_set(const AppHandle& app, const std::string& label, const std::string& id, bool name,
                     const std::string& text);
// Stops a download of one of the window's page tabs; its partial file goes.
Result<void> preview_download_cancel(const AppHandle& app, const std::string& label, const std::string& tab,
                                     const std::string& id);

// ---- The page area (layout.cpp)

// A window's inner size in logical pixels, and its scale; `sized` is false while the shell knows
// no size.
struct LogicalSize {
  double scale = 1, width = 0, height = 0;
  bool sized = false;
};
LogicalSize logical_size(Shell& shell, const std::string& label);
PageInsets insets_of(PreviewState& state, const std::string& label);
void store_insets(PreviewState& state, const std::string& label, const PageInsets& insets);
void set_page_bounds(Shell& shell, const std::string& view, double x, double y, double width, double height);
void layout_preview(const AppHandle& app, const std::string& label);
void preview_bounds(const AppHandle& app, const std::string& label, double x, double y, double width, double height);

// The commands of the preview: windows, tabs, the active page, and shots.
void register_preview_commands(CommandTable& t);

}  // namespace pm
