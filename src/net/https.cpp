/*
 * Carries out one HTTP request with libcurl and turns each outcome into an HttpResponse, either
 * the answer or a failure kind with a text. A service call runs service_settings, then
 * service_request, then http_fetch, which asks refuse_url before it makes a handle. While
 * curl_easy_perform blocks, on_header and on_body run on the same thread and write into an
 * Exchange on http_fetch's stack; its flags later decide which failure is reported. Two things
 * outlive a call: curl's global setup behind a once flag, and the parsed trust stores behind a
 * mutex.
 */
#include "net/https.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace pm::net {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  unsigned first = 0;
  while (i <= host.size()) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) v = v * 10 + (host[i++] - '0');
    if (i == start || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4 && first == 127;
}

// Compares the text only and resolves nothing: localhost.example.com does not match. Both
// spellings of ::1 are listed because curl's URL parser gives an IPv6 host with its brackets.
bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  return h == "localhost" || h == "[::1]" || h == "::1" || is_ipv4_loopback(h);
}

// Has to come before any other curl call here; the once flag keeps threads that make their first
// calls together from running the setup twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What http_fetch shares with the two callbacks through curl's user pointers, so it must outlive
// curl_easy_perform. received counts bytes only when a sink takes them; otherwise the size of
// out->body serves.
struct Exchange {
  HttpResponse* out;
  std::size_t max_body;
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  std::size_t received = 0;
  bool headers_done = false;
  bool over_cap = false;
  bool sink_stopped = false;
};

// Curl calls this once per header line, the status line and the closing blank line included. A
// return other than size * n would abort the transfer, so a line without a colon is skipped rather
// than refused. "Content-Type: text/html" is stored as content-type and text/html; a repeated
// header gets an entry each time.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer begins (after a 1xx, only the final one's headers are kept).
    x->out->headers.clear();
    x->headers_done = false;
    return size * n;
  }
  if (line.empty()) {
    // The end of a header block; interim 1xx answers are not the answer.
    if (x->out->status == 0 || x->out->status >= 200) x->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    x->out->headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Returning fewer bytes than given makes curl abort with a write error; the flag set just before
// tells http_fetch why. With a cap of 10 and 8 bytes taken, a chunk of 2 passes and one of 3 is
// dropped whole, before the sink sees it.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  x->headers_done = true;
  if (x->request && x->request->body_sink) {
    if (x->received + len > x->max_body) {
      x->over_cap = true;
      return 0;
    }
    x->received += len;
    long status = 0;
    // out->status is filled only after the transfer, so the sink's status is asked from the
    // handle.
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!x->request->body_sink(status, x->out->headers, std::string_view(data, len))) {
      x->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (x->out->body.size() + len > x->max_body) {
    x->over_cap = true;
    return 0;  // aborts the transfer
  }
  x->out->body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Parsing a CA bundle costs more than a loopback TLS handshake, and each call has a new handle.
// The parsed store is kept per file (read again when the file changes) and handed to every new
// TLS context; connections and sessions are still never reused.
struct TrustEntry {
  X509_STORE* store = nullptr;
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
};

// Returns a store with one reference for the caller to free, or null when the file cannot be
// examined or loaded; http_fetch then leaves the bundle to curl.
X509_STORE* trust_store(const std::string& file) {
  static std::mutex m;
  static auto* cache = new std::map<std::string, TrustEntry>();
  std::error_code ec;
  // Time and size are taken before the load: if the file is replaced in between, the older stamp
  // is kept with the newer content, and the next call sees a difference and loads again.
  auto mtime = std::filesystem::last_write_time(file, ec);
  if (ec) return nullptr;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return nullptr;
  std::lock_guard lock(m);
  auto& e = (*cache)[file];
  if (!e.store || e.mtime != mtime || e.size != size) {
    X509_STORE* s = X509_STORE_new();
    if (!s || X509_STORE_load_file(s, file.c_str()) != 1) {
      X509_STORE_free(s);
      return nullptr;
    }
    // Drops only the cache's own reference; a transfer still using the old store holds another.
    if (e.store) X509_STORE_free(e.store);
    e = TrustEntry{s, mtime, size};
  }
  // Counted under the lock, or another thread could replace and free the store before the caller
  // owns it.
  X509_STORE_up_ref(e.store);
  return e.store;
}

// Runs while curl prepares a TLS connection. set1 takes a reference of its own, so freeing the
// SSL_CTX leaves the cached store alive.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Starts from an empty response, so headers and body received before the failure are not handed
// out, and the status is 0 unless http_fetch sets it afterwards.
HttpResponse failed(HttpFailure kind, std::string error) {
  HttpResponse r;
  r.failure = kind;
  r.error = std::move(error);
  return r;
}

}  // namespace

std::string refuse_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return "out of memory";
  std::string text(url);
  // Without flags the parser adds no scheme of its own, so example.com alone is refused here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "not a valid address";
  char* scheme = nullptr;
  char* host = nullptr;
  std::string s, h;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    s = ascii_lower(scheme);
    curl_free(scheme);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    h = host;
    curl_free(host);
  }
  if (h.empty()) return "no host in the address";
  if (s == "https") return {};
  if (s == "http") return is_loopback_host(h) ? std::string() : "plain http is allowed only to a loopback host";
  return "only https addresses are allowed";
}

HttpResponse http_fetch(const HttpRequest& request) {
  global_init();
  if (auto why = refuse_url(request.url); !why.empty()) return failed(HttpFailure::Refused, why);
  // A header value with a line break would smuggle in headers of its own.
  for (const auto& [name, value] : request.headers)
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return failed(HttpFailure::Refused, "header " + name + " holds a line break");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failed(HttpFailure::Unreachable, "cannot start the HTTP client");
  CURL* c = curl.get();

  curl_slist* raw = nullptr;
  auto given = [&](std::string_view header) {
    for (const auto& h : request.headers)
      if (ascii_lower(h.first) == header) return true;
    return false;
  };
  for (const auto& [name, value] : request.headers) {
    // Curl takes "Name:" as an order to drop that header; "Name;" is its form for sending one with
    // an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // Only the caller's headers go out, besides Host and Content-Length: none of curl's own
  // (Accept, Expect: 100-continue, a form Content-Type).
  for (const char* own : {"accept", "expect", "content-type"})
    if (!given(own)) raw = curl_slist_append(raw, (std::string(own) + ":").c_str());
  // Curl keeps only the pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  HttpResponse out;
  Exchange x{&out, request.max_body};
  x.request = &request;
  x.handle = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file = request.ca_file;
  if (ca_file.empty()) {
    char* built_in = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in) ca_file = built_in;
  }
  std::unique_ptr<X509_STORE, StoreDeleter> trusted(ca_file.empty() ? nullptr : trust_store(ca_file));
  if (trusted && curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK) {
    // Only the given bundle is trusted, through the kept store.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, trusted.get());
    // Cleared so that curl does not parse a bundle itself before on_ssl_ctx swaps in the store.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else if (!request.ca_file.empty()) {
    // A named bundle that could not be loaded is still given to curl, so the call fails on it
    // instead of trusting the system's set.
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);  // only the given bundle is trusted
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // refuse_url let the address through, so an http scheme here means a loopback host; the empty
  // string also overrides proxies set in the environment.
  if (refuse_url(request.url).empty() && ascii_lower(request.url).rfind("http://", 0) == 0)
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // a loopback address never goes through a proxy
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // POST, PUT and PATCH get a body even when it is empty, so that a Content-Length of 0 is sent;
    // a DELETE without a body goes out with none.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // Curl does not copy these bytes; request outlives the transfer. The explicit size keeps a
      // NUL inside the body from ending it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  if (rc == CURLE_OK) return out;

  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // Both flags are tested before headers_done: a callback that stops the transfer has set
  // headers_done too, and the failure would carry curl's write error text.
  if (x.over_cap) return failed(HttpFailure::BadBody, "the answer is larger than the limit");
  if (x.sink_stopped) {
    auto r = failed(HttpFailure::BadBody, "the transfer was stopped");
    r.status = status;
    return r;
  }
  // The time limit can end in either kind: before the headers it is Unreachable, in mid-body it is
  // BadBody with the status.
  if (x.headers_done && status != 0) {
    auto r = failed(HttpFailure::BadBody, why);
    r.status = status;
    return r;
  }
  return failed(HttpFailure::Unreachable, why);
}

// The views point at string literals and stay valid for good. Codes such as 306, 418 and 509 fall
// to the default and give an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_line(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// An empty reader leaves the defaults. A base of blanks only counts as unset, and trailing slashes
// are cut from the default as well: a base ending in /v1// ends in /v1.
ServiceSettings service_settings(const OutsideService& service, const PrefReader& read_pref) {
  ServiceSettings s{std::string(service.default_base), service.default_timeout, {}};
  std::string name(service.name);
  std::string base = read_pref ? read_pref(name + ".base") : std::string();
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.pop_back();
  if (!base.empty()) s.base = base;
  while (!s.base.empty() && s.base.back() == '/') s.base.pop_back();
  std::string limit = read_pref ? read_pref(name + ".timeoutMs") : std::string();
  // Digits only, at most nine, so the largest value, 999999999, fits a long of 32 bits. "1500"
  // gives 1.5 seconds; "-5", "1.5" and "0" keep the default.
  if (!limit.empty() && limit.size() <= 9 && limit.find_first_not_of("0123456789") == std::string::npos) {
    long ms = std::strtol(limit.c_str(), nullptr, 10);
    if (ms > 0) s.timeout = std::chrono::milliseconds(ms);
  }
  if (read_pref) s.ca_file = read_pref(kCaFilePref);
  return s;
}

// Joins base and path as they are, so path has to bring its leading slash. The address is not
// checked until http_fetch.
HttpRequest service_request(const ServiceSettings& settings, std::string_view path) {
  HttpRequest r;
  r.url = settings.base + std::string(path);
  r.timeout = settings.timeout;
  r.ca_file = settings.ca_file;
  return r;
}

}  // namespace pm::net
