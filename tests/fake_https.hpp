#pragma once
// A loopback HTTP(S) server for tests of outside services: it answers each connection with
// scripted bytes, records the requests it read, and can stay silent or stop half-way through a
// body. The test CA and server certificates are made at test time with the openssl tool.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pm::test {

struct TestCerts {
  // Writes <dir>/<name>-ca.pem, and <dir>/<name>.pem + <name>.key for 127.0.0.1 and localhost.
  static void make(const std::filesystem::path& dir, const std::string& name);
};

class FakeHttpServer {
 public:
  enum class Mode {
    Respond,   // send `response`, then close
    Silent,    // read the request, then say nothing until stopped
    SlowBody,  // send `response` (headers and part of a body), then wait until stopped
  };
  // TLS when cert and key are given; plain http otherwise.
  FakeHttpServer(std::string cert = "", std::string key = "");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>" or "http://…"
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests();

  Mode mode = Mode::Respond;
  std::string response;
  // When set, answers each request (headers and body as read) in place of `response`.
  std::function<std::string(const std::string& request)> respond;
  std::chrono::milliseconds delay{0};  // waited before answering

 private:
  void serve();
  void handle(int fd);

  std::string cert_, key_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port that nothing listens on.
int closed_port();

}  // namespace pm::test
