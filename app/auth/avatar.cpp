/*
 * Gives the signed-in account's picture as a data URL, from a folder on disk or else by download.
 * get_avatar takes the picture's address from the verified identity token, looks for a cached file
 * under a key made of account and address, and downloads and stores the picture on a miss. A
 * failed token read or verification is returned as an error, whereas a missing, unsuitable or
 * undownloadable picture is simply none. The cache holds one picture, so storing a new one empties
 * the folder first.
 */
#include "app/auth/avatar.hpp"

#include <fmt/format.h>

#include "app/auth/id_token.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/net/net_guard.hpp"
#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "core/base/ascii.hpp"
#include "core/base/base64.hpp"
#include "core/base/sha256.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::avatar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::avatar";

// `ext` owns nothing. It views the literals of extension_for or an entry of kExtensions, so it
// outlives the picture.
struct Picture {
  std::string_view ext;
  std::string bytes;
};

// The download, or the reason it gave none.
Result<Picture> download(const std::string& href) {
  auto agent = net_guard::public_agent(kTimeoutSecs, true, true);
  auto sent = agent.call(http_agent::Request::get(href));
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == http_agent::ErrorKind::status) return fail(fmt::format("HTTP {}", e.status));
    if (e.kind == http_agent::ErrorKind::timeout) return fail("请求超时");
    return fail("请求失败（网络或协议错误）");
  }
  // An answer that was not reported as an error can still lie outside 200 to 299.
  if (sent->status() < 200 || sent->status() > 299) return fail(fmt::format("HTTP {}", sent->status()));
  // A missing header is read as empty text, which matches no picture type and is refused.
  auto ext = extension_for(sent->header("Content-Type").value_or(""));
  if (!ext) return fail("响应不是受支持的图片类型");
  // Allows one byte beyond the limit, so a picture of exactly kMaxBytes passes and a longer one
  // can be told from it.
  auto body = std::move(*sent).into_reader().read_to_string(kMaxBytes + 1);
  if (!body) return fail("读取响应体失败");
  if (body->empty() || body->size() > kMaxBytes) return fail("图片为空或超过大小上限");
  return Picture{*ext, std::move(*body)};
}

// The key does not say which type was stored, so the known extensions are tried in turn. An empty
// or unreadable file counts as a miss and leads to a new download.
std::optional<Picture> cached(const fs::path& dir, const std::string& key) {
  for (std::string_view ext : kExtensions) {
    auto bytes = os::read_regular_file(dir / (key + "." + std::string(ext)));
    if (bytes && !bytes->empty()) return Picture{ext, std::move(*bytes)};
  }
  return std::nullopt;
}

// One picture in the folder at a time; every failure here is ignored.
void store(const fs::path& dir, const std::string& key, const Picture& picture) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // Emptying comes before the write, or it would delete the new picture too.
  if (auto entries = os::list_dir(dir))
    for (const auto& e : *entries) fs::remove(e.path, ec);
  (void)os::atomic_write(dir / (key + "." + std::string(picture.ext)), picture.bytes);
}

}  // namespace

// An extension outside the four gets the general binary type rather than an error.
std::string to_data_url(std::string_view ext, std::string_view bytes) {
  std::string_view type = "application/octet-stream";
  if (ext == "jpg") type = "image/jpeg";
  else if (ext == "png") type = "image/png";
  else if (ext == "gif") type = "image/gif";
  else if (ext == "webp") type = "image/webp";
  return fmt::format("data:{};base64,{}", type, base64::encode(bytes));
}

std::optional<std::string_view> extension_for(std::string_view content_type) {
  // Checks the whole header, parameters included: a control character other than tab, or a byte
  // beyond ASCII, refuses it.
  for (char c : content_type)
    if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)) return std::nullopt;
  // "Image/PNG; q=1" is cut at the semicolon, trimmed and lowered to "image/png", which gives
  // "png". Without a semicolon the whole text is used.
  const std::string type = ascii::to_lower(utf8::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "image/jpeg" || type == "image/jpg") return "jpg";
  if (type == "image/png") return "png";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  return std::nullopt;
}

std::string cache_key(std::string_view sub, std::string_view picture_url) {
  std::string material(sub);
  // The line break keeps the parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same key.
  material += '\n';
  material += picture_url;
  return sha256::hex(material);
}

Result<std::optional<std::string>, AppError> get_avatar(const std::optional<fs::path>& cache_dir) {
  auto token = auth::read_token_direct(auth::kIdAccount);
  if (!token) return fail(AppError::from(token.error()));
  if (!*token) return std::optional<std::string>();
  auto session = oauth::decode_id_token_claims(oauth::logto_config(), **token);
  if (!session) return fail(AppError::from(std::move(session).error()));
  // Without a cache folder there is no picture at all, not even a download.
  if (!cache_dir || !session->picture || session->picture->empty()) return std::optional<std::string>();
  auto picture_url = url::parse(*session->picture);
  if (!picture_url || picture_url->scheme != "https") return std::optional<std::string>();

  const fs::path dir = *cache_dir / kFolder;
  // Built from the parsed address and not the claim's raw text. A new address gives a new key, so
  // a changed picture is fetched again.
  const std::string key = cache_key(session->sub, picture_url->href);
  if (auto hit = cached(dir, key)) return std::optional<std::string>(to_data_url(hit->ext, hit->bytes));
  auto picture = download(picture_url->href);
  if (!picture) {
    log::warn(kLogTarget, "[avatar] 头像拉取失败：" + picture.error());
    return std::optional<std::string>();
  }
  // Its failures are ignored, so the picture is returned even when it could not be kept.
  store(dir, key, *picture);
  return std::optional<std::string>(to_data_url(picture->ext, picture->bytes));
}

}  // namespace lorvix::avatar
