/*
 * Builds the application context from constants fixed at build time and answers asset requests out
 * of it. A request path is percent-decoded and matched against the embedded table, and the entry
 * found is decompressed and given a MIME type. An HTML document also gets a random nonce, written
 * both into its body and into the policy composed from the context's directives, so the two have
 * to be made together. No state is kept here between calls.
 */
#include "core/context.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "context_config.hpp"
#include "core/text.hpp"
#include "identity.hpp"
#include "policy.hpp"

namespace pm {

namespace {
// Outside a test build the environment is not read at all. In one, a variable that is set but
// empty counts as unset, so the built value stands.
std::string test_override(const char* name, const char* built) {
  if (!context_config::kTestBuild) return built;
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(built);
}
}  // namespace

std::string update_origin() { return test_override("PM_UPDATE_ORIGIN", context_config::kUpdateOrigin); }
std::string updater_pubkey() { return test_override("PM_UPDATER_PUBKEY", context_config::kUpdaterPubkey); }

// The asset table and the icons are spans, so copying them copies no data: the arrays behind them
// must outlive the context.
AppContext build_app_context(const EmbeddedPage& page, std::span<const WindowIcon> window_icons) {
  AppContext c;
  c.product = identity::kProduct;
  c.version = identity::kVersion;
  c.identifier = identity::kIdentifier;
  c.description = identity::kDescription;
  c.dev_build = context_config::kDevBuild;
  c.dev_url = context_config::kDevUrl;
  c.page = page;
  c.window_icons = window_icons;
  for (const auto& d : policy::kDirectives) {
    std::string sources(d.sources);
    // The origin goes through update_origin() here as for the endpoint below, so a test override
    // changes the policy and the updater together.
    if (d.name == "connect-src") sources += " " + update_origin();
    c.directives.emplace_back(std::string(d.name), sources);
  }
  c.updater.endpoints = {update_origin() + "/releases/latest.json"};
  c.updater.pubkey = updater_pubkey();
  c.updater.install_mode = "passive";
  return c;
}

namespace {

const EmbeddedAsset* find_asset(const AppContext& ctx, std::string_view key) {
  for (const auto& a : ctx.page.assets)
    if (key == a.key) return &a;
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded output is not decoded again: "%2541" gives "%41". An escape that is cut
// short or has a non-hex digit is kept as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void add_sources(std::string& sources, const std::vector<std::string>& more) {
  // "'self'" stays first, whatever the configured list says.
  if (sources.find("'self'") == std::string::npos) sources = "'self' " + sources;
  for (const auto& s : more) sources += " " + s;
}

// The search resumes after the inserted text, so a replacement that contains the pattern cannot
// loop. `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool is_html(std::string_view key) { return ends_with(key, ".html") || ends_with(key, ".htm"); }

}  // namespace

std::string fresh_nonce() {
  // A failing generator is asked again, so this initial zero is not handed out as a nonce.
  std::uint64_t n = 0;
  // OpenSSL's generator, seeded from the system: core stays free of system calls.
  while (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
  }
  return std::to_string(n);
}

std::string document_policy(const AppContext& ctx, const std::string& document_key, const std::string& nonce) {
  std::string out;
  for (const auto& [name, configured] : ctx.directives) {
    std::string sources = configured;
    if (name == "script-src") {
      // A copy, extended with the inline hashes of this document alone: scripts inlined in another
      // document are not admitted here.
      std::vector<std::string> hashes = ctx.page.script_hashes;
      for (const auto& [doc, list] : ctx.page.inline_hashes)
        if (doc == document_key) hashes.insert(hashes.end(), list.begin(), list.end());
      add_sources(sources, hashes);
    } else if (name == "style-src") {
      add_sources(sources, {"'nonce-" + nonce + "'"});
    }
    if (!out.empty()) out += "; ";
    out += name + " " + sources;
  }
  return out;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  std::size_t size = out.size();
  // `size` goes in as the buffer's capacity and comes back as the bytes written. A stream longer
  // than raw_size makes the decoder fail; a shorter one is caught by comparing the sizes.
  auto r = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size)
    return Err(std::string("cannot decompress ") + asset.key);
  return out;
}

std::string guess_mime(std::string_view path, std::string_view content) {
  static const std::pair<const char*, const char*> by_ext[] = {
      {".html", "text/html"},       {".htm", "text/html"},    {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},    {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"},         {".txt", "text/plain"},   {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  std::string lower = to_lower(path);
  for (const auto& [ext, mime] : by_ext)
    if (ends_with(lower, ext)) return mime;
  auto starts = [&](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  // The length is checked first because substr(8, 4) throws on content shorter than 8 bytes.
  if (starts("RIFF") && content.size() >= 12 && content.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("<!doctype html") || starts("<!DOCTYPE html")) return "text/html";
  return "application/octet-stream";
}

// For "/settings/" the exact key is tried, then "/settings.html", "/settings/index.html" and
// "/index.html". An unknown path thus gets the index page, and the error is left for a table
// without one.
Result<ServedAsset> serve_asset(const AppContext& ctx, std::string_view raw_path) {
  std::string path = percent_decode(raw_path);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  std::string trimmed = key;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const EmbeddedAsset* asset = find_asset(ctx, key);
  for (const auto& candidate : {trimmed + ".html", trimmed + "/index.html", std::string("/index.html")}) {
    if (asset) break;
    asset = find_asset(ctx, candidate);
  }
  if (!asset) return Err("asset not found: " + key);
  ServedAsset out;
  // The matched entry's key, not the requested path, picks the type and the inline hashes, as a
  // fallback may have answered.
  out.key = asset->key;
  out.body = TRY(decompress_asset(*asset));
  out.mime = guess_mime(out.key, out.body);
  if (is_html(out.key)) {
    auto nonce = fresh_nonce();
    replace_all(out.body, kStyleNoncePlaceholder, nonce);
    out.csp = document_policy(ctx, out.key, nonce);
  }
  return out;
}

bool plugin_command_allowed(std::string_view name) {
  return std::find(policy::kAllowedPluginCommands.begin(), policy::kAllowedPluginCommands.end(), name) !=
         policy::kAllowedPluginCommands.end();
}

}  // namespace pm
