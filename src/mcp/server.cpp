/*
 * Serves MCP requests from agents and posts from previews over HTTP on the loopback.
 * start_mcp_server binds the port, after which serve_http_request checks the method and Host of
 * each request and picks a route from its target. An agent's request is tied to a project and
 * conversation by the token that register_agent_session issued, then parsed and handed to
 * dispatch_mcp_method. A preview post must carry the server's pass and ends as an event or a tab.
 * Handlers share one McpServer, whose sessions and pending questions have separate mutexes, and
 * stop_mcp_server releases the questions still waiting.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/commands.hpp"
#include "core/log.hpp"
#include "core/ports/mcp_link.hpp"
#include "core/ports/mcp_peers.hpp"
#include "core/text.hpp"
#include "platform/random.hpp"
#include "platform/resources.hpp"
#include "projects/prefs.hpp"

namespace pm {

namespace {

constexpr const char* kTarget = "app_lib::mcp";
// Both test settings are read once, in start_mcp_server, so they must be set before the server
// starts. They are atomic because a test may set them from another thread.
std::atomic<bool> g_fail_bind{false};
std::atomic<std::int64_t> g_test_timeout_ms{0};

// The app manages this link, so it holds the server weakly and does not prolong its life. Once the
// server is gone, both methods answer kNoMcpLink.
class Link final : public McpLink {
 public:
  explicit Link(std::weak_ptr<McpServer> server) : server_(std::move(server)) {}
  Result<std::string> register_agent_session(const std::string& project_id,
                                             const std::string& conversation_id) override {
    auto server = server_.lock();
    if (!server) return Err(kNoMcpLink);
    return pm::register_agent_session(*server, project_id, conversation_id);
  }
  Result<std::string> annotation_endpoint() const override {
    auto server = server_.lock();
    if (!server) return Err(kNoMcpLink);
    // The pass is the path segment after the route, which is where handle_preview_post looks for
    // it.
    return "http://127.0.0.1:" + std::to_string(server->port) + "/annotate/" + server->preview_pass;
  }

 private:
  std::weak_ptr<McpServer> server_;
};

// Folds A to Z only, whatever the locale, and leaves other bytes as they are. Header names, hosts
// and content types are compared in this form.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `name` must be given in lower case, as only the header's side is folded. The first match wins,
// and the pointer is valid only while the header list exists.
const std::string* first_header(const net::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == name) return &v;
  return nullptr;
}

net::HttpReply empty(int status, bool close = false) { return net::HttpReply{status, {}, {}, close}; }

// What clients' requests make the server log is capped per kind of refusal, whatever the text
// holds (a parser's position, a method's name): no client can roll the log.
constexpr const char* kClients = "clients app_lib::mcp";
void note(const std::string& message, std::string_view kind = {}) {
  // Messages that contain client text pass a fixed kind such as "parse", so varied text still
  // counts under one key. The others are keyed by their own first 200 bytes.
  std::string_view key = kind.empty() ? std::string_view(message).substr(0, 200) : kind;
  log::warn_from(std::string(kClients) + " · " + std::string(key), kTarget, message);
}

}  // namespace

net::HttpReply refusal(int status, int code, const std::string& reason, bool close) {
  // The id is null because a refusal is issued before, or without, reading a request id. The same
  // shape serves the preview routes and the HTTP layer's own refusals.
  json error = json{{"error", json{{"code", code}, {"message", reason}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
  return net::HttpReply{status, {{"Content-Type", "application/json"}}, to_compact(error), close};
}

namespace {

// The Host header must name this server on the loopback: a page of another site that made its
// name resolve to 127.0.0.1 sends its own name there.
bool host_allowed(const net::HeaderList& headers, std::uint16_t port) {
  const std::string* host = nullptr;
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) != "host") continue;
    if (host) return false;  // two Host headers: ambiguous
    host = &v;
  }
  if (!host) return false;
  auto value = ascii_lower(*host);
  auto suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

// The session token of an MCP target: after "/mcp/", up to "/" or "?".
std::string target_token(const std::string& target) {
  if (target.rfind("/mcp/", 0) != 0) return {};
  auto rest = target.substr(5);
  // "/mcp/abc?x=1" gives "abc". When neither delimiter is present, find_first_of returns npos and
  // the whole remainder is the token.
  return rest.substr(0, rest.find_first_of("/?"));
}

// What a body may grow into once read.
ParseLimits body_limits(const std::string& bytes) {
  // The allowance grows with the body, and the floor leaves small bodies enough room to parse.
  return ParseLimits{.keep_last_duplicate = true, .max_memory = std::max(kParseMultiple * bytes.size(), kParseFloor)};
}

// A session's `notifications/cancelled` ends its pending question of that request id.
void cancel_pending(McpServer& server, const std::string& token, const json& params) {
  if (!params.is_object() || !params.contains("requestId")) return;
  const json& request_id = params["requestId"];
  std::shared_ptr<PendingAsk> ask;
  {
    std::lock_guard lock(server.asks_m);
    for (auto it = server.pending_asks.begin(); it != server.pending_asks.end(); ++it) {
      // The token must match as well as the id: two sessions may both have a request 1, and one
      // must not end the other's question. The ids are compared as JSON, so 1 and "1" differ.
      if (it->second->token == token && it->second->request_id == request_id) {
        ask = it->second;
        // Once it is out of the map, a later answer from the page finds nothing. The flag is set
        // below, after asks_m is released, and tool_ask then returns its error for an unanswered
        // question.
        server.pending_asks.erase(it);
        break;
      }
    }
  }
  if (!ask) return;
  {
    std::lock_guard lock(ask->m);
    ask->cancelled = true;
  }
  ask->cv.notify_all();
}

// Header and token checks come before the body is read, so a request that fails them takes none of
// the memory set aside for bodies. After parsing, a message with an id is dispatched and answered,
// while one without an id gets an empty reply.
net::HttpReply serve_mcp(const AppHandle& app, McpServer& server, net::HttpExchange& request) {
  // The presence of the header is enough, whatever its value. Browsers add Origin to cross-site
  // POST requests.
  if (first_header(request.headers(), "origin")) {
    note("[mcp] requête d'une page web refusée sur /mcp (en-tête Origin)");
    return refusal(403, kInvalidRequest, "requests from web pages are refused (Origin header)");
  }
  auto token = target_token(request.target());
  // The pair is copied out under the lock, so the request does not hold the session map while it
  // runs. A question to the user can keep this thread busy for a long time.
  std::optional<std::pair<std::string, std::string>> pair;
  if (!token.empty()) {
    std::lock_guard lock(server.sessions_m);
    if (auto it = server.sessions.find(token); it != server.sessions.end()) pair = it->second;
  }
  if (!pair) {
    note("[mcp] jeton de session inconnu — requête ignorée");
    return refusal(404, kInvalidRequest, "unknown session token", true);
  }
  if (!content_type_is(request.headers(), {"application/json"})) {
    note("[mcp] type de contenu refusé sur /mcp");
    return refusal(415, kInvalidRequest, "the content type must be application/json");
  }
  auto body = request.read_body(kMcpBodyLimit);
  // Where the body may not have been read whole, the reply also closes the connection, because
  // leftover bytes could be taken for the next request. The UTF-8 and parse refusals further down
  // come after a complete read and keep it open.
  if (body.status == net::BodyStatus::TooLarge) {
    note("[mcp] corps de requête trop long — connexion fermée");
    return refusal(413, kInvalidRequest, "request body too large", true);
  }
  if (body.status == net::BodyStatus::Busy) {
    note("[mcp] trop de requêtes volumineuses à la fois — réessayer plus tard");
    return refusal(503, kServerBusy, "too many large requests at once — try again later", true);
  }
  if (body.status != net::BodyStatus::Ok) {
    note("[mcp] corps de requête illisible ou incomplet");
    return refusal(400, kParseError, "parse error: the request body could not be read whole", true);
  }
  if (!is_valid_utf8(body.bytes)) {
    note("[mcp] corps de requête refusé : pas de l'UTF-8");
    return refusal(400, kParseError, "parse error: the request body is not UTF-8");
  }
  auto parsed = parse_json(body.bytes, body_limits(body.bytes));
  // Swapping with an empty string gives the buffer back, which clear() does not guarantee. Text
  // and parsed value then do not both stay in memory during the call.
  std::string().swap(body.bytes);
  if (!parsed.ok()) {
    note("[mcp] corps de requête refusé : " + parsed.error(), "parse");
    // Valid text that would grow past the parse allowance is reported as 413, like a body that is
    // too long, and other parse failures as 400.
    bool large = parsed.error() == kJsonTooLarge;
    return refusal(large ? 413 : 400, kParseError, "parse error: " + parsed.error());
  }
  std::optional<json> value = std::move(*parsed);
  // A message without an id is a JSON-RPC notification and must get no response object, hence the
  // empty 202. A body that is not an object, such as an array, gets the same reply and is not
  // dispatched. An id that is present but null still counts as a request.
  if (!value->is_object() || !value->contains("id")) {
    if (value->is_object()) {
      auto method = value->find("method");
      if (method != value->end() && *method == "notifications/cancelled") {
        auto params = value->find("params");
        if (params != value->end()) cancel_pending(server, token, *params);
      }
    }
    return empty(202);
  }
  // Taken out of the request rather than copied: a large request is held once.
  json id = std::move((*value)["id"]);
  // A missing or non-text method stays empty, and dispatch_mcp_method then rejects it as unknown.
  std::string method;
  if (auto m = value->find("method"); m != value->end() && m->is_string()) method = m->get<std::string>();
  json params = nullptr;
  if (auto p = value->find("params"); p != value->end()) params = std::move(*p);
  // Frees what is left of the request before a call that may wait for minutes.
  value.reset();

  McpSession session{pair->first, pair->second, token};
  // The callback borrows `request`, so the call context must not outlive this function. tool_ask
  // polls it to notice a client that has hung up.
  McpCallContext call{id, [&request] { return request.peer_closed(); }};
  auto result = dispatch_mcp_method(app, server, session, method, params, call);
  json reply;
  if (result.ok())
    reply = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result.value())}};
  else
    reply = json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", -32000}, {"message", result.error()}}}};
  // A failed method still returns HTTP 200: the exchange itself worked, and the failure is in the
  // JSON-RPC `error` member.
  return net::HttpReply{200, {{"Content-Type", "application/json"}}, to_compact(reply), false};
}

// The preview window of a project: "preview-" and the id's ASCII letters and digits.
std::string preview_label(const std::string& project_id) {
  // For example, the id "my-app_2" gives "preview-myapp2".
  std::string label = "preview-";
  for (char c : project_id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) label += c;
  return label;
}

constexpr std::size_t kTitleBytes = 300;

// The preview routes' pace: pages post through the shell now, so only a pass that leaked could
// reach these; what it can do stays small: a remark started once a second, a few posts and tabs.
bool preview_paced(const std::string& route, const ojson& body) {
  // One set of counters serves both routes and all request threads, hence the mutex. The window is
  // fixed, not sliding: it begins with the first post that arrives a second or more after the
  // previous window began.
  static std::mutex m;
  static std::chrono::steady_clock::time_point since{};
  static int posts = 0, tabs = 0, starts = 0;
  std::lock_guard lock(m);
  auto now = std::chrono::steady_clock::now();
  if (now - since >= std::chrono::seconds(1)) {
    since = now;
    posts = tabs = starts = 0;
  }
  // The count rises before the test, so refused posts use up the allowance too. The 41st post of a
  // window is refused, and so is the third /open, even when the total is still low.
  if (++posts > 40) return false;
  if (route == "/open") return ++tabs <= 2;
  if (body.is_object() && body.value("phase", ojson()) == "start") return ++starts <= 1;
  return true;
}

net::HttpReply serve_preview(const AppHandle& app, McpServer& server, net::HttpExchange& request,
                             const std::string& route) {
  auto post = handle_preview_post(server, request, route);
  // An absent body means the post was refused, with the status and reason to pass on. A busy
  // server is handled apart because it has its own error code and closes the connection.
  if (!post.body) {
    if (post.status == 503) return refusal(503, kServerBusy, "too many large requests at once — try again later", true);
    return refusal(post.status, kInvalidRequest, post.reason);
  }
  auto& body = post.body;
  auto too_many = [&] {
    note("[mcp] " + route + " : trop de messages — ignorés");
    return refusal(429, kServerBusy, "too many posts — ignored");
  };
  // Each annotation is counted here, whereas /open is counted further down, once the post is known
  // to ask for a valid tab. Posts that would open nothing therefore do not use up the two tabs a
  // second.
  if (route == "/annotate" && !preview_paced(route, *body)) return too_many();
  if (route == "/annotate") {
    // A page's title goes out no longer than the tab keeps it.
    if (body->is_object()) {
      if (auto t = body->find("title");
          t != body->end() && t->is_string() && t->get_ref<const std::string&>().size() > kTitleBytes) {
        std::string& title = t->get_ref<std::string&>();
        // Cuts at a character boundary. UTF-8 continuation bytes have the form 10xxxxxx, so the
        // end moves back until it is on the first byte of a character: if a two-byte "é" starts at
        // 299, the title is cut to 299 bytes. Index 300 exists because the title is longer than
        // that.
        std::size_t end = kTitleBytes;
        while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
        title.resize(end);
      }
    }
    (void)app->emit("preview://annotate", *body);
    // A fast page is ready before its window's interface has loaded and listens: the tab's
    // title is kept here so that it is not lost.
    if (body->is_object() && body->value("phase", json()) == "ready") {
      // Missing members default to null, so the type tests below handle absent and mistyped values
      // alike.
      auto project = body->value("project", json());
      auto tab = body->value("tab", json());
      auto title = body->value("title", json());
      auto preview = app->state<PreviewPeer>();
      if (preview && project.is_string() && tab.is_string()) {
        std::string label = preview_label(project.get<std::string>());
        // The tab must belong to the project named in the same post: with the label "preview-a1",
        // only tabs starting with "preview-a1-tab" can be given a title.
        if (tab.get<std::string>().rfind(label + "-tab", 0) == 0)
          preview->set_tab_title(app, label, tab.get<std::string>(), title.is_string() ? title.get<std::string>() : "");
      }
    }
    return empty(204);
  }
  // From here on the route is /open. Members of the wrong type are treated as absent.
  std::string project, tab;
  std::optional<std::string> url;
  if (body->is_object()) {
    if (auto v = body->find("project"); v != body->end() && v->is_string()) project = v->get<std::string>();
    if (auto v = body->find("tab"); v != body->end() && v->is_string()) tab = v->get<std::string>();
    if (auto v = body->find("url"); v != body->end() && v->is_string()) url = v->get<std::string>();
  }
  // Only an explicit false blocks the tab; a post without the member counts as the user's own
  // action.
  bool gesture = true;
  if (body->is_object())
    if (auto v = body->find("gesture"); v != body->end() && v->is_boolean()) gesture = v->get<bool>();
  if (!gesture) {
    // The layer drops a tab a page opened by itself; the refusal is noted here.
    log::warn_from(
        kClients, "app_lib::preview",
        "[preview] onglet non ouvert, sans geste de l'utilisateur : " + (url ? url->substr(0, 200) : std::string()));
    return empty(204);
  }
  // Only absolute http and https addresses open a tab. Other schemes, relative addresses and posts
  // without a project fall through to the same 204, so the sender is not told that nothing opened.
  if (!project.empty() && url && (url->rfind("http://", 0) == 0 || url->rfind("https://", 0) == 0)) {
    if (!preview_paced(route, *body)) return too_many();
    bool focus = true;
    // `project` can only be non-empty if the body is an object, so find needs no further type
    // test.
    if (auto v = body->find("focus"); v != body->end() && v->is_boolean()) focus = v->get<bool>();
    if (auto preview = app->state<PreviewPeer>())
      preview->open_tab(app, preview_label(project), *url, project,
                        tab.empty() ? std::nullopt : std::optional<std::string>(tab), focus);
  }
  return empty(204);
}

}  // namespace

void fail_mcp_bind_for_tests(bool fail) { g_fail_bind = fail; }

void set_mcp_timeouts_for_tests(std::chrono::milliseconds timeout) { g_test_timeout_ms = timeout.count(); }

// Session tokens and the preview pass are what the routes check callers by, so without system
// randomness the program stops rather than continue with a predictable value.
std::string random_token() {
  auto token = system_random_hex(16);
  if (!token.ok()) {
    log::error(kTarget, "le générateur d'aléa du système est indisponible");
    std::abort();
  }
  return *token;
}

bool content_type_is(const net::HeaderList& headers, const std::vector<std::string>& accepted) {
  const std::string* value = first_header(headers, "content-type");
  if (!value) return false;
  auto v = ascii_lower(*value);
  // Parameters are dropped before the comparison: "Application/JSON; charset=utf-8" becomes
  // "application/json". Entries in `accepted` must therefore be lower case and bare. A request
  // without the header is not accepted.
  v = trim(v.substr(0, v.find(';')));
  for (const auto& a : accepted)
    if (v == a) return true;
  return false;
}

bool fork_enabled(const App& app, const std::string& project_id) {
  return project_tasks_setting(app, project_id) == "fork";
}

std::string register_agent_session(McpServer& server, const std::string& project_id,
                                   const std::string& conversation_id) {
  // The search and the insertion share one lock, so two simultaneous registrations of a
  // conversation end up with the same token. The map is keyed by token, which is why finding a
  // pair takes a scan.
  std::lock_guard lock(server.sessions_m);
  std::string token;
  for (const auto& [t, pair] : server.sessions) {
    if (pair.first == project_id && pair.second == conversation_id) {
      token = t;
      break;
    }
  }
  if (token.empty()) {
    token = random_token();
    server.sessions.emplace(token, std::make_pair(project_id, conversation_id));
  }
  return "http://127.0.0.1:" + std::to_string(server.port) + "/mcp/" + token;
}

net::HttpReply serve_http_request(const AppHandle& app, McpServer& server, net::HttpExchange& request) {
  if (request.method() != "POST") {
    note("[mcp] méthode " + request.method().substr(0, 20) + " refusée", "method");
    return refusal(405, kInvalidRequest, "only POST is served");
  }
  // Done before routing, so that it covers the MCP route and both preview routes.
  if (!host_allowed(request.headers(), server.port)) {
    note("[mcp] hôte inattendu dans la requête — refusée");
    return refusal(403, kInvalidRequest, "unexpected Host header", true);
  }
  const auto& target = request.target();
  // Only the prefix is tested here. "/annotated" also comes this way, but no "/" follows the route
  // name, so handle_preview_post finds no pass and refuses it. Targets that match neither prefix
  // go to serve_mcp, which requires "/mcp/" and a known token.
  if (target.size() >= 9 && target.rfind("/annotate", 0) == 0) return serve_preview(app, server, request, "/annotate");
  if (target.size() >= 5 && target.rfind("/open", 0) == 0) return serve_preview(app, server, request, "/open");
  return serve_mcp(app, server, request);
}

PreviewPost handle_preview_post(McpServer& server, net::HttpExchange& request, const std::string& route) {
  const auto& target = request.target();
  std::string given;
  // "/open/abc?x=1" gives "abc". Without a "/" right after the route, `given` stays empty and
  // fails the comparison below.
  if (target.size() > route.size() && target[route.size()] == '/') {
    auto rest = target.substr(route.size() + 1);
    given = rest.substr(0, rest.find_first_of("/?"));
  }
  const auto& pass = server.preview_pass;
  // The loop goes through every byte and does not stop at the first difference, so the time taken
  // does not show how much of the pass was right. The length is compared first, which keeps
  // given[i] within bounds.
  unsigned diff = given.size() == pass.size() ? 0u : 1u;
  if (!diff)
    for (std::size_t i = 0; i < pass.size(); ++i)
      diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(pass[i]);
  auto refused = [&](const std::string& log_text, const std::string& reason) {
    // The first 12 characters of the reason separate the kinds of refusal in the log. Every "parse
    // error: ..." reason is cut to "parse error:", so the parser's varying details share one key.
    note("[mcp] " + route + log_text, route + reason.substr(0, 12));
    return PreviewPost{std::nullopt, 403, reason};
  };
  if (diff) return refused(" sans laissez-passer valable — ignoré", "no valid pass");
  if (!content_type_is(request.headers(), {"text/plain", "application/json"}))
    return refused(" : type de contenu refusé", "the content type must be text/plain or application/json");
  // Read only once the pass and the content type have been accepted.
  auto body = request.read_body(kPreviewBodyLimit);
  if (body.status == net::BodyStatus::TooLarge) return refused(" : corps trop long — ignoré", "request body too large");
  if (body.status == net::BodyStatus::Busy) {
    note("[mcp] " + route + " : trop de requêtes volumineuses à la fois");
    return {std::nullopt, 503, "too many large requests at once — try again later"};
  }
  // A read cut short is refused, not parsed: a truncated post could still read as JSON.
  if (body.status != net::BodyStatus::Ok)
    return refused(" : corps illisible ou incomplet", "parse error: the request body could not be read whole");
  if (!is_valid_utf8(body.bytes))
    return refused(" : corps refusé, pas de l'UTF-8", "parse error: the request body is not UTF-8");
  auto value = parse_json_ordered(body.bytes, body_limits(body.bytes));
  if (!value.ok()) return refused(" : corps refusé : " + value.error(), "parse error: " + value.error());
  return {std::move(*value), 204, {}};
}

Result<std::shared_ptr<McpServer>> start_mcp_server(const AppHandle& app) {
  net::HttpServerOptions options;
  options.address = g_fail_bind ? "192.0.2.1" : "127.0.0.1";  // a documentation address: never local
  options.log_target = kTarget;
  options.log_prefix = "[mcp] ";
  if (auto ms = g_test_timeout_ms.load(); ms > 0)
    options.header_timeout = options.body_timeout = std::chrono::milliseconds(ms);
  // After a large request, the memory it held goes back to the system rather than idling.
  options.budget = std::make_shared<MemoryBudget>(kRequestMemoryBudget, [] { return_free_memory(); });
  // Each body byte is counted once for itself and kParseMultiple times for what parsing may build
  // from it, matching the growth allowed by body_limits.
  options.body_weight = 1 + kParseMultiple;
  // Gives refusals made by the HTTP layer the same JSON shape as the ones made here: 400 maps to a
  // parse error, 503 to a busy server and the rest to an invalid request.
  options.refusal = [](int status, const std::string& reason) {
    return refusal(status, status == 400 ? kParseError : status == 503 ? kServerBusy : kInvalidRequest, reason, true);
  };
  auto http = net::HttpServer::bind(options);
  if (!http.ok()) return Err("serveur MCP impossible : " + http.error());
  auto server = std::make_shared<McpServer>();
  server->http = *http;
  // The port is known only after the bind. It is stored, and the pass created, before start(),
  // because the first request may arrive at once and is checked against both.
  server->port = server->http->port();
  server->preview_pass = random_token();
  log::info(kTarget, "[mcp] listening on 127.0.0.1:" + std::to_string(server->port));

  // The server owns the HTTP object, which keeps this handler, so a strong pointer here would form
  // a cycle and neither would be freed. Each request locks both pointers for its own duration and
  // answers 503 if either is gone.
  std::weak_ptr<App> weak_app = app;
  std::weak_ptr<McpServer> weak_server = server;
  auto started = server->http->start([weak_app, weak_server](net::HttpExchange& request) {
    auto app = weak_app.lock();
    auto server = weak_server.lock();
    if (!app || !server) return refusal(503, kServerBusy, "the program is closing", true);
    return serve_http_request(app, *server, request);
  });
  if (!started.ok()) return Err("serveur MCP impossible : " + started.error());
  // The link is published only after a successful start, so other code does not obtain addresses
  // for a server that is not running.
  app->manage<McpLink>(std::make_shared<Link>(server));
  return server;
}

void stop_mcp_server(McpServer& server) {
  // Raised before the HTTP server is stopped, so a waiting tool_ask sees it at its next wake-up,
  // within about 250 ms, even while stop() is still running.
  server.closing = true;
  if (server.http) server.http->stop();
  // The pointers are copied out so that asks_m is free while each question is flagged. The entries
  // stay in the map, and each tool_ask removes its own on the way out.
  std::vector<std::shared_ptr<PendingAsk>> asks;
  {
    std::lock_guard lock(server.asks_m);
    for (auto& [id, ask] : server.pending_asks) asks.push_back(ask);
  }
  for (auto& ask : asks) {
    {
      // The flag is set under the question's mutex so that the change cannot fall between
      // tool_ask's check and its wait, where the notification would be missed.
      std::lock_guard lock(ask->m);
      ask->cancelled = true;
    }
    ask->cv.notify_all();
  }
}

}  // namespace pm
