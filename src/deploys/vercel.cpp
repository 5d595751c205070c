// The hosting provider's REST API (Vercel), read only: one GET per call, a new client each time.

#include "core/text.hpp"
#include "deploys/deploys.hpp"
#include "processes/services.hpp"
#include "projects/prefs.hpp"

namespace pm {

const net::OutsideService kVercelApi{"vercel", "https://api.vercel.com", std::chrono::seconds(20)};

namespace {

const char* const kHosts[] = {"github", "gitlab", "bitbucket"};

std::string team_part(const std::string& team) { return team.empty() ? "" : "&teamId=" + percent_encode(team); }

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The first "<host><suffix>" member of `meta` that is text, even empty.
std::string commit_meta(const json& element, const std::string& suffix) {
  const json* meta = member(element, "meta");
  if (!meta || !meta->is_object()) return {};
  for (const char* host : kHosts)
    if (const json* v = member(*meta, (host + suffix).c_str()); v && v->is_string()) return v->get<std::string>();
  return {};
}

std::string map_state(const std::string& s) {
  if (s == "READY") return "ready";
  if (s == "ERROR") return "error";
  if (s == "QUEUED") return "queued";
  if (s == "BUILDING" || s == "INITIALIZING") return "building";
  if (s == "CANCELED") return "canceled";
  return to_lower(s);
}

}  // namespace

Vercel vercel_client(const App& app) {
  return Vercel{net::service_settings(kVercelApi, [&](const std::string& k) { return read_pref(app, k); })};
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<json> vercel_get(const Vercel& v, const std::string& token, const std::string& address) {
  auto request = net::service_request(v.settings, address);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.max_body = net::kMaxBodyBytes;
  auto answer = net::http_fetch(request);
  // The client's words never hold a header value, so the token cannot leak through them.
  if (answer.failure == net::HttpFailure::BadBody) return Err("réponse illisible : " + answer.error);
  if (!answer.ok()) return Err("appel impossible : " + answer.error);
  if (!is_valid_utf8(answer.body)) return Err("réponse illisible : the answer is not UTF-8 text");
  if (answer.status < 200 || answer.status > 299) {
    std::string message;
    json body = json::parse(answer.body, nullptr, false);
    if (!body.is_discarded()) {
      const json* error = member(body, "error");
      if (error) message = text_or_empty(member(*error, "message"));
    }
    std::string text = "Vercel a répondu " + std::to_string(answer.status);
    if (!message.empty()) text += " : " + message;
    return Err(text);
  }
  auto parsed = parse_strict(answer.body);
  if (!parsed.ok()) return Err("réponse illisible : " + parsed.error());
  return parsed.release_value();
}

Result<std::string> check_vercel_key(const Vercel& v, const std::string& token) {
  json answer = TRY(vercel_get(v, token, "/v2/user"));
  const json* user = member(answer, "user");
  std::string label;
  if (user)
    for (const char* key : {"username", "name", "email"})
      if (const json* m = member(*user, key); m && m->is_string()) {
        label = trim(m->get<std::string>());
        break;
      }
  if (label.empty()) return Err("clé refusée par Vercel");
  return label;
}

Result<std::vector<VercelProject>> list_vercel_projects(const Vercel& v, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> scopes{{"", ""}};
  if (auto teams = vercel_get(v, token, "/v2/teams?limit=40"); teams.ok()) {
    const json* list = member(*teams, "teams");
    if (list && list->is_array())
      for (const auto& t : *list) {
        const json* id = member(t, "id");
        if (!id || !id->is_string() || id->get<std::string>().empty()) continue;
        const json* name = member(t, "name");
        if (!name) name = member(t, "slug");
        scopes.emplace_back(id->get<std::string>(), text_or_empty(name));
      }
  }
  std::vector<VercelProject> rows;
  std::optional<std::string> last_error;
  for (const auto& [team, team_name] : scopes) {
    std::string address = "/v9/projects?limit=100" + (team.empty() ? "" : "&teamId=" + percent_encode(team));
    auto answer = vercel_get(v, token, address);
    if (!answer.ok()) {
      last_error = answer.error();
      continue;
    }
    const json* projects = member(*answer, "projects");
    if (!projects || !projects->is_array()) continue;
    for (const auto& p : *projects) {
      const json* id = member(p, "id");
      if (!id || !id->is_string() || id->get<std::string>().empty()) continue;
      VercelProject row{id->get<std::string>(), text_or_empty(member(p, "name")), team, team_name};
      auto kept =
          std::find_if(rows.begin(), rows.end(), [&](const VercelProject& r) { return r.project == row.project; });
      if (kept == rows.end())
        rows.push_back(std::move(row));
      else if (kept->team.empty() && !row.team.empty())
        *kept = std::move(row);  // listed under its team rather than personally, at its first place
    }
  }
  if (!rows.empty()) return rows;
  if (last_error) return Err(*last_error);
  return Err("cette clé ne voit aucun projet");
}

Result<std::vector<std::string>> list_vercel_branches(const Vercel& v, const std::string& token,
                                                      const std::string& project, const std::string& team) {
  json answer =
      TRY(vercel_get(v, token, "/v6/deployments?projectId=" + percent_encode(project) + team_part(team) + "&limit=30"));
  const json* list = member(answer, "deployments");
  if (!list || !list->is_array()) return Err("réponse sans liste de déploiements");
  std::vector<std::string> out;
  for (const auto& d : *list) {
    std::string branch = commit_meta(d, "CommitRef");
    if (!branch.empty() && std::find(out.begin(), out.end(), branch) == out.end()) out.push_back(std::move(branch));
  }
  return out;
}

Deployment map_deployment(const json& e, const std::string& target_id) {
  Deployment d;
  d.id = text_or_empty(member(e, "uid"));
  d.target = target_id;
  const json* state = member(e, "readyState");
  if (!state) state = member(e, "state");
  if (state && state->is_string()) d.state = map_state(state->get<std::string>());
  const json* env = member(e, "target");
  d.env = env && env->is_string() && env->get<std::string>() == "production" ? "production" : "preview";
  d.branch = commit_meta(e, "CommitRef");
  d.commit = commit_meta(e, "CommitSha");
  d.message = commit_meta(e, "CommitMessage");
  std::string url = text_or_empty(member(e, "url"));
  if (!url.empty()) d.url = "https://" + url;
  if (const json* c = member(e, "created"); c && c->is_number_integer()) {
    if (c->is_number_unsigned())
      d.created = c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? c->get<std::int64_t>() : 0;
    else
      d.created = c->get<std::int64_t>();
  }
  return d;
}

Result<std::vector<Deployment>> list_deployments(const Vercel& v, const std::string& token, const Target& target,
                                                 const std::string& suffix) {
  json answer = TRY(vercel_get(
      v, token, "/v6/deployments?projectId=" + percent_encode(target.project) + team_part(target.team) + suffix));
  const json* list = member(answer, "deployments");
  if (!list || !list->is_array()) return Err("réponse sans liste de déploiements");
  std::vector<Deployment> out;
  for (const auto& e : *list) out.push_back(map_deployment(e, target.id));
  return out;
}

Result<std::vector<Deployment>> fetch_target_deployments(const Vercel& v, const std::string& token,
                                                         const Target& target) {
  if (target.branches.empty()) return list_deployments(v, token, target, "&limit=1");
  std::vector<Deployment> rows;
  for (const auto& branch : target.branches) {
    for (const char* host : kHosts) {
      auto found = TRY(list_deployments(v, token, target,
                                        std::string("&limit=1&meta-") + host + "CommitRef=" + percent_encode(branch)));
      if (!found.empty()) {
        rows.insert(rows.end(), found.begin(), found.end());
        break;
      }
    }
  }
  return rows;
}

Result<std::string> assemble_build_log(const json& events) {
  if (!events.is_array()) return Err("réponse sans événements");
  std::string text;
  for (const auto& e : events) {
    const json* value = nullptr;
    if (const json* payload = member(e, "payload"); payload && payload->is_object() && payload->contains("text"))
      value = &(*payload)["text"];
    else
      value = member(e, "text");
    if (!value || !value->is_string()) continue;
    // The build's colours mean nothing to the agent that reads the log: only their text stays.
    std::string line = strip_ansi(value->get_ref<const std::string&>());
    if (!line.empty()) {
      text += line;
      text += '\n';
    }
  }
  if (trim(text).empty()) return Err("journal vide — le build n'a peut-être rien écrit");
  constexpr std::size_t kKeep = 20000;
  if (text.size() > kKeep) {
    std::size_t start = text.size() - kKeep;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text = "[…début du journal coupé]\n" + text.substr(start);
  }
  return text;
}

Result<std::string> fetch_deploy_log(const Vercel& v, const std::string& token, const Target& target,
                                     const std::string& deployment_id) {
  json events = TRY(vercel_get(
      v, token,
      "/v3/deployments/" + percent_encode(deployment_id) + "/events?builds=1&limit=500" + team_part(target.team)));
  return assemble_build_log(events);
}

}  // namespace pm
