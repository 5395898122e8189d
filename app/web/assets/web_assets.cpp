/*
 * Answers requests for the web interface from compressed files held in memory. serve() turns the
 * path into a table key, decompresses that entry, derives the content type from the key and, for
 * pages and module workers, attaches a content security policy. The lookups need a table sorted by
 * key, which the constructor sees to. inline_hashes() and script_hash() produce the values that
 * csp_with_hashes() adds to a page's policy. Failures come back as empty optionals, which serve()
 * turns into a 404.
 */
#include "app/web/assets/web_assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "app/logging/log.hpp"
#include "core/base/base64.hpp"
#include "core/base/sha256.hpp"

namespace lorvix::web::assets {

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::web_assets";
constexpr std::string_view kEntryPage = "/index.html";

// Lowers the letters of s but not those of suffix, so the suffix must be passed in lower case:
// "/A.HTML" matches ".html", while nothing with letters would match ".HTML".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

bool is_html(std::string_view key) { return ends_with_ci(key, ".html"); }

// Case-insensitive search for an ASCII needle (HTML tag names).
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  // Only the searched text is lowered, so the needle has to be lower case already. A start beyond
  // the last possible position simply finds nothing.
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// Whether an opening tag's attribute text names a src attribute.
bool has_src_attribute(std::string_view attrs) {
  // A hit counts only as a whole attribute name. In "data-src" the character before it is '-', and
  // in "srcset" the one after it is 's', so both are passed over and the search resumes one
  // character on.
  for (std::size_t at = find_ci(attrs, "src", 0); at != std::string_view::npos; at = find_ci(attrs, "src", at + 1)) {
    bool starts = at == 0 || attrs[at - 1] == ' ' || attrs[at - 1] == '\t' || attrs[at - 1] == '\n' ||
                  attrs[at - 1] == '\r' || attrs[at - 1] == '\f' || attrs[at - 1] == '/';
    std::size_t end = at + 3;
    bool ends = end == attrs.size() || attrs[end] == '=' || attrs[end] == ' ' || attrs[end] == '\t' ||
                attrs[end] == '\n' || attrs[end] == '/' || attrs[end] == '>';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

WebAssetTable::WebAssetTable(std::span<const Entry> entries) : entries_(entries.begin(), entries.end()) {
  // find() does a binary search and would miss entries in an unsorted table. The entries are
  // copied, but their keys and bytes still point into the caller's memory.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

const Entry* WebAssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end, hence both tests. The pointer refers into entries_ and is valid as long as the table
  // is unchanged.
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

bool WebAssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> WebAssetTable::get(std::string_view key) const {
  const Entry* e = find(key);
  if (!e) return std::nullopt;
  return decompress(e->compressed);
}

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  // These two live outside the loop because the decoder advances them from call to call, whereas
  // the output pointer and space start afresh each round.
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  char buffer[64 * 1024];
  for (;;) {
    std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t avail_out = sizeof buffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appends what this round wrote. A file of 150,000 bytes needs at least three rounds, since 64
    // KiB is 65,536 bytes: for example 65,536, 65,536 and 18,928.
    out.append(buffer, sizeof buffer - avail_out);
    // Input left over after the end of the stream makes the result none, so an entry has to be
    // exactly one stream. A request for more input ends below as a failure, since all the input
    // was given at the start.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends early
  }
}

// The single quotes belong to the policy syntax for a hash. The bytes must be exactly what the
// browser hashes, whitespace included, or the script will not match.
std::string script_hash(std::string_view bytes) {
  return "'sha256-" + base64::encode(sha256::raw(bytes)) + "'";
}

std::vector<std::string> inline_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t script = find_ci(html, "<script", at);
    std::size_t style = find_ci(html, "<style", at);
    // npos is the largest value, so the minimum is the nearer tag, and it is npos only when
    // neither is left.
    std::size_t open = std::min(script, style);
    if (open == std::string_view::npos) return out;
    bool is_script = open == script;
    // The lengths of "<script" and "<style". For "<style>p{}</style>" name_end and tag_end are
    // both 6 and close is 10, so the hashed text is the 3 bytes from offset 7.
    std::size_t name_end = open + (is_script ? 7 : 6);
    // "<scripts" or "<styles" are other tags.
    if (name_end < html.size() && html[name_end] != '>' && html[name_end] != ' ' && html[name_end] != '\t' &&
        html[name_end] != '\n' && html[name_end] != '\r' && html[name_end] != '/') {
      at = name_end;
      continue;
    }
    std::size_t tag_end = html.find('>', name_end);
    if (tag_end == std::string_view::npos) return out;
    std::string_view attrs = html.substr(name_end, tag_end - name_end);
    std::size_t close = find_ci(html, is_script ? "</script" : "</style", tag_end + 1);
    if (close == std::string_view::npos) return out;
    // A script with a src attribute runs the file it names, not the text between its tags, so that
    // text gets no hash. Styles are always hashed.
    if (!is_script || !has_src_attribute(attrs)) out.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    // Going on from the closing tag skips the content, so a "<style" inside a script's text is not
    // taken for a tag.
    at = close;
  }
}

std::optional<std::string> resolve_key(const WebAssetTable& table, std::string_view path) {
  // The exact key wins, then the suffixes in this order: "/docs" tries "/docs.html" before
  // "/docs/index.html".
  std::string key = path.empty() || path == "/" ? std::string(kEntryPage) : std::string(path);
  if (table.contains(key)) return key;
  for (std::string_view suffix : {std::string_view(".html"), std::string_view("/index.html")}) {
    std::string candidate = key + std::string(suffix);
    if (table.contains(candidate)) {
      log::write(log::Level::Debug, kLogTarget, "[web_assets] 资源回退", {{"path", key}, {"key", candidate}});
      return candidate;
    }
  }
  // Unmatched paths get the entry page, an absent script included, so such a request yields status
  // 200 and HTML rather than a 404.
  if (table.contains(kEntryPage)) {
    log::write(log::Level::Debug, kLogTarget, "[web_assets] 资源回退到入口页", {{"path", key}});
    return std::string(kEntryPage);
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view key) {
  struct Type { std::string_view ext, type; };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},     {".ttf", "font/ttf"},
      {".json", "application/json"},
  };
  // The dot is part of each extension, so "a.mjs" does not match ".js", and the order of the rows
  // does not affect the result.
  for (const auto& t : kTypes)
    if (ends_with_ci(key, t.ext)) return t.type;
  return "application/octet-stream";
}

std::string csp_with_hashes(std::string_view csp, std::span<const std::string> hashes) {
  std::string out;
  std::size_t at = 0;
  bool done = false;
  // Copies the policy directive by directive, keeping its separators and spaces, and adds the
  // hashes before the directive's ';'. Using <= lets a policy that ends in ';' finish with one
  // empty directive.
  while (at <= csp.size()) {
    std::size_t end = csp.find(';', at);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view directive = csp.substr(at, end - at);
    out.append(directive);
    std::string_view trimmed = directive.substr(directive.find_first_not_of(' ') == std::string_view::npos
                                                    ? directive.size()
                                                    : directive.find_first_not_of(' '));
    // The space in the prefix keeps "script-src-elem" from matching. Only the first script-src is
    // extended, because browsers ignore a repeated directive; without one the policy comes back
    // unchanged.
    if (!done && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
      for (const auto& h : hashes) out.append(" ").append(h);
      done = true;
    }
    if (end == csp.size()) break;
    out.push_back(';');
    at = end + 1;
  }
  return out;
}

Response serve(const EmbeddedAssets& assets, std::string_view path, std::string_view csp) {
  auto key = resolve_key(assets.table, path);
  std::optional<std::string> body = key ? assets.table.get(*key) : std::nullopt;
  if (!body) {
    // A broken stream is a build fault; the page sees a failed load.
    return Response{.status = 404, .content_type = "text/plain; charset=utf-8",
                    .body = fmt::format("asset not found: {}", path), .csp = std::nullopt};
  }
  Response r{.status = 200, .content_type = std::string(content_type(*key)), .body = std::move(*body), .csp = {}};
  // A module worker takes its policy from its own response, not the page's.
  if (ends_with_ci(*key, ".mjs")) r.csp = std::string(csp);
  if (is_html(*key)) {
    // A copy, because the page's own hashes are appended to it and must not reach the shared list.
    // They are looked up by the resolved key, so a request for "/docs" finds those of
    // "/docs/index.html".
    std::vector<std::string> hashes = assets.script_hashes;
    if (auto page = assets.page_hashes.find(*key); page != assets.page_hashes.end())
      hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    r.csp = csp_with_hashes(csp, hashes);
  }
  return r;
}

}  // namespace lorvix::web::assets
