/*
 * Checks the outgoing HTTP client against a fake server on the loopback host, and the rules for
 * addresses and service settings next to it. The fixture makes two sets of certificates once for
 * the suite and starts a fake with the "a" certificate for each test; `request` builds a request
 * that trusts the matching authority. A test sets the fake's `response` before it fetches, then
 * checks the result and, where it matters, what the fake received. The address and settings tests
 * need no fixture, and several of them only call the functions that judge a URL or read
 * preferences.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include "fake_https.hpp"
#include "net/https.hpp"
#include "scratch.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Two certificate authorities, each with a server certificate for the loopback host.
struct HttpsClient : ::testing::Test {
  // Shared by the whole suite and valid only between its set-up and tear-down. The fixture's
  // `server` member is built from these files, which works because GoogleTest runs SetUpTestSuite
  // before it constructs the first fixture.
  static inline TempDir* certs = nullptr;
  static void SetUpTestSuite() {
    // The fake's TLS writes go through write(2): a client that gives up on the handshake must
    // not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    certs = new TempDir();
    TestCerts::make(certs->path, "a");
    TestCerts::make(certs->path, "b");
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  static std::string file(const std::string& name) { return (certs->path / name).string(); }
  FakeHttpServer server{file("a.pem"), file("a.key")};

  // The defaults succeed against `server`: its certificate is signed by authority "a", whose
  // bundle is given here. Tests change single fields to provoke a failure.
  net::HttpRequest request(const std::string& path = "/v1/x") {
    net::HttpRequest r;
    r.url = server.url() + path;
    r.ca_file = file("a-ca.pem");
    r.timeout = std::chrono::milliseconds(3000);
    return r;
  }
};

// The declared length of 11 is exactly that of {"id":"d1"}, so the client can finish the body
// without waiting for a close.
const char* const kAnswer =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Request-Id: 7\r\nContent-Length: 11\r\n\r\n"
    "{\"id\":\"d1\"}";

}  // namespace

TEST_F(HttpsClient, SendsTheRequestAndReadsTheWholeAnswerOverVerifiedTls) {
  server.response = kAnswer;
  auto r = request("/v1/deploy?team=t");
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  r.body = R"({"name":"x"})";
  auto out = net::http_fetch(r);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body, R"({"id":"d1"})");
  // Names lower-cased, in the order received.
  ASSERT_GE(out.headers.size(), 3u);
  EXPECT_EQ(out.headers[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(out.headers[1], (std::pair<std::string, std::string>{"x-request-id", "7"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // `rfind` with position 0 can match only at the start, so this tests that the request begins
  // with the line, query string included.
  EXPECT_EQ(seen[0].rfind("POST /v1/deploy?team=t HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("Authorization: Bearer secret\r\n"), std::string::npos);
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\n{\"name\":\"x\"}")) << seen[0];
}

TEST_F(HttpsClient, TrustsOnlyTheGivenBundleOrTheSystems) {
  server.response = kAnswer;
  // The fake presents a certificate from authority "a" in all three cases, so none of these
  // sources can vouch for it. An empty `ca_file` selects the system's authorities, and a missing
  // file must fail and not fall back to them.
  struct Case {
    const char* what;
    std::string ca_file;
  } cases[] = {
      {"another authority", file("b-ca.pem")},
      {"the system's authorities", ""},
      {"a bundle that is not there", file("none.pem")},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.ca_file = c.ca_file;
    auto out = net::http_fetch(r);
    // A failed handshake counts as unreachable; status 0 and an empty body show that no part of an
    // answer was passed on.
    EXPECT_EQ(out.failure, net::HttpFailure::Unreachable) << c.what;
    EXPECT_EQ(out.status, 0) << c.what;
    EXPECT_EQ(out.body, "") << c.what;
  }
  // None of them sent a request; the server saw at most the handshakes.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClient, AnswersARedirectAsItCameWithoutFollowingIt) {
  // The target is another port than the fake's. The 302 has to come back as a successful result of
  // its own, over a single connection.
  server.response = "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n";
  auto out = net::http_fetch(request());
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpsClient, AnAnswerOverTheCapOrStoppedIsABadBody) {
  server.response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
  auto r = request();
  // The cap is inclusive: a body of 100 bytes fails with a cap of 99 and passes with a cap of 100.
  r.max_body = 99;
  auto out = net::http_fetch(r);
  EXPECT_EQ(out.failure, net::HttpFailure::BadBody);
  EXPECT_EQ(out.error, "the answer is larger than the limit");
  r.max_body = 100;
  EXPECT_TRUE(net::http_fetch(r).ok());

  // A sink sees the status and the headers with its first chunk, and may stop the transfer.
  long status_seen = 0;
  std::size_t chunks = 0;
  // The first call raises `chunks` to 1, and 1 < 1 is false, which asks for the stop. A further
  // call would make the count 2 and fail the check below.
  r.body_sink = [&](long status, const net::Headers& headers, std::string_view) {
    status_seen = status;
    EXPECT_EQ(headers.at(0).first, "content-length");
    return ++chunks < 1;
  };
  out = net::http_fetch(r);
  EXPECT_EQ(out.failure, net::HttpFailure::BadBody);
  EXPECT_EQ(out.error, "the transfer was stopped");
  // The status survives the failure, since it had arrived before the body was cut off.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(chunks, 1u);
}

TEST_F(HttpsClient, TheLimitHoldsForTheWholeExchange) {
  struct Case {
    const char* what;
    FakeHttpServer::Mode mode;
    net::HttpFailure failure;
    long status;
  } cases[] = {
      {"no answer at all", FakeHttpServer::Mode::Silent, net::HttpFailure::Unreachable, 0},
      {"a body that stops half-way", FakeHttpServer::Mode::SlowBody, net::HttpFailure::BadBody, 200},
  };
  for (const auto& c : cases) {
    // Each case gets a fake of its own, because the mode differs and an exchange that was cut off
    // should not affect the next.
    FakeHttpServer slow(file("a.pem"), file("a.key"));
    slow.mode = c.mode;
    // Declares 1000 bytes but supplies only the 4 of "part", so the body can't complete. In the
    // silent case not even the status arrives, hence 0 there and 200 here.
    slow.response = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart";
    net::HttpRequest r;
    r.url = slow.url() + "/";
    r.ca_file = file("a-ca.pem");
    r.timeout = std::chrono::milliseconds(400);
    auto start = std::chrono::steady_clock::now();
    auto out = net::http_fetch(r);
    EXPECT_EQ(out.failure, c.failure) << c.what << ": " << out.error;
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
}

TEST(HttpsClientAddress, PlainHttpOnlyToALoopbackHostAndNothingAfterARefusal) {
  // Nothing listens on this port: an allowed address is tried (unreachable), a refused one is not.
  int port = closed_port();
  struct Case {
    std::string url;
    net::HttpFailure failure;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/", net::HttpFailure::Unreachable},
      {"http://localhost:" + std::to_string(port) + "/", net::HttpFailure::Unreachable},
      {"http://192.0.2.1:" + std::to_string(port) + "/", net::HttpFailure::Refused},
      {"ftp://127.0.0.1:" + std::to_string(port) + "/", net::HttpFailure::Refused},
  };
  // The failure kind tells the two apart: Unreachable means that a connection was tried, Refused
  // that the address was rejected by rule.
  for (const auto& c : cases) {
    net::HttpRequest r;
    r.url = c.url;
    r.timeout = std::chrono::milliseconds(2000);
    EXPECT_EQ(net::http_fetch(r).failure, c.failure) << c.url;
  }
}

TEST(HttpsClientAddress, RefusesBeforeConnecting) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.org/x", true}, {"HTTPS://api.example.org", true}, {"http://127.0.0.1:9/x", true},
      {"http://127.3.4.5/", true},         {"http://localhost/", true},       {"http://[::1]:80/", true},
      {"http://192.0.2.1", false},         {"http://10.0.0.1/", false},       {"http://127.example.org/", false},
      {"ftp://127.0.0.1/", false},         {"file:///etc/passwd", false},     {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::refuse_url(c.url).empty(), c.allowed) << c.url;
  net::HttpRequest r;
  r.url = "https://127.0.0.1:1/";
  // A line break inside a value would end that header and start another one in the request. The
  // URL itself is allowed, so the refusal comes from the header.
  r.headers = {{"X-Test", "a\r\nInjected: b"}};
  EXPECT_EQ(net::http_fetch(r).failure, net::HttpFailure::Refused);
}

TEST(HttpsClientSettings, ServiceSettingsFromPreferences) {
  std::map<std::string, std::string> prefs;
  // An unset key reads as an empty string, which leaves the service's default in place. The map is
  // captured by reference, so later changes to `prefs` show in the next call.
  auto reader = [&](const std::string& k) { return prefs.count(k) ? prefs[k] : std::string(); };
  net::OutsideService svc{"svc", "https://api.example.org", std::chrono::seconds(15)};
  auto s = net::service_settings(svc, reader);
  EXPECT_EQ(s.base, "https://api.example.org");
  EXPECT_EQ(s.timeout, std::chrono::seconds(15));
  EXPECT_EQ(s.ca_file, "");
  // Both trailing slashes of the base must go, so that joining it with "/v1/x" leaves a single
  // slash.
  prefs = {{"svc.base", "http://127.0.0.1:4000//"}, {"svc.timeoutMs", "250"}, {"net.caFile", "/tmp/ca.pem"}};
  s = net::service_settings(svc, reader);
  EXPECT_EQ(net::service_request(s, "/v1/x").url, "http://127.0.0.1:4000/v1/x");
  EXPECT_EQ(s.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  // Zero, a negative number, a word, a fraction and a number that is too large each bring back the
  // default of 15 seconds, not the 250 ms set before.
  for (const char* bad : {"0", "-5", "abc", "1.5", "99999999999"}) {
    prefs["svc.timeoutMs"] = bad;
    EXPECT_EQ(net::service_settings(svc, reader).timeout, std::chrono::seconds(15)) << bad;
  }
}
