#pragma once
// Talking to the program's MCP server in tests: raw HTTP over a loopback socket, for exact
// bytes and broken requests, and the official SDK client run by Node for the real peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "harness.hpp"
#include "mcp/server.hpp"
#include "platform/process.hpp"

namespace pm::test {

struct RawReply {
  int status = 0;  // 0: the connection closed before an answer
  std::string head;
  std::string body;
  // The value of the first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string name) const {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    name = lower(name);
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      auto end = head.find("\r\n", pos + 2);
      auto line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
      }
      pos = end;
    }
    return std::nullopt;
  }
};

class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending side only: the answer can still be read.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads one answer (its body by Content-Length); status 0 when the peer closed first.
  RawReply read_reply(int timeout_ms = 10000) {
    RawReply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return r;
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    while (buf_.size() < length)
      if (!fill(timeout_ms)) break;
    r.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return r;
  }
  // True when the server closes the connection within the time.
  bool closed_by_peer(int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c[512];
        auto n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return true;
        buf_.append(c, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c[65536];
    auto n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::string http_request(const std::string& method, const std::string& target, std::uint16_t port,
                                const std::string& body,
                                const std::vector<std::string>& headers = {"Content-Type: application/json"}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// One request on a fresh connection.
inline RawReply http_once(std::uint16_t port, const std::string& request) {
  RawConn c(port);
  c.send(request);
  return c.read_reply();
}

inline RawReply post(std::uint16_t port, const std::string& target, const std::string& body,
                     const std::vector<std::string>& headers = {"Content-Type: application/json"}) {
  return http_once(port, http_request("POST", target, port, body, headers));
}

// The path of an address "http://127.0.0.1:<port>/mcp/<token>".
// A refusal of the server: a JSON-RPC error object with `code`, a reason and a null id. Answers
// the error member (empty when the body is not such an object).
inline json expect_refusal(const RawReply& r, int code, const std::string& what) {
  EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
  auto parsed = parse_lenient(r.body);
  EXPECT_TRUE(parsed.ok()) << what << ": " << r.body;
  if (!parsed.ok() || !parsed->is_object()) return json::object();
  EXPECT_EQ(parsed->value("jsonrpc", ""), "2.0") << what;
  EXPECT_TRUE(parsed->contains("id") && (*parsed)["id"].is_null()) << what << ": " << r.body;
  json error = parsed->value("error", json::object());
  EXPECT_EQ(error.value("code", 0), code) << what << ": " << r.body;
  EXPECT_FALSE(error.value("message", "").empty()) << what << ": " << r.body;
  return error;
}

inline std::string url_path(const std::string& url) { return url.substr(url.find('/', 7)); }

inline fs::path peers_dir() { return fs::path(__FILE__).parent_path() / "peers"; }

// Runs the SDK client script against `url` with the steps; its printed report.
inline json run_sdk(const std::string& url, const json& steps) {
  proc::SpawnSpec spec;
  spec.program = "node";
  spec.argv = {"node", "mcp_client.mjs", url};
  spec.cwd = peers_dir();
  spec.env_set = {{"PM_MCP_STEPS", steps.dump()}};
  spec.err = proc::Output::Null;  // the script reports its own failures on standard output
  auto spawned = proc::spawn(spec);
  if (!spawned.ok()) return json{{"fatal", spawned.error()}};
  std::string line, last, all;
  {
    proc::LineReader reader(spawned->out.release(), 65536, 16 * 1024 * 1024);
    while (reader.next(line)) {
      all += line + "\n";
      if (!line.empty() && line.front() == '{') last = line;
    }
  }
  proc::wait_child(spawned->pid);
  auto report = json::parse(last, nullptr, false);
  if (report.is_discarded()) return json{{"fatal", all}};
  return report;
}

}  // namespace pm::test
