// The page web views of a preview window: the annotation layer each carries and the posts it
// sends, the page's own window.open, the address read for the web view, and the page's moves.

#include "preview/pages.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "preview/windows.hpp"

namespace pm {

extern const char kAnnotationLayer[];

namespace {

constexpr const char* kTarget = "app_lib::preview";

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

// The log's name for what a page causes: its records are capped together, whatever they say.
std::string page_source(const std::string& tab_id) { return "page " + tab_id; }

}  // namespace

Result<std::string> parse_address(const std::string& url) {
  auto r = parse_page_url(url);
  if (!r.ok()) return Err("adresse illisible : " + r.error());
  if (int port = closed_port(*r))
    log::warn(kTarget,
              "[preview] port " + std::to_string(port) + " fermé aux pages par la vue web : " + r->substr(0, 200));
  return r;
}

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
  // Links clicked by script, in the document or out of it: one that leaves the web (mailto:, an
  // application's scheme) or downloads goes on only after the person's press, one per press, as
  // the program would have it; the others stop here, before they cost the program anything, and
  // the layer hears of them. The layer stops those that reach the window whatever this world does.
  const clickOwn = HTMLElement.prototype.click;
  let pressAt = -Infinity;
  let spent = false;
  for (const name of ["pointerdown", "mousedown", "keydown", "touchstart"])
    addEventListener(name, function (e) {
      if (e.isTrusted) {
        pressAt = Date.now();
        spent = false;
      }
    }, true);
  function stopped(target, alt) {
    if (!(target instanceof Element)) return false;
    const a = target.closest("a[href], area[href]");
    if (!(a instanceof HTMLAnchorElement || a instanceof HTMLAreaElement)) return false;
    const download = alt || a.hasAttribute("download");
    if (!download && /^(https?|about|data|blob|javascript):$/i.test(a.protocol)) return false;
    if (Date.now() - pressAt < 5000 && !spent) {
      spent = true;
      return false;
    }
    fire.call(document, new CustomEvent("__pellowMarskRefused", { detail: (download ? "download " : "launch ") + a.href }));
    return true;
  }
  HTMLElement.prototype.click = function () {
    if (stopped(this, false)) return;
    return clickOwn.apply(this, arguments);
  };
  EventTarget.prototype.dispatchEvent = function (event) {
    if (event instanceof MouseEvent && event.type === "click" && stopped(this, event.altKey)) return false;
    return fire.apply(this, arguments);
  };
})();)js";

std::string cut_title(std::string_view title) {
  if (title.size() <= kTitleLimit) return std::string(title);
  std::size_t end = kTitleLimit;
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  return std::string(title.substr(0, end)) + "…";
}

void take_layer_message(const AppHandle& app, const std::string& label, const std::string& project,
                        const std::string& tab_id, const std::string& message) {
  auto state = app->state<PreviewState>();
  if (!state) return;
  // Counted and measured before anything is read of it: a refused post costs next to nothing.
  if (message.size() > kLayerMessageLimit || !state->paces.post_allowed(tab_id, message.size())) {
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
  } else if (*route == "refused") {
    // A launch or a download the layer stopped in the page: said as the shell says its own.
    auto url = post.value("url", ojson());
    if (!url.is_string()) return;
    std::string address = lossy_utf8(url.get_ref<const std::string&>().substr(0, 200));
    if (post.value("kind", ojson()) == "download")
      log::warn_from(page_source(tab_id), "app_lib::windows",
                     "[webview " + tab_id + "] téléchargement refusé (aucun geste) : " + address);
    else
      log::warn_from(page_source(tab_id), "app_lib::windows",
                     "[webview " + tab_id + "] adresse non ouverte : " + address);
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
    if (!state->paces.tab_allowed(tab_id)) {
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
  LogicalSize l = logical_size(*shell, label);
  spec.x = 0;
  spec.y = 78;
  spec.width = l.width;
  spec.height = std::max(l.height - 78, 1.0);
  return shell->add_child_view(label, spec);
}

bool on_page_navigation(const AppHandle& app, const std::string& label, const std::string& tab_id,
                        const std::string& address) {
  if (auto state = app->state<PreviewState>()) {
    std::lock_guard lock(state->windows_m);
    if (auto it = state->windows.find(label); it != state->windows.end()) {
      for (auto& t : it->second.tabs) {
        // A page on a port the web view keeps closed never loads, and the view shows
        // about:blank: the tab keeps the address asked for, which the chrome names.
        if (t.id == tab_id && !(address == "about:blank" && closed_port(t.url))) t.url = address;
      }
    }
  }
  emit_preview_tabs(app, label);
  return true;
}

}  // namespace pm
