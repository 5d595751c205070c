// The MCP endpoint: tokens, routing, status codes, limits, the SDK client as the real peer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "core/log.hpp"
#include "core/ports/mcp_link.hpp"
#include "mcp_util.hpp"
#include "platform/resources.hpp"
#include "proc_util.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Members are initialised in declaration order, and each needs the ones above it: the project
// needs the harness, the server comes from the harness's state, and the address is registered for
// that project. Moving a line up would read a member that is not yet built. Each test gets a fresh
// harness, so log text and events start anew.
struct Mcp : ::testing::Test {
  Harness h;
  TestProject p{h};
  std::shared_ptr<McpServer> server = h.app->state<McpServer>();
  std::uint16_t port = server->port;
  std::string url = register_agent_session(*server, p.id, "c1");
  std::string path = url_path(url);

  // Writes the project's "tasks" setting through the app's own command, whose success reads as the
  // text "null". A failed ASSERT here leaves this helper but not the test that called it.
  void set_tasks(const std::string& value) {
    ASSERT_EQ(h.text("settings_write", {{"projectId", p.id}, {"key", "tasks"}, {"value", value}}), "null");
  }
};

// Reads a stored answer as raw text, so that comparisons are made byte for byte and a change in
// key order counts as a difference.
std::string golden(const std::string& name) { return read_file(fs::path(PM_TEST_FIXTURES) / "mcp" / name); }

}  // namespace

// The address depends on the exact pair of project and conversation: the same pair gives the same
// token again, while a longer project id or "C1" in place of "c1" gives another. MatchesRegex must
// match the whole string, so nothing may follow the 32 hex digits.
TEST_F(Mcp, TokensAreStablePerPairAndTheLinkGivesTheSameAddress) {
  EXPECT_THAT(url, testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp/[0-9a-f]{32}"));
  EXPECT_EQ(register_agent_session(*server, p.id, "c1"), url);
  auto other_project = register_agent_session(*server, p.id + "x", "c1");
  auto other_conversation = register_agent_session(*server, p.id, "C1");
  EXPECT_NE(other_project, url);
  EXPECT_NE(other_conversation, url);
  // The rest of the app reaches the server through this port. It has to hand out the address the
  // server gave directly, or one conversation would have two tokens.
  auto link = h.app->state<McpLink>();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->register_agent_session(p.id, "c1").value(), url);
  EXPECT_NE(random_token(), random_token());
  EXPECT_NE(server->preview_pass, "");
}

TEST_F(Mcp, RawRequestsGetTheirStatusAndExactBodies) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  auto r = post(port, path, ping);
  EXPECT_EQ(r.status, 200);
  // Keys come out in alphabetical order, whatever the order in the request, which is what makes
  // exact comparison of whole bodies possible.
  EXPECT_EQ(r.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  struct Case {
    std::string name, target, body;
    std::vector<std::string> headers;
    int status;
    std::string reply;  // "" : not checked beyond the status
  };
  const std::vector<std::string> json_ct = {"Content-Type: application/json"};
  // HTTP status and JSON-RPC outcome are separate here: an unknown method or tool is still a 200,
  // with error -32000 in the body. A message without an id, and a batch, get 202 and no answer,
  // yet an id that is present but null is answered. The NUL byte is added as a std::string of
  // length 1, since a plain literal would end at it.
  std::vector<Case> cases = {
      {"query after the token", path + "?x=1", ping, json_ct, 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"path after the token", path + "/anything", ping, json_ct, 200, ""},
      {"charset and case", path, ping, {"Content-Type: Application/JSON; charset=utf-8"}, 200, ""},
      {"text/plain", path, ping, {"Content-Type: text/plain;charset=UTF-8"}, 415, ""},
      {"no content type", path, ping, {}, 415, ""},
      {"first content type wins", path, ping, {"Content-Type: text/html", "Content-Type: application/json"}, 415, ""},
      {"empty object", path, "{}", json_ct, 202, ""},
      {"batch", path, "[" + ping + "]", json_ct, 202, ""},
      {"notification", path, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json_ct, 202, ""},
      {"not utf-8", path, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", json_ct, 400, ""},
      {"two values", path, ping + " {}", json_ct, 400, ""},
      {"a NUL byte after the value", path, ping + std::string(1, '\0'), json_ct, 400, ""},
      {"not json", path, "ping", json_ct, 400, ""},
      {"trailing white space", path, ping + " \r\n\t\n", json_ct, 200, ""},
      {"null id", path, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", json_ct, 200,
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"text id", path, R"({"id":"a","method":"ping"})", json_ct, 200, R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"no method", path, R"({"jsonrpc":"2.0","id":3})", json_ct, 200,
       R"({"error":{"code":-32000,"message":"méthode inconnue : "},"id":3,"jsonrpc":"2.0"})"},
      {"method in other case", path, R"({"id":3,"method":"Ping"})", json_ct, 200,
       R"({"error":{"code":-32000,"message":"méthode inconnue : Ping"},"id":3,"jsonrpc":"2.0"})"},
      {"initialize", path, R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", json_ct, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"pellow-marsk","version":"0.4.11"}}})"},
      {"unnamed tool", path, R"({"id":1,"method":"tools/call","params":{"name":5}})", json_ct, 200,
       R"({"error":{"code":-32000,"message":"outil non nommé"},"id":1,"jsonrpc":"2.0"})"},
      {"unknown tool", path, R"({"id":1,"method":"tools/call","params":{"name":"Services_list"}})", json_ct, 200,
       R"({"error":{"code":-32000,"message":"outil inconnu : Services_list"},"id":1,"jsonrpc":"2.0"})"},
      {"an Origin header", path, ping, {"Content-Type: application/json", "Origin: http://127.0.0.1"}, 403, ""},
  };
  for (const auto& c : cases) {
    auto reply = post(port, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.name;
    }
    // An accepted message without an answer must still state a length of 0, or a client on a
    // kept-open connection could not tell where the reply ends.
    if (c.status == 202) {
      EXPECT_EQ(reply.body, "") << c.name;
      EXPECT_EQ(reply.header("Content-Length"), "0") << c.name;
    } else if (c.status != 200) {
      // Expected error codes follow the status: 400, for a body that can't be read, goes with
      // -32700, and the other refusals in the table (403 and 415) with -32600.
      expect_refusal(reply, c.status == 400 ? -32700 : -32600, c.name);
    }
  }
  // All the cases above use a valid token, so a complaint about an unknown one would mean that the
  // target was misread, for example because of the query or the extra path segment.
  EXPECT_EQ(h.log_text().find("jeton de session inconnu"), std::string::npos);
  EXPECT_NE(h.log_text().find("[mcp] type de contenu refusé sur /mcp"), std::string::npos);
  EXPECT_NE(h.log_text().find("(en-tête Origin)"), std::string::npos);
}

TEST_F(Mcp, OtherMethodsUnknownTokensAndStrangeHostsAreRefused) {
  for (std::string method : {"GET", "OPTIONS", "HEAD", "DELETE"}) {
    // The method is judged before the target: "/x" gets 405 here just as the valid addresses do,
    // though a POST to an unknown path gets 404.
    for (std::string target : {path, "/annotate/" + server->preview_pass, std::string("/x")}) {
      auto r = http_once(port, http_request(method, target, port, ""));
      EXPECT_EQ(r.status, 405) << method << " " << target;
      // A reply to HEAD carries no body, so there is no JSON error to look at.
      if (method != "HEAD") expect_refusal(r, -32600, method);
    }
  }
  EXPECT_NE(h.log_text().find("[mcp] méthode GET refusée"), std::string::npos) << h.log_text();

  const std::string ping = R"({"id":1,"method":"ping"})";
  // Near misses of a good address. The path starts with "/mcp", so substr(4) keeps the slash and
  // the token, and the last target differs from the valid one in letter case alone.
  for (std::string target : {std::string("/mcp"), std::string("/mcp/"), std::string("/"), std::string("/mcp/abc"),
                             path + "x", "/MCP" + path.substr(4)}) {
    RawConn c(port);
    // Only the header block goes out: the answer comes without the body, and the line closes.
    auto req = http_request("POST", target, port, ping);
    // The headers still declare the full Content-Length. A server that waited for the body before
    // checking the token would leave read_reply without an answer.
    c.send(req.substr(0, req.size() - ping.size()));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 404) << target;
    // With the announced body unread, the connection can't be used for another request, so the
    // server has to close it.
    EXPECT_TRUE(c.closed_by_peer()) << target;
  }
  EXPECT_NE(h.log_text().find("[mcp] jeton de session inconnu — requête ignorée"), std::string::npos);

  const std::string mine = "127.0.0.1:" + std::to_string(port);
  // Builds the request by hand because the number of Host lines is what varies, from none to two.
  auto with_hosts = [&](const std::vector<std::string>& hosts) {
    std::string req = "POST " + path + " HTTP/1.1\r\n";
    for (const auto& host : hosts) req += "Host: " + host + "\r\n";
    return req + "Content-Type: application/json\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  // The Host must appear exactly once and name both the loopback host and this server's port. Even
  // two identical, correct lines are refused, as is the right address without its port.
  for (const auto& hosts : std::vector<std::vector<std::string>>{{"evil.example:" + std::to_string(port)},
                                                                 {"127.0.0.1:1"},
                                                                 {"127.0.0.1"},
                                                                 {},
                                                                 {mine, mine},
                                                                 {mine, "evil.example:" + std::to_string(port)}})
    EXPECT_EQ(http_once(port, with_hosts(hosts)).status, 403) << testing::PrintToString(hosts);
  // Host names compare without regard to case, and "localhost" is as good as the numeric address
  // when the port matches.
  EXPECT_EQ(http_once(port, with_hosts({"LocalHost:" + std::to_string(port)})).status, 200);
  EXPECT_NE(h.log_text().find("[mcp] hôte inattendu dans la requête — refusée"), std::string::npos);
}

TEST_F(Mcp, ABodyCutShortIsNeverActedOn) {
  // The client stops sending before the declared length: what came is not used, even when it
  // would read as JSON on its own.
  const std::string text_ct = "Content-Type: text/plain;charset=UTF-8";
  const std::string annotate = "/annotate/" + server->preview_pass, open = "/open/" + server->preview_pass;
  struct Case {
    std::string target, content_type, sent;
    std::size_t declared;
    int status;
  };
  // Each of the first four cases sends fewer bytes than it declares: 36 of 40, 1 of 10, 39 of 60
  // and 24 of 40. All but the first would parse as complete JSON, so a parser alone would not
  // notice the cut; the count of bytes must.
  for (const auto& c : std::vector<Case>{
           {annotate, text_ct, R"({"project":"p","tab":"t","phase":"st)", 40, 403},
           {annotate, text_ct, "3", 10, 403},
           {open, text_ct, R"({"project":"p","url":"https://x.test/"})", 60, 403},
           {path, "Content-Type: application/json", R"({"id":1,"method":"ping"})", 40, 400},
           {annotate, text_ct, "3", 1, 204},  // the whole body, then the same half-close
       }) {
    RawConn conn(port);
    conn.send("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + c.content_type +
              "\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n" + c.sent);
    // Closes the sending side alone: the server sees the end of the input at once, while its reply
    // can still come back on the same connection.
    conn.shut_write();
    auto r = conn.read_reply();
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.sent;
    if (c.status == 204)
      EXPECT_EQ(r.body, "") << c.sent;
    else
      expect_refusal(r, c.status == 400 ? -32700 : -32600, c.sent);
    EXPECT_TRUE(conn.closed_by_peer()) << c.sent;
  }
  auto events = h.shell.events_named("preview://annotate");
  // The second and the last case both send "3". Exactly one event shows that the cut one was
  // dropped and the whole one delivered. This is an ASSERT because the next line indexes the list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), "3");
  // Neither the pass nor the media type was at fault: the log says the body came cut short.
  EXPECT_EQ(h.log_text().find("laissez-passer"), std::string::npos);
  EXPECT_NE(h.log_text().find("corps illisible ou incomplet"), std::string::npos) << h.log_text();
}

TEST_F(Mcp, EveryRefusalSaysWhyInAJsonRpcErrorAndInTheLog) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name, request;
    int status, code;
    std::string message, logged;
  };
  // Header lines in `more` go in before Content-Length and must bring their own line ends.
  auto with_body = [&](const std::string& body, const std::string& more = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\n" + more + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // Messages and log texts are beginnings, since the parser's own wording follows them. In "bad
  // framing" the Host has no port, which would earn a 403 by itself: the 400 shows that the
  // framing is judged first.
  std::vector<Case> cases = {
      {"deep body", with_body(R"({"id":1,"method":"ping","params":)" + deep + "}"), 400, -32700,
       "parse error: ", "[mcp] corps de requête refusé : "},
      {"deep id", with_body(R"({"id":)" + deep + "}"), 400, -32700,
       "parse error: ", "[mcp] corps de requête refusé : "},
      {"not json", with_body("ping"), 400, -32700, "parse error: ", "[mcp] corps de requête refusé : "},
      {"declared too long",
       "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kMcpBodyLimit + 1) + "\r\n\r\n{",
       413, -32600, "request body too large", "[mcp] corps de requête trop long"},
      {"header block too large", with_body("{}", "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"), 431, -32600,
       "request header block too large", "[mcp] requête refusée (431) : request header block too large"},
      {"bad framing", "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400, -32700,
       "malformed HTTP request: ", "[mcp] requête refusée (400) : malformed HTTP request: "},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since a refusal may close the one it came on.
    RawConn conn(port);
    conn.send(c.request);
    auto r = conn.read_reply();
    EXPECT_EQ(r.status, c.status) << c.name;
    auto error = expect_refusal(r, c.code, c.name);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.value("message", "").rfind(c.message, 0), 0u) << c.name << ": " << r.body;
    // The log is read straight after the reply, without waiting, so the server has to write its
    // record before it sends the answer.
    EXPECT_NE(h.log_text().find(c.logged), std::string::npos) << c.name << "\n" << h.log_text();
  }
  // The deep body's reason is the parser's own.
  EXPECT_NE(h.log_text().find("[mcp] corps de requête refusé : "), std::string::npos);
}

TEST_F(Mcp, KeepAliveCarriesSeveralRequests) {
  RawConn c(port);
  for (int i = 0; i < 3; ++i) {
    // The id changes on each round, so a reply left over from an earlier request would be noticed.
    c.send(http_request("POST", path, port, R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})"));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})");
  }
  // A 202 has no body. The ping after it shows that the connection is still in step and that no
  // stray bytes are left between the replies.
  c.send(http_request("POST", path, port, "{}"));
  EXPECT_EQ(c.read_reply().status, 202);
  c.send(http_request("POST", path, port, R"({"id":9,"method":"ping"})"));
  EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(Mcp, BodyAndHeaderCapsCloseTheConnection) {
  {  // declared too long: refused at once, nothing read
    RawConn c(port);
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kMcpBodyLimit + 1) + "\r\n\r\n{");
    EXPECT_EQ(c.read_reply().status, 413);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {  // chunked past the cap
    RawConn c(port);
    // A chunked body declares no total, so the server can enforce the cap only by counting what
    // arrives.
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1024 * 1024, ' ');
    char size[32];
    // A chunk is preceded by its size in hexadecimal: 1 MiB is 1048576 bytes, written as "100000".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    bool sent = true;
    // Up to 9 MiB goes out, with no closing chunk. The server may answer and close before that, so
    // the loop ends at the first failed send and the reply is read all the same.
    for (int i = 0; i < 9 && sent; ++i) sent = c.send(std::string(size) + chunk + "\r\n");
    EXPECT_EQ(c.read_reply().status, 413);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {  // a chunked body under the cap is fine
    RawConn c(port);
    std::string body = R"({"id":1,"method":"ping"})";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    // The 24 bytes of the body are announced as "18" in hexadecimal, and the chunk of size 0 ends
    // the body.
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 200);
  }
  {  // a client that waits for "100 Continue" before its body
    RawConn c(port);
    std::string body = R"({"id":1,"method":"ping"})";
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    // One request brings two replies here: the interim 100, which allows the body to be sent, and
    // then the real answer.
    EXPECT_EQ(c.read_reply().status, 100);
    c.send(body);
    EXPECT_EQ(c.read_reply().status, 200);
  }
  {  // header block past 16 KiB
    RawConn c(port);
    // This request also lacks a Content-Type, which would give 415 on a request of normal size.
    // The size of the header block is judged first.
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 431);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// Does without the fixture, whose harness would already be running before the test body could
// shorten the time limits.
TEST(McpServer, SlowClientsAreCutOff) {
  set_mcp_timeouts_for_tests(std::chrono::milliseconds(300));
  Harness h;
  // The override is taken back as soon as the harness stands, so that later servers in this
  // process don't inherit it. The test relies on this server having picked up the 300 ms while it
  // started.
  set_mcp_timeouts_for_tests(std::chrono::milliseconds(0));
  auto server = h.app->state<McpServer>();
  auto port = server->port;
  auto path = url_path(register_agent_session(*server, "p", "c"));
  {  // headers never finished
    RawConn c(port);
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.");
    // The wait of 3000 ms is ten times the server's limit, which leaves room for a slow machine.
    EXPECT_TRUE(c.closed_by_peer(3000));
  }
  {  // a body that never comes: the line is dropped when the time is up
    RawConn c(port);
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{");
    EXPECT_TRUE(c.closed_by_peer(3000));
  }
  {  // an idle keep-alive connection
    RawConn c(port);
    c.send(http_request("POST", path, port, "{}"));
    EXPECT_EQ(c.read_reply().status, 202);
    EXPECT_TRUE(c.closed_by_peer(3000));
  }
}

TEST_F(Mcp, TheConnectionAfterTheLastAllowedGets503) {
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  // A connect succeeds as soon as the kernel has queued the connection, before the server accepts
  // it. Without this wait the next request could arrive while fewer than 256 are counted.
  ASSERT_TRUE(eventually([&] { return server->http->live_connections() == 256; }));
  auto refused = post(port, path, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(refused.status, 503);
  held.clear();
  // The server notices the closed sockets a little later, so the count must fall to 0 before a new
  // request can be expected to get a place.
  ASSERT_TRUE(eventually([&] { return server->http->live_connections() == 0; }));
  EXPECT_EQ(post(port, path, R"({"id":1,"method":"ping"})").status, 200);
}

TEST_F(Mcp, TheServerAnswersAgainAfterDescriptorsRunOut) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Lowers the soft limit to at most 4096, so that the loop below fills the table quickly even
  // where the usual limit is very high.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // UBSan checks a polymorphic object's type the first time it meets that type, through a pipe,
  // so with no descriptor left it reports a false "invalid vptr". One ordinary exchange first
  // meets every type the server's accept, thread and timers use; a thread run from a plain
  // function meets the type of the log's count keeper, which the repeated refusal may start while
  // descriptors are out; and no member of the fixture is touched while they are.
  ASSERT_EQ(post(port, path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  std::thread(+[] {}).join();
  const auto server_port = port;
  const auto server_path = path;
  std::vector<int> hogs;
  int base = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  hogs.push_back(base);
  // Duplicates one descriptor until the system refuses, which leaves the process with none free.
  for (;;) {
    int fd = ::dup(base);
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  ASSERT_FALSE(hogs.empty());
  ::close(hogs.back());  // one for our client's socket
  hogs.pop_back();
  // Client and server share this process and its table. The socket takes the one free slot, and
  // the connect still succeeds because the kernel completes it from the listen queue, so it is the
  // server's accept that finds no descriptor.
  auto client = std::make_unique<RawConn>(server_port);
  bool connected = client->connected();
  client->send(http_request("POST", server_path, server_port, R"({"id":1,"method":"ping"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the server fails to accept meanwhile
  // The descriptors and the old limit are given back before the first assertion that may leave the
  // test, and before the reply, which needs a descriptor on the server's side.
  for (int fd : hogs) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  auto r = client->read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(h.log_text().find("[mcp] connexion non acceptée"), std::string::npos);
}

// The harness is built inside the test body, since its constructor is what must throw; a fixture
// would fail before any check could run.
TEST(McpServer, ABindFailureStopsTheStartUp) {
  fail_mcp_bind_for_tests(true);
  std::string error;
  try {
    Harness h;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The switch outlives the harness, so it is turned off before the checks, or later tests could
  // not start a server.
  fail_mcp_bind_for_tests(false);
  // If the start went through, `error` stays empty and this prefix check fails. The size check
  // after it demands that a reason follows the prefix.
  EXPECT_EQ(error.rfind("setup failed: serveur MCP impossible : ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("setup failed: serveur MCP impossible : ").size());
}

TEST_F(Mcp, TheSdkClientInitialisesAndListsTheToolsOfEachSetting) {
  struct Case {
    std::string setting;
    std::size_t count;
    std::string golden;
  };
  // The setting is trimmed but compared with case: " fork " counts as "fork" and gives 14 tools,
  // while "Fork" is not recognised and gives the same 7 as an empty setting.
  for (const auto& c : std::vector<Case>{{"", 7, "tools_7.json"},
                                         {"on", 13, "tools_13.json"},
                                         {" fork ", 14, "tools_14.json"},
                                         {"Fork", 7, "tools_7.json"}}) {
    set_tasks(c.setting);
    auto report = run_sdk(url, json::array({json{{"op", "list"}}}));
    // A fatal report has to stop the test here, because the lines below index into fields that it
    // may not have.
    ASSERT_FALSE(report.contains("fatal")) << report.dump();
    EXPECT_EQ(report["protocolVersion"], "2025-06-18");
    EXPECT_EQ(report["serverInfo"].dump(), R"({"name":"pellow-marsk","version":"0.4.11"})");
    EXPECT_EQ(report["errors"], json::array()) << c.setting;
    EXPECT_EQ(report["results"][0]["names"].size(), c.count) << c.setting;
    // The raw tools/list answer, past its id, is the golden listing.
    std::string listing;
    for (const auto& r : report["raw"]) {
      auto body = r["body"].get<std::string>();
      // The initialize answer also mentions "tools", but as an object. The opening bracket picks
      // out the listing alone.
      if (body.find("\"tools\":[") == std::string::npos) continue;
      auto start = body.find(",\"jsonrpc\":\"2.0\",\"result\":");
      // The marker is 26 characters long, and the 27th taken off is the closing brace of the
      // envelope. With {"id":1 in front, start is 7, so a result of N characters sits in a body of
      // N + 34 and the length comes to N + 34 - 7 - 27 = N.
      listing = body.substr(start + 26, body.size() - start - 27);
    }
    // If no listing was found the string is still empty, and the comparison fails.
    EXPECT_EQ(listing, golden(c.golden)) << c.setting;
    // The event-stream probe got its 405, and nothing else failed.
    for (const auto& r : report["raw"])
      if (r["method"] == "GET") {
        EXPECT_EQ(r["status"], 405);
      }
  }
}

// Hostile input: nothing a request holds may end the program, and the server keeps serving.

namespace {

// Balanced arrays, so nested(3) is "[[[]]]": well-formed JSON at any depth, which means that a
// refusal is due to the depth and not to the syntax.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST_F(Mcp, DeepNestingIsRefusedAndTheServerGoesOn) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  struct Case {
    std::string name, target, body;
    int status;
  };
  const std::string annotate = "/annotate/" + server->preview_pass;
  // The same unreadable body gives 400 on the agent's address but 403 on the preview's, which
  // answers a bad body with the same status as a bad pass.
  std::vector<Case> cases = {
      {"an id of 100,000 nested arrays", path, R"({"jsonrpc":"2.0","id":)" + nested(100000) + R"(,"method":"ping"})",
       400},
      {"params nested 300,000 deep", path,
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(300000) + "}", 400},
      {"unclosed nesting", path, std::string(300000, '['), 400},
      {"a preview post nested 100,000 deep", annotate, nested(100000), 403},
  };
  for (const auto& c : cases) {
    auto reply = post(port, c.target, c.body,
                      {c.target == annotate ? "Content-Type: text/plain" : "Content-Type: application/json"});
    EXPECT_EQ(reply.status, c.status) << c.name;
    // A ping on a new connection after each case shows that the refusal did not bring the server
    // down or block it.
    EXPECT_EQ(post(port, path, ping).status, 200) << c.name;
  }
  // Nesting within the limit is answered, the id written back as it came.
  std::string id = nested(200);
  auto reply = post(port, path, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
}

TEST_F(Mcp, BodiesHeldAtOnceStayWithinTheMemoryBudget) {
  // Two bodies of the largest size being read hold most of the budget: a third gets 503.
  const std::string small_numbers = [] {
    std::string s = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)";
    while (s.size() < kMcpBodyLimit - 16) s += "1,";
    return s + "1]}";
  }();
  std::vector<std::unique_ptr<RawConn>> reading;
  for (int i = 0; i < 2; ++i) {
    reading.push_back(std::make_unique<RawConn>(port));
    auto request = http_request("POST", path, port, small_numbers);
    // Half of the request is sent and the rest held back, which keeps both bodies in the server's
    // memory while the third one is tried.
    ASSERT_TRUE(reading.back()->send(std::string_view(request).substr(0, request.size() / 2)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both are being read
  auto refused = post(port, path, small_numbers);
  EXPECT_EQ(refused.status, 503);
  // Small requests still fit beside them.
  EXPECT_EQ(post(port, path, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 200);
  for (auto& c : reading) {
    // The request is built again and must be byte for byte the same as before, since the second
    // half is taken from the same offset.
    auto request = http_request("POST", path, port, small_numbers);
    ASSERT_TRUE(c->send(std::string_view(request).substr(request.size() / 2)));
  }
  // Under the sanitizers on a busy machine the two take well over half a minute: the wait only
  // bounds a hang.
  for (auto& c : reading) EXPECT_EQ(c->read_reply(120000).status, 200);
  reading.clear();
  // Once they are answered, a large body is taken again (read as slowly as the two above under
  // the sanitizers, so with the same wait).
  RawConn again(port);
  ASSERT_TRUE(again.send(http_request("POST", path, port, small_numbers)));
  EXPECT_EQ(again.read_reply(120000).status, 200);

  // A body whose value would hold far more than its size is refused whole.
  std::string empties = "[";
  while (empties.size() < 1024 * 1024) empties += "{},";
  // The text is about 1 MiB but holds 349,526 empty objects at three bytes each, and every parsed
  // object costs far more memory than that. The 413 is thus about the value's cost once parsed.
  empties += "{}]";
  EXPECT_EQ(post(port, path, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + empties + "}").status, 413);
  EXPECT_EQ(post(port, path, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 200);
}

TEST_F(Mcp, AFloodBeyondTheDescriptorsLeftGets503AndTheServerLives) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for a few dozen connections beside what the process holds now.
  std::size_t open_now = old.rlim_cur - descriptors_left();
  rlimit low = old;
  low.rlim_cur = open_now + 160;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The clients are another process, so their sockets are not counted against the server.
  proc::SpawnSpec spec;
  // The child inherits the lowered soft limit. The hard limit was left alone, so the shell can
  // raise its own again before it runs the flood. The two arguments after the script become $0 and
  // $1, the port and the path.
  spec.program = "sh";
  spec.argv = {"sh", "-c",
               "ulimit -n $(ulimit -Hn) 2>/dev/null || ulimit -n 4096; exec node flood.mjs \"$0\" \"$1\" 300",
               std::to_string(port), path};
  spec.cwd = peers_dir();
  spec.err = proc::Output::Null;
  auto spawned = proc::spawn(spec);
  std::string line, last;
  if (spawned.ok()) {
    proc::LineReader reader(spawned->out.release(), 65536, 1024 * 1024);
    // Reads until the child closes its output and keeps the last line that looks like a JSON
    // object, so other printed lines do no harm. The child is reaped after that.
    while (reader.next(line))
      if (!line.empty() && line.front() == '{') last = line;
    proc::wait_child(spawned->pid);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // Parsing without exceptions: an empty or broken line gives a discarded value, which the next
  // check reports together with the line itself.
  auto report = json::parse(last, nullptr, false);
  ASSERT_TRUE(report.is_object()) << last;
  const json& statuses = report["statuses"];
  int served = statuses.value("200", 0), refused = statuses.value("503", 0);
  EXPECT_GT(served, 0) << last;
  EXPECT_GT(refused, 0) << last;
  // The sum shows that each of the 300 requests got one of the two answers, and that none was
  // dropped without a reply or met another status.
  EXPECT_EQ(served + refused, 300) << last;
  ASSERT_TRUE(eventually([&] { return server->http->live_connections() == 0; }));
  EXPECT_EQ(post(port, path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(Mcp, RepeatedWarningsAreFoldedAndTheLogKeepsItsEarlierRecords) {
  // A marker written before the burst. It is looked for again at the end to show that the repeats
  // did not push older records out of the log.
  log::warn("app_lib", "[test] avant la rafale");
  // 500 requests with an unknown token within the minute: one line.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(post(port, "/mcp/unknown", "{}").status, 404);
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string warning = "[mcp] jeton de session inconnu — requête ignorée";
  std::string text = h.log_text();
  EXPECT_NE(text.find("[test] avant la rafale"), std::string::npos);
  EXPECT_EQ(count(text, warning), 1u) << text;
  // Once the minute is over (shortened here), the count goes out with the next record.
  log::set_fold_window_for_tests(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This request finds the window over, so it first brings out the count of the 499 held back and
  // is then logged itself.
  EXPECT_EQ(post(port, "/mcp/unknown", "{}").status, 404);
  // The window belongs to the whole process, so it is set back to a minute before any check can
  // fail.
  log::set_fold_window_for_tests(std::chrono::milliseconds(60000));
  text = h.log_text();
  EXPECT_NE(text.find(warning + " (répété 499 fois de plus dans la minute)\n"), std::string::npos) << text;
  // Three lines hold the text: the first refusal, the summary, which begins with the same words,
  // and the refusal just made.
  EXPECT_EQ(count(text, warning), 3u) << text;
  EXPECT_NE(text.find("[test] avant la rafale"), std::string::npos);
}
