#include "preview/windows.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/text.hpp"
#include "projects/prefs.hpp"

namespace pm {

extern const char kAnnotationLayer[];

namespace {

constexpr const char* kTarget = "app_lib::preview";

std::mutex g_windows_m;
std::map<std::string, PreviewWindow> g_windows;
std::mutex g_insets_m;
std::map<std::string, PageInsets> g_insets;
// Posts of one page's layer, paced before they are even parsed: a layer gone wrong (or a page that
// drives it) cannot flood the program with remarks, titles or tabs. Posts and their bytes come
// from allowances that refill at a steady rate. Tabs come from a small allowance of their own, so
// a person opening three links in a row gets all three, while a page clicking its own links gets
// two a second after the first few.
struct LayerPace {
  // A new page starts with every allowance full: long ago, it had all its time to refill.
  bool fresh = true;
  double posts_left = 0, bytes_left = 0, tabs_left = 0;
  std::chrono::steady_clock::time_point posts_at{}, tabs_at{};
};
std::mutex g_pace_m;
std::map<std::string, LayerPace> g_paces;  // by tab

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool web_address(const std::string& url) { return starts_with(url, "http://") || starts_with(url, "https://"); }

// The record of `label`, created empty when missing; the first non-empty project stays.
PreviewWindow& take_record(const std::string& label, const std::string& project) {
  PreviewWindow& w = g_windows[label];
  if (w.project.empty()) w.project = project;
  return w;
}

std::string next_tab_id(const std::string& label, PreviewWindow& w) {
  ++w.counter;
  return label + "-tab" + std::to_string(w.counter);
}

struct Logical {
  double scale = 1, width = 0, height = 0;
  bool sized = false;
};

Logical logical_size(Shell& shell, const std::string& label) {
  Logical l;
  if (auto s = shell.scale_factor(label); s && *s > 0) l.scale = *s;
  if (auto size = shell.inner_size(label)) {
    l.sized = true;
    l.width = size->width / l.scale;
    l.height = size->height / l.scale;
  }
  return l;
}

}  // namespace

Result<std::string> parse_page_url(const std::string& url);

namespace {

// The port of an address when the web view never connects to it (WebKit's list of ports kept
// closed to pages); 0 otherwise. Such a page stays blank without a load failure of its own: the
// page's error line says why, and the log keeps it.
int closed_port(std::string_view url) {
  static constexpr int kClosed[] = {1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
                                    42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
                                    111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
                                    465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
                                    587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
                                    5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto close = authority.rfind(']'); close != std::string_view::npos) authority.remove_prefix(close + 1);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= authority.size() || authority.size() - colon > 6) return 0;
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return std::binary_search(std::begin(kClosed), std::end(kClosed), port) ? port : 0;
}

Result<std::string> parse_address(const std::string& url) {
  auto r = parse_page_url(url);
  if (!r.ok()) return Err("adresse illisible : " + r.error());
  if (int port = closed_port(*r))
    log::warn(kTarget,
              "[preview] port " + std::to_string(port) + " fermé aux pages par la vue web : " + r->substr(0, 200));
  return r;
}

}  // namespace

ojson tab_to_json(const Tab& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["url"] = t.url;
  o["title"] = t.title;
  o["name"] = t.name;
  o["home"] = t.home;
  return o;
}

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

TabsSnapshot tabs_snapshot(const std::string& label) {
  std::lock_guard lock(g_windows_m);
  auto it = g_windows.find(label);
  if (it == g_windows.end()) return {};
  return {it->second.tabs, it->second.active};
}

PageInsets insets_of(const std::string& label) {
  std::lock_guard lock(g_insets_m);
  auto it = g_insets.find(label);
  return it == g_insets.end() ? PageInsets{} : it->second;
}

void store_insets(const std::string& label, const PageInsets& insets) {
  std::lock_guard lock(g_insets_m);
  g_insets[label] = insets;
}

std::optional<std::string> preview_project(const std::string& label) {
  std::lock_guard lock(g_windows_m);
  auto it = g_windows.find(label);
  if (it == g_windows.end()) return std::nullopt;
  return it->second.project;
}

void reset_preview_tables() {
  {
    std::lock_guard lock(g_windows_m);
    g_windows.clear();
  }
  {
    std::lock_guard lock(g_pace_m);
    g_paces.clear();
  }
  std::lock_guard lock(g_insets_m);
  g_insets.clear();
}

Result<std::string> active_page_webview(const AppHandle& app, const std::string& label) {
  std::string id;
  {
    std::lock_guard lock(g_windows_m);
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return Err("no preview named " + label);
    if (it->second.active >= it->second.tabs.size()) return Err("aucun onglet");
    id = it->second.tabs[it->second.active].id;
  }
  Shell* shell = app->shell();
  if (!shell || !shell->view_exists(id)) return Err("onglet disparu");
  return id;
}

void set_page_bounds(Shell& shell, const std::string& view, double x, double y, double width, double height) {
  (void)shell.place_view(view, x, y, std::max(width, 1.0), std::max(height, 1.0));
}

void layout_preview(const AppHandle& app, const std::string& label) {
  Shell* shell = app->shell();
  if (!shell || !shell->window_exists(label)) return;
  Logical l = logical_size(*shell, label);
  if (!l.sized || !(l.width > 0) || !(l.height > 0)) return;
  if (shell->view_exists(chrome_label(label))) set_page_bounds(*shell, chrome_label(label), 0, 0, l.width, l.height);
  PageInsets in = insets_of(label);
  TabsSnapshot snap = tabs_snapshot(label);
  for (std::size_t i = 0; i < snap.tabs.size(); ++i) {
    const std::string& id = snap.tabs[i].id;
    if (snap.tabs[i].home || !shell->view_exists(id)) continue;
    if (i == snap.active) {
      (void)shell->show_view(id);
      set_page_bounds(*shell, id, in.left, in.top, l.width - in.left - in.right, l.height - in.top - in.bottom);
    } else {
      (void)shell->hide_view(id);
    }
  }
}

void emit_preview_tabs(const AppHandle& app, const std::string& label) {
  TabsSnapshot snap = tabs_snapshot(label);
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
      {
        std::lock_guard lock(g_insets_m);
        g_insets.erase(label);
      }
      std::lock_guard lock(g_windows_m);
      g_windows.erase(label);
      break;
    }
  }
}

Result<std::string> open_page_tab(const AppHandle& app, const std::string& label, const std::string& url,
                                  const std::string& project, const std::optional<std::string>& after, bool activate) {
  Shell* shell = app->shell();
  if (!shell || !shell->window_exists(label)) return Err("no preview named " + label);
  std::string id;
  {
    std::lock_guard lock(g_windows_m);
    id = next_tab_id(label, take_record(label, project));
  }
  TRY(build_page_webview(app, label, id, url, project));
  {
    std::lock_guard lock(g_windows_m);
    PreviewWindow& w = take_record(label, project);
    std::size_t pos = w.tabs.size();
    if (after) {
      for (std::size_t i = 0; i < w.tabs.size(); ++i)
        if (w.tabs[i].id == *after) pos = i + 1;
    }
    w.tabs.insert(w.tabs.begin() + static_cast<std::ptrdiff_t>(pos), Tab{id, url, "", "", false});
    if (activate)
      w.active = pos;
    else if (pos <= w.active)
      ++w.active;
    w.active = std::min(w.active, w.tabs.size() - 1);
  }
  layout_preview(app, label);
  emit_preview_tabs(app, label);
  return id;
}

Result<std::string> add_home_tab(const AppHandle& app, const std::string& label, const std::string& project) {
  Shell* shell = app->shell();
  if (!shell || !shell->window_exists(label)) return Err("no preview named " + label);
  std::string id;
  {
    std::lock_guard lock(g_windows_m);
    PreviewWindow& w = take_record(label, project);
    id = next_tab_id(label, w);
    w.tabs.push_back(Tab{id, "", "", "", true});
    w.active = w.tabs.size() - 1;
  }
  layout_preview(app, label);
  emit_preview_tabs(app, label);
  return id;
}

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
  spec.query = "preview=" + encode_component(url) + "&title=" + encode_component(title) +
               "&project=" + encode_component(project_id);
  // The window's own view is the chrome view: it fills the window and carries the bridge.
  TRY(shell->create_window(spec));
  std::weak_ptr<App> weak = app;
  shell->on_window_event(label, [weak, label](WindowEvent e) {
    if (auto a = weak.lock()) on_preview_window_event(a, label, e);
  });
  TRY(open_page_tab(app, label, url, project_id, std::nullopt, true));
  return {};
}

Result<std::string> preview_tab_open(const AppHandle& app, const std::string& label, const std::string& url,
                                     const std::string& project_id) {
  if (trim(url).empty()) return add_home_tab(app, label, project_id);
  if (web_address(url)) return open_page_tab(app, label, url, project_id, std::nullopt, true);
  return Err("address refused: " + url);
}

// Page web views.

std::string annotation_layer_text() { return kAnnotationLayer; }

std::string fill_annotation_layer(const std::string& project, const std::string& tab) {
  static const std::pair<std::string_view, int> kHoles[] = {{"__PM_PROJECT__", 0}, {"__PM_TAB__", 1}};
  const std::string values[] = {to_compact(json(project)), to_compact(json(tab))};
  std::string_view text = kAnnotationLayer;
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    bool filled = false;
    if (text[i] == '_') {
      for (const auto& [hole, which] : kHoles) {
        if (text.substr(i, hole.size()) == hole) {
          out += values[which];
          i += hole.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out += text[i++];
  }
  return out;
}

// In the page's own world, where its calls to window.open land: an address of the web becomes
// a tab, a mailto: or tel: one goes to the desktop. The layer (in its world) hears it through the document they share;
// a page that fires the event itself gets no more than calling window.open.
const char* const kPageOpenScript = R"js((function () {
  "use strict";
  const openOwn = window.open;
  const fire = EventTarget.prototype.dispatchEvent;
  window.open = function (url) {
    if (url) {
      let absolute = null;
      try {
        absolute = new URL(String(url), location.href).href;
      } catch (e) {
        absolute = null;
      }
      if (absolute && /^https?:/i.test(absolute)) {
        fire.call(document, new CustomEvent("__pellowMarskOpen", { detail: absolute }));
        return null;
      }
      // A mail or phone address is the desktop's, as a link to it is: followed as one, so that
      // it opens only in answer to the user, and the page stays where it is.
      if (absolute && /^(mailto|tel):/i.test(absolute)) {
        location.href = absolute;
        return null;
      }
    }
    return openOwn ? openOwn.apply(window, arguments) : null;
  };
})();)js";

namespace {

constexpr double kPostsPerSecond = 40, kPostsAtOnce = 40;
constexpr double kBytesPerSecond = 256 * 1024, kBytesAtOnce = 256 * 1024;
constexpr double kTabsPerSecond = 2, kTabsAtOnce = 5;

double refill(double left, double at_once, double per_second, std::chrono::steady_clock::time_point& at,
              std::chrono::steady_clock::time_point now) {
  std::chrono::duration<double> waited = now - at;
  at = now;
  return std::min(at_once, left + waited.count() * per_second);
}

// One post of `bytes` from the page of `tab_id`, taken from its allowances when they hold it.
bool post_allowed(const std::string& tab_id, std::size_t bytes) {
  std::lock_guard lock(g_pace_m);
  auto& pace = g_paces[tab_id];
  auto now = std::chrono::steady_clock::now();
  if (pace.fresh) pace = LayerPace{false, kPostsAtOnce, kBytesAtOnce, kTabsAtOnce, now, now};
  auto at = pace.posts_at;
  pace.posts_left = refill(pace.posts_left, kPostsAtOnce, kPostsPerSecond, pace.posts_at, now);
  pace.bytes_left = refill(pace.bytes_left, kBytesAtOnce, kBytesPerSecond, at, now);
  if (pace.posts_left < 1 || pace.bytes_left < static_cast<double>(bytes)) return false;
  pace.posts_left -= 1;
  pace.bytes_left -= static_cast<double>(bytes);
  return true;
}

bool tab_allowed(const std::string& tab_id) {
  std::lock_guard lock(g_pace_m);
  auto& pace = g_paces[tab_id];
  pace.tabs_left = refill(pace.tabs_left, kTabsAtOnce, kTabsPerSecond, pace.tabs_at, std::chrono::steady_clock::now());
  if (pace.tabs_left < 1) return false;
  pace.tabs_left -= 1;
  return true;
}

// The log's name for what a page causes: its records are capped together, whatever they say.
std::string page_source(const std::string& tab_id) { return "page " + tab_id; }

}  // namespace

std::string cut_title(std::string_view title) {
  if (title.size() <= kTitleLimit) return std::string(title);
  std::size_t end = kTitleLimit;
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  return std::string(title.substr(0, end)) + "…";
}

void take_layer_message(const AppHandle& app, const std::string& label, const std::string& project,
                        const std::string& tab_id, const std::string& message) {
  // Counted and measured before anything is read of it: a refused post costs next to nothing.
  if (message.size() > kLayerMessageLimit || !post_allowed(tab_id, message.size())) {
    log::warn_from(page_source(tab_id), kTarget, "[preview] trop de messages de la page " + tab_id + " — ignorés");
    return;
  }
  if (!is_valid_utf8(message)) return;
  auto parsed = parse_json_ordered(
      message,
      ParseLimits{.keep_last_duplicate = true, .max_memory = std::max<std::size_t>(24 * message.size(), 65536)});
  if (!parsed.ok() || !parsed->is_object()) return;
  auto route = parsed->find("route");
  auto body = parsed->find("body");
  if (route == parsed->end() || body == parsed->end() || !body->is_object()) return;
  // The page's project and tab are the view's own, whatever the post says.
  ojson post = std::move(*body);
  post["project"] = project;
  post["tab"] = tab_id;

  if (*route == "annotate") {
    bool ready = post.value("phase", ojson()) == "ready";
    std::string title;
    if (ready) {
      auto t = post.value("title", ojson());
      title = cut_title(t.is_string() ? t.get_ref<const std::string&>() : std::string());
      post["title"] = title;
    }
    // Only the page's own window listens to its layer.
    (void)app->emit_to(chrome_label(label), "preview://annotate", post);
    if (ready) preview_tab_set(app, label, tab_id, false, title);
  } else if (*route == "open") {
    auto url = post.value("url", ojson());
    if (!url.is_string()) return;
    std::string address = url.get<std::string>();
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return;
    if (post.value("gesture", ojson(true)) == ojson(false)) {
      // The layer drops a tab a page opened by itself; the refusal is noted here.
      log::warn_from(page_source(tab_id), kTarget,
                     "[preview] onglet non ouvert, sans geste de l'utilisateur : " + address.substr(0, 200));
      return;
    }
    if (!tab_allowed(tab_id)) {
      log::warn_from(page_source(tab_id), kTarget, "[preview] trop d'onglets de la page " + tab_id + " — ignorés");
      return;
    }
    auto focus = post.value("focus", ojson(true));
    open_tab_from_page(app, label, address, project, tab_id, focus.is_boolean() ? focus.get<bool>() : true);
  }
}

Result<std::string> parse_page_url(const std::string& url) {
  auto colon = url.find(':');
  auto scheme_ok = [&] {
    if (colon == std::string::npos || colon == 0) return false;
    if (!((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return false;
    for (std::size_t i = 1; i < colon; ++i)
      if (!ascii_alnum(url[i]) && url[i] != '+' && url[i] != '-' && url[i] != '.') return false;
    return true;
  };
  if (!scheme_ok()) return Err("relative URL without a base");
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return Err("invalid character");
  std::string scheme = to_lower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") {
    std::string_view rest(url);
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Err("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return Err("invalid IPv6 address");
        port = authority.substr(close + 2);
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty()) return Err("empty host");
    for (char c : host)
      if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '"' || c == '^' || c == '|')
        return Err("invalid domain character");
    if (!port.empty()) {
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(std::string(port)) > 65535)
        return Err("invalid port number");
    }
  }
  return url;
}

Result<void> build_page_webview(const AppHandle& app, const std::string& label, const std::string& tab_id,
                                const std::string& url, const std::string& project) {
  Shell* shell = app->shell();
  if (!shell || !shell->window_exists(label)) return Err("no window " + label);
  ChildViewSpec spec;
  spec.label = tab_id;
  spec.script = fill_annotation_layer(project, tab_id);
  spec.page_script = kPageOpenScript;
  spec.url = TRY(parse_address(url));
  std::weak_ptr<App> weak = app;
  spec.on_layer_message = [weak, label, project, tab_id](const std::string& message) {
    if (auto a = weak.lock()) take_layer_message(a, label, project, tab_id, message);
  };
  spec.on_navigation = [weak, label, tab_id](const std::string& address) {
    auto a = weak.lock();
    return a ? on_page_navigation(a, label, tab_id, address) : true;
  };
  // The chrome says it in the interface's language, on its error line.
  spec.on_load_failed = [weak, label, tab_id](const std::string& address, const std::string& kind) {
    auto a = weak.lock();
    if (!a) return;
    ojson payload = ojson::object();
    payload["tab"] = tab_id;
    payload["url"] = address;
    payload["kind"] = kind;
    (void)a->emit_to(chrome_label(label), "preview://load-failed", payload);
  };
  // The chrome shows it as a row under the page, with its words, and a way to stop it.
  spec.on_download = [weak, label, tab_id](const DownloadReport& d) {
    auto a = weak.lock();
    if (!a) return;
    ojson payload = ojson::object();
    payload["tab"] = tab_id;
    payload["id"] = d.id;
    payload["name"] = d.name;
    payload["path"] = d.path;
    payload["inDownloads"] = d.in_downloads;
    payload["received"] = d.received;
    payload["total"] = d.total;
    payload["state"] = d.state;
    (void)a->emit_to(chrome_label(label), "preview://download", payload);
  };
  if (auto data = app->local_data_folder()) spec.data_folder = *data / "browser" / project_key(project);
  Logical l = logical_size(*shell, label);
  spec.x = 0;
  spec.y = 78;
  spec.width = l.width;
  spec.height = std::max(l.height - 78, 1.0);
  return shell->add_child_view(label, spec);
}

bool on_page_navigation(const AppHandle& app, const std::string& label, const std::string& tab_id,
                        const std::string& address) {
  {
    std::lock_guard lock(g_windows_m);
    if (auto it = g_windows.find(label); it != g_windows.end()) {
      for (auto& t : it->second.tabs)
        if (t.id == tab_id) t.url = address;
    }
  }
  emit_preview_tabs(app, label);
  return true;
}

void open_tab_from_page(const AppHandle& app, const std::string& label, const std::string& url,
                        const std::string& project, const std::optional<std::string>& tab, bool focus) {
  Shell* shell = app->shell();
  if (!shell) return;
  shell->post_main([app, label, url, project, tab, focus] {
    // The post names its project, but only the window's own record says which project the
    // window shows: a page of one project must not open tabs in another's window.
    auto shown = preview_project(label);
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
  std::optional<std::string> home_id;
  std::string project;
  {
    std::lock_guard lock(g_windows_m);
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return Err("no preview named " + label);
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
    return app->shell()->navigate_view(view, parsed);
  }
  TRY(build_page_webview(app, label, *home_id, url, project));
  {
    std::lock_guard lock(g_windows_m);
    if (auto it = g_windows.find(label); it != g_windows.end()) {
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

// Tab list operations.

Result<void> preview_tab_select(const AppHandle& app, const std::string& label, const std::string& id) {
  {
    std::lock_guard lock(g_windows_m);
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return Err("no preview named " + label);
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
  {
    // Only a page tab of this window: the chrome of one window stops nothing of another's.
    std::lock_guard lock(g_windows_m);
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return Err("no preview named " + label);
    const auto& tabs = it->second.tabs;
    if (std::none_of(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == tab && !t.home; }))
      return Err("no tab " + tab);
  }
  Shell* shell = app->shell();
  if (!shell) return Err("no preview named " + label);
  return shell->cancel_download(tab, id);
}

Result<void> preview_tab_close(const AppHandle& app, const std::string& label, const std::string& id) {
  bool remain = false;
  {
    std::lock_guard lock(g_windows_m);
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return Err("no preview named " + label);
    PreviewWindow& w = it->second;
    auto pos = std::find_if(w.tabs.begin(), w.tabs.end(), [&](const Tab& t) { return t.id == id; });
    if (pos == w.tabs.end()) return {};
    auto i = static_cast<std::size_t>(pos - w.tabs.begin());
    w.tabs.erase(pos);
    if (w.active >= i && w.active > 0) --w.active;
    remain = !w.tabs.empty();
  }
  Shell* shell = app->shell();
  if (!shell) return {};
  if (remain) {
    if (shell->view_exists(id)) (void)shell->close_view(id);
    layout_preview(app, label);
    emit_preview_tabs(app, label);
  } else {
    (void)shell->close_window(label);
  }
  return {};
}

Result<void> preview_tab_move(const AppHandle& app, const std::string& label, const std::string& id, std::uint64_t to) {
  {
    std::lock_guard lock(g_windows_m);
    auto it = g_windows.find(label);
    if (it == g_windows.end()) return Err("no preview named " + label);
    PreviewWindow& w = it->second;
    auto pos = std::find_if(w.tabs.begin(), w.tabs.end(), [&](const Tab& t) { return t.id == id; });
    if (pos == w.tabs.end()) return Err("onglet inconnu");
    auto from = static_cast<std::size_t>(pos - w.tabs.begin());
    std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(to, w.tabs.size() - 1));
    if (target == from) return {};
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
  {
    std::lock_guard lock(g_windows_m);
    if (auto it = g_windows.find(label); it != g_windows.end()) {
      for (auto& t : it->second.tabs)
        if (t.id == id) (name ? t.name : t.title) = name ? text : cut_title(text);
    }
  }
  emit_preview_tabs(app, label);
}

void preview_bounds(const AppHandle& app, const std::string& label, double x, double y, double width, double height) {
  Shell* shell = app->shell();
  if (!shell) return;
  if (shell->window_exists(label)) {
    Logical l = logical_size(*shell, label);
    if (l.sized && l.width > 0 && l.height > 0)
      store_insets(label, {x, y, std::max(l.width - x - width, 0.0), std::max(l.height - y - height, 0.0)});
  }
  auto view = active_page_webview(app, label);
  if (view.ok()) set_page_bounds(*shell, *view, x, y, width, height);
}

namespace {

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
