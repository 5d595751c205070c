#pragma once
// The one HTTPS client of the program's outside services (libcurl): a new handle per call, peer
// and host always verified, redirects never followed, plain http only to a loopback host, one
// limit for the whole call and a cap on the answer's body.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::net {

inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;                           // sent as given; values may be secrets and are never logged or reported
  std::string body;                          // sent when not empty
  std::chrono::milliseconds timeout{15000};  // the whole exchange, resolution to the body's end
  std::string ca_file;                       // a CA bundle trusted in place of the system's; empty: the system's
  std::size_t max_body = kMaxBodyBytes;
  // When set, the answer's body goes here chunk by chunk (with the status and the headers known
  // so far) instead of into `body`; false stops the transfer. `max_body` still caps the total.
  std::function<bool(long status, const Headers& headers, std::string_view chunk)> body_sink;
};

enum class HttpFailure {
  None,
  Refused,      // the address was refused before any connection (scheme, host, syntax)
  Unreachable,  // no status and headers: resolution, connection, TLS, the limit
  BadBody,      // the status came but the body did not: read error, the limit, over the cap
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::None;
  std::string error;  // what went wrong, for logs; holds no header value
  long status = 0;    // any status, 3xx included: nothing is followed
  Headers headers;    // names lower-cased, the final answer's only
  std::string body;
  bool ok() const { return failure == HttpFailure::None; }
};

// Whether the client may connect to `url` at all: https to any host, http only to a loopback
// host (localhost, 127.0.0.0/8, ::1). Answers the refusal's reason, empty when allowed.
std::string refuse_url(std::string_view url);

HttpResponse http_fetch(const HttpRequest& request);

// The status's reason phrase from the IANA registry; nothing for a code it does not name.
std::string_view reason_phrase(long status);
// "<code> <phrase>", or "<code> <unknown status code>".
std::string status_line(long status);

// An outside service's settings: its base address, the whole-call limit and the CA bundle, each
// an application preference read at every call (an empty or unusable value means the default).
// Keys: "<name>.base", "<name>.timeoutMs", and "net.caFile" shared by every service.
struct OutsideService {
  std::string_view name;
  std::string_view default_base;
  std::chrono::milliseconds default_timeout;
};

struct ServiceSettings {
  std::string base;  // without a trailing "/"
  std::chrono::milliseconds timeout;
  std::string ca_file;
};

inline constexpr const char* kCaFilePref = "net.caFile";

using PrefReader = std::function<std::string(const std::string& key)>;
ServiceSettings service_settings(const OutsideService& service, const PrefReader& read_pref);

// A request to `path` of the service, with its limit and CA bundle.
HttpRequest service_request(const ServiceSettings& settings, std::string_view path);

}  // namespace pm::net
