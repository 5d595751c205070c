#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "agent_logs.hpp"
#include "fake_https.hpp"
#include "net/https.hpp"
#include "projects/prefs.hpp"
#include "usage/plan.hpp"

using namespace pm;
using namespace pm::test;

namespace {

const std::string kToken = "sk-ant-oat01-SECRET-TOKEN-42";

std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string credentials(const json& oauth) { return json{{"claudeAiOauth", oauth}}.dump(); }

json oauth(std::int64_t expires_in_ms = 3'600'000) {
  return {
      {"accessToken", kToken}, {"expiresAt", now_ms() + expires_in_ms}, {"rateLimitTier", "default_claude_max_20x"}};
}

struct PlanFixture : ::testing::Test {
  Harness h;
  TempDir certs;
  void SetUp() override {
    TestCerts::make(certs.path, "a");
    TestCerts::make(certs.path, "b");
    ASSERT_TRUE(prefs_write(*h.app, net::kCaFilePref, (certs.path / "a-ca.pem").string()).ok());
    ASSERT_TRUE(prefs_write(*h.app, "anthropic.timeoutMs", "800").ok());
  }
  std::unique_ptr<FakeHttpServer> server(const char* name = "a") {
    return std::make_unique<FakeHttpServer>((certs.path / (std::string(name) + ".pem")).string(),
                                            (certs.path / (std::string(name) + ".key")).string());
  }
  void set_base(const std::string& base) { ASSERT_TRUE(prefs_write(*h.app, "anthropic.base", base).ok()); }
  void set_credentials(const std::optional<std::string>& text) {
    fs::path file = h.env.home / ".claude" / ".credentials.json";
    if (text)
      write_file(file, *text);
    else
      fs::remove(file);
  }
  ojson read() {
    auto r = h.call("plan_read");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ojson();
  }
  std::string outcome() { return read()["unavailable"].dump(); }
};

}  // namespace

TEST(PlanTier, Labels) {
  struct Case {
    json oauth;
    const char* tier;
  } cases[] = {
      {{{"rateLimitTier", "default_claude_max_5x"}}, "Max (5x)"},
      {{{"rateLimitTier", "default_claude_max_20x"}}, "Max (20x)"},
      {{{"rateLimitTier", "x_pro"}}, "Pro"},
      {{{"rateLimitTier", "PRO"}}, "PRO"},
      {{{"rateLimitTier", "entreprise"}, {"subscriptionType", "team"}}, "entreprise"},
      {{{"subscriptionType", "team"}}, "team"},
      {{{"rateLimitTier", 3}, {"subscriptionType", "team"}}, "team"},
      {json::object(), ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_tier(c.oauth), c.tier) << c.oauth.dump();
}

TEST_F(PlanFixture, OutcomesBeforeAnyRequest) {
  auto srv = server();
  srv->response = http_answer(200, "OK", R"J({"limits":[{"percent":1}]})J");
  set_base(srv->url());
  {
    EnvOverride unset("HOME", nullptr);
    EXPECT_EQ(read().dump(), R"J({"tier":"","limits":[],"unavailable":"noHome"})J");
  }
  {
    EnvOverride empty("HOME", "");
    EXPECT_EQ(outcome(), "\"noHome\"");
  }
  struct Case {
    std::optional<std::string> file;
    const char* answer;
  } cases[] = {
      {std::nullopt, R"J({"tier":"","limits":[],"unavailable":"noSession"})J"},
      {std::string("{\"claudeAiOauth\":\"\xff\"}"), R"J({"tier":"","limits":[],"unavailable":"noSession"})J"},
      {std::string("{oops"), R"J({"tier":"","limits":[],"unavailable":"unreadable"})J"},
      {std::string("[1]"), R"J({"tier":"","limits":[],"unavailable":"noAccount"})J"},
      {std::string(R"J({"other":{}})J"), R"J({"tier":"","limits":[],"unavailable":"noAccount"})J"},
      {std::string(R"J({"claudeAiOauth":null})J"), R"J({"tier":"","limits":[],"unavailable":"noToken"})J"},
      {credentials({{"accessToken", 5}, {"subscriptionType", "team"}}),
       R"J({"tier":"team","limits":[],"unavailable":"noToken"})J"},
      {credentials(oauth(-1)), R"J({"tier":"Max (20x)","limits":[],"unavailable":"expired"})J"},
  };
  for (const auto& c : cases) {
    set_credentials(c.file);
    EXPECT_EQ(read().dump(), c.answer) << c.file.value_or("(none)");
  }
  EXPECT_EQ(srv->connections(), 0);
  // An expiry of 0 or in text does not stop the request.
  for (json expires : {json(0), json("demain")}) {
    json o = oauth();
    o["expiresAt"] = expires;
    set_credentials(credentials(o));
    EXPECT_EQ(outcome(), "null");
  }
  EXPECT_EQ(srv->connections(), 2);
}

TEST_F(PlanFixture, LimitsTheRequestAndTheToken) {
  auto srv = server();
  srv->response = http_answer(
      200, "OK",
      R"J({"limits":[{"percent":42},{"percent":"9"},7,{"kind":"weekly","group":"g","percent":12.5,"severity":"warn","resets_at":"2025-06-01T00:00:00Z","scope":{"model":{"display_name":"Opus"}}},{"kind":"weekly","percent":3,"scope":{"model":{"display_name":"Sonnet"}}}],"extra":1})J");
  set_base(srv->url() + "/");
  set_credentials(credentials(oauth()));
  auto report = read();
  EXPECT_EQ(
      report.dump(),
      R"J({"tier":"Max (20x)","limits":[{"kind":"","group":"","percent":42.0,"severity":"","resetsAt":"","scope":null},)J"
      R"J({"kind":"weekly","group":"g","percent":12.5,"severity":"warn","resetsAt":"2025-06-01T00:00:00Z","scope":"Opus"},)J"
      R"J({"kind":"weekly","group":"","percent":3.0,"severity":"","resetsAt":"","scope":"Sonnet"}],"unavailable":null})J");
  auto requests = srv->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, 30), "GET /api/oauth/usage HTTP/1.1\r");
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nanthropic-beta: oauth-2025-04-20\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(report.dump().find(kToken), std::string::npos);

  // Plain http on the loopback interface is allowed.
  FakeHttpServer plain;
  plain.response = http_answer(200, "OK", R"J({"limits":[{"percent":1}]})J");
  set_base(plain.url());
  EXPECT_EQ(outcome(), "null");
  set_base("http://localhost:" + std::to_string(plain.port()));
  EXPECT_EQ(outcome(), "null");
  EXPECT_EQ(h.log_text().find(kToken), std::string::npos);
}

TEST_F(PlanFixture, EveryFailureOfTheExchange) {
  set_credentials(credentials(oauth()));
  auto other_ca = server("b");
  auto target = server();  // the address a redirect points to: it must hear nothing
  struct Case {
    const char* what;
    std::function<std::string(FakeHttpServer&)> setup;  // answers the base address
    const char* outcome;
  } cases[] = {
      {"401 with a JSON body",
       [](FakeHttpServer& s) {
         s.response = http_answer(401, "Unauthorized", R"J({"error":{"message":"bad token"}})J");
         return s.url();
       },
       "\"unreachable\""},
      {"refused connection", [](FakeHttpServer&) { return "https://127.0.0.1:" + std::to_string(closed_port()); },
       "\"unreachable\""},
      {"silent server",
       [](FakeHttpServer& s) {
         s.mode = FakeHttpServer::Mode::Silent;
         return s.url();
       },
       "\"unreachable\""},
      {"certificate of another CA",
       [&](FakeHttpServer&) {
         other_ca->response = http_answer(200, "OK", R"J({"limits":[{"percent":1}]})J");
         return other_ca->url();
       },
       "\"unreachable\""},
      {"redirect",
       [&](FakeHttpServer& s) {
         s.response = http_answer(302, "Found", "", "Location: " + target->url() + "/api/oauth/usage\r\n");
         return s.url();
       },
       "\"unreachable\""},
      {"plain http elsewhere", [](FakeHttpServer&) { return std::string("http://192.0.2.1"); }, "\"unreachable\""},
      {"not an https address", [](FakeHttpServer&) { return std::string("ftp://127.0.0.1"); }, "\"unreachable\""},
      {"not JSON",
       [](FakeHttpServer& s) {
         s.response = http_answer(200, "OK", "hello");
         return s.url();
       },
       "\"badAnswer\""},
      {"limits as an object",
       [](FakeHttpServer& s) {
         s.response = http_answer(200, "OK", R"J({"limits":{"percent":1}})J");
         return s.url();
       },
       "\"badAnswer\""},
      {"body over 10 MiB",
       [](FakeHttpServer& s) {
         s.response = http_answer(200, "OK", std::string(10 * 1024 * 1024 + 1, ' '));
         return s.url();
       },
       "\"badAnswer\""},
      {"body still arriving",
       [](FakeHttpServer& s) {
         s.mode = FakeHttpServer::Mode::SlowBody;
         s.response = http_answer(200, "OK", std::string(1000, ' ')).substr(0, 120);
         return s.url();
       },
       "\"badAnswer\""},
      {"no limits",
       [](FakeHttpServer& s) {
         s.response = http_answer(200, "OK", R"J({"limits":[]})J");
         return s.url();
       },
       "\"noLimits\""},
      {"no usable limit",
       [](FakeHttpServer& s) {
         s.response = http_answer(200, "OK", R"J({"limits":[{"percent":"42"}]})J");
         return s.url();
       },
       "\"noLimits\""},
  };
  for (const auto& c : cases) {
    auto srv = server();
    set_base(c.setup(*srv));
    auto start = std::chrono::steady_clock::now();
    auto report = read();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(report["unavailable"].dump(), c.outcome) << c.what;
    EXPECT_EQ(report["tier"], "Max (20x)") << c.what;
    EXPECT_EQ(report["limits"].dump(), "[]") << c.what;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.what;  // the shortened limit holds
  }
  EXPECT_EQ(target->connections(), 0);
  EXPECT_EQ(h.log_text().find(kToken), std::string::npos);
}
