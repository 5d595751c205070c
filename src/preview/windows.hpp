#pragma once
// Preview windows: one small browser per project. Its own web view (`<label>-chrome`) draws the
// tab strip and the address bar; each page tab is a child web view laid over the page area.
// The records live in memory only, behind one mutex per table; no lock is held while the shell
// works.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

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
TabsSnapshot tabs_snapshot(const std::string& label);
PageInsets insets_of(const std::string& label);
void store_insets(const std::string& label, const PageInsets& insets);
// The window's project as its record holds it; nothing without a record.
std::optional<std::string> preview_project(const std::string& label);

// The page web view of the active tab: its label.
Result<std::string> active_page_webview(const AppHandle& app, const std::string& label);
void set_page_bounds(Shell& shell, const std::string& view, double x, double y, double width, double height);
void layout_preview(const AppHandle& app, const std::string& label);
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
// Stops a download of one of the window's page tabs; its partial file goes.
Result<void> preview_download_cancel(const AppHandle& app, const std::string& label, const std::string& tab,
                                     const std::string& id);

// Page web views.
// The layer with its three values written in as JSON string literals, in one pass.
std::string fill_annotation_layer(const std::string& project, const std::string& tab);
// A post of a page's layer (through the shell, never the page's network): {"route":
// "annotate"|"open", "body": {...}}, taken for `project` and `tab_id` whatever it says. Posts are
// paced and measured before they are parsed; the layer's own are far smaller than the limit.
inline constexpr std::size_t kLayerMessageLimit = 64 * 1024;
// A page's title as the program keeps it: its first bytes, whole characters only.
inline constexpr std::size_t kTitleLimit = 300;
std::string cut_title(std::string_view title);
void take_layer_message(const AppHandle& app, const std::string& label, const std::string& project,
                        const std::string& tab_id, const std::string& message);
std::string annotation_layer_text();
// `http(s)://host[:port]/…` parsed enough to be handed to the web view; the parser's message on
// failure.
Result<std::string> parse_page_url(const std::string& url);
Result<void> build_page_webview(const AppHandle& app, const std::string& label, const std::string& tab_id,
                                const std::string& url, const std::string& project);
bool on_page_navigation(const AppHandle& app, const std::string& label, const std::string& tab_id,
                        const std::string& address);
// The `/open` route's work, on the main thread: the tab opens only in the window that shows
// exactly `project`.
void open_tab_from_page(const AppHandle& app, const std::string& label, const std::string& url,
                        const std::string& project, const std::optional<std::string>& tab, bool focus);
Result<void> preview_navigate(const AppHandle& app, const std::string& label, const std::string& url);

// Tab list operations; each holds the preview lock only while it reads or changes the record.
Result<void> preview_tab_select(const AppHandle& app, const std::string& label, const std::string& id);
Result<void> preview_tab_close(const AppHandle& app, const std::string& label, const std::string& id);
Result<void> preview_tab_move(const AppHandle& app, const std::string& label, const std::string& id, std::uint64_t to);
// Sets the tab's name (`name`) or title; the tab list goes out whether or not the tab exists.
void preview_tab_set(const AppHandle& app, const std::string& label, const std::string& id, bool name,
                     const std::string& text);
void preview_bounds(const AppHandle& app, const std::string& label, double x, double y, double width, double height);

// The two calls above that the MCP server's preview routes make (`PreviewPeer`).
std::shared_ptr<PreviewPeer> make_preview_peer();

// The commands of the preview: windows, tabs, the active page, and shots.
void register_preview_commands(CommandTable& t);

// Tests: forgets every record.
void reset_preview_tables();

}  // namespace pm
