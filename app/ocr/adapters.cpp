/*
 * Turns a PDF or an image into recognised text by sending one picture per page to Mathpix.
 * mathpix_recognize checks the key and the source, gets a RasterPages from rasterize_pdf or from
 * the image itself, and passes run_pages a function that posts one page and picks the text from
 * the answer. The RasterPages object owns the temporary folder, so it has to outlive the
 * recognition of its pages. The raster settings are shared by the whole process behind a mutex,
 * and each rasterisation works on its own copy. The first error ends the call and is returned in
 * place of a partial result.
 */
#include "app/ocr/adapters.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/ocr/json_fields.hpp"
#include "app/render/tex_engine.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "core/base/ascii.hpp"
#include "core/base/base64.hpp"
#include "core/base/utf8.hpp"
#include "core/ulid.hpp"

namespace lorvix::ocr::adapters {

namespace {

using json = nlohmann::json;
using Kind = error::OcrError::Kind;

// `failed` covers the local steps and answers that cannot be parsed; `provider` covers a malformed
// credential and an error that Mathpix itself reports.
error::OcrError failed(std::string detail) { return error::OcrError::of(Kind::Failed, std::move(detail)); }
error::OcrError provider(std::string detail) { return error::OcrError::of(Kind::Provider, std::move(detail)); }

// Guards what settings_slot() returns. The slot does no locking of its own, so callers take the
// mutex first and hold it for as long as they use the reference.
std::mutex settings_mu;
RasterSettings& settings_slot() {
  static RasterSettings settings;
  return settings;
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamp_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

// A new folder of our own: an existing one (another process, or a planted
// link) is never reused.
Result<fs::path, error::OcrError> make_raster_dir() {
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) return fail(failed(fmt::format("创建临时目录失败：{}", ec.message())));
  fs::create_directories(root, ec);
  if (ec) return fail(failed(fmt::format("创建临时目录失败：{}", ec.message())));
  for (int attempt = 0;; ++attempt) {
    fs::path dir = root / fmt::format("lr-ocr-{}-{}", ::getpid(), ulid::issue(false));
    // mkdir fails when the name exists in any form, a link included, which is what guarantees a
    // new folder. The mode is set in the same step, so the folder is at no moment open to others.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // Saved at once, since later library calls may overwrite errno.
    const int err = errno;
    // Only a name already taken is worth another id. With attempts counted from 0, the seventeenth
    // collision gives up; any other error does so immediately.
    if (err != EEXIST || attempt >= 16)
      return fail(failed(fmt::format("创建临时目录失败：{}", os::IoError::from_errno(err).message)));
  }
}

// The error_code form does not throw on a failed removal, which matters because destructors call
// this.
void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// pdftoppm sees only the system, the PDF (read-only) and the output folder.
sandbox::Env raster_env(const fs::path& dir) {
  // HOME points at the output folder because that is the one place the tool may write to.
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.string()}, {"LANG", "C.UTF-8"}};
}

// An estimate for the time limit and its message; it does not choose which pages are drawn. Where
// no count can be had the answer is 1, and a damaged PDF is left for pdftoppm to report.
std::uint64_t pages_to_draw(const recognize::OcrRecognizeRequest& request, const fs::path& pdf) {
  if (request.page_range) {
    const auto [first, last] = *request.page_range;
    // Widened to 64 bits before the sum, so the range 0 to 4294967295 does not overflow. Pages 2
    // to 3 give 2, and a reversed range such as 5 to 2 gives 1.
    return last >= first ? std::uint64_t{last} - first + 1 : 1;
  }
  auto bytes = os::read_regular_file(pdf);
  if (!bytes) return 1;
  auto count = recognize::source_page_count_from_bytes(pdf, *bytes);
  return count ? *count : 1;
}

}  // namespace

// Without a folder the destructor removes nothing, so the caller's own image stays where it is.
RasterPages RasterPages::single(fs::path image) { return RasterPages(std::nullopt, {RasterPage{1, std::move(image)}}); }

RasterPages::RasterPages(std::optional<fs::path> dir, std::vector<RasterPage> pages)
    : dir_(std::move(dir)), pages_(std::move(pages)) {}

// A moved-from optional still holds a value, so it is emptied explicitly. Otherwise both objects
// would remove the folder, and the first to die would take the pages from the other.
RasterPages::RasterPages(RasterPages&& other) noexcept
    : dir_(std::exchange(other.dir_, std::nullopt)), pages_(std::move(other.pages_)) {}

RasterPages::~RasterPages() {
  if (dir_) remove_dir(*dir_);
}

Result<MathpixCredential, error::OcrError> parse_mathpix_key(const std::optional<std::string>& key) {
  if (!key) return fail(error::OcrError::of(error::OcrError::Kind::KeyMissing, "Mathpix"));
  const auto colon = key->find(':');
  // Refuses "nocolon", ":key" and "id:". An empty key has no colon and ends here too, while an
  // absent one was reported as KeyMissing above.
  if (colon == std::string::npos || colon == 0 || colon + 1 == key->size())
    return fail(provider(fmt::format("{} 需要 <ID>:<KEY> 格式的凭证，请检查设置", "Mathpix")));
  return MathpixCredential{key->substr(0, colon), key->substr(colon + 1)};
}

std::string_view image_media_type(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file and not an extension, so ".jpg" is sent as image/png.
  if (dot == std::string::npos || dot == 0 || !utf8::is_valid(name)) return "image/png";
  const std::string ext = ascii::to_lower(std::string_view(name).substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

std::optional<std::uint64_t> raster_page_number(std::string_view name) {
  constexpr std::string_view head = "page-", tail = ".png";
  // "page-.png" has exactly the 9 characters of head and tail, so `<=` demands at least one more
  // between them. It also keeps the subtraction below from going negative.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
  std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // from_chars does not accept a leading "+", so it is dropped here; a second one fails the digit
  // check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Mostly for overflow: 18446744073709551616 is all digits but one more than 64 bits can hold.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

Result<recognize::OcrResult, error::OcrError> run_pages(const RasterPages& pages, const PageRecognizer& recognizer,
                                                        std::string provider_ident) {
  recognize::OcrResult result;
  for (const RasterPage& page : pages.pages()) {
    // A failing page returns from here, and the text of the pages before it is dropped with the
    // result.
    std::string text(utf8::trim(TRY(recognizer(page))));
    if (!text.empty()) result.full_text += text + "\n";
    // Page numbers start at 1 and indices at 0. Page 0 maps to 0, as the unsigned subtraction
    // would wrap.
    result.content_page_indices.push_back(page.page_num == 0 ? 0 : clamp_u32(page.page_num - 1));
    // Moves the text away, so it has to come after the append to full_text. A page without text is
    // still listed.
    result.pages.push_back(recognize::OcrPage{clamp_u32(page.page_num), std::move(text)});
  }
  result.provider_ident = std::move(provider_ident);
  // Counts the pages recognised and not those of the document: a range of 2 to 3 gives 2.
  result.source_page_count = clamp_u32(pages.pages().size());
  return result;
}

Result<RasterPages, error::OcrError> rasterize_pdf(const recognize::OcrRecognizeRequest& request) {
  const RasterSettings settings = raster_settings();
  const fs::path tool = settings.tool.value_or(render::find_tool("pdftoppm"));
  const fs::path dir = TRY(make_raster_dir());
  // Removed on every failure below; handed to the page list on success.
  std::optional<fs::path> owned = dir;
  // Holds a reference to `owned` and not a copy, so clearing `owned` later disarms it. It is
  // declared after `owned` and therefore destroyed first, while the reference is still valid.
  struct Cleanup {
    std::optional<fs::path>& dir;
    ~Cleanup() {
      if (dir) remove_dir(*dir);
    }
  } cleanup{owned};

  if (!tool.is_absolute() || !render::is_executable(tool))
    return fail(failed("图片型 OCR provider 处理 PDF 需要 poppler（pdftoppm），未检测到，请先安装"));

  std::error_code ec;
  // The tool runs with the new folder as its working directory, where a relative path would point
  // somewhere else.
  const fs::path pdf = fs::absolute(request.path, ec);
  if (ec) return fail(failed(fmt::format("pdftoppm 执行失败：{}", ec.message())));
  std::vector<std::string> args = {"-png", "-r", "150"};
  if (request.page_range) {
    args.insert(args.end(), {"-f", std::to_string(request.page_range->first), "-l",
                             std::to_string(request.page_range->second)});
  }
  args.push_back(pdf.string());
  // A name prefix and not a file: pdftoppm appends "-<number>.png", the form that
  // raster_page_number reads back.
  args.push_back((dir / "page").string());

  const auto pages = pages_to_draw(request, pdf);
  // With the default settings 3 pages get 30 s + 3 * 10 s = 60 s. The cap of 100,000 pages bounds
  // the product whatever count a PDF claims.
  const auto limit = settings.base_limit + settings.per_page_limit * static_cast<std::int64_t>(std::min<std::uint64_t>(pages, 100'000));
  const render::TexInvocation invocation{
      .args = std::move(args),
      .cwd = dir,
      .mounts = {{pdf, pdf, false}, {dir, dir, true}},
      .env = raster_env(dir),
      .timeout = limit,
  };
  const auto started = std::chrono::steady_clock::now();
  auto run = render::run_sandboxed(tool, invocation);
  if (!run) {
    // The elapsed time decides whether the failure is told as a passed limit or with the runner's
    // own message.
    if (std::chrono::steady_clock::now() - started >= limit) {
      return fail(failed(fmt::format("pdftoppm 超过时限（{} 秒，{} 页）仍未结束，已终止",
                                     std::chrono::duration<double>(limit).count(), pages)));
    }
    return fail(failed(fmt::format("pdftoppm 执行失败：{}", run.error())));
  }
  if (!run->success())
    return fail(failed(fmt::format("pdftoppm 失败：{}", utf8::trim(utf8::to_valid_lossy(run->stderr_bytes)))));

  auto entries = os::list_dir(dir);
  if (!entries) return fail(failed(fmt::format("读临时目录失败：{}", entries.error().message)));
  std::vector<RasterPage> kept;
  for (const auto& entry : *entries) {
    const std::string name = utf8::to_valid_lossy(entry.path.filename().native());
    // The number is the page's place in the PDF, so a range starting at 2 yields pages 2, 3 and so
    // on. Files with other names are skipped.
    if (auto n = raster_page_number(name)) kept.push_back(RasterPage{*n, entry.path});
  }
  if (kept.empty()) return fail(failed("pdftoppm 未产出任何页面"));
  // Sorted by number, since by name "page-10.png" would come before "page-2.png".
  std::stable_sort(kept.begin(), kept.end(), [](const RasterPage& a, const RasterPage& b) { return a.page_num < b.page_num; });
  // Disarms the cleanup; without this the folder would be deleted on return, under the page list
  // that now owns it.
  owned.reset();
  return RasterPages(dir, std::move(kept));
}

Result<recognize::OcrResult, error::OcrError> mathpix_recognize(const providers::OcrAdapter& adapter,
                                                                const recognize::OcrRecognizeRequest& request,
                                                                const std::optional<std::string>& key) {
  // Comes first, so a bad credential costs neither a pdftoppm run nor a request.
  const MathpixCredential credential = TRY(parse_mathpix_key(key));
  struct stat st {};
  if (::stat(request.path.c_str(), &st) != 0) return fail(failed(fmt::format("读文件失败：{}", request.path.string())));
  // Kept in a local until run_pages is done: its destructor deletes the folder the page images are
  // read from.
  RasterPages pages = recognize::is_pdf_path(request.path) ? TRY(rasterize_pdf(request)) : RasterPages::single(request.path);

  const http_agent::Agent agent(http_agent::Options{.timeout = std::chrono::seconds(60),
                                                    .connect_timeout = true,
                                                    .status_as_error = true,
                                                    .https_only = false,
                                                    .env_proxy = true,
                                                    .guard = std::nullopt});
  const std::string url = fmt::format("{}/v3/latex", adapter.base_url.value_or(std::string(kMathpixBase)));
  // Captures by reference, which holds because run_pages calls it before this function returns.
  auto recognize_page = [&](const RasterPage& page) -> Result<std::string, error::OcrError> {
    auto image = os::read_regular_file(page.path);
    if (!image) return fail(failed(fmt::format("读图片失败：{}", image.error().message)));
    // The ordered type writes the keys as they are added here: formats, ocr, src.
    nlohmann::ordered_json body;
    body["formats"] = {"text", "latex_simplified"};
    body["ocr"] = {"math", "text"};
    body["src"] = fmt::format("data:{};base64,{}", image_media_type(page.path), base64::encode(*image));
    // Redirects are not followed, so the two credential headers are not repeated to another
    // address.
    auto response = agent.call(http_agent::Request::post(url, body.dump())
                                   .set("app_id", credential.app_id)
                                   .set("app_key", credential.app_key)
                                   .set("Content-Type", "application/json")
                                   .no_redirects());
    if (!response) return fail(recognize::map_request_error(response.error()));
    auto answer = std::move(*response).into_json();
    if (!answer) return fail(failed(fmt::format("解析 Mathpix 响应失败：{}", answer.error().message)));
    // Any other shape than an object is a page without text.
    if (const std::string* e = json_fields::text_member(*answer, "error"); e && !e->empty())
      return fail(provider(fmt::format("Mathpix 返回错误：{}", *e)));
    // The plain text wins when it is non-empty, then the LaTeX form, then an empty page. For
    // {"text": 5, "latex_simplified": " lx "} the number does not count as text, so " lx " is
    // returned and run_pages trims it.
    if (const std::string* t = json_fields::text_member(*answer, "text"); t && !t->empty()) return *t;
    if (const std::string* l = json_fields::text_member(*answer, "latex_simplified")) return *l;
    return std::string();
  };
  return run_pages(pages, recognize_page, adapter.ident);
}

// Returns a copy made under the lock, so an override that starts or ends later does not affect a
// run in progress.
RasterSettings raster_settings() {
  std::lock_guard lock(settings_mu);
  return settings_slot();
}

namespace testing {
RasterSettingsOverride::RasterSettingsOverride(RasterSettings settings) {
  std::lock_guard lock(settings_mu);
  previous_ = std::exchange(settings_slot(), std::move(settings));
}
// Puts back what was in force at construction. Nested overrides therefore have to end in reverse
// order, or an outer one's settings would come back after it is gone.
RasterSettingsOverride::~RasterSettingsOverride() {
  std::lock_guard lock(settings_mu);
  settings_slot() = std::move(previous_);
}
}  // namespace testing

}  // namespace lorvix::ocr::adapters
