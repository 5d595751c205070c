#pragma once
// The application context: what is fixed when the program is built and handed to the shell at
// start — identity, the carried page (brotli-compressed), its security policy with the script
// hashes, the shell commands the page may call, and the updater's settings.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace pm {

struct EmbeddedAsset {
  const char* key;  // "/index.html", "/assets/index-<hash>.js", …
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // once decompressed
};

// Made at build time from ui/dist.
struct EmbeddedPage {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" of every script file.
  std::vector<std::string> script_hashes;
  // Per HTML document, the hash sources of its inline scripts.
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;
};

// A window icon: `size` × `size` pixels of straight RGBA, row by row.
struct WindowIcon {
  int size;
  const unsigned char* rgba;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppContext {
  std::string product, version, identifier, description;
  bool dev_build = false;
  std::string dev_url;
  EmbeddedPage page;
  // Every size the icon was drawn at, smallest first; the 32 × 32 one is the default window icon.
  std::span<const WindowIcon> window_icons;
  std::vector<std::pair<std::string, std::string>> directives;
  UpdaterSettings updater;
};

AppContext build_app_context(const EmbeddedPage& page, std::span<const WindowIcon> window_icons = {});

inline constexpr const char* kStyleNoncePlaceholder = "__PM_STYLE_NONCE__";

struct ServedAsset {
  std::string key;  // the table entry that answered
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // HTML documents only
};

// Serves a request path (the query already removed; percent-escapes allowed): the entry, else
// path + ".html", path + "/index.html", then index.html. HTML gets a fresh style nonce and its
// policy.
Result<ServedAsset> serve_asset(const AppContext& ctx, std::string_view path);
// The policy of one HTML document with this nonce.
std::string document_policy(const AppContext& ctx, const std::string& document_key, const std::string& nonce);
// A fresh decimal number from a cryptographic random source.
std::string fresh_nonce();
std::string guess_mime(std::string_view path, std::string_view content);
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The update server's origin and the packages' public key in use: the build's, or in a test build
// the environment's PM_UPDATE_ORIGIN and PM_UPDATER_PUBKEY when set.
std::string update_origin();
std::string updater_pubkey();

// Whether the page may call this shell command ("plugin:<plugin>|<command>").
bool plugin_command_allowed(std::string_view name);

}  // namespace pm
