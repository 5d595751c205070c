/*
 * Reads the agent's stored OAuth login from the home folder, asks the vendor's usage endpoint for
 * the current limits and reshapes the answer into one report. `plan_read` is a chain of early
 * returns: each step that fails ends the call with its own code and an empty limit list. The tier
 * is worked out as soon as the login is found, so later failures still carry it. An expired login
 * stops the chain before the network is touched.
 */
#include "usage/plan.hpp"

#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "projects/prefs.hpp"
#include "usage/command_bodies.hpp"
#include "usage/sessions.hpp"

namespace pm {

const net::OutsideService kAgentVendorApi{"anthropic", "https://api.anthropic.com", std::chrono::seconds(15)};

namespace {

// The pointer leads into `o` and dies with it; a non-object, a missing key and a value that isn't
// text all give null. The access token is read this way, so the parsed credentials must outlive
// the request built from it.
const std::string* text_of(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string text_or_empty(const json& o, const char* key) {
  auto t = text_of(o, key);
  return t ? *t : std::string();
}

// A null `unavailable` becomes JSON null and marks a report whose limits can be shown.
ojson report(const std::string& tier, ojson limits, const char* unavailable) {
  ojson o = ojson::object();
  o["tier"] = tier;
  o["limits"] = std::move(limits);
  o["unavailable"] = unavailable ? ojson(unavailable) : ojson(nullptr);
  return o;
}

// The caller must have checked that `e` is an object with a numeric `percent`, since `at` and
// `get` throw otherwise. The other members may be missing or of another type and then read as
// empty text.
ojson limit_json(const json& e) {
  ojson o = ojson::object();
  o["kind"] = text_or_empty(e, "kind");
  o["group"] = text_or_empty(e, "group");
  o["percent"] = e.at("percent").get<double>();
  o["severity"] = text_or_empty(e, "severity");
  o["resetsAt"] = text_or_empty(e, "resets_at");
  // The name sits three levels deep, at scope.model.display_name. A gap or wrong type at one of
  // them leaves the pointer null, and the scope is reported as null.
  const json* scope = nullptr;
  if (auto s = e.find("scope"); s != e.end() && s->is_object())
    if (auto m = s->find("model"); m != s->end() && m->is_object())
      if (auto d = m->find("display_name"); d != m->end() && d->is_string()) scope = &*d;
  o["scope"] = scope ? ojson(scope->get<std::string>()) : ojson(nullptr);
  return o;
}

}  // namespace

// The order matters: the two exact names come first, then a case-sensitive search for "pro", then
// the raw tier as it stands. `subscriptionType` counts just when the tier is missing or empty.
std::string plan_tier(const json& oauth) {
  std::string tier = text_or_empty(oauth, "rateLimitTier");
  if (tier == "default_claude_max_5x") return "Max (5x)";
  if (tier == "default_claude_max_20x") return "Max (20x)";
  if (tier.find("pro") != std::string::npos) return "Pro";
  if (!tier.empty()) return tier;
  return text_or_empty(oauth, "subscriptionType");
}

ojson plan_read(const App& app) {
  auto home = home_dir();
  if (!home) return report("", ojson::array(), "noHome");
  auto text = read_whole_file(*home / ".claude" / ".credentials.json");
  if (!text.ok() || !is_valid_utf8(*text)) return report("", ojson::array(), "noSession");
  auto read = parse_lenient(*text);
  if (!read.ok()) return report("", ojson::array(), "unreadable");
  const json& creds = *read;
  if (!creds.is_object() || !creds.contains("claudeAiOauth")) return report("", ojson::array(), "noAccount");
  // This value may be something other than an object; the text lookups then find nothing and the
  // call ends at "noToken" with an empty tier.
  const json& oauth = creds["claudeAiOauth"];
  std::string tier = plan_tier(oauth);
  const std::string* token = text_of(oauth, "accessToken");
  if (!token) return report(tier, ojson::array(), "noToken");
  // Milliseconds, compared with `now_ms`. A missing, non-integer, zero or negative expiry skips
  // the check and lets the server decide. Signed and unsigned values are read apart because an
  // unsigned number above the signed maximum would turn negative if read as signed.
  if (auto exp = oauth.find("expiresAt"); exp != oauth.end() && exp->is_number_integer()) {
    bool positive = exp->is_number_unsigned() ? exp->get<std::uint64_t>() > 0 : exp->get<std::int64_t>() > 0;
    std::int64_t now = now_ms();
    if (positive && now > 0) {
      bool expired = exp->is_number_unsigned() ? exp->get<std::uint64_t>() < static_cast<std::uint64_t>(now)
                                               : exp->get<std::int64_t>() < now;
      if (expired) return report(tier, ojson::array(), "expired");
    }
  }

  auto settings = net::service_settings(kAgentVendorApi, [&](const std::string& k) { return read_pref(app, k); });
  auto request = net::service_request(settings, "/api/oauth/usage");
  request.headers = {{"Authorization", "Bearer " + *token}, {"anthropic-beta", "oauth-2025-04-20"}};
  auto answer = net::http_fetch(request);
  // Refusals, network failures and statuses outside 2xx all read as "unreachable"; nothing is
  // logged, and the error text (which never holds the token) goes nowhere.
  if (answer.failure == net::HttpFailure::BadBody) return report(tier, ojson::array(), "badAnswer");
  if (!answer.ok()) return report(tier, ojson::array(), "unreachable");
  if (answer.status < 200 || answer.status > 299) return report(tier, ojson::array(), "unreachable");
  auto parsed = parse_lenient(answer.body);
  // A body that doesn't parse becomes JSON null, so the object test below catches it together with
  // valid JSON of the wrong type.
  json body = parsed.ok() ? std::move(*parsed) : json();
  if (!body.is_object()) return report(tier, ojson::array(), "badAnswer");
  auto limits = body.find("limits");
  if (limits == body.end() || !limits->is_array()) return report(tier, ojson::array(), "badAnswer");
  // Entries without a numeric percentage are dropped one by one instead of failing the report. An
  // array with nothing usable gives "noLimits", while a missing array was already "badAnswer".
  ojson kept = ojson::array();
  for (const auto& e : *limits)
    if (e.is_object() && e.contains("percent") && e["percent"].is_number()) kept.push_back(limit_json(e));
  if (kept.empty()) return report(tier, ojson::array(), "noLimits");
  return report(tier, std::move(kept), nullptr);
}

Result<ojson> plan_read_command(Args& a) {
  auto app = a.app();
  return blocking("reading plan usage was interrupted: ", [&]() -> Result<ojson> { return plan_read(*app); });
}

}  // namespace pm
