// The hosting provider's REST API (Vercel), read only: one GET per call, a new client each time.

#include "core/json.hpp"
#include "core/text.hpp"
#include "deploys/deploys.hpp"
#include "processes/services.hpp"
#include "projects/prefs.hpp"

namespace pm {

// Turns questions about projects, branches, deployments and build logs into HTTP calls, and maps
// the JSON answers to the program's own types. vercel_client builds the settings that the requests
// take along with a token. vercel_body sends the request and checks transport, encoding and
// status; vercel_get adds strict JSON parsing on top. The build log skips vercel_get: its body
// goes through a SAX reader that feeds a bounded tail, so no document is built for it. Failures
// travel as Result text, which TRY hands straight to the caller.
const net::OutsideService kVercelApi{"vercel", "https://api.vercel.com", std::chrono::seconds(20)};

namespace {

// Prefixes of the commit metadata keys, as in "githubCommitRef". The order counts: commit_meta
// takes the first match, and fetch_target_deployments may spend one request per name for each
// branch.
const char* const kHosts[] = {"github", "gitlab", "bitbucket"};

// Begins with "&", so the address it joins must already have a query string. An empty team stands
// for the personal scope and adds nothing.
std::string team_part(const std::string& team) { return team.empty() ? "" : "&teamId=" + percent_encode(team); }

// The pointer refers into `v`, so `v` must outlive it. A missing key and a non-object both give
// nullptr, but a member holding JSON null gives a valid pointer.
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

// Two provider states share "building". A state not listed passes through in lower case, so
// callers can meet words other than these five.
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

// Works byte by byte, so a multi-byte character becomes several escapes: "é" is C3 A9 in UTF-8 and
// gives "%C3%A9". "/" and "&" are escaped too, so this is for single values, not for whole
// addresses.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters here: with a negative char, `c >> 4` would index outside the sixteen digits.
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

// A successful answer's body, checked as UTF-8 text.
Result<std::string> vercel_body(const Vercel& v, const std::string& token, const std::string& address,
                                std::size_t max_body) {
  auto request = net::service_request(v.settings, address);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.max_body = max_body;
  auto answer = net::http_fetch(request);
  // The client's words never hold a header value, so the token cannot leak through them.
  if (answer.failure == net::HttpFailure::BadBody) return Err("réponse illisible : " + answer.error);
  if (!answer.ok()) return Err("appel impossible : " + answer.error);
  // Comes before the status test, so an error message quoted below is already known to be UTF-8.
  if (!is_valid_utf8(answer.body)) return Err("réponse illisible : the answer is not UTF-8 text");
  if (answer.status < 200 || answer.status > 299) {
    std::string message;
    // The error body is read leniently because it only adds detail: if it is not JSON, or has no
    // text at error.message, the status is reported alone, as in "Vercel a répondu 502".
    if (auto parsed = parse_lenient(answer.body); parsed.ok()) {
      const json& body = *parsed;
      const json* error = member(body, "error");
      if (error) message = text_or_empty(member(*error, "message"));
    }
    std::string text = "Vercel a répondu " + std::to_string(answer.status);
    if (!message.empty()) text += " : " + message;
    return Err(text);
  }
  return std::move(answer.body);
}

// For answers small enough to hold as a document. Parsing is strict here, unlike for error bodies,
// because callers rely on the members they read.
Result<json> vercel_get(const Vercel& v, const std::string& token, const std::string& address) {
  auto body = TRY(vercel_body(v, token, address, net::kMaxBodyBytes));
  auto parsed = parse_strict(body);
  if (!parsed.ok()) return Err("réponse illisible : " + parsed.error());
  return parsed.release_value();
}

// Returns a display label for the key's owner. The first of the three members that is text ends
// the search, even a blank one, and a blank label counts as a refusal.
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

// Asks once for the personal scope, then once per team, and merges the answers with one row per
// project id. A scope that fails does not hide the others: its error is returned only when no
// scope gave a row.
Result<std::vector<VercelProject>> list_vercel_projects(const Vercel& v, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> scopes{{"", ""}};
  // A failed team listing is not an error: the search goes on with the personal scope alone.
  if (auto teams = vercel_get(v, token, "/v2/teams?limit=40"); teams.ok()) {
    const json* list = member(*teams, "teams");
    if (list && list->is_array())
      for (const auto& t : *list) {
        const json* id = member(t, "id");
        if (!id || !id->is_string() || id->get<std::string>().empty()) continue;
        const json* name = member(t, "name");
        // The slug stands in only when `name` is absent; a name that is present but not text gives
        // an empty team name.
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
      // The personal scope comes first, so a project seen there and again under team T keeps its
      // position but takes T's row. If a second team lists it too, the first team's row stays.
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

// Branch names among the 30 deployments asked for, each once, in order of first appearance.
// Deployments without branch metadata are skipped, so an empty list is a valid answer.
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

// Never fails: a member that is missing or of the wrong type leaves its field empty or at its
// default, and any target other than "production" reads as "preview".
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
    // The parser stores non-negative integers as unsigned, so this is the usual path. A value
    // above INT64_MAX does not fit the signed field and becomes 0.
    if (c->is_number_unsigned())
      d.created = c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? c->get<std::int64_t>() : 0;
    else
      d.created = c->get<std::int64_t>();
  }
  return d;
}

// `suffix` is appended to the query as it stands, so it must start with "&" and have its values
// already encoded.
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

// Without branches, asks for one deployment whatever its branch; otherwise for at most one per
// branch, in the order of target.branches. Any failed request ends the whole call, and rows
// already found are dropped.
Result<std::vector<Deployment>> fetch_target_deployments(const Vercel& v, const std::string& token,
                                                         const Target& target) {
  if (target.branches.empty()) return list_deployments(v, token, target, "&limit=1");
  std::vector<Deployment> rows;
  for (const auto& branch : target.branches) {
    // The filter key depends on the git host, which is not known here, so each is tried until one
    // answers with a row. Branch "feat/x" first asks for meta-githubCommitRef=feat%2Fx.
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

namespace {

// The build log as its events come: only the last bytes that will be kept are held, so a log of
// any length costs the same.
class BuildLogTail {
 public:
  void add(std::string_view text) {
    // The build's colours mean nothing to the agent that reads the log: only their text stays.
    std::string line = strip_ansi(text);
    if (line.empty()) return;
    // Remembers that some non-blank text came, even if it is later cut from the tail, so a log of
    // blank lines alone is reported as empty.
    if (!visible_ && !trim(line).empty()) visible_ = true;
    total_ += line.size() + 1;
    tail_ += line;
    tail_ += '\n';
    // Trimming waits until the tail passes 80000 bytes, then cuts it to 20000. About 60000 new
    // bytes must arrive before the next cut, so bytes are not shifted on every line.
    if (tail_.size() > 4 * kKeep) tail_.erase(0, tail_.size() - kKeep);
  }

  Result<std::string> finish() {
    if (!visible_) return Err("journal vide — le build n'a peut-être rien écrit");
    // total_ counts every byte added, including those erased since. At 20000 or less nothing was
    // cut, so the tail is the whole log.
    if (total_ <= kKeep) return std::move(tail_);
    // Cannot underflow: once total_ exceeds kKeep, the tail holds at least kKeep bytes, trimmed or
    // not. The loop below then skips UTF-8 continuation bytes, so the text never starts inside a
    // character.
    std::size_t start = tail_.size() - kKeep;
    while (start < tail_.size() && (static_cast<unsigned char>(tail_[start]) & 0xC0) == 0x80) ++start;
    return "[…début du journal coupé]\n" + tail_.substr(start);
  }

 private:
  static constexpr std::size_t kKeep = 20000;
  std::string tail_;
  std::uint64_t total_ = 0;
  bool visible_ = false;
};

// Reads the events array without building it: each event's "/payload/text", else its `text`
// (the last of a key given twice, as a parsed document would hold).
class EventTexts : public nlohmann::json_sax<json> {
 public:
  explicit EventTexts(BuildLogTail& log) : log_(log) {}
  bool not_array = false;
  std::string error;

  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool start_object(std::size_t) override {
    if (depth_ == 2 && key_ == Key::Payload) payload_object_ = true, payload_text_.reset(), has_payload_text_ = false;
    return open(false);
  }
  bool end_object() override {
    // Depth 2 is the inside of one event. The choice waits for its end because `text` may come
    // before `payload`. A payload text that is present but not a string logs nothing and does not
    // fall back to `text`.
    if (depth_ == 2) {
      if (has_payload_text_) {
        if (payload_text_) log_.add(*payload_text_);
      } else if (text_) {
        log_.add(*text_);
      }
    }
    return close();
  }
  bool key(string_t& k) override {
    if (depth_ == 2) {
      key_ = k == "payload" ? Key::Payload : k == "text" ? Key::Text : Key::Other;
      if (key_ == Key::Payload) payload_object_ = false, has_payload_text_ = false, payload_text_.reset();
      if (key_ == Key::Text) text_.reset();
    } else if (depth_ == 3 && in_payload()) {
      payload_key_text_ = k == "text";
      if (payload_key_text_) has_payload_text_ = true, payload_text_.reset();
    }
    return true;
  }
  bool string(string_t& v) override { return value(&v); }
  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  enum class Key { Other, Payload, Text };

  bool in_payload() const { return key_ == Key::Payload && payload_object_; }
  bool open(bool array) {
    // Returning false stops the parser at once; not_array tells this stop apart from a syntax
    // error.
    if (depth_ == 0 && !array) return not_array = true, false;
    // A new element of the events array starts here, so nothing from the previous event may
    // remain.
    if (depth_ == 1) text_.reset(), has_payload_text_ = false, payload_text_.reset(), key_ = Key::Other;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 2 && key_ == Key::Payload) key_ = Key::Other;  // the payload object is done
    return true;
  }
  bool value(const std::string* v) {
    if (depth_ == 0) return not_array = true, false;
    if (depth_ == 2 && key_ == Key::Text) text_ = v ? std::optional<std::string>(*v) : std::nullopt;
    // A payload that is a plain value has no text member, so the event falls back to its own
    // `text`.
    if (depth_ == 2 && key_ == Key::Payload) payload_object_ = false, has_payload_text_ = false;
    if (depth_ == 3 && in_payload() && payload_key_text_)
      payload_text_ = v ? std::optional<std::string>(*v) : std::nullopt;
    return true;
  }

  BuildLogTail& log_;
  int depth_ = 0;
  Key key_ = Key::Other;
  bool payload_object_ = false, payload_key_text_ = false, has_payload_text_ = false;
  std::optional<std::string> text_, payload_text_;
};

// A build log answer may be far larger than any other: its tail is all that is kept.
constexpr std::size_t kMaxLogBody = 512 * 1024 * 1024;

}  // namespace

// Must pick the same text per event as EventTexts does, so that both overloads give the same log
// for the same events.
Result<std::string> assemble_build_log(const json& events) {
  if (!events.is_array()) return Err("réponse sans événements");
  BuildLogTail log;
  for (const auto& e : events) {
    const json* value = nullptr;
    if (const json* payload = member(e, "payload"); payload && payload->is_object() && payload->contains("text"))
      value = &(*payload)["text"];
    else
      value = member(e, "text");
    if (value && value->is_string()) log.add(value->get_ref<const std::string&>());
  }
  return log.finish();
}

Result<std::string> assemble_build_log(std::string_view body) {
  BuildLogTail log;
  EventTexts events(log);
  bool parsed = json::sax_parse(body, &events, json::input_format_t::json, true);
  // Tested first because a stop on a non-array also makes sax_parse return false, with `error`
  // left empty.
  if (events.not_array) return Err("réponse sans événements");
  if (!parsed) return Err("réponse illisible : " + events.error);
  return log.finish();
}

// Calls vercel_body directly, since vercel_get would apply the smaller body limit and build the
// whole document. `body` stays alive while the view into it is parsed.
Result<std::string> fetch_deploy_log(const Vercel& v, const std::string& token, const Target& target,
                                     const std::string& deployment_id) {
  auto body = TRY(vercel_body(
      v, token,
      "/v3/deployments/" + percent_encode(deployment_id) + "/events?builds=1&limit=500" + team_part(target.team),
      kMaxLogBody));
  return assemble_build_log(std::string_view(body));
}

}  // namespace pm
