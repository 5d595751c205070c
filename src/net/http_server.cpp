#include "net/http_server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/resources.hpp"

namespace pm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs one asynchronous operation of this connection to its end on the calling thread: the
// stream's expiry timer then bounds it, which blocking calls would not honour.
template <class Start>
error_code run_op(asio::io_context& ioc, Start&& start) {
  error_code result;
  start([&](error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

bool transient_accept_error(const error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case errc::too_many_files_open:
    case errc::too_many_files_open_in_system:
    case errc::no_buffer_space:
    case errc::not_enough_memory:
    case errc::connection_aborted:
    case errc::interrupted:
    case errc::resource_unavailable_try_again:
      return true;
    default:
      return false;
  }
}

const char* const kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// What a served connection holds besides its socket: the loop that runs its operations (an
// epoll descriptor and an event descriptor) and its timer.
constexpr std::size_t kDescriptorsPerConnection = 3;

class Exchange final : public HttpExchange {
 public:
  Exchange(asio::io_context& ioc, beast::tcp_stream& stream, beast::flat_buffer& buffer,
           http::request_parser<http::string_body>& parser, const HttpServerOptions& options)
      : ioc_(ioc), stream_(stream), buffer_(buffer), parser_(parser), options_(options) {
    const auto& req = parser_.get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    for (const auto& field : req) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const HeaderList& headers() const override { return headers_; }

  BodyRead read_body(std::size_t limit) override {
    if (!parser_.is_done()) {
      // A declared length is checked at once; a chunked body against the cap as it comes.
      if (auto declared = parser_.content_length(); declared && *declared > limit) {
        broken_ = true;
        return {BodyStatus::TooLarge, {}};
      }
      if (options_.budget) {
        std::size_t bytes = parser_.content_length() ? static_cast<std::size_t>(*parser_.content_length()) : limit;
        lease_ = options_.budget->take(bytes * options_.body_weight);
        if (!lease_) {
          broken_ = true;
          return {BodyStatus::Busy, {}};
        }
      }
      parser_.body_limit(limit);
      stream_.expires_after(options_.body_timeout);
      // A client that waits for leave to send its body gets it now that the body is wanted.
      if (beast::iequals(parser_.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, 11};
        if (run_op(ioc_, [&](auto&& done) { http::async_write(stream_, go, done); })) {
          broken_ = true;
          return {BodyStatus::Failed, {}};
        }
      }
      error_code ec = run_op(ioc_, [&](auto&& done) { http::async_read(stream_, buffer_, parser_, done); });
      if (ec == http::error::body_limit) {
        broken_ = true;
        return {BodyStatus::TooLarge, {}};
      }
      if (ec) {
        broken_ = true;
        return {BodyStatus::Failed, {}};
      }
    }
    return {BodyStatus::Ok, std::move(parser_.get().body())};
  }

  bool peer_closed() override {
    auto& socket = stream_.socket();
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return true;
    char byte;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    return static_cast<bool>(ec);  // end of stream or reset; a byte waiting is a live client
  }

  bool broken() const { return broken_; }

 private:
  asio::io_context& ioc_;
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  const HttpServerOptions& options_;
  MemoryBudget::Lease lease_;  // what this body may hold, until the exchange ends
  std::string method_, target_;
  HeaderList headers_;
  bool broken_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  HttpServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::thread thread;
  std::mutex stop_m;
  bool stopped = false;
  HttpHandler handler;
  std::atomic<std::size_t> live{0};
  std::uint16_t port = 0;

  // Nothing that goes wrong here may leave the loop without a pending accept or a retry, and
  // nothing may escape: the loop's thread ending would end the program.
  void accept_next() {
    try {
      acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          if (transient_accept_error(ec)) {
            log::warn(self->options.log_target,
                      self->options.log_prefix + "connexion non acceptée (" + ec.message() + ") — nouvel essai");
            self->retry_later();
            return;
          }
          log::error(self->options.log_target, self->options.log_prefix + "écoute interrompue : " + ec.message());
          return;
        }
        try {
          self->admit(std::move(socket));
        } catch (const std::exception& e) {
          log::warn(self->options.log_target, self->options.log_prefix + "connexion refusée : " + e.what());
        }
        self->accept_next();
      });
    } catch (const std::exception& e) {
      log::warn(options.log_target, options.log_prefix + "connexion non acceptée (" + e.what() + ") — nouvel essai");
      retry_later();
    }
  }

  void retry_later() {
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([self = shared_from_this()](error_code wait_ec) {
      if (!wait_ec) self->accept_next();
    });
  }

  // The 503 of a connection that cannot be served, written out once.
  std::string unavailable = kUnavailable;

  void refuse(tcp::socket& socket) {
    error_code ec;
    // A fresh socket's send buffer takes these few bytes at once: the write never waits.
    asio::write(socket, asio::buffer(std::string_view(unavailable)), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // A connection is served on a thread and an event loop of its own, when the connection cap
  // and the descriptors left allow; otherwise it gets 503 at once.
  void admit(tcp::socket socket) {
    if (live.fetch_add(1) >= options.max_connections ||
        descriptors_left() < kDescriptorsPerConnection + options.descriptor_reserve) {
      live.fetch_sub(1);
      refuse(socket);
      log::warn_from("clients " + options.log_target + " · connexions", options.log_target,
                     options.log_prefix + "connexion refusée : trop de connexions à la fois");
      return;
    }
    std::shared_ptr<asio::io_context> conn_ioc;
    std::optional<tcp::socket> own;
    try {
      conn_ioc = std::make_shared<asio::io_context>(1);
      error_code ec;
      auto protocol = socket.local_endpoint(ec).protocol();
      if (ec) throw boost::system::system_error(ec);
      // The socket moves to the connection's own loop, so its waits honour its timer.
      own.emplace(*conn_ioc);
      int fd = socket.release(ec);
      if (ec) throw boost::system::system_error(ec);
      own->assign(protocol, fd, ec);
      if (ec) {
        (void)FileHandle(fd).close();
        throw boost::system::system_error(ec);
      }
    } catch (const std::exception& e) {
      live.fetch_sub(1);
      if (socket.is_open()) refuse(socket);
      log::warn(options.log_target, options.log_prefix + "connexion refusée : " + e.what());
      return;
    }
    try {
      std::thread([self = shared_from_this(), s = std::move(*own), conn_ioc]() mutable {
        try {
          self->serve(std::move(s), *conn_ioc);
        } catch (const std::exception& e) {
          log::error(self->options.log_target, self->options.log_prefix + "connexion en échec : " + e.what());
        } catch (...) {
          log::error(self->options.log_target, self->options.log_prefix + "connexion en échec");
        }
        self->live.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      // The socket was moved into the failed thread's state; it closes with it.
      live.fetch_sub(1);
      log::warn(options.log_target, options.log_prefix + "connexion refusée, fil impossible : " + e.what());
    }
  }

  void serve(tcp::socket socket, asio::io_context& ioc) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      stream.expires_after(options.header_timeout);
      error_code ec = run_op(ioc, [&](auto&& done) { http::async_read_header(stream, buffer, parser, done); });
      if (ec) {
        if (ec == http::error::header_limit)
          answer_and_close(stream, ioc, 431, "request header block too large");
        else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
          answer_and_close(stream, ioc, 400, "malformed HTTP request: " + ec.message());
        break;
      }
      Exchange exchange(ioc, stream, buffer, parser, options);
      HttpReply answer;
      try {
        answer = handler(exchange);
      } catch (const std::exception& e) {
        log::error(options.log_target, options.log_prefix + "requête en échec : " + e.what());
        answer = HttpReply{500, {}, {}, true};
      }
      // A body left unread would be taken for the next request: close instead.
      bool close = answer.close || exchange.broken() || !parser.is_done() || !parser.keep_alive();
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      for (auto& [name, value] : answer.headers) res.insert(name, value);
      res.body() = std::move(answer.body);
      res.keep_alive(!close);
      res.prepare_payload();
      // No content means no length either.
      if (answer.status == 204 || answer.status == 304) res.erase(http::field::content_length);
      stream.expires_after(options.body_timeout);
      ec = run_op(ioc, [&](auto&& done) { http::async_write(stream, res, done); });
      if (ec || close) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  void answer_and_close(beast::tcp_stream& stream, asio::io_context& ioc, int status, const std::string& reason) {
    log::warn_from("clients " + options.log_target + " · " + std::to_string(status), options.log_target,
                   options.log_prefix + "requête refusée (" + std::to_string(status) + ") : " + reason);
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    if (options.refusal) {
      HttpReply answer = options.refusal(status, reason);
      for (auto& [name, value] : answer.headers) res.insert(name, value);
      res.body() = std::move(answer.body);
    }
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(options.body_timeout);
    run_op(ioc, [&](auto&& done) { http::async_write(stream, res, done); });
  }
};

Result<std::shared_ptr<HttpServer>> HttpServer::bind(const HttpServerOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  if (options.refusal) {
    HttpReply answer = options.refusal(503, "too many connections at once — try again later");
    std::string text = "HTTP/1.1 503 Service Unavailable\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    impl->unavailable = std::move(text);
  }
  error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return Err(ec.message());
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Err(ec.message());
  return std::shared_ptr<HttpServer>(new HttpServer(impl));
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::live_connections() const { return impl_->live.load(); }

Result<void> HttpServer::start(HttpHandler handler) {
  impl_->handler = std::move(handler);
  impl_->accept_next();
  try {
    impl_->thread = std::thread([impl = impl_] {
      // A handler that throws would end the loop and, uncaught, the program: log and go on.
      for (;;) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          log::error(impl->options.log_target, impl->options.log_prefix + "boucle d'écoute : " + e.what());
        }
      }
    });
  } catch (const std::system_error& e) {
    return Err(e.what());
  }
  return {};
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->stop_m);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Run the cancelled accept and pause once more, so their handlers let go of the server.
  error_code ec;
  impl_->acceptor.close(ec);
  impl_->retry.cancel();
  impl_->ioc.restart();
  impl_->ioc.run();
}

}  // namespace pm::net
