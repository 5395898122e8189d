/*
 * Builds small zip, PDF and PNG files in memory and answers HTTP requests in place of two OCR
 * services. Each fake owns its loopback servers and the routes that lead its base URLs to them,
 * and its requests enter one handler, answer or handle. The handler holds the fake's mutex for its
 * whole run, records requests and replies from scripted state; tests set and read that state
 * through methods that take the same lock. Scripts and canned answers must be set before the
 * request they are meant for.
 */
#include "app/ocr/testing/mineru_fake.hpp"

#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "app/base/net/testing/test_ca.hpp"
#include "app/base/zipfile.hpp"
#include "app/ocr/adapters.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/base64.hpp"

namespace lorvix::ocr::testing {

namespace {

using json = nlohmann::json;
using test_http_server::Request;
using test_http_server::Response;

// Both kinds of fake draw from this counter, so their host names stay distinct within the process,
// even when they are made on different threads.
std::atomic<int> next_fake_id{1};

// Made on first use and then shared, so the certificate a server presents and the root given to
// its route belong together.
const test_http_server::TestCa& test_ca() {
  static const test_http_server::TestCa ca;
  return ca;
}

Response json_answer(const json& body, int status = 200) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

Response from_canned(const Canned& c) {
  Response r;
  r.status = c.status;
  r.headers = c.headers;
  r.body = c.body;
  r.delay = c.delay;
  r.drop = c.drop;
  return r;
}

// The path served: a proxy sends "http://host/path".
std::string path_of(const std::string& target) {
  std::string_view t = target;
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
    const auto path = t.find('/', scheme + 3);
    t = path == std::string_view::npos ? std::string_view("/") : t.substr(path);
  }
  // Without a "?" find returns npos, and substr then keeps the whole string.
  t = t.substr(0, t.find('?'));
  // A base configured with trailing slashes sends "///api/…".
  while (t.starts_with("//")) t.remove_prefix(1);
  return std::string(t);
}

}  // namespace

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The writer works on a descriptor, so an anonymous memory file stands in for a disk file that
  // would need a name and removal.
  const int fd = ::memfd_create("ocr-fake-zip", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  {
    auto w = zipfile::Writer::over_fd(fd);
    if (!w) throw std::runtime_error("zip writer: " + w.error());
    for (const auto& [name, bytes] : entries)
      if (!w->add_bytes(name, bytes)) throw std::runtime_error("zip entry " + name);
    if (!w->finish()) throw std::runtime_error("zip finish");
  }
  // The writer has finished and gone out of scope by now, so the end position is the full archive
  // size. pread takes its own offset, so the moved file position does not matter.
  std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  const auto n = ::pread(fd, out.data(), out.size(), 0);
  ::close(fd);
  // A short read would leave zero bytes at the end of the string.
  if (n != static_cast<ssize_t>(out.size())) throw std::runtime_error("zip read back");
  return out;
}

std::string make_pdf(std::size_t pages, unsigned width, unsigned height) {
  // Objects 1, 2 and 3 are the catalog, the page tree and the font. The page tree stays blank
  // until the loop has collected the page references.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) {
    // Each page takes two numbers: the first page is 4 with content 5, the second 6 with content
    // 7. The page names its content before that object exists, so the two pushes must keep this
    // order.
    const std::size_t page = objects.size() + 1, content = page + 1;
    kids += fmt::format("{} 0 R ", page);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        width, height, content));
    const std::string stream = fmt::format("BT /F1 24 Tf 40 100 Td (Page {}) Tj ET", i + 1);
    // Length counts the stream's own bytes, without the line breaks that surround it.
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return make_pdf_of(objects);
}

std::string make_pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's "N 0 obj" line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The table also holds the free entry for object 0, hence one more than the number of objects.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // A cross-reference entry is exactly 20 bytes long, which is why the offset is padded to ten
  // digits and a space precedes the line break.
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::string make_png(std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  // One byte per grey pixel. The width is widened first so that the product is not computed in 32
  // bits.
  const std::string pixels(static_cast<std::size_t>(width) * height, '\x80');
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; row stride 0 means rows without
  // padding.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("png write");
  out.resize(size);
  return out;
}

// ---- MinerU ----------------------------------------------------------------

std::string MineruFake::build_archive(const ArchiveScript& a) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string markdown;
  if (a.markdown) {
    markdown = *a.markdown;
  } else {
    // The separator is added only once there is text, so the result does not start with blank
    // lines.
    for (const auto& p : a.pages) markdown += (markdown.empty() ? "" : "\n\n") + p;
  }
  entries.emplace_back("full.md", markdown);
  if (a.layout == ArchiveScript::Layout::Flat) {
    json list = json::array();
    // In this layout each item carries its zero-based page number; all images are listed on page
    // 0.
    for (std::size_t i = 0; i < a.pages.size(); ++i)
      list.push_back({{"type", "text"}, {"text", a.pages[i]}, {"page_idx", i}});
    for (const auto& [name, _] : a.images) list.push_back({{"type", "image"}, {"img_path", "images/" + name}, {"page_idx", 0}});
    entries.emplace_back("doc_content_list.json", list.dump());
  } else if (a.layout == ArchiveScript::Layout::Paged) {
    // Here the position in the outer array is the page number. Images are not listed, though their
    // bytes still go into the zip.
    json pages = json::array();
    for (const auto& text : a.pages)
      pages.push_back(json::array({{{"type", "paragraph"},
                                    {"content", {{"paragraph_content", json::array({{{"type", "text"}, {"content", text}}})}}}}}));
    entries.emplace_back("doc_content_list_v2.json", pages.dump());
  }
  for (const auto& [name, bytes] : a.images) entries.emplace_back("images/" + name, bytes);
  return make_zip(entries);
}

MineruFake::MineruFake(bool saas_origin) {
  const int id = next_fake_id.fetch_add(1);
  files_base_ = fmt::format("http://mineru-files{}.test", id);
  auto api = [this](const Request& req) { return answer(req); };
  if (saas_origin) {
    base_ = std::string(recognize::kMineruSaasBase);
    // The certificate is issued for the bare host, so the scheme and "://" are cut off.
    const std::string host = base_.substr(base_.find("://") + 3);
    api_server_ = std::make_unique<test_http_server::Server>(api, test_ca().issue({host}));
    auto route = http_agent::testing::Route::create_tls(base_, api_server_->port(), test_ca().root_pem());
    if (!route) throw std::runtime_error(route.error());
    api_route_.emplace(std::move(*route));
  } else {
    base_ = fmt::format("http://mineru{}.test", id);
    api_server_ = std::make_unique<test_http_server::Server>(api);
    auto route = http_agent::testing::Route::create(base_, api_server_->base_url());
    if (!route) throw std::runtime_error(route.error());
    api_route_.emplace(std::move(*route));
  }
  files_server_ = std::make_unique<test_http_server::Server>([this](const Request& req) { return answer(req); });
  auto route = http_agent::testing::Route::create(files_base_, files_server_->base_url());
  if (!route) throw std::runtime_error(route.error());
  files_route_.emplace(std::move(*route));
}

// Members are destroyed in reverse order of declaration: routes, then servers, then the state and
// mutex that the handlers reach through this. Keep the servers declared after that state.
MineruFake::~MineruFake() = default;

std::string MineruFake::loopback_base() const { return api_server_->base_url(); }
std::string MineruFake::files_loopback_base() const { return files_server_->base_url(); }

std::string MineruFake::key() const {
  std::lock_guard lock(mu_);
  return key_;
}

void MineruFake::set_key(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

void MineruFake::script(MineruScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void MineruFake::canned(MineruStep step, Canned answer) {
  std::lock_guard lock(mu_);
  canned_[step].push_back(std::move(answer));
}

std::vector<Request> MineruFake::requests(MineruStep step) const {
  std::lock_guard lock(mu_);
  auto it = log_.find(step);
  return it == log_.end() ? std::vector<Request>{} : it->second;
}

// Counts canned and refused requests too, since they are logged before being judged; a request to
// an unknown endpoint is not logged.
std::size_t MineruFake::request_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, list] : log_) n += list.size();
  return n;
}

// Empty both for an unknown batch and for one still waiting for its file; an upload of zero bytes
// gives an empty string instead.
std::optional<std::string> MineruFake::uploaded(const std::string& batch_id) const {
  std::lock_guard lock(mu_);
  auto it = batches_.find(batch_id);
  return it == batches_.end() ? std::nullopt : it->second.upload;
}

std::vector<std::string> MineruFake::batch_ids() const {
  std::lock_guard lock(mu_);
  return order_;
}

// The key set by set_key survives. With order_ emptied, batch ids start again at "batch-1".
void MineruFake::clear() {
  std::lock_guard lock(mu_);
  canned_.clear();
  log_.clear();
  batches_.clear();
  order_.clear();
  script_ = MineruScript{};
}

// Called with mu_ already held, as log is; the mutex is not recursive, so neither may lock it.
std::optional<Response> MineruFake::take_canned(MineruStep step) {
  auto& queue = canned_[step];
  if (queue.empty()) return std::nullopt;
  Response r = from_canned(queue.front());
  queue.pop_front();
  return r;
}

void MineruFake::log(MineruStep step, const Request& req) { log_[step].push_back(req); }

Response MineruFake::answer(const Request& req) {
  std::lock_guard lock(mu_);
  const std::string path = path_of(req.target);
  if (req.method == "PUT" && path.starts_with("/upload/")) {
    log(MineruStep::Upload, req);
    // A canned answer returns before any check or state change, so a canned upload stores nothing
    // and a canned poll uses up no state.
    if (auto c = take_canned(MineruStep::Upload)) return *c;
    if (req.header("Authorization") || req.header("Content-Type"))
      return Response::text("<Error><Code>SignatureDoesNotMatch</Code></Error>", 403);
    // "/upload/" is 8 characters long; what follows is the batch id.
    auto it = batches_.find(path.substr(8));
    if (it == batches_.end()) return Response::text("<Error><Code>NoSuchKey</Code></Error>", 404);
    it->second.upload = req.body;
    return Response::text("");
  }
  if (req.method == "GET" && path.starts_with("/zip/") && path.ends_with(".zip")) {
    log(MineruStep::Archive, req);
    if (auto c = take_canned(MineruStep::Archive)) return *c;
    // Cuts "/zip/" (5) and ".zip" (4): "/zip/batch-1.zip" has 16 characters, so 7 remain,
    // "batch-1".
    auto it = batches_.find(path.substr(5, path.size() - 9));
    if (it == batches_.end()) return Response::text("<Error><Code>NoSuchKey</Code></Error>", 404);
    const ArchiveScript& a = it->second.script.archive;
    Response r;
    r.headers.emplace_back("Content-Type", "application/zip");
    r.body = a.oversize ? std::string(*a.oversize, '\0') : build_archive(a);
    return r;
  }
  constexpr std::string_view poll_prefix = "/api/v4/extract-results/batch/";
  const bool batch = req.method == "POST" && path == "/api/v4/file-urls/batch";
  const bool poll = req.method == "GET" && path.starts_with(poll_prefix);
  if (!batch && !poll) return Response::text("no such endpoint", 404);
  const MineruStep step = batch ? MineruStep::Batch : MineruStep::Poll;
  log(step, req);
  if (auto c = take_canned(step)) return *c;
  if (req.header("Authorization") != "Bearer " + key_)
    return json_answer({{"code", -10001}, {"msg", "invalid token"}}, 401);

  if (batch) {
    const std::string id = fmt::format("batch-{}", order_.size() + 1);
    // The batch keeps its own copy of the script, so a later script() call affects only batches
    // opened after it.
    batches_[id] = Batch{.upload = std::nullopt, .polls = 0, .script = script_};
    order_.push_back(id);
    const std::string url = script_.upload_url.value_or(fmt::format("{}/upload/{}?X-Signature=fake", script_.files_origin.value_or(files_base_), id));
    return json_answer({{"code", 0}, {"msg", "ok"}, {"data", {{"batch_id", id}, {"file_urls", json::array({url})}}}});
  }
  const std::string id = path.substr(poll_prefix.size());
  auto it = batches_.find(id);
  // An unknown batch is reported by the code in the body, with HTTP status 200.
  if (it == batches_.end()) return json_answer({{"code", -60001}, {"msg", "no such batch"}});
  Batch& b = it->second;
  json element = {{"file_name", "source"}};
  // Polls before the upload do not count, so the first scripted state is still to come when the
  // file arrives.
  if (!b.upload) {
    element["state"] = "waiting-file";
  } else {
    const auto& states = b.script.states;
    // The index stops at the last state: with "pending", "done" the polls give pending, done,
    // done. An empty list counts as done, which also keeps size() - 1 from wrapping.
    const std::string state = states.empty() ? "done" : states[std::min(b.polls, states.size() - 1)];
    ++b.polls;
    element["state"] = state;
    if (state == "failed") element["err_msg"] = b.script.err_msg;
    if (state == "done" && !b.script.omit_zip_url)
      element["full_zip_url"] = b.script.zip_url.value_or(fmt::format("{}/zip/{}.zip", b.script.files_origin.value_or(files_base_), id));
  }
  return json_answer({{"code", 0}, {"msg", "ok"}, {"data", {{"batch_id", id}, {"extract_result", json::array({element})}}}});
}

// ---- Mathpix ---------------------------------------------------------------

MathpixFake::MathpixFake(bool api_origin) {
  auto handler = [this](const Request& req) { return handle(req); };
  if (api_origin) {
    base_ = std::string(adapters::kMathpixBase);
    server_ = std::make_unique<test_http_server::Server>(handler, test_ca().issue({base_.substr(base_.find("://") + 3)}));
    auto route = http_agent::testing::Route::create_tls(base_, server_->port(), test_ca().root_pem());
    if (!route) throw std::runtime_error(route.error());
    route_.emplace(std::move(*route));
    return;
  }
  base_ = fmt::format("http://mathpix{}.test", next_fake_id.fetch_add(1));
  server_ = std::make_unique<test_http_server::Server>(handler);
  auto route = http_agent::testing::Route::create(base_, server_->base_url());
  if (!route) throw std::runtime_error(route.error());
  route_.emplace(std::move(*route));
}

MathpixFake::~MathpixFake() = default;

std::string MathpixFake::loopback_base() const { return server_->base_url(); }

std::string MathpixFake::key() const {
  std::lock_guard lock(mu_);
  return app_id_ + ":" + app_key_;
}

void MathpixFake::set_credentials(std::string app_id, std::string app_key) {
  std::lock_guard lock(mu_);
  app_id_ = std::move(app_id);
  app_key_ = std::move(app_key);
}

// Replaces pages still waiting, unlike MineruFake::canned, which appends.
void MathpixFake::script(std::vector<MathpixPage> pages) {
  std::lock_guard lock(mu_);
  script_.assign(pages.begin(), pages.end());
}

std::vector<MathpixCall> MathpixFake::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Request> MathpixFake::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// The credentials stay as they are; the page counter returns to zero.
void MathpixFake::clear() {
  std::lock_guard lock(mu_);
  script_.clear();
  calls_.clear();
  log_.clear();
  served_ = 0;
}

Response MathpixFake::handle(const Request& req) {
  std::lock_guard lock(mu_);
  log_.push_back(req);
  if (req.method != "POST" || path_of(req.target) != "/v3/latex") return Response::text("not found", 404);
  if (req.header("app_id") != app_id_ || req.header("app_key") != app_key_)
    return json_answer({{"error", "Invalid credentials"}, {"error_info", {{"id", "http_unauthorized"}}}}, 401);
  // With exceptions off, bad JSON yields a discarded value, which is no object, so it ends as
  // "missing src" like a body without that field.
  json body = json::parse(req.body, nullptr, false);
  const std::string* src = body.is_object() && body.contains("src") && body["src"].is_string()
                               ? &body["src"].get_ref<const std::string&>()
                               : nullptr;
  const auto comma = src ? src->find(";base64,") : std::string::npos;
  if (!src || !src->starts_with("data:") || comma == std::string::npos)
    return json_answer({{"error", "missing src"}}, 400);
  // For "data:image/png;base64,AAAA" the marker is found at 14, so the type is the 9 characters
  // from 5, "image/png", and the data starts at 22. value() needs an object, which a non-null src
  // has already proved.
  MathpixCall call{.media_type = src->substr(5, comma - 5), .formats = body.value("formats", json()),
                   .ocr = body.value("ocr", json())};
  const auto image = base64::decode(std::string_view(*src).substr(comma + 8));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // This step reads the PNG header, enough for the size; the pixels are not decoded.
  if (!image || !png_image_begin_read_from_memory(&png, image->data(), image->size()))
    return json_answer({{"error", "src is not a decodable image"}}, 400);
  call.width = png.width;
  call.height = png.height;
  // No finishing read follows, so the reader's memory has to be released here.
  png_image_free(&png);
  calls_.push_back(call);

  // Refused requests return earlier and use up neither a number nor a scripted page. Scripted
  // pages count as well: after one of them, the first unscripted answer is "page 2".
  ++served_;
  if (script_.empty()) return json_answer({{"text", fmt::format("page {}", served_)}});
  MathpixPage page = std::move(script_.front());
  script_.pop_front();
  // A raw body goes out with the page's status, and its other fields are ignored.
  if (page.raw_body) {
    Response r = Response::text(*page.raw_body, page.status);
    return r;
  }
  // Only the fields that are set appear, so a page with nothing but a status answers an empty
  // object.
  json answer = json::object();
  if (page.text) answer["text"] = *page.text;
  if (page.latex_simplified) answer["latex_simplified"] = *page.latex_simplified;
  if (page.error) answer["error"] = *page.error;
  return json_answer(answer, page.status);
}

}  // namespace lorvix::ocr::testing
