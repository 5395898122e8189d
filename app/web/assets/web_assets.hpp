// The web interface as the executable carries it: every file of the
// interface's build output, brotli-compressed, in one read-only table keyed by
// the path the web view asks for, with the script and page hashes that the
// content security policy of each HTML response is extended with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::web::assets {

// One file: its key ("/index.html", "/assets/index-….js") and its bytes as
// one complete brotli stream.
struct Entry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

class WebAssetTable {
 public:
  WebAssetTable() = default;
  // `entries` must outlive the table (the generated ones are static).
  explicit WebAssetTable(std::span<const Entry> entries);

  // The decompressed bytes of exactly this key, decompressed afresh on every
  // call; none when the key is not in the table or its stream is broken.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every entry in table order (ascending key).
  std::span<const Entry> iter() const { return entries_; }

 private:
  const Entry* find(std::string_view key) const;
  std::vector<Entry> entries_;  // sorted by key
};

// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string script_hash(std::string_view bytes);

// The hashes of the inline scripts and styles of an HTML page, in page order.
std::vector<std::string> inline_hashes(std::string_view html);

// The table with its hashes: the script hashes go into "script-src" of every
// HTML response, a page's own list only into its own.
struct EmbeddedAssets {
  WebAssetTable table;
  std::vector<std::string> script_hashes;                    // one per ".js"/".mjs" key
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;  // per ".html" key
};

// The interface compiled into this program (generated at build time).
EmbeddedAssets embedded();

// brotli → bytes; none for a stream that does not decode completely.
std::optional<std::string> decompress(std::span<const std::uint8_t> stream);

// The key a request path is answered with: the path itself, then with
// ".html", then with "/index.html" appended, then "/index.html"; "/" means
// "/index.html". None only when the table has no entry page.
std::optional<std::string> resolve_key(const WebAssetTable& table, std::string_view path);

// The content type of a key, by its extension.
std::string_view content_type(std::string_view key);

// `csp` with `hashes` appended to its "script-src" directive.
std::string csp_with_hashes(std::string_view csp, std::span<const std::string> hashes);

// A complete answer for the application origin.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // set on HTML responses
};

// Answers a request path of the application origin from the table; HTML
// carries `csp` extended with the script hashes and the page's own hashes.
Response serve(const EmbeddedAssets& assets, std::string_view path, std::string_view csp);

}  // namespace lorvix::web::assets
