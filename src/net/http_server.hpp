#pragma once
// A loopback HTTP/1.1 server on Boost.Beast: Beast parses and frames, we own connections and
// threads. One thread per connection, its requests answered in turn (keep-alive); the body of
// a request is read only when the handler asks for it, with the handler's own cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/budget.hpp"
#include "core/result.hpp"

namespace pm::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool close = false;  // end the connection after this answer
};

// Busy: the memory budget cannot take the body now (answer 503).
enum class BodyStatus { Ok, TooLarge, Failed, Busy };

struct BodyRead {
  BodyStatus status = BodyStatus::Ok;
  std::string bytes;
};

// One request once its header block is in; the body is read on demand.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;  // as received: path and query, undecoded
  virtual const HeaderList& headers() const = 0;  // in order, names as sent
  // The whole body, declared or chunked, at most `limit` bytes. With a memory budget, the body
  // (its declared length, or `limit` when chunked) times the server's body weight is held from
  // it until the exchange ends. After anything but Ok the connection closes with the answer.
  virtual BodyRead read_body(std::size_t limit) = 0;
  // True once the client has closed its side or reset the connection; never blocks.
  virtual bool peer_closed() = 0;
};

using HttpHandler = std::function<HttpReply(HttpExchange&)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one
  std::size_t max_connections = 256;
  // Descriptors kept for the rest of the program: a connection is taken only while more than
  // these (and its own) are left; past that it gets 503.
  std::size_t descriptor_reserve = 64;
  // What bodies read and parsed at once may hold; each is charged its size times the weight
  // (the body and the value made of it).
  std::shared_ptr<MemoryBudget> budget;
  std::size_t body_weight = 1;
  std::size_t header_limit = 16 * 1024;
  std::chrono::milliseconds header_timeout{30000};  // also the idle wait between requests
  std::chrono::milliseconds body_timeout{30000};
  std::string log_target = "app_lib::net";
  std::string log_prefix = "[http] ";
  // The answer to a request the server itself refuses (a header block too large, bad framing,
  // no room for the connection): the status stays, the body says why. Empty without it.
  std::function<HttpReply(int status, const std::string& reason)> refusal;
};

class HttpServer {
 public:
  // Binds and listens; the error is the system's own text.
  static Result<std::shared_ptr<HttpServer>> bind(const HttpServerOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Starts the accept loop on a thread of its own.
  Result<void> start(HttpHandler handler);
  // Ends the accept loop and closes the listening socket; connections in flight run out on
  // their own.
  void stop();
  // Connections being served now.
  std::size_t live_connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pm::net
