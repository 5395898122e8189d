/*
 * Checks the asset table at two levels. The EmbeddedAssets tests compare the table built into the
 * program with the build output on disk, so they need a finished web build. The others pack small
 * texts with brotli() and build tables of their own, which lets them fix exact keys, hashes and
 * broken streams. The Lookup fixture shares one such table among the tests of path fallback,
 * content types and policies.
 */
#include "app/web/assets/web_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/base/os/file.hpp"

namespace lorvix::web::assets {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = fs::path(LORVIX_BINARY_DIR) / "web/dist";

std::vector<std::uint8_t> brotli(std::string_view text) {
  // The bound covers the worst case for the input. size goes in as the capacity and comes back as
  // the number of bytes written, to which the vector is then cut.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The table carries the build output byte for byte, and its hashes are the
// hashes of what it carries.
TEST(EmbeddedAssets, AreTheBuildOutputWithTheirHashes) {
  // Checked first because iterating a missing directory throws, which would hide the reason.
  ASSERT_TRUE(fs::exists(kDist / "index.html")) << "the web interface was not built (run scripts/setup)";
  EmbeddedAssets a = embedded();

  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kDist))
    if (e.is_regular_file()) on_disk.insert("/" + e.path().lexically_relative(kDist).generic_string());
  std::set<std::string> keys;
  for (const auto& e : a.table.iter()) keys.insert(std::string(e.key));
  // Comparing whole sets finds errors in both directions: a built file that the table lacks, and
  // an entry whose file no longer exists.
  EXPECT_EQ(keys, on_disk);

  std::vector<std::string> script_hashes;
  for (const auto& key : keys) {
    auto bytes = a.table.get(key);
    ASSERT_TRUE(bytes) << key;
    // The leading '/' is cut off because joining a path with an absolute one discards the left
    // side, so the file would be looked up at the root of the file system.
    auto file = os::read_regular_file(kDist / key.substr(1));
    ASSERT_TRUE(file) << key;
    EXPECT_EQ(*bytes, *file) << key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(script_hash(*file));
    if (key.ends_with(".html")) {
      // Each page needs an entry even if its list is empty. Asserting it first also keeps at() on
      // the next line from throwing.
      ASSERT_TRUE(a.page_hashes.contains(key)) << key;
      EXPECT_EQ(a.page_hashes.at(key), inline_hashes(*file)) << key;
    }
  }
  // Both lists are sorted before the comparison, so this test does not depend on the order in
  // which the hashes are stored.
  std::sort(script_hashes.begin(), script_hashes.end());
  auto carried = a.script_hashes;
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, script_hashes);
  EXPECT_FALSE(carried.empty());
  // 53 characters: 8 for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and 1 for
  // the closing quote.
  for (const auto& h : carried) EXPECT_EQ(h.size(), 53u) << h;

  // The entry page has no inline script or style.
  EXPECT_TRUE(a.page_hashes.at("/index.html").empty());
}

TEST(EmbeddedAssets, EntryPageIsTheOneTheInterfaceNeeds) {
  // get() returns a string of its own, so page stays valid after the temporary assets are
  // destroyed.
  auto page = embedded().table.get("/index.html");
  ASSERT_TRUE(page);
  // The asset names stop after "index-", so the rest of the file name can change between builds
  // without failing the test.
  for (std::string_view part : {"<html lang=\"zh\">", "<meta charset=\"UTF-8\" />",
                                "content=\"width=device-width, initial-scale=1.0\"",
                                "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/icon.svg\" />",
                                "<title>Lorvix</title>", "<script type=\"module\" crossorigin src=\"/assets/index-",
                                "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-",
                                "<body>\n    <div id=\"root\"></div>\n  </body>"})
    EXPECT_NE(page->find(part), std::string::npos) << part;
}

class Lookup : public ::testing::Test {
 protected:
  // The entries are views: their keys point into files_ and their bytes into packed_. All texts
  // are packed before the first view is taken, and neither vector may change while the table is in
  // use.
  void SetUp() override {
    for (const auto& [key, text] : files_) packed_.push_back(brotli(text));
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < files_.size(); ++i) entries.push_back({files_[i].first, packed_[i]});
    entries_ = entries;
    assets_.table = WebAssetTable(entries_);
    // Just the hash of the ".js" text is listed, so the expected policies hold one shared hash.
    // "'sha256-page'" is no real hash; finding it in a response shows that serve() passes on the
    // stored list and does not compute hashes itself.
    assets_.script_hashes = {script_hash("module")};
    assets_.page_hashes["/index.html"] = {};
    assets_.page_hashes["/docs/index.html"] = {"'sha256-page'"};
  }
  std::vector<std::pair<std::string, std::string>> files_ = {
      {"/index.html", "<p>entry</p>"},          {"/about.html", "about"},
      {"/docs/index.html", "docs"},             {"/assets/app-AbC_12-x.js", "module"},
      {"/assets/pdf.worker-Zz9.mjs", "worker"}, {"/assets/index-1.css", "css"},
      {"/icon.svg", "<svg/>"},                  {"/icon.png", "png"},
      {"/assets/KaTeX_Main-Regular-1.woff2", "font"}, {"/data.bin", "bin"},
  };
  std::vector<std::vector<std::uint8_t>> packed_;
  std::vector<Entry> entries_;
  EmbeddedAssets assets_;
};

TEST_F(Lookup, FallsBackInItsFourSteps) {
  struct Case {
    const char* path;
    const char* key;
  };
  // The table holds neither "/docs" nor "/docs.html", so that row reaches the third step.
  // "/ICON.SVG" shows that keys are compared with case: it misses "/icon.svg" and ends at the
  // entry page.
  const Case cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},
      {"/about.html", "/about.html"}, {"/about", "/about.html"},
      {"/docs", "/docs/index.html"}, {"/some/unknown/path", "/index.html"},
      {"/assets/app-AbC_12-x.js", "/assets/app-AbC_12-x.js"}, {"/ICON.SVG", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_key(assets_.table, c.path), c.key) << c.path;
  EXPECT_EQ(serve(assets_, "/some/unknown/path", "default-src 'self'").body, "<p>entry</p>");
}

TEST_F(Lookup, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // "/" has no extension, so its row passes only if the type is taken from the resolved key and
  // not from the path.
  const Case cases[] = {
      {"/", "text/html"},
      {"/assets/app-AbC_12-x.js", "text/javascript"},
      {"/assets/pdf.worker-Zz9.mjs", "text/javascript"},  // module workers need it
      {"/assets/index-1.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/assets/KaTeX_Main-Regular-1.woff2", "font/woff2"},
      {"/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Response r = serve(assets_, c.path, "default-src 'self'; script-src 'self'");
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // Pages, and module workers, which take the policy from their own response.
    const bool with_policy = std::string_view(c.type) == "text/html" || std::string_view(c.path).ends_with(".mjs");
    EXPECT_EQ(r.csp.has_value(), with_policy) << c.path;
  }
}

TEST_F(Lookup, HtmlCarriesThePolicyWithEveryScriptHashAndItsOwn) {
  // script-src stands in the middle, so the expected strings show that the hashes go before its
  // ';' and leave the directives on both sides as they were.
  const std::string csp = "default-src 'self'; script-src 'self'; object-src 'none'";
  Response root = serve(assets_, "/", csp);
  EXPECT_EQ(root.csp, "default-src 'self'; script-src 'self' " + script_hash("module") + "; object-src 'none'");
  Response docs = serve(assets_, "/docs", csp);
  // The shared hash comes first, then the page's own, which did not appear in the policy of the
  // entry page above.
  EXPECT_EQ(docs.csp, "default-src 'self'; script-src 'self' " + script_hash("module") + " 'sha256-page'; object-src 'none'");
}

TEST(WebAssetTable, BrokenStreamsAndAMissingEntryPage) {
  const std::vector<std::uint8_t> junk = {0x1b, 0xff, 0x00, 0x12};
  auto good = brotli("abc");
  // The first half of a valid stream: the decoder meets no error but runs out of input, unlike the
  // junk bytes.
  auto cut = std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // Listed out of key order on purpose or not, "/junk.js" before "/cut.js" is found only because
  // the constructor sorts.
  const Entry entries[] = {{"/junk.js", junk}, {"/cut.js", cut}};
  EmbeddedAssets a{WebAssetTable(entries), {}, {}};
  EXPECT_FALSE(a.table.get("/junk.js"));
  EXPECT_FALSE(a.table.get("/cut.js"));
  EXPECT_FALSE(a.table.get("/absent.js"));
  // With no "/index.html" in the table the last fallback fails as well, so no key is found.
  // "/junk.js" does resolve but cannot be decompressed, and serve() answers both cases with a 404.
  Response r = serve(a, "/nothing", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "asset not found: /nothing");
  EXPECT_EQ(serve(a, "/junk.js", "").status, 404);
}

TEST(InlineHashes, InlineScriptsAndStylesButNotScriptFiles) {
  // One sample for each rule: a script with src is skipped, tag names match in upper case,
  // "<scripts>" is a different tag, and data-src does not count as src. The three expected hashes
  // follow page order.
  const std::string html =
      "<html><head><script type=\"module\" crossorigin src=\"/a.js\"></script>"
      "<SCRIPT>alert(1)</SCRIPT><style>p{}</style><scripts></scripts><script data-src=\"x\">b()</script>"
      "</head></html>";
  EXPECT_EQ(inline_hashes(html),
            (std::vector<std::string>{script_hash("alert(1)"), script_hash("p{}"), script_hash("b()")}));
  // Known vector: SHA-256 of "" in base64.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace lorvix::web::assets
