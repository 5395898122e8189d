/*
 * Turns a UI test's requests into calls on in-process MinerU and Mathpix fakes and answers them in
 * JSON. `handles` claims a path by its prefix alone; `handle` then picks the action from path and
 * method, using the helpers above it to convert between JSON and the fakes' types. The fakes live
 * in a State behind one mutex, held for the whole of `handle`. A start has to come before
 * scripting or reading back; starting again replaces the running fake, and stopping with none
 * running still succeeds.
 */
#include "tools/ui-test-host/ocr_fakes.hpp"

#include <mutex>
#include <optional>

#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "core/base/base64.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ui_test_host {

namespace {

using json = nlohmann::json;
namespace fakes = ocr::testing;

FakeReply bad(std::string message) { return FakeReply{400, json{{"error", std::move(message)}}}; }

// An absent key and an explicit null both give nullopt, whereas json::value() falls back only on
// an absent key and throws on a null. A value of the wrong type throws here too, which `handle`
// turns into a 400.
template <class T>
std::optional<T> opt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

std::optional<fakes::MineruStep> step_of(std::string_view s) {
  if (s == "batch") return fakes::MineruStep::Batch;
  if (s == "upload") return fakes::MineruStep::Upload;
  if (s == "poll") return fakes::MineruStep::Poll;
  if (s == "archive") return fakes::MineruStep::Archive;
  return std::nullopt;
}

// Starts from a default MineruScript on every call, so a field left out of the body carries its
// default and nothing from an earlier script.
fakes::MineruScript script_of(const json& b) {
  fakes::MineruScript s;
  if (auto v = opt<std::vector<std::string>>(b, "states")) s.states = *v;
  if (auto v = opt<std::string>(b, "errMsg")) s.err_msg = *v;
  s.omit_zip_url = b.value("omitZipUrl", false);
  s.files_origin = opt<std::string>(b, "filesOrigin");
  s.upload_url = opt<std::string>(b, "uploadUrl");
  s.zip_url = opt<std::string>(b, "zipUrl");
  const json a = b.value("archive", json::object());
  const std::string layout = a.value("layout", "flat");
  // Any other string ends up as Flat, a misspelling included: "page" gives Flat, not an error.
  s.archive.layout = layout == "paged"  ? fakes::ArchiveScript::Layout::Paged
                     : layout == "none" ? fakes::ArchiveScript::Layout::None
                                        : fakes::ArchiveScript::Layout::Flat;
  if (auto v = opt<std::vector<std::string>>(a, "pages")) s.archive.pages = *v;
  s.archive.markdown = opt<std::string>(a, "markdown");
  s.archive.oversize = opt<std::size_t>(a, "oversize");
  // Base64 that doesn't decode gives an image with empty content instead of a rejected script; an
  // entry that is not an object throws.
  for (const auto& img : a.value("images", json::array()))
    s.archive.images.emplace_back(img.value("name", "image.png"), base64::decode(img.value("base64", "")).value_or(""));
  return s;
}

// Uploads are flagged binary by the caller and report only their size, even when they are plain
// text: a five-byte upload gives bodyLength 5 and no body key. Other bodies are checked because
// nlohmann's dump() throws by default on invalid UTF-8.
json request_json(const test_http_server::Request& r, bool binary_body) {
  json headers = json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  json out{{"method", r.method}, {"target", r.target}, {"headers", headers}};
  if (binary_body || !utf8::is_valid(r.body)) out["bodyLength"] = r.body.size();
  else out["body"] = r.body;
  return out;
}

}  // namespace

struct OcrFakes::State {
  std::mutex mutex;
  std::unique_ptr<fakes::MineruFake> mineru;
  // Declared after `mineru`, so on destruction the override goes before the fake, the same order
  // as in stop.
  std::unique_ptr<ocr::recognize::testing::MineruTimingOverride> timing;
  std::unique_ptr<fakes::MathpixFake> mathpix;
};

OcrFakes::OcrFakes() : state_(std::make_unique<State>()) {}
OcrFakes::~OcrFakes() = default;

bool OcrFakes::handles(std::string_view what) const {
  return what.starts_with("ocr/mineru/") || what.starts_with("ocr/mathpix/");
}

FakeReply OcrFakes::handle(std::string_view method, std::string_view what, const json& body) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const bool post = method == "POST";
  // JSON type errors from the conversions below, like any std::exception from the fakes, become a
  // 400 with the exception's text rather than leaving `handle`.
  try {
    if (what == "ocr/mineru/start" && post) {
      // Both are cleared before anything new is built: assigning make_unique directly would
      // construct the new object while the old one still existed.
      s.timing.reset();
      s.mineru.reset();
      s.mineru = std::make_unique<fakes::MineruFake>(body.value("saas", false));
      s.timing = std::make_unique<ocr::recognize::testing::MineruTimingOverride>(ocr::recognize::MineruTiming{
          .poll_interval = std::chrono::milliseconds(body.value("pollMs", 50)),
          .deadline = std::chrono::milliseconds(body.value("deadlineMs", 300'000)),
          .request_limit = std::chrono::seconds(body.value("requestLimitSecs", 60)),
          .now = {}});
      return FakeReply{200, json{{"base", s.mineru->base()},
                                 {"filesBase", s.mineru->files_base()},
                                 {"loopbackBase", s.mineru->loopback_base()},
                                 {"filesLoopbackBase", s.mineru->files_loopback_base()},
                                 {"key", s.mineru->key()}}};
    }
    if (what == "ocr/mineru/stop" && post) {
      s.timing.reset();
      s.mineru.reset();
      return FakeReply{200, json(nullptr)};
    }
    if (what == "ocr/mathpix/start" && post) {
      s.mathpix.reset();
      s.mathpix = std::make_unique<fakes::MathpixFake>(body.value("api", false));
      return FakeReply{200, json{{"base", s.mathpix->base()}, {"loopbackBase", s.mathpix->loopback_base()}, {"key", s.mathpix->key()}}};
    }
    if (what == "ocr/mathpix/stop" && post) {
      s.mathpix.reset();
      return FakeReply{200, json(nullptr)};
    }
    if (what.starts_with("ocr/mineru/")) {
      // Start and stop are dealt with above because they must work without a fake. A known path
      // with the wrong method gets this 400 while no fake runs, and the 404 at the end once one
      // does.
      if (!s.mineru) return bad("no MinerU fake started");
      if (what == "ocr/mineru/script" && post) {
        if (auto key = opt<std::string>(body, "key")) s.mineru->set_key(*key);
        s.mineru->script(script_of(body));
        return FakeReply{200, json(nullptr)};
      }
      if (what == "ocr/mineru/canned" && post) {
        auto step = step_of(body.value("step", ""));
        if (!step) return bad("step is batch, upload, poll or archive");
        fakes::Canned c{.status = body.value("status", 200), .body = body.value("body", ""), .headers = {},
                        .delay = std::chrono::milliseconds(body.value("delayMs", 0)), .drop = body.value("drop", false)};
        // Kept in a named variable because items() only refers to the object; called on a
        // temporary, it could dangle during the loop. A header value that isn't a string throws
        // before the canned reply is installed.
        const json headers = body.value("headers", json::object());
        for (const auto& [k, v] : headers.items()) c.headers.emplace_back(k, v.get<std::string>());
        s.mineru->canned(*step, std::move(c));
        return FakeReply{200, json(nullptr)};
      }
      if (what == "ocr/mineru/requests" && !post) {
        json out = json::object();
        for (const auto& [name, step] : {std::pair{"batch", fakes::MineruStep::Batch}, std::pair{"upload", fakes::MineruStep::Upload},
                                         std::pair{"poll", fakes::MineruStep::Poll}, std::pair{"archive", fakes::MineruStep::Archive}}) {
          json list = json::array();
          for (const auto& r : s.mineru->requests(step)) list.push_back(request_json(r, step == fakes::MineruStep::Upload));
          out[name] = std::move(list);
        }
        return FakeReply{200, out};
      }
    }
    if (what.starts_with("ocr/mathpix/")) {
      if (!s.mathpix) return bad("no Mathpix fake started");
      if (what == "ocr/mathpix/script" && post) {
        // Giving one of the two sets both, the other falling back to its default here and not to
        // the value in use.
        if (body.contains("appId") || body.contains("appKey"))
          s.mathpix->set_credentials(body.value("appId", "app"), body.value("appKey", "secret"));
        std::vector<fakes::MathpixPage> pages;
        for (const auto& p : body.value("pages", json::array()))
          pages.push_back({.text = opt<std::string>(p, "text"), .latex_simplified = opt<std::string>(p, "latex_simplified"),
                           .error = opt<std::string>(p, "error"), .raw_body = opt<std::string>(p, "rawBody"),
                           .status = p.value("status", 200)});
        s.mathpix->script(std::move(pages));
        return FakeReply{200, json(nullptr)};
      }
      if (what == "ocr/mathpix/calls" && !post) {
        json calls = json::array();
        for (const auto& c : s.mathpix->calls())
          calls.push_back({{"mediaType", c.media_type}, {"width", c.width}, {"height", c.height}});
        return FakeReply{200, json{{"calls", calls}, {"requests", s.mathpix->requests().size()}}};
      }
    }
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  return FakeReply{404, json{{"error", "no such OCR test endpoint"}}};
}

}  // namespace lorvix::ui_test_host
