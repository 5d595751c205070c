/*
 * Checks how embedded page files are served. Page packs raw texts with brotli into an
 * EmbeddedPage, build_app_context turns that into a context, and serve_asset looks a path up in it
 * and returns the key found, the unpacked body, a MIME type and, for HTML, a content security
 * policy. The last tests look at the plugin command access list and the updater settings.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

#include "core/context.hpp"
#include "policy.hpp"

using namespace pm;

namespace {

// A small page: the table holds brotli bytes exactly like the generated one.
struct Page {
  // Together with keys, this owns the bytes that assets points into, so neither may change after
  // the constructor; a copied Page would still point into the one it came from.
  std::vector<std::string> packed;
  std::vector<EmbeddedAsset> assets;
  EmbeddedPage page;

  Page(std::initializer_list<std::pair<std::string, std::string>> files = {}) {
    packed.reserve(files.size());
    for (const auto& [key, raw] : files) {
      std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
      // Goes in as the room available and comes back as the number of bytes written; the buffer is
      // then cut to that.
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                            reinterpret_cast<const uint8_t*>(raw.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      packed.push_back(out);
      keys.push_back(key);
      sizes.push_back(raw.size());
    }
    // Pointers are taken in a second pass, once packed and keys have stopped growing: a push_back
    // that reallocates could leave earlier ones dangling.
    for (std::size_t i = 0; i < packed.size(); ++i)
      assets.push_back(
          {keys[i].c_str(), reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size(), sizes[i]});
    page.assets = assets;
    page.script_hashes = {"'sha256-AAA='"};
    page.inline_hashes = {{"/index.html", {"'sha256-BBB='"}}};
  }
  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
};

const char* kIndex = R"(<html><style nonce="__PM_STYLE_NONCE__">a{}</style><p nonce="__PM_STYLE_NONCE__">)";

}  // namespace

TEST(Context, LookupFallsBackAsDesigned) {
  Page p({{"/index.html", kIndex},
          {"/assets/app.js", "console.log(1)"},
          {"/docs.html", "<p>docs</p>"},
          {"/guide/index.html", "<p>guide</p>"},
          {"/img/logo", "\x89PNG\r\n"}});
  auto ctx = build_app_context(p.page);
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  // A path without an exact key can still match: "/docs" gives /docs.html, "/guide" gives
  // /guide/index.html, and "/assets/missing.js" ends at the root page. %2E is decoded to a dot,
  // and "/img/logo", having no extension, gets image/png from its bytes.
  for (const Case& c :
       {Case{"", "/index.html", "text/html"}, Case{"/", "/index.html", "text/html"},
        Case{"/assets/app.js", "/assets/app.js", "text/javascript"},
        Case{"/assets/missing.js", "/index.html", "text/html"}, Case{"/docs", "/docs.html", "text/html"},
        Case{"/guide", "/guide/index.html", "text/html"}, Case{"/guide/", "/guide/index.html", "text/html"},
        Case{"/assets/app%2Ejs", "/assets/app.js", "text/javascript"}, Case{"/img/logo", "/img/logo", "image/png"},
        Case{"/../../etc/passwd", "/index.html", "text/html"}}) {
    auto r = serve_asset(ctx, c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->mime, c.mime) << c.path;
    EXPECT_EQ(r->csp.has_value(), std::string(c.mime) == "text/html") << c.path;
  }
  EXPECT_EQ(serve_asset(ctx, "/assets/app.js")->body, "console.log(1)");
}

TEST(Context, EveryHtmlResponseHasAFreshNonceInBodyAndPolicy) {
  Page p({{"/index.html", kIndex}});
  auto ctx = build_app_context(p.page);
  auto a = serve_asset(ctx, "/index.html"), b = serve_asset(ctx, "/index.html");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body.find("__PM_STYLE_NONCE__"), std::string::npos);
  auto nonce = a->body.substr(a->body.find("nonce=\"") + 7);
  nonce = nonce.substr(0, nonce.find('"'));
  EXPECT_FALSE(nonce.empty());
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a->body, b->body);
  EXPECT_NE(a->body.find("<p nonce=\"" + nonce + "\">"), std::string::npos);  // every occurrence
  // The whole policy is compared: script sources come as 'self', the hashes of script files, then
  // the inline hashes of this document.
  EXPECT_EQ(*a->csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline' "
            "'nonce-" +
                nonce +
                "'; img-src 'self' data:; font-src 'self' data:; media-src 'self' data: blob:; "
                "connect-src 'self' data: https://updates.pellowmarsk.org; frame-src 'none'; object-src 'none'; "
                "base-uri 'self'; form-action 'none'");
}

TEST(Context, DocumentsWithoutInlineScriptsGetOnlyTheScriptFileHashes) {
  Page p({{"/index.html", kIndex}, {"/other.html", "<p>"}});
  auto ctx = build_app_context(p.page);
  auto other = serve_asset(ctx, "/other.html");
  // The semicolon right after the hash shows that /index.html's 'sha256-BBB=' was not added.
  EXPECT_NE(other->csp->find("script-src 'self' 'sha256-AAA=';"), std::string::npos);
}

TEST(Context, AnEmptyTableAnswersAnError) {
  Page p;
  // With no files, even the fallback to the root page finds nothing.
  EXPECT_FALSE(serve_asset(build_app_context(p.page), "/index.html").ok());
}

TEST(Context, AccessListHoldsExactlyTheNinetyNineCommands) {
  // The set drops duplicates, so 99 counts distinct commands; a name repeated in the list would
  // not show here.
  std::set<std::string_view> unique(policy::kAllowedPluginCommands.begin(), policy::kAllowedPluginCommands.end());
  EXPECT_EQ(unique.size(), 99u);
  for (const char* allowed : {"plugin:window|start_dragging", "plugin:process|restart", "plugin:window|set_title",
                              "plugin:updater|download_and_install", "plugin:menu|set_as_help_menu_for_nsapp"})
    EXPECT_TRUE(plugin_command_allowed(allowed)) << allowed;
  // Near misses are refused too: an empty command name, a missing plugin: prefix and a trailing
  // space.
  for (const char* refused : {"plugin:window|set_effects", "plugin:dialog|open", "plugin:opener|open_url",
                              "plugin:window|set_size", "plugin:webview|set_webview_size", "plugin:window-state|save",
                              "plugin:log|log", "plugin:window|", "window|close", "plugin:window|close "})
    EXPECT_FALSE(plugin_command_allowed(refused)) << refused;
}

TEST(Context, UpdaterSettings) {
  Page p;
  auto ctx = build_app_context(p.page);
  EXPECT_EQ(ctx.version, "0.4.11");
  EXPECT_EQ(ctx.updater.endpoints, std::vector<std::string>{"https://updates.pellowmarsk.org/releases/latest.json"});
  EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:1431/");
}
