/*
 * Runs a small HTTP or HTTPS server on loopback, with a throwaway CA and server certificate made
 * by shell commands. One background thread takes connections in turn: it reads a request, records
 * it, waits out the delay, then answers as the mode says. The mutex guards the recorded requests,
 * which the test's thread copies out, and an atomic stop flag ends the waiting loops. Since
 * connections are served one after another, a held one keeps later ones queued.
 */
#include "fake_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace pm::test {
namespace {

int loopback_listener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero here, so bind lets the kernel pick a free one, and getsockname below reads
  // back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

void TestCerts::make(const std::filesystem::path& dir, const std::string& name) {
  std::string d = dir.string() + "/" + name;
  std::string q = " 2>/dev/null";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
      " test CA' -keyout '" + d + "-ca.key' -out '" + d + "-ca.pem'" + q);
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout '" + d +
      ".key' -out '" + d + ".csr'" + q);
  run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > '" + d + ".ext'");
  run("openssl x509 -req -days 2 -in '" + d + ".csr' -CA '" + d + "-ca.pem' -CAkey '" + d +
      "-ca.key' -CAcreateserial -extfile '" + d + ".ext' -out '" + d + ".pem'" + q);
}

int closed_port() {
  int port = 0;
  int fd = loopback_listener(port);
  ::close(fd);
  return port;
}

FakeHttpServer::FakeHttpServer(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {
  if (!cert_.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
    ctx_ = ctx;
  }
  listen_fd_ = loopback_listener(port_);
  // Started last, because serve() reads the listening socket and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  // Joined before the socket and context are released, since the thread still uses both.
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FakeHttpServer::url() const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeHttpServer::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice the stop flag even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // A receive gives up after five quiet seconds, so a stalled client cannot hold the only
    // serving thread, and the destructor's join, for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void FakeHttpServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  auto recv_some = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : int(::recv(fd, buf, n, 0)); };
  // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished
  // plain-HTTP client into an error instead of a SIGPIPE.
  auto send_all = [&](const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      int n = ssl ? SSL_write(ssl, bytes.data() + off, int(bytes.size() - off))
                  : int(::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return;
      off += std::size_t(n);
    }
  };
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = recv_some(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, std::size_t(n));
  }
  // The body, as long as Content-Length says.
  if (auto end = request.find("\r\n\r\n"); end != std::string::npos) {
    std::size_t want = 0;
    std::string head = request.substr(0, end);
    // Header names are case-insensitive, so the search uses a lowercased copy and the recorded
    // request keeps its spelling.
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      want = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // With the blank line found at 40 and a length of 5, reading goes on until 49 bytes are held;
    // body bytes that came with the headers count.
    while (request.size() < end + 4 + want) {
      int n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, std::size_t(n));
    }
  }
  {
    // Recorded before answering, so a client that has its answer will find its request in
    // requests().
    std::lock_guard lock(m_);
    requests_.push_back(request);
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (mode != Mode::Silent) send_all(respond ? respond(request) : response);
  if (mode != Mode::Respond)
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace pm::test
