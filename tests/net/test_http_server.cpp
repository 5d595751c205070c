/*
 * Runs the HTTP server inside the test process and talks to it over loopback sockets, so that
 * malformed, oversized and unfinished requests arrive byte for byte. `started` binds and starts a
 * server with the `echo` handler, and a `Client` connects to the port it reports. The tests then
 * compare the raw answer text, and where the server should hang up they rely on the read returning
 * at the close. What they cover is several requests on one connection, the size limits, the cap on
 * connections and the time limits.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/http_server.hpp"
#include "net/https.hpp"

using namespace pm;

namespace {

// A raw client: what it writes goes out as written, and it reads until the server closes or
// nothing comes for `quiet`.
struct Client {
  int fd = -1;
  // A failed connect is recorded without throwing, so the test goes on and its later checks fail
  // too.
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  // The kernel may take only part of the bytes, so the loop resumes at `at` until all are sent.
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the test program.
  void send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close before taking it all
      at += static_cast<std::size_t>(n);
    }
  }
  // `quiet` limits each wait, not the whole read: every chunk that arrives starts it afresh. A
  // close, an error and a silence all return what has been gathered, so a test that must tell a
  // close from a silence has to measure the time.
  std::string read(std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// The caller holds the returned pointer while its clients use the server. The handler is moved in,
// and the port is known only after the bind.
std::shared_ptr<net::HttpServer> started(const net::HttpServerOptions& options, net::HttpHandler handler) {
  auto server = net::HttpServer::bind(options);
  EXPECT_TRUE(server.ok()) << server.error();
  EXPECT_TRUE((*server)->start(std::move(handler)).ok());
  return *server;
}

// Answers each request with its method, target and body as read with a cap of 8 bytes.
net::HttpReply echo(net::HttpExchange& x) {
  // The cap counts body bytes after chunks are joined: "abcde" sent as 3 + 2 passes, while 9
  // declared bytes or two chunks of 5 give 413.
  auto body = x.read_body(8);
  if (body.status == net::BodyStatus::TooLarge) return {413, {}, "too large", false};
  if (body.status != net::BodyStatus::Ok) return {400, {}, "unread", false};
  return {200, {{"Content-Type", "text/plain"}}, x.method() + " " + x.target() + " " + body.bytes, false};
}

// Without a line end `find` gives npos and the whole answer is returned, so an empty answer yields
// "".
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace

TEST(HttpServer, AnswersRequestsInTurnOnOneConnection) {
  auto server = started({}, echo);
  Client c(server->port());
  // The three requests are sent without waiting for answers, so the server may already hold the
  // next one while it answers the last. Each body must be consumed exactly, or its leftover bytes
  // would be read as the next request line.
  c.send("GET /a?x=%20 HTTP/1.1\r\nHost: l\r\n\r\n");
  c.send("POST /b HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  c.send("PUT /c HTTP/1.1\r\nHost: l\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  auto answers = c.read();
  // The GET has no body, so the echoed text ends with the blank that follows the target.
  EXPECT_NE(answers.find("\r\n\r\nGET /a?x=%20 "), std::string::npos) << answers;
  EXPECT_NE(answers.find("\r\n\r\nPOST /b abcde"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\nPUT /c hi")) << answers;
  // The program's own client reads it too.
  net::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/d";
  auto out = net::http_fetch(r);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.body, "GET /d ");
}

TEST(HttpServer, RefusesWhatIsOverItsLimitsWithTheirStatus) {
  net::HttpServerOptions options;
  // The first case sends a 2000-byte header value, which alone exceeds these 1024 bytes.
  options.header_limit = 1024;
  // Shapes only the answers the server makes itself, as "431: request header block too large". The
  // 413 cases end in a plain "too large" because that reply comes from `echo`.
  options.refusal = [](int status, const std::string& reason) {
    return net::HttpReply{status, {}, std::to_string(status) + ": " + reason, true};
  };
  auto server = started(options, echo);
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    // An empty string matches the end of any answer, so for the malformed request line the status
    // and the Connection header are what is checked.
    const char* body;  // the end of the answer
  } cases[] = {
      {"a header block over the limit", "GET / HTTP/1.1\r\nHost: l\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431: request header block too large"},
      {"a declared body over the handler's cap", "POST / HTTP/1.1\r\nHost: l\r\nContent-Length: 9\r\n\r\n123456789",
       "HTTP/1.1 413 Payload Too Large", "too large"},
      {"a chunked body over the handler's cap",
       "POST / HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "too large"},
      {"a request line that is no HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    Client client(server->port());
    client.send(c.request);
    auto answer = client.read();
    EXPECT_EQ(status_of(answer), c.status) << c.what << "\n" << answer;
    EXPECT_TRUE(answer.ends_with(c.body)) << c.what << "\n" << answer;
    // Each of these ends the connection: the read above returned because the server closed.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what << "\n" << answer;
  }
}

TEST(HttpServer, AConnectionOverTheCapGets503AtOnceAndTheNextAfterACloseIsServed) {
  net::HttpServerOptions options;
  // One silent connection is enough to fill the server. The header limit of 5 seconds keeps that
  // idle client connected while the second one is tried.
  options.max_connections = 1;
  options.header_timeout = std::chrono::milliseconds(5000);
  auto server = started(options, echo);
  auto first = std::make_unique<Client>(server->port());
  // The first is admitted once the server has taken it.
  for (int i = 0; i < 200 && server->live_connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts at most about 2 seconds (200 steps of 10 ms). Going on before the first
  // client is counted could let the second take the only place.
  ASSERT_EQ(server->live_connections(), 1u);
  {
    // This client sends nothing: the 503 must come on connecting, not in answer to a request.
    Client second(server->port());
    EXPECT_EQ(status_of(second.read()), "HTTP/1.1 503 Service Unavailable");
  }
  // Destroying the client closes its socket. The count must fall to 0 before the third connects,
  // or that one could be met with a 503 as well.
  first.reset();
  for (int i = 0; i < 200 && server->live_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Client third(server->port());
  third.send("GET /again HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(third.read().ends_with("GET /again ")) << "served once the first closed";
}

TEST(HttpServer, AnIdleOrSlowClientIsLetGoAtTheLimit) {
  net::HttpServerOptions options;
  // Both limits lie far below the 5 seconds the client waits in silence. A read that ends within 4
  // seconds therefore ended because the server closed, not because the client gave up.
  options.header_timeout = std::chrono::milliseconds(300);
  options.body_timeout = std::chrono::milliseconds(300);
  auto server = started(options, echo);
  struct Case {
    const char* what;
    std::string sent;
    const char* status;  // "" when the server closes without a word
  } cases[] = {
      {"no request at all", "", ""},
      {"half a header block", "GET / HTTP/1.1\r\nHost:", ""},
      // The limit closes the connection: there is no answer to write any more.
      {"a body that stops short", "POST / HTTP/1.1\r\nHost: l\r\nContent-Length: 6\r\n\r\nabc", ""},
  };
  for (const auto& c : cases) {
    Client client(server->port());
    client.send(c.sent);
    auto start = std::chrono::steady_clock::now();
    auto answer = client.read(std::chrono::milliseconds(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.what;
    EXPECT_EQ(status_of(answer), c.status) << c.what << "\n" << answer;
  }
}
