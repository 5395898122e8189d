// The MinerU batch protocol against the stateful fake over loopback: the
// request bytes, the pages of a result, every failure, the deadline on a
// moved clock, and which requests go through a proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::recognize {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Kind = error::OcrError::Kind;
using ocr::testing::ArchiveScript;
using ocr::testing::Canned;
using ocr::testing::MineruFake;
using ocr::testing::MineruScript;
using ocr::testing::MineruStep;

using test_support::ScopedEnv;

// Each test gets its own scratch directory, fake service and timing override. The files written
// here have known page counts, which the expected pages and errors depend on.
class MineruRecognize : public ::testing::Test {
 protected:
  MineruRecognize() {
    test_support::write_bytes(dir / "scan.pdf", ocr::testing::make_pdf(2));
    test_support::write_bytes(dir / "one.pdf", ocr::testing::make_pdf(1));
    test_support::write_bytes(dir / "photo.png", ocr::testing::make_png(4, 4));
  }

  // Without an argument the adapter points at fake.base(), which the code under test does not
  // treat as internal: the failure table relies on that to see internal URLs refused. A test that
  // needs an internal base passes one in.
  providers::OcrAdapter adapter(std::optional<std::string> base = std::nullopt) const {
    return {.ident = "custom-mineru", .base_url = base ? base : std::optional(fake.base()),
            .api_format = types::OcrApiFormat::MineruCompatible, .execution = types::OcrExecution::Custom};
  }
  // Runs the call with the key the fake accepts, so a failure seen through this helper comes from
  // the script or the canned answer and not from the key.
  Result<OcrResult, error::OcrError> run(const std::string& file,
                                         std::optional<std::pair<std::uint32_t, std::uint32_t>> range = std::nullopt) {
    return mineru_recognize(adapter(), {.page_range = range, .path = dir / file}, fake.key());
  }

  test_support::TempDir dir;
  MineruFake fake;
  // Generous per request: the archive cases move 200 MiB on a loaded machine.
  testing::MineruTimingOverride timing{{.poll_interval = std::chrono::milliseconds(0),
                                        .deadline = std::chrono::milliseconds(60'000),
                                        .request_limit = std::chrono::seconds(60),
                                        .now = {}}};
};

TEST_F(MineruRecognize, PdfPagesFromTheContentListAndTheRequestsByteForByte) {
  // Three scripted states mean three polls: the first two keep the loop going and "done" ends it.
  // The counts further down check exactly that.
  fake.script({.states = {"pending", "running", "done"},
               .archive = {.pages = {"第一页 $x^2$", "第二页"}, .images = {{"fig.png", ocr::testing::make_png(2, 2)}}}});
  auto r = run("scan.pdf");
  ASSERT_TRUE(r) << r.error().to_string();
  // full_text is the archive's markdown, while the pages are built from its content list. That is
  // why the image link shows up in the first page's text below but not here.
  EXPECT_EQ(r->full_text, "第一页 $x^2$\n\n第二页");
  EXPECT_THAT(r->pages, ElementsAre(OcrPage{1, "第一页 $x^2$\n![](images/fig.png)"}, OcrPage{2, "第二页"}));
  // Indices count from 0 while the page numbers in OcrPage count from 1, so pages 1 and 2 are
  // covered as 0 and 1.
  EXPECT_THAT(r->content_page_indices, ElementsAre(0u, 1u));
  EXPECT_EQ(r->source_page_count, 2u);
  EXPECT_EQ(r->provider_ident, "custom-mineru");
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0].source_path, "images/fig.png");

  const auto batch = fake.requests(MineruStep::Batch);
  // The size is asserted before the element is used, so a missing request ends the test with a
  // message and not with an access past the end.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].target, "/api/v4/file-urls/batch");
  // Compared as text and not as parsed JSON, so the order of the keys is fixed too. page_ranges is
  // absent because no range was given.
  EXPECT_EQ(batch[0].body,
            R"({"enable_formula":true,"enable_table":true,"files":[{"is_ocr":false,"name":"scan.pdf"}],"language":"ch","model_version":"vlm"})");
  EXPECT_EQ(batch[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(batch[0].header("Content-Type"), "application/json");

  // The presigned upload: the file's bytes and none of our headers.
  const auto upload = fake.requests(MineruStep::Upload);
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].target, "/upload/batch-1?X-Signature=fake");
  // The fake keeps what was uploaded per batch; make_pdf(2) has to give the same bytes on every
  // call for this comparison to hold.
  EXPECT_EQ(fake.uploaded("batch-1"), ocr::testing::make_pdf(2));
  for (const char* h : {"Authorization", "Content-Type", "Expect"}) EXPECT_FALSE(upload[0].header(h)) << h;

  const auto polls = fake.requests(MineruStep::Poll);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].target, "/api/v4/extract-results/batch/batch-1");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(fake.requests(MineruStep::Archive).size(), 1u);
}

// One table for how a range, the archive's layout and the kind of source decide the pages, the
// covered indices and the page count. The expected numbers follow from the two branches at the end
// of mineru_recognize.
TEST_F(MineruRecognize, RangesImagesAndLayouts) {
  test_support::write_bytes(dir / "three.pdf", ocr::testing::make_pdf(3));
  struct Case {
    std::string what, file;
    // First and last page, both counted from 1. When set, the result is a single page holding the
    // whole markdown, with no covered indices.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    ArchiveScript archive;
    std::string page_ranges;  // in the body; empty: absent
    std::vector<OcrPage> pages;
    // Zero-based, and empty when the result must not claim to cover the source page by page. That
    // is the case for a range, even "1-1" on a one-page file, and for a longer source without a
    // content list.
    std::vector<std::uint32_t> indices;
    std::uint32_t source_pages;
  };
  // The fake returns its scripted pages whatever range is asked for. In the first case the request
  // says "3-3", yet all three texts come back joined as page 1, and source_pages stays 3 because
  // it counts the source and not the range.
  const std::vector<Case> cases = {
      {"a range reads the markdown as one page", "three.pdf", std::pair{3u, 3u}, {.pages = {"a", "b", "c"}}, "3-3",
       {{1, "a\n\nb\n\nc"}}, {}, 3},
      {"paged layout", "scan.pdf", {}, {.layout = ArchiveScript::Layout::Paged, .pages = {"甲", "乙"}}, "",
       {{1, "甲"}, {2, "乙"}}, {0, 1}, 2},
      {"a content list missing a page", "three.pdf", {}, {.pages = {"a", "b"}}, "", {{1, "a"}, {2, "b"}, {3, ""}}, {0, 1}, 3},
      {"image without content list: its one page covered", "photo.png", {},
       {.layout = ArchiveScript::Layout::None, .markdown = "图中文字"}, "", {{1, "图中文字"}}, {0}, 1},
      {"one-page PDF without content list", "one.pdf", {}, {.layout = ArchiveScript::Layout::None, .markdown = "m"}, "",
       {{1, "m"}}, {0}, 1},
      {"two pages without content list cover nothing", "scan.pdf", {},
       {.layout = ArchiveScript::Layout::None, .markdown = "m"}, "", {{1, "m"}}, {}, 2},
      {"one page asked by range", "one.pdf", std::pair{1u, 1u}, {.layout = ArchiveScript::Layout::None, .markdown = "m"},
       "1-1", {{1, "m"}}, {}, 1},
  };
  for (const auto& c : cases) {
    // Drops the requests of the case before; otherwise at(0) below would read the first case's
    // body every time.
    fake.clear();
    fake.script({.archive = c.archive});
    auto r = run(c.file, c.range);
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r->pages, c.pages) << c.what;
    EXPECT_EQ(r->content_page_indices, c.indices) << c.what;
    EXPECT_EQ(r->source_page_count, c.source_pages) << c.what;
    // The body is parsed here because only the file entry matters; the exact bytes are checked by
    // the test above.
    const auto body = nlohmann::json::parse(fake.requests(MineruStep::Batch).at(0).body);
    const auto& file = body["files"][0];
    EXPECT_EQ(file["name"], c.file) << c.what;
    if (c.page_ranges.empty()) EXPECT_FALSE(file.contains("page_ranges")) << c.what;
    else EXPECT_EQ(file["page_ranges"], c.page_ranges) << c.what;
  }
}

// The first path shows that spaces and non-ASCII characters are kept. The others have no usable
// last component or are not valid UTF-8, and the same fallback name is expected for each.
TEST(MineruRequestFileName, OrdinaryNamesOnly) {
  EXPECT_EQ(request_file_name("/x/试卷 1.pdf"), "试卷 1.pdf");
  EXPECT_EQ(request_file_name("/x/.."), "document.pdf");
  EXPECT_EQ(request_file_name("/"), "document.pdf");
  // With a trailing slash std::filesystem reports an empty file name, not "dir".
  EXPECT_EQ(request_file_name("/x/dir/"), "document.pdf");
  // The bytes FF and FE never occur in UTF-8, so this name could not be written into the JSON
  // request.
  EXPECT_EQ(request_file_name(std::string("/x/\xff\xfe.pdf")), "document.pdf");
}

// Each failure of the table: what the fake is told, the error, and how far
// the exchange got (requests per step: batch, upload, poll, archive).
TEST_F(MineruRecognize, EveryFailure) {
  // Has a PDF header but no pages that can be counted. The content is not looked at before the
  // upload, so its case passes through all four steps and fails only when the source pages are
  // counted.
  test_support::write_bytes(dir / "broken.pdf", "%PDF-1.4 nothing here");
  // Both URLs lead to the fake itself, so a request that slipped past the check would arrive and
  // show up in the counts.
  const std::string internal_upload = fake.files_loopback_base() + "/upload/batch-1";
  const std::string internal_zip = fake.files_loopback_base() + "/zip/batch-1.zip";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    Kind kind;
    // Only the start is compared, since some messages go on with text from the JSON parser or the
    // zip reader. An empty string accepts whatever detail comes.
    std::string detail;  // a prefix
    // A failure must stop the exchange at its own step, so the numbers after it are 0. For example
    // {1, 1, 2, 0} is a batch that was running at the first poll and failed at the second.
    std::array<std::size_t, 4> requests;
    // Comes last and has a default, so that most cases can leave it out; only those about the
    // source file name another one.
    std::string file = "scan.pdf";
  };
  // The inner lambda runs later, in the loop, when the parameters of the outer one are gone. It
  // therefore copies step and c; the fake is reached through the fixture, which is still alive.
  auto canned = [&](MineruStep step, Canned c) { return [&, step, c] { fake.canned(step, c); }; };
  // The script is copied for the same reason as the canned answer above.
  auto script = [&](MineruScript s) { return [&, s] { fake.script(s); }; };
  auto json_body = [](std::string body) { return Canned{.status = 200, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}}; };
  // The kinds follow a pattern: 401, 403 and 429, a code other than 0 and a refused URL are
  // Provider; other HTTP errors, malformed answers and file trouble are Failed; a dropped
  // connection is Network. A 302 is not followed, so its HTML body fails as JSON.
  const std::vector<Case> cases = {
      {"wrong key", [&] { fake.set_key("other"); }, Kind::Provider, "HTTP 401：API key 无效或权限不足", {1, 0, 0, 0}},
      {"403 upload", canned(MineruStep::Upload, {.status = 403}), Kind::Provider, "HTTP 403：API key 无效或权限不足", {1, 1, 0, 0}},
      {"429 poll", canned(MineruStep::Poll, {.status = 429}), Kind::Provider, "HTTP 429：速率限制", {1, 1, 1, 0}},
      {"500 step 1", canned(MineruStep::Batch, {.status = 500}), Kind::Failed,
       "HTTP 500：OCR 服务暂时不可用（服务端错误），请稍后重试", {1, 0, 0, 0}},
      {"503 archive", canned(MineruStep::Archive, {.status = 503}), Kind::Failed,
       "HTTP 503：OCR 服务暂时不可用（服务端错误），请稍后重试", {1, 1, 1, 1}},
      {"404 archive", canned(MineruStep::Archive, {.status = 404}), Kind::Failed, "HTTP 404", {1, 1, 1, 1}},
      {"dropped step 1", canned(MineruStep::Batch, {.drop = true}), Kind::Network, "", {1, 0, 0, 0}},
      {"step 1 not JSON", canned(MineruStep::Batch, {.body = "<html>busy</html>"}), Kind::Failed, "解析上传 URL 响应失败：", {1, 0, 0, 0}},
      {"step 1 redirect with HTML", canned(MineruStep::Batch, {.status = 302, .body = "<html>moved</html>",
                                                               .headers = {{"Location", "/api/v4/file-urls/batch"}}}),
       Kind::Failed, "解析上传 URL 响应失败：", {1, 0, 0, 0}},
      {"step 1 code", canned(MineruStep::Batch, json_body(R"({"code":7,"msg":"quota"})")), Kind::Provider,
       "MinerU 上传 URL 请求失败（code=7）：quota", {1, 0, 0, 0}},
      {"step 1 without code", canned(MineruStep::Batch, json_body(R"({"data":{}})")), Kind::Provider,
       "MinerU 上传 URL 请求失败（code=-1）：未知错误", {1, 0, 0, 0}},
      {"fractional code", canned(MineruStep::Batch, json_body(R"({"code":0.0,"msg":5})")), Kind::Provider,
       "MinerU 上传 URL 请求失败（code=-1）：未知错误", {1, 0, 0, 0}},
      {"code past i64", canned(MineruStep::Batch, json_body(R"({"code":9223372036854775808})")), Kind::Provider,
       "MinerU 上传 URL 请求失败（code=-1）", {1, 0, 0, 0}},
      {"no batch id", canned(MineruStep::Batch, json_body(R"({"code":0,"data":{"batch_id":1,"file_urls":["x"]}})")),
       Kind::Failed, "响应缺少 batch_id", {1, 0, 0, 0}},
      {"empty file_urls", canned(MineruStep::Batch, json_body(R"({"code":0,"data":{"batch_id":"b","file_urls":[]}})")),
       Kind::Failed, "响应缺少 file_urls", {1, 0, 0, 0}},
      {"file_urls not texts", canned(MineruStep::Batch, json_body(R"({"code":0,"data":{"batch_id":"b","file_urls":[1]}})")),
       Kind::Failed, "响应缺少 file_urls", {1, 0, 0, 0}},
      {"internal upload URL never requested", script({.upload_url = internal_upload}), Kind::Provider,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：" + internal_upload, {1, 0, 0, 0}},
      {"upload URL of another scheme", script({.upload_url = "ftp://files.example/u"}), Kind::Provider,
       "SSRF 防护：响应返回的 URL scheme 非法（ftp）：ftp://files.example/u", {1, 0, 0, 0}},
      {"upload URL without host", script({.upload_url = "file:///etc/passwd"}), Kind::Provider,
       "响应返回的 URL 缺少 host：file:///etc/passwd", {1, 0, 0, 0}},
      {"poll not JSON", canned(MineruStep::Poll, {.body = "oops"}), Kind::Failed, "解析轮询响应失败：", {1, 1, 1, 0}},
      {"poll code", canned(MineruStep::Poll, json_body(R"({"code":5,"msg":"busy"})")), Kind::Provider,
       "MinerU 轮询失败（code=5）：busy", {1, 1, 1, 0}},
      {"batch failed", script({.states = {"running", "failed"}, .err_msg = "页数过多"}), Kind::Failed,
       "MinerU 处理失败：页数过多", {1, 1, 2, 0}},
      {"failed without err_msg", canned(MineruStep::Poll, json_body(R"({"code":0,"data":{"extract_result":[{"state":"failed"}]}})")),
       Kind::Failed, "MinerU 处理失败：未知错误", {1, 1, 1, 0}},
      {"done without archive URL", script({.omit_zip_url = true}), Kind::Failed, "done 但缺少 full_zip_url", {1, 1, 1, 0}},
      {"internal archive URL never requested", script({.zip_url = internal_zip}), Kind::Provider,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：" + internal_zip, {1, 1, 1, 0}},
      {"archive over 200 MiB", script({.archive = {.oversize = (200u << 20) + 1}}), Kind::Failed,
       "下载 zip 失败：结果压缩包超过 200 MiB（209715200 字节）上限，已停止下载", {1, 1, 1, 1}},
      {"archive not a zip", canned(MineruStep::Archive, {.body = "not a zip"}), Kind::Failed, "解压 zip 失败：", {1, 1, 1, 1}},
      {"page past the source", script({.archive = {.pages = {"a", "b", "c"}}}), Kind::Failed,
       "MinerU content_list page_idx 2 超出原 PDF 页数 2", {1, 1, 1, 1}},
      {"source pages unreadable", [] {}, Kind::Failed, "读取 PDF 原始页数失败：", {1, 1, 1, 1}, "broken.pdf"},
      {"source file missing", [] {}, Kind::Failed, "读文件失败：", {0, 0, 0, 0}, "missing.pdf"},
  };
  for (const auto& c : cases) {
    fake.clear();
    // The first case changes the key, so it is set back here before every case.
    fake.set_key("test-token");
    // A working one-page exchange is set up first and arrange() then breaks a single thing in it,
    // so the order of these two lines matters.
    fake.script({.archive = {.pages = {"a"}}});
    c.arrange();
    // The key is written out and not taken from fake.key(): after set_key("other") the two must
    // differ for the 401 to happen.
    auto r = mineru_recognize(adapter(), {.page_range = {}, .path = dir / c.file}, std::string("test-token"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().to_string();
    EXPECT_THAT(r.error().detail, StartsWith(c.detail)) << c.what;
    // Counted in the order of Case::requests, so a mismatch shows at which step the exchange went
    // further or stopped sooner than expected.
    const std::array<std::size_t, 4> seen = {fake.requests(MineruStep::Batch).size(), fake.requests(MineruStep::Upload).size(),
                                             fake.requests(MineruStep::Poll).size(), fake.requests(MineruStep::Archive).size()};
    EXPECT_EQ(seen, c.requests) << c.what;
  }

  fake.clear();
  // The file is missing as well, so getting KeyMissing and not a read error shows that the key is
  // checked first.
  auto no_key = mineru_recognize(adapter(), {.page_range = {}, .path = dir / "missing.pdf"}, std::nullopt);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind, Kind::KeyMissing);
  EXPECT_EQ(no_key.error().code(), "E-CMD-OCR-KEY-MISSING");
  EXPECT_FALSE(no_key.error().retryable());
  EXPECT_EQ(no_key.error().detail, "MinerU");
  // Without a key not even the first request goes out.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(MineruRecognize, AStalledRequestTimesOut) {
  // Nested over the fixture's override and destroyed before it, so the earlier values come back in
  // the right order.
  testing::MineruTimingOverride short_limit({.poll_interval = std::chrono::milliseconds(0),
                                             .deadline = std::chrono::seconds(60),
                                             .request_limit = std::chrono::seconds(1),
                                             .now = {}});
  // The answer takes 3 s against a request limit of 1 s, while the deadline is 60 s away. The
  // timeout therefore comes from the single request and not from the poll loop.
  fake.canned(MineruStep::Poll, {.delay = std::chrono::seconds(3)});
  auto r = run("scan.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_TRUE(r.error().retryable());
  EXPECT_EQ(fake.requests(MineruStep::Archive).size(), 0u);
}

TEST_F(MineruRecognize, GivesUpOnlyAfterMoreThanTheDeadline) {
  // Every reading of the clock moves it 100 s: polls at 100, 200 and
  // exactly 300 s go out, the reading at 400 s ends the call.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  testing::MineruTimingOverride moved({.poll_interval = std::chrono::milliseconds(0),
                                       .deadline = std::chrono::seconds(300),
                                       .request_limit = std::chrono::seconds(2),
                                       .now = [t] { return *t += std::chrono::seconds(100); }});
  fake.script({.states = {"running"}});
  // A poll answer without data means still processing.
  fake.canned(MineruStep::Poll, {.body = R"({"code":0})", .headers = {{"Content-Type", "application/json"}}});
  auto r = run("scan.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  // A comparison with >= in the loop would give 2 here, since the third poll goes out at exactly
  // 300 s elapsed.
  EXPECT_EQ(fake.requests(MineruStep::Poll).size(), 3u);
}

// The counterpart of the refused internal URLs in the failure table: the same kind of upload and
// archive URLs, but with a loopback base, for which both the URL check and the connect-time guard
// let them through.
TEST_F(MineruRecognize, AnInternalBaseMayHandOutInternalUrls) {
  fake.script({.upload_url = fake.files_loopback_base() + "/upload/batch-1?X-Signature=fake",
               .zip_url = fake.files_loopback_base() + "/zip/batch-1.zip",
               .archive = {.pages = {"a", "b"}}});
  auto r = mineru_recognize(adapter(fake.loopback_base()), {.page_range = {}, .path = dir / "scan.pdf"}, fake.key());
  ASSERT_TRUE(r) << r.error().to_string();
  // The archive is the last request, so one of them means that the upload URL was accepted as
  // well.
  EXPECT_EQ(fake.requests(MineruStep::Archive).size(), 1u);
}

// Runs a whole exchange through http_proxy with a base that is not the SaaS one, so env_proxy is
// on and both service-given URLs are sent with the plain agent.
TEST(MineruProxyRule, OtherBasesGoThroughTheEnvironmentsProxy) {
  test_support::TempDir dir;
  test_support::write_bytes(dir / "scan.pdf", ocr::testing::make_pdf(1));
  MineruFake proxy;  // answers every path, so it can stand in as the proxy too
  testing::MineruTimingOverride timing({.poll_interval = std::chrono::milliseconds(0),
                                        .deadline = std::chrono::seconds(30),
                                        .request_limit = std::chrono::seconds(5),
                                        .now = {}});
  // The lower-case name is needed: for http URLs the upper-case form is not read.
  ScopedEnv http_proxy("http_proxy", proxy.loopback_base());
  ScopedEnv no_proxy("no_proxy", "");
  // Names that resolve nowhere: only a proxy can carry these requests, and
  // the connect-time guard, which would refuse the proxy on loopback, stays
  // out of the way.
  proxy.script({.files_origin = "http://object-store.invalid", .archive = {.pages = {"经代理"}}});
  const providers::OcrAdapter custom{.ident = "c", .base_url = "http://mineru-selfhosted.invalid",
                                     .api_format = types::OcrApiFormat::MineruCompatible,
                                     .execution = types::OcrExecution::Custom};
  auto r = mineru_recognize(custom, {.page_range = {}, .path = dir / "scan.pdf"}, proxy.key());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->pages.at(0).text, "经代理");
  // A client sends a proxy the full URL as the request target and an origin server just the path,
  // so the host in these targets proves that the requests were proxied.
  EXPECT_EQ(proxy.requests(MineruStep::Batch).at(0).target, "http://mineru-selfhosted.invalid/api/v4/file-urls/batch");
  EXPECT_EQ(proxy.requests(MineruStep::Upload).at(0).target, "http://object-store.invalid/upload/batch-1?X-Signature=fake");
  EXPECT_EQ(proxy.requests(MineruStep::Archive).at(0).target, "http://object-store.invalid/zip/batch-1.zip");
}

TEST(MineruProxyRule, TheSaasOriginWithTrailingSlashesUsesNoProxy) {
  test_support::TempDir dir;
  test_support::write_bytes(dir / "scan.pdf", ocr::testing::make_pdf(1));
  // Takes the requests sent to the SaaS base, while the second fake stands in as a proxy that
  // should stay unused.
  MineruFake saas(true);
  MineruFake proxy;
  testing::MineruTimingOverride timing({.poll_interval = std::chrono::milliseconds(0),
                                        .deadline = std::chrono::seconds(30),
                                        .request_limit = std::chrono::seconds(5),
                                        .now = {}});
  // Several variables are set, so a request that did consult the environment would find a proxy
  // for http as well as https and be counted there.
  ScopedEnv https_proxy("https_proxy", proxy.loopback_base());
  ScopedEnv http_proxy("http_proxy", proxy.loopback_base());
  ScopedEnv all_proxy("ALL_PROXY", proxy.loopback_base());
  saas.script({.archive = {.pages = {"直连"}}});
  // The two extra slashes make the base differ from the constant as text. It is recognised only
  // because they are trimmed before the comparison, and that is what turns the proxy off.
  const providers::OcrAdapter slashed{.ident = "c", .base_url = std::string(kMineruSaasBase) + "//",
                                      .api_format = types::OcrApiFormat::MineruCompatible,
                                      .execution = types::OcrExecution::Custom};
  auto r = mineru_recognize(slashed, {.page_range = {}, .path = dir / "scan.pdf"}, saas.key());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->pages.at(0).text, "直连");
  // The URLs keep the slashes as configured.
  EXPECT_EQ(saas.requests(MineruStep::Batch).at(0).target, "///api/v4/file-urls/batch");
  // The two slashes of the base and the one that starts "/api" add up to three.
  EXPECT_EQ(saas.requests(MineruStep::Poll).at(0).target, "///api/v4/extract-results/batch/batch-1");
  // Covers the upload and the archive too, not just the calls to the base, since both agents are
  // built with the same proxy setting.
  EXPECT_EQ(proxy.request_count(), 0u);
}

}  // namespace
}  // namespace lorvix::ocr::recognize
