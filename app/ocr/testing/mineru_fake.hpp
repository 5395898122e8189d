// Stateful stand-ins for the two OCR services on loopback test servers, for
// every OCR test, the benchmarks and the interface's test host.
//
//   ocr::testing::MineruFake mineru;                 // API on base(), files on files_base()
//   mineru.script({.states = {"pending", "running", "done"}, .archive = {.pages = {"第1页", "第2页"}}});
//   auto r = recognize::mineru_recognize({.ident = "x", .base_url = mineru.base()}, request, mineru.key());
//
// MinerU: POST /api/v4/file-urls/batch (Bearer key() or 401) opens a batch
// and answers its presigned upload URL on the files origin; a PUT there is
// refused with 403 when it carries Authorization or Content-Type (as an
// object store refuses a request its signature does not cover), else kept;
// GET /api/v4/extract-results/batch/<id> advances the batch one scripted
// state per poll ("waiting-file" until the upload arrived) and, once "done",
// names the archive on the files origin, built from the scripted pages in
// either content-list layout with images. base() and files_base() are
// routed names that do not resolve, so they count as public;
// loopback_base() is the same API as an internal address. Requests through
// a proxy (absolute-form targets) are served as well.
//
// Mathpix: POST /v3/latex checks the app_id and app_key headers (401), reads
// the JSON body, decodes `src` as a real PNG (400 otherwise) and answers the
// next scripted page: a text, a latex_simplified, an error, a raw body or a
// status; unscripted pages answer {"text": "page <n>"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::ocr::testing {

// A zip of (name, bytes) entries, deflated, made with libzip in memory.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);
// A PDF of the given objects (numbered from 1, "1 0 obj" … added here, the
// first the catalog) with a correct cross-reference table.
std::string make_pdf_of(const std::vector<std::string>& objects);
// A PDF of `pages` pages of `width` × `height` points, each with its number
// drawn as text, with a correct cross-reference table.
std::string make_pdf(std::size_t pages, unsigned width = 200, unsigned height = 200);
// A valid PNG of a w × h grey image.
std::string make_png(std::uint32_t width, std::uint32_t height);

// The result archive of a batch.
struct ArchiveScript {
  enum class Layout { Flat, Paged, None };  // the content list's layout; None: no content list
  Layout layout = Layout::Flat;
  std::vector<std::string> pages;  // text of page index 0, 1, …
  std::optional<std::string> markdown;  // full.md; the pages joined by "\n\n" when unset
  std::vector<std::pair<std::string, std::string>> images;  // under "images/": name, bytes
  // Serve this many bytes of zeros instead (a body over the reader's cut).
  std::optional<std::size_t> oversize;
};

// A canned answer for the next request of one step (it is not applied).
struct Canned {
  int status = 200;
  std::string body;
  test_http_server::Headers headers;
  std::chrono::milliseconds delay{0};  // before answering (a stall)
  bool drop = false;                   // close the connection instead
};

enum class MineruStep { Batch, Upload, Poll, Archive };

struct MineruScript {
  // One state per poll after the upload; the last one repeats.
  std::vector<std::string> states = {"done"};
  std::string err_msg = "scripted failure";  // of a "failed" state
  bool omit_zip_url = false;
  // The origin of the upload and archive URLs; files_base() when unset
  // (either server answers every path, so a proxy may carry them).
  std::optional<std::string> files_origin;
  // Answered instead of the fake's own URLs.
  std::optional<std::string> upload_url;
  std::optional<std::string> zip_url;
  ArchiveScript archive;
};

class MineruFake {
 public:
  // With `saas_origin` the API answers as the SaaS origin itself
  // (recognize::kMineruSaasBase, real TLS under a test root); one such fake
  // at a time.
  explicit MineruFake(bool saas_origin = false);
  ~MineruFake();
  MineruFake(const MineruFake&) = delete;
  MineruFake& operator=(const MineruFake&) = delete;

  // "http://mineru<n>.test" (routed) or the SaaS origin, the API on its internal address, the files origin.
  const std::string& base() const { return base_; }
  std::string loopback_base() const;
  const std::string& files_base() const { return files_base_; }
  // The token the API accepts (default "test-token").
  std::string key() const;
  void set_key(std::string key);

  // What the next batches do.
  void script(MineruScript script);
  // The next request of `step` gets `answer`; queued per step.
  void canned(MineruStep step, Canned answer);

  std::string files_loopback_base() const;

  // Every request as it arrived (a proxied one with its absolute target), per step.
  std::vector<test_http_server::Request> requests(MineruStep step) const;
  std::size_t request_count() const;
  // The bytes the upload of batch `id` stored.
  std::optional<std::string> uploaded(const std::string& batch_id) const;
  std::vector<std::string> batch_ids() const;
  void clear();

  // The archive a script builds.
  static std::string build_archive(const ArchiveScript& archive);

 private:
  struct Batch {
    std::optional<std::string> upload;
    std::size_t polls = 0;
    MineruScript script;
  };
  test_http_server::Response answer(const test_http_server::Request& req);
  std::optional<test_http_server::Response> take_canned(MineruStep step);
  void log(MineruStep step, const test_http_server::Request& req);

  mutable std::mutex mu_;
  std::string key_ = "test-token";
  MineruScript script_;
  std::map<MineruStep, std::deque<Canned>> canned_;
  std::map<MineruStep, std::vector<test_http_server::Request>> log_;
  std::map<std::string, Batch> batches_;
  std::vector<std::string> order_;
  std::string base_, files_base_;
  std::unique_ptr<test_http_server::Server> api_server_, files_server_;
  std::optional<http_agent::testing::Route> api_route_, files_route_;
};

struct MathpixPage {
  std::optional<std::string> text;
  std::optional<std::string> latex_simplified;
  std::optional<std::string> error;
  std::optional<std::string> raw_body;  // sent as is (non-object, non-JSON)
  int status = 200;
};

// One decoded request of the Mathpix fake.
struct MathpixCall {
  std::string media_type;
  std::uint32_t width = 0, height = 0;
  nlohmann::json formats, ocr;
};

class MathpixFake {
 public:
  // With `api_origin` it answers as adapters::kMathpixBase itself (real TLS
  // under a test root); one such fake at a time.
  explicit MathpixFake(bool api_origin = false);
  ~MathpixFake();
  MathpixFake(const MathpixFake&) = delete;
  MathpixFake& operator=(const MathpixFake&) = delete;

  const std::string& base() const { return base_; }  // "http://mathpix<n>.test" (routed) or the API origin
  std::string loopback_base() const;
  // "app:secret" by default.
  std::string key() const;
  void set_credentials(std::string app_id, std::string app_key);
  // Answers of the next requests, one each, in order.
  void script(std::vector<MathpixPage> pages);

  std::vector<MathpixCall> calls() const;
  std::vector<test_http_server::Request> requests() const;
  void clear();

 private:
  test_http_server::Response handle(const test_http_server::Request& req);

  mutable std::mutex mu_;
  std::string app_id_ = "app", app_key_ = "secret";
  std::deque<MathpixPage> script_;
  std::vector<MathpixCall> calls_;
  std::vector<test_http_server::Request> log_;
  std::size_t served_ = 0;
  std::string base_;
  std::unique_ptr<test_http_server::Server> server_;
  std::optional<http_agent::testing::Route> route_;
};

}  // namespace lorvix::ocr::testing
