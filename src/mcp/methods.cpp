// The JSON-RPC method layer and the service, run and question tools.
#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "processes/runs.hpp"
#include "processes/services.hpp"
#include "projects/prefs.hpp"
#include "projects/projects.hpp"

namespace pm {

// Puts a tool's text in the MCP result shape, a `content` array with one text item. call_mcp_tool
// applies it to successes, so the tools themselves return plain strings.
json tool_text_result(std::string text) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
}

namespace mcp_args {

// The tools call this through TRY before they start, stop or ask anything, so a missing parameter
// ends the call with no side effect.
Result<std::string> required_text(const json& args, const char* key) {
  // A parameter given as something other than text is missing all the same.
  constexpr MemberWords kWords{.missing = "paramètre `{key}` manquant", .not_text = "paramètre `{key}` manquant"};
  return string_member(args, key, true, kWords);
}

// Optional parameters do not fail. A null `args`, an absent key and a value of the wrong type all
// give nullopt, and the caller applies its default: {"match": 3} reads as no match at all.
std::optional<std::string> text(const json& args, const char* key) {
  if (args.is_object())
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<bool> flag(const json& args, const char* key) {
  if (args.is_object())
    if (auto it = args.find(key); it != args.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

// Takes non-negative integers only. The library stores signed and unsigned integers as different
// kinds, hence the two tests; -1 and 2.5 both give nullopt, so the caller's default applies.
std::optional<std::uint64_t> count(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Entries that are not text are dropped without an error: ["a", 3, "b"] gives "a" and "b".
// Anything but an array gives an empty list.
std::vector<std::string> string_list(const json& args, const char* key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace mcp_args

namespace {

std::string guillemets(const std::string& name) { return "« " + name + " »"; }

// Hands back a clone, so the caller holds its own service whatever happens to the list. The first
// entry with the id wins, and an unknown id becomes the error the client reads.
Result<Service> find_declared_service(const std::vector<Service>& services, const std::string& id) {
  for (const auto& s : services)
    if (s.id == id) return clone_service(s);
  return Err("service inconnu : " + id);
}

// Searching from position 0 tests the prefix alone: "run-12" passes, "my-run-1" does not. Such ids
// are absent from the declared services, so the stop and log tools skip that lookup for them.
bool is_run_id(const std::string& id) { return id.rfind("run-", 0) == 0; }

// Seconds up to 90 s, then whole minutes rounded down: 89999 ms gives "89 s", 90000 ms gives "1
// min" and 150000 ms gives "2 min". A start time ahead of the clock is shown as "0 s".
std::string elapsed_phrase(std::int64_t since) {
  std::int64_t d = now_ms() - since;
  std::int64_t s = std::max<std::int64_t>(d / 1000, 0);
  if (d >= 90000) return std::to_string(s / 60) + " min";
  return std::to_string(s) + " s";
}

std::string last_lines(Supervisor& sup, const std::string& project_id, const std::string& id, std::size_t n) {
  auto lines = service_logs(sup, project_id, id);
  // The comparison comes first because the unsigned subtraction would wrap on a short log. With 50
  // lines and n = 20 the copy starts at index 30; with 5 lines it starts at 0.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// The port in the live status wins over the declared one. Both can be absent, and the callers then
// give no address.
std::optional<std::uint16_t> known_port(const ServiceStatus& status, const Service& service) {
  return status.detected_port ? status.detected_port : service.port;
}

std::string service_verdict(Supervisor& sup, const std::string& project_id, const Service& service,
                            const Verdict& verdict) {
  // The status is read again here, after the caller's wait, because a port may have been detected
  // in the meantime. If no status comes back, the declared port is used.
  auto statuses = service_statuses(sup, project_id, {clone_service(service)});
  std::optional<std::uint16_t> port = statuses.empty() ? service.port : known_port(statuses.front(), service);
  const std::string name = guillemets(service.name);
  // A lambda, so that the log is read only for the verdicts that quote it. Those are the
  // unsuccessful ones, which spares the agent a separate service_logs call.
  auto tail = [&] { return "\n\nDernières lignes :\n" + last_lines(sup, project_id, service.id, 20); };
  switch (verdict.type) {
    case Verdict::Ready:
      return name + " est prêt." + (port ? " Adresse : http://localhost:" + std::to_string(*port) : "");
    case Verdict::Exited:
      return name + " s'est arrêté avant d'être prêt (code " +
             (verdict.code ? std::to_string(*verdict.code) : std::string("inconnu")) + ")." + tail();
    case Verdict::Finished:
      if (verdict.code && *verdict.code == 0) return name + " a réussi (code 0).";
      // An unknown exit code counts as a failure and is shown as -1, since the success test above
      // needs a code that is present and equal to 0.
      return name + " a échoué (code " + std::to_string(verdict.code.value_or(-1)) + ")." + tail();
    case Verdict::TimedOut:
      return name + " tourne toujours mais son port n'a pas répondu dans le délai." + tail();
    case Verdict::NoPort:
      return name +
             " est lancé. Aucun port déclaré ni détecté : impossible de vérifier qu'il est prêt — je ne le prétends "
             "pas.";
  }
  return name;
}

// A wait in milliseconds as a duration; past a century it saturates so deadlines never overflow.
std::chrono::nanoseconds wait_limit(std::uint64_t ms) {
  // The cap is 3.15e12 ms, or 3.15e18 ns, which fits the signed 64-bit limit of about 9.22e18. It
  // has to be applied before the cast and the conversion to nanoseconds, as both could overflow on
  // a huge client value.
  constexpr std::uint64_t kMaxMs = 100ULL * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

Result<std::string> tool_services_list(Supervisor& sup, const std::string& project_id,
                                       const std::vector<Service>& services) {
  std::vector<Service> copy;
  for (const auto& s : services) copy.push_back(clone_service(s));
  auto statuses = service_statuses(sup, project_id, copy);
  json items = json::array();
  // Services and statuses are paired by index, so this depends on service_statuses answering in
  // the order it was given. The double bound covers a shorter answer.
  for (std::size_t i = 0; i < copy.size() && i < statuses.size(); ++i) {
    const auto& s = copy[i];
    const auto& st = statuses[i];
    // Used for `url` only, while `port` below stays the declared one. With 3000 declared and 3001
    // detected, the item shows port 3000 and a url ending in :3001.
    auto port = known_port(st, s);
    items.push_back(json{
        {"command", s.command},
        {"dir", s.dir},
        {"id", s.id},
        {"kind", service_kind_value(s.kind)},
        {"lastExit", st.last_exit ? json(*st.last_exit) : json(nullptr)},
        {"locks", s.locks},
        {"name", s.name},
        {"port", s.port ? json(*s.port) : json(nullptr)},
        {"ready", st.ready ? json(*st.ready) : json(nullptr)},
        {"running", st.running},
        {"url", port ? json("http://localhost:" + std::to_string(*port)) : json(nullptr)},
    });
  }
  auto text = to_pretty(items);
  return text.ok() ? *text : std::string("[]");
}

Result<std::string> tool_service_start(const AppHandle& app, Store& store, Supervisor& sup,
                                       const std::string& project_id, const std::vector<Service>& services,
                                       const json& args) {
  auto id = TRY(mcp_args::required_text(args, "id"));
  auto service = TRY(find_declared_service(services, id));
  auto outcome = TRY(start_service(app, store, sup, project_id, service));
  const auto name = guillemets(service.name);
  // A service that already runs or is blocked by a lock is a normal answer, not an error: the
  // agent gets text telling it what to do next. Neither case goes on to the wait below.
  if (outcome.type == StartOutcome::AlreadyRunning)
    return name + " tourne déjà. Rien n'a été relancé — utilise service_restart si c'est ce que tu veux.";
  if (outcome.type == StartOutcome::Blocked)
    return name + " n'a PAS été lancé : " + guillemets(outcome.by_name) + " retient la ressource " +
           guillemets(outcome.lock) + " depuis " + elapsed_phrase(outcome.since) +
           ". Attends qu'elle se libère, ou arrête " + guillemets(outcome.by_name) + " d'abord.";
  // Without an explicit boolean, only kinds other than Kind::Service are waited for: those are
  // expected to end with an exit code, whereas a service keeps running.
  bool wait = mcp_args::flag(args, "wait").value_or(service.kind != Kind::Service);
  if (!wait)
    return name +
           " lancé. Le port peut mettre du temps à répondre : vérifie avec services_list, ou rappelle avec wait: true "
           "pour un verdict.";
  // Holds the request until there is a verdict or the limit is reached, 60 s unless the client
  // gives `timeoutMs`.
  auto verdict =
      wait_for_verdict(sup, project_id, service, wait_limit(mcp_args::count(args, "timeoutMs").value_or(60000)));
  return service_verdict(sup, project_id, service, verdict);
}

Result<std::string> tool_service_restart(const AppHandle& app, Store& store, Supervisor& sup,
                                         const std::string& project_id, const std::vector<Service>& services,
                                         const json& args) {
  auto id = TRY(mcp_args::required_text(args, "id"));
  auto service = TRY(find_declared_service(services, id));
  // The id has been resolved by now, so an unknown one stops nothing. The stop must come before
  // the start, because start_service reports AlreadyRunning for a service that is still up; the
  // branch below handles one that has not gone yet.
  stop_service(app, sup, project_id, service.id);
  auto outcome = TRY(start_service(app, store, sup, project_id, service));
  const auto name = guillemets(service.name);
  if (outcome.type == StartOutcome::AlreadyRunning)
    return name + " tournait encore au moment de relancer — rien n'a changé.";
  if (outcome.type == StartOutcome::Blocked)
    return name + " a été arrêté mais PAS relancé : " + guillemets(outcome.by_name) + " retient " +
           guillemets(outcome.lock) + " depuis " + elapsed_phrase(outcome.since) + ".";
  // Unlike service_start, a restart waits by default whatever the kind of service.
  if (!mcp_args::flag(args, "wait").value_or(true)) return name + " relancé.";
  auto verdict =
      wait_for_verdict(sup, project_id, service, wait_limit(mcp_args::count(args, "timeoutMs").value_or(60000)));
  return name + " relancé. " + service_verdict(sup, project_id, service, verdict);
}

Result<std::string> tool_service_stop(const AppHandle& app, Supervisor& sup, const std::string& project_id,
                                      const std::vector<Service>& services, const json& args) {
  auto id = TRY(mcp_args::required_text(args, "id"));
  // A run's id goes straight to stop_service, since find_declared_service would refuse it as
  // unknown.
  if (is_run_id(id)) {
    stop_service(app, sup, project_id, id);
    return guillemets(id) + " arrêté.";
  }
  auto service = TRY(find_declared_service(services, id));
  stop_service(app, sup, project_id, service.id);
  return guillemets(service.name) + " arrêté.";
}

Result<std::string> tool_service_logs(Supervisor& sup, const std::string& project_id,
                                      const std::vector<Service>& services, const json& args) {
  auto id = TRY(mcp_args::required_text(args, "id"));
  // Only the check matters here and the clone is discarded. It makes a mistyped id an error
  // instead of an apparently empty log.
  if (!is_run_id(id)) TRY(find_declared_service(services, id));
  auto lines_wanted = mcp_args::count(args, "lines").value_or(80);
  auto lines = service_logs(sup, project_id, id);
  std::string needle;
  // Case and outer spaces are ignored: "  Error " searches for "error". A blank `match` leaves the
  // needle empty, which means no filter. The lines are returned with their original case.
  if (auto match = mcp_args::text(args, "match")) needle = to_lower(trim(*match));
  std::vector<std::string> kept;
  for (auto& line : lines)
    if (needle.empty() || to_lower(line).find(needle) != std::string::npos) kept.push_back(line);
  // The count applies after the filter: if 30 lines match and 10 are wanted, the start is index 20
  // of the matches. Comparing before the cast means a huge count simply returns everything.
  std::size_t from = kept.size() > lines_wanted ? kept.size() - static_cast<std::size_t>(lines_wanted) : 0;
  if (lines_wanted == 0) from = kept.size();
  if (from < kept.size()) {
    std::string out;
    for (std::size_t i = from; i < kept.size(); ++i) {
      if (i > from) out += '\n';
      out += kept[i];
    }
    return out;
  }
  if (needle.empty()) return std::string("aucune sortie");
  // The total tells the agent that the log has content and that only the filter excluded it.
  return "aucune ligne ne contient " + guillemets(needle) + " — " + std::to_string(lines.size()) +
         " lignes en tout dans ce journal.";
}

Result<std::string> tool_run_start(const AppHandle& app, Supervisor& sup, const McpSession& session, const json& args) {
  auto command = TRY(mcp_args::required_text(args, "command"));
  auto name = mcp_args::text(args, "name").value_or("");
  auto dir = mcp_args::text(args, "dir");
  bool wait = mcp_args::flag(args, "wait").value_or(false);
  auto timeout = mcp_args::count(args, "timeoutMs");
  auto r = TRY(run_start_body(app, session.project_id, name, command, dir, session.conversation_id, wait, timeout));
  if (r.finished) {
    // A finished run without a code is reported as failed with -1, along with its last 40 lines.
    int code = r.code.value_or(-1);
    if (code == 0) return guillemets(r.name) + " a réussi (code 0).";
    return guillemets(r.name) + " a ÉCHOUÉ (code " + std::to_string(code) + ").\n\nDernières lignes :\n" +
           last_lines(sup, session.project_id, r.id, 40);
  }
  std::string head = "lancé : " + r.name + " (identifiant " + r.id + "). ";
  if (!wait)
    return head +
           "Ne l'attends pas : sa fin te sera glissée dans ce tour si tu y es encore, et rappelée dans la situation "
           "sinon. `service_logs` avec cet identifiant pour lire la sortie.";
  // Reached only when the caller asked to wait and the run had not finished when run_start_body
  // returned.
  return head +
         "Le délai est passé et elle tourne toujours — `service_logs` avec cet identifiant pour suivre, `service_stop` "
         "pour l'arrêter. Sa fin te sera annoncée quand même, puisque tu ne l'as pas obtenue ici.";
}

// Blocks its request thread while the user thinks. It registers a PendingAsk, announces it to the
// page, then sleeps on that entry's own condition variable until ask_answer fills it, the client
// cancels or hangs up, the time runs out or the server closes. Every ending without an answer is
// an error.
Result<std::string> tool_ask(const AppHandle& app, McpServer& server, const McpSession& session, const json& args,
                             const McpCallContext& call) {
  auto question = TRY(mcp_args::required_text(args, "question"));
  // The client's `options` are forwarded to the page unchanged, whatever their JSON type; an
  // absent key becomes an empty array.
  json options = json::array();
  if (args.is_object())
    if (auto it = args.find("options"); it != args.end()) options = *it;
  const std::uint64_t ask_id = server.next_ask_id.fetch_add(1);
  auto ask = std::make_shared<PendingAsk>();
  // cancel_pending finds the question by these two fields together, because separate sessions may
  // use the same request id.
  ask->token = session.token;
  ask->request_id = call.request_id;
  {
    // The entry must be in the map before the event goes out. Otherwise a quick answer would find
    // no question in ask_answer and be dropped while this thread went on waiting.
    std::lock_guard lock(server.asks_m);
    server.pending_asks[ask_id] = ask;
  }
  (void)app->emit("acp://ask", ojson(json{{"askId", ask_id},
                                          {"conversation", session.conversation_id},
                                          {"options", options},
                                          {"projectId", session.project_id},
                                          {"question", question}}));
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + server.ask_limit;
  std::optional<std::string> answer;
  {
    std::unique_lock lock(ask->m);
    for (;;) {
      // Checked before each wait and under ask->m, which the writers of `answer` and `cancelled`
      // also hold, so a wake-up that comes before the first wait is not missed.
      if (ask->answer || ask->cancelled || server.closing) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Sleeps for 250 ms at most because a client hanging up signals nothing and has to be polled
      // for. With 100 ms left before the deadline it sleeps only 100 ms.
      ask->cv.wait_for(lock,
                       std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(250)));
      // A client that hung up takes its question with it.
      if (!ask->answer && call.client_gone()) break;
    }
    answer = ask->answer;
  }
  if (answer) return *answer;
  {
    // Removes a question that was given up; after a cancellation the entry is already gone. ask->m
    // was released above on purpose: ask_answer locks asks_m and then ask->m, so taking them in
    // the opposite order here could deadlock.
    std::lock_guard lock(server.asks_m);
    auto it = server.pending_asks.find(ask_id);
    if (it != server.pending_asks.end() && it->second == ask) server.pending_asks.erase(it);
  }
  return Err("pas de réponse — la question est restée sans suite.");
}

}  // namespace

// Delivers the page's answer to the thread waiting in tool_ask. The agent receives compact JSON
// text: "Oui" with picked 1 becomes {"answer":"Oui","free":false,"picked":1}. `free` is true when
// no option was picked.
void ask_answer(McpServer& server, std::uint64_t ask_id, const std::string& answer,
                std::optional<std::uint64_t> picked) {
  std::string text = to_compact(
      json{{"answer", answer}, {"free", !picked.has_value()}, {"picked", picked ? json(*picked) : json(nullptr)}});
  std::lock_guard lock(server.asks_m);
  auto it = server.pending_asks.find(ask_id);
  // An id that was already answered, cancelled or given up is ignored, so a late click or a second
  // answer has no effect.
  if (it == server.pending_asks.end()) return;
  // The shared pointer is copied before the erase so that the entry outlives its place in the map,
  // and still exists for the notification even if the waiting thread has already returned.
  auto ask = it->second;
  server.pending_asks.erase(it);
  {
    std::lock_guard ask_lock(ask->m);
    ask->answer = std::move(text);
  }
  ask->cv.notify_all();
}

// Routes one JSON-RPC method. Whatever comes back as Err is turned into a JSON-RPC error object by
// serve_mcp.
Result<json> dispatch_mcp_method(const AppHandle& app, McpServer& server, const McpSession& session,
                                 const std::string& method, const json& params, const McpCallContext& call) {
  if (method == "ping") return json::object();
  if (method == "initialize")
    return json{{"protocolVersion", "2025-06-18"},
                {"capabilities", json{{"tools", json::object()}}},
                {"serverInfo", json{{"name", "pellow-marsk"}, {"version", "0.4.11"}}}};
  // The listing depends on the project's tasks setting, so two projects can be offered different
  // tools.
  if (method == "tools/list") return mcp_tool_listing(project_tasks_setting(*app, session.project_id));
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) return Err("outil non nommé");
    // Absent arguments become null, which the mcp_args helpers read as no parameters given.
    json arguments = params.contains("arguments") ? params["arguments"] : json(nullptr);
    return call_mcp_tool(app, server, session, params["name"].get<std::string>(), arguments, call);
  }
  return Err("méthode inconnue : " + method);
}

Result<json> call_mcp_tool(const AppHandle& app, McpServer& server, const McpSession& session, const std::string& name,
                           const json& arguments, const McpCallContext& call) {
  auto store = app->state<Store>();
  auto sup = app->state<Supervisor>();
  if (!store || !sup) return Err("le programme n'est pas prêt");
  // The services are loaded again for each call, before the tool is chosen, so a failed load ends
  // the call even for a tool that does not use them.
  auto services = TRY(load_services(*store, session.project_id));
  const auto& project = session.project_id;
  // Starts out as the error for an unknown tool; it stays that way when no branch below matches
  // the name.
  Result<std::string> text = Err("outil inconnu : " + name);
  if (name == "services_list")
    text = tool_services_list(*sup, project, services);
  else if (name == "service_start")
    text = tool_service_start(app, *store, *sup, project, services, arguments);
  else if (name == "run_start")
    text = tool_run_start(app, *sup, session, arguments);
  else if (name == "service_stop")
    text = tool_service_stop(app, *sup, project, services, arguments);
  else if (name == "service_restart")
    text = tool_service_restart(app, *store, *sup, project, services, arguments);
  else if (name == "service_logs")
    text = tool_service_logs(*sup, project, services, arguments);
  else if (name == "ask")
    text = tool_ask(app, server, session, arguments, call);
  else if (name == "fork")
    text = tool_fork(app, session, arguments);
  else if (name == "tasks_list" || name == "task_get" || name == "task_create" || name == "task_set_state" ||
           name == "task_start" || name == "task_set_result")
    text = tool_task(app, session, name, arguments);
  // A tool's failure goes out as a JSON-RPC error, not as a text result.
  if (!text.ok()) return text.release_error();
  return tool_text_result(text.release_value());
}

}  // namespace pm
