// `deploys_fetch` against a provider that answers after 50 ms, beside its floor.
//
//   5 targets with 3 followed branches each, every branch found at the second git host: 30
//   sequential requests to a loopback TLS server (test CA made at run time; the CA file is the
//   system bundle plus the test CA, as a user would set it). Measured in one run:
//   - the floor: the same 30 requests by a bare libcurl loop, a new handle each;
//   - `deploys_fetch` through the command layer (vault reads, key choice, files, mapping).
//   Each is run 7 times; medians are reported, with the cost per request past the 50 ms wait.
//
// Run: build/bench/bench_deploys

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fake_https.hpp"
#include "harness.hpp"
#include "keyring.hpp"
#include "net/https.hpp"
#include "projects/prefs.hpp"
#include "vault/vault.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pm::json;
namespace fs = std::filesystem;

std::string answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::size_t sink(char*, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(size * n, ' ');
  return size * n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  pm::test::use_test_keyring();
  pm::test::TempDir certs;
  pm::test::TestCerts::make(certs.path, "bench");
  fs::path bundle = certs.path / "bundle.pem";
  {
    std::ofstream out(bundle, std::ios::binary);
    std::ifstream sys("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    out << sys.rdbuf();
    std::ifstream ca(certs.path / "bench-ca.pem", std::ios::binary);
    out << "\n" << ca.rdbuf();
  }
  pm::test::FakeHttpServer server((certs.path / "bench.pem").string(), (certs.path / "bench.key").string());
  server.delay = std::chrono::milliseconds(50);
  const std::string empty = answer(R"({"deployments":[]})");
  const std::string found = answer(
      R"({"deployments":[{"uid":"dpl_1","readyState":"READY","target":"production","url":"x.vercel.app","created":1700000000000,"meta":{"gitlabCommitRef":"main","gitlabCommitSha":"abc","gitlabCommitMessage":"m"}}]})");
  server.respond = [&](const std::string& req) { return req.find("meta-github") != std::string::npos ? empty : found; };

  pm::test::ProjectHarness p;
  auto& h = p.h;
  (void)pm::prefs_write(*h.app, "vercel.base", server.url());
  (void)pm::prefs_write(*h.app, pm::net::kCaFilePref, bundle.string());
  (void)pm::store_deploy_token("1", "bench-token");
  pm::test::write_file(h.config_dir() / "deploy-keys.json", R"([{"id":"1","provider":"vercel","label":"me"}])");
  json targets = json::array();
  std::vector<std::string> urls;
  for (int t = 0; t < 5; ++t) {
    targets.push_back({{"id", "t" + std::to_string(t)},
                       {"provider", "vercel"},
                       {"name", "n"},
                       {"project", "prj_" + std::to_string(t)},
                       {"branches", {"main", "dev", "feature/x"}}});
    for (const char* b : {"main", "dev", "feature%2Fx"})
      for (const char* host : {"github", "gitlab"})
        urls.push_back(server.url() + "/v6/deployments?projectId=prj_" + std::to_string(t) + "&limit=1&meta-" + host +
                       "CommitRef=" + b);
  }
  pm::test::write_file(p.root / ".pellow-marsk" / "deploys.json", targets.dump(2));

  std::vector<double> floor_runs, fetch_runs;
  for (int run = 0; run < 7; ++run) {
    auto t0 = Clock::now();
    for (const auto& url : urls) {
      CURL* c = curl_easy_init();
      std::string body;
      curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(c) != CURLE_OK) std::fprintf(stderr, "floor request failed\n");
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    }
    floor_runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    std::string report = h.text("deploys_fetch", {{"projectId", p.id}});
    fetch_runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto parsed = json::parse(report, nullptr, false);
    if (parsed.is_discarded() || parsed["list"].size() != 15 || !parsed["errors"].empty()) {
      std::fprintf(stderr, "unexpected report: %s\n", report.substr(0, 300).c_str());
      pm::test::stop_test_keyring();
      return 1;
    }
  }
  double floor_ms = median(floor_runs), fetch_ms = median(fetch_runs);
  std::printf("requests per run:        %zu (server waits 50 ms each)\n", urls.size());
  std::printf("floor (bare libcurl):    %.1f ms, %.2f ms per request past 50 ms\n", floor_ms,
              floor_ms / urls.size() - 50.0);
  std::printf("deploys_fetch:           %.1f ms, %.2f ms per request past 50 ms (target < 10)\n", fetch_ms,
              fetch_ms / urls.size() - 50.0);
  std::printf("overhead over the floor: %.2f ms per request\n", (fetch_ms - floor_ms) / urls.size());
  pm::test::stop_test_keyring();
  return 0;
}
