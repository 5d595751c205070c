#pragma once
// The page web views of a preview window: the annotation layer each carries and the posts it
// sends through the shell, the page's own window.open, the address as the web view gets it, and
// the page's moves.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/result.hpp"

namespace pm {

// The layer with its three values written in as JSON string literals, in one pass.
std::string fill_annotation_layer(const std::string& project, const std::string& tab);
std::string annotation_layer_text();

// A post of a page's layer (through the shell, never the page's network): {"route":
// "annotate"|"open", "body": {...}}, taken for `project` and `tab_id` whatever it says. Posts are
// paced and measured before they are parsed; the layer's own are far smaller than the limit.
inline constexpr std::size_t kLayerMessageLimit = 64 * 1024;
// A page's title as the program keeps it: its first bytes, whole characters only.
inline constexpr std::size_t kTitleLimit = 300;
std::string cut_title(std::string_view title);
void take_layer_message(const AppHandle& app, const std::string& label, const std::string& project,
                        const std::string& tab_id, const std::string& message);

// `http(s)://host[:port]/…` parsed enough to be handed to the web view; the parser's message on
// failure.
Result<std::string> parse_page_url(const std::string& url);
// The address a page view loads, or "adresse illisible : <why>"; a port the web view keeps closed
// to pages is logged (the page stays blank without a load failure of its own).
Result<std::string> parse_address(const std::string& url);
Result<void> build_page_webview(const AppHandle& app, const std::string& label, const std::string& tab_id,
                                const std::string& url, const std::string& project);
bool on_page_navigation(const AppHandle& app, const std::string& label, const std::string& tab_id,
                        const std::string& address);

}  // namespace pm
