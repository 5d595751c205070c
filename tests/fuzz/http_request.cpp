// The loopback HTTP server's request reading (the MCP endpoint's front): any bytes a client sends
// get a well-formed answer or a closed connection, never a crash, a hang or a connection left
// open once the client is gone. The handler asks for the body, as the MCP endpoint does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "fuzz.hpp"
#include "net/http_server.hpp"

using namespace pm;

namespace {

std::shared_ptr<net::HttpServer> server() {
  static std::shared_ptr<net::HttpServer> s = [] {
    net::HttpServerOptions options;
    options.header_limit = 4096;
    options.header_timeout = std::chrono::milliseconds(2000);
    options.body_timeout = std::chrono::milliseconds(2000);
    options.budget = std::make_shared<MemoryBudget>(64 * 1024);
    options.body_weight = 8;
    auto bound = net::HttpServer::bind(options);
    FUZZ_CHECK(bound.ok(), "cannot bind the server");
    auto srv = bound.release_value();
    auto started = srv->start([](net::HttpExchange& ex) {
      net::HttpReply reply;
      auto body = ex.read_body(1024);
      reply.status = body.status == net::BodyStatus::Ok ? 200 : body.status == net::BodyStatus::Busy ? 503 : 413;
      // Read as the MCP endpoint reads a body: nesting and memory bounded.
      if (reply.status == 200 && !body.bytes.empty())
        reply.status =
            parse_json(body.bytes, ParseLimits{.keep_last_duplicate = true, .max_memory = 64 * 1024}).ok() ? 200 : 400;
      reply.body = ex.method() + " " + ex.target() + " " + std::to_string(body.bytes.size());
      return reply;
    });
    FUZZ_CHECK(started.ok(), "cannot start the server");
    return srv;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto srv = server();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(srv->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (connected != 0 && errno == EINTR) {
    // Interrupted, the connection goes on by itself: wait for it and take its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
  }
  FUZZ_CHECK(connected == 0, "cannot connect");
  // A peer that stops reading its answers is fine: a failed write here is not a finding.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    FUZZ_CHECK(left > 0, "the server neither answered nor closed");
    // libFuzzer's time-out alarm lands on this thread now and then: a signal, not a silent server.
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    FUZZ_CHECK(ready > 0, "the server neither answered nor closed");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty()) FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0, "an answer without a status line");
  // The connection's thread ends with it: at once, but a loaded machine may take a while to run
  // it, so only a thread still there after the server's own time-outs is a finding.
  auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (srv->live_connections() > 0 && std::chrono::steady_clock::now() < gone_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  FUZZ_CHECK(srv->live_connections() == 0, "a connection outlived its client");
  return 0;
}
