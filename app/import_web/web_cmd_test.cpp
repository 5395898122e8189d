// The web import command through the dispatcher: a loopback page server
// under public-looking names, the window host in managed state, a capturing
// event sink, and the real staging folder and event log of a library folder.
#include "app/import_web/web_cmd.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/command_table/all.hpp"
#include "app/base/net/testing/compression_bomb.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "app/import_web/page_host_fixture.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::web {
namespace {

using nlohmann::json;
namespace cmd = ::lorvix::commands;
using test_support::TempDir;
using testing::PageHost;
using testing::PageServer;

// The progress events as "stage/status/count", each checked for its source and intent.
std::vector<std::string> progress_lines(const ::lorvix::testing::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.name != "import://progress") continue;
    EXPECT_EQ(e.payload.value("sourceType", ""), "web");
    EXPECT_EQ(e.payload.value("intent", ""), "import_review");
    out.push_back(e.payload.value("stage", "") + "/" + e.payload.value("status", "") + "/" +
                  std::to_string(e.payload.value("candidateCount", 0)));
  }
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, 'p');

test_http_server::Response image(std::string bytes, std::string type = "image/png") {
  auto r = test_http_server::Response::text(std::move(bytes));
  r.headers.clear();
  if (!type.empty()) r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

class WebImport : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::mark_library(dir / "lib");
    cmd::register_all_commands(registry);
    cmd::manage_all_states(states);
    pages.route("http://pages.test");
    pages.route("http://cdn.test");
  }
  void use_host(std::shared_ptr<PageHost> h) {
    host = h;
    states.find<ExtractionHostSlot>()->set(std::move(h));
  }
  Result<json, cmd::Failure> run(const std::string& url, json extra = json::object()) {
    cmd::AppHandle app{states, sink};
    json args{{"libPath", root.string()}, {"url", url}};
    args.update(extra);
    auto r = registry.invoke("import_web_fetch", cmd::Payload{args}, app);
    if (!r) return fail(std::move(r).error());
    return json(*r);
  }
  std::vector<json> events() const {
    std::vector<json> out;
    std::ifstream in(event_log_path(root));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> snapshot_files() const {
    const auto snapshots = root / ".pending-import" / ".snapshots";
    if (!fs::exists(snapshots)) return {};
    const auto ids = test_support::names_in(snapshots);
    EXPECT_EQ(ids.size(), 1u);
    return test_support::names_in(snapshots / ids.at(0));
  }
  // Candidates in the staging folder (its hidden folders left out).
  std::size_t stored_count() const {
    const auto staging = root / ".pending-import";
    if (!fs::exists(staging)) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(staging)) n += e.path().filename().string().front() != '.';
    return n;
  }
  fs::path snapshot(const std::string& name) const {
    const auto snapshots = root / ".pending-import" / ".snapshots";
    return snapshots / test_support::names_in(snapshots).at(0) / name;
  }

  TempDir dir;
  fs::path root;
  cmd::Registry registry;
  cmd::StateRegistry states;
  std::shared_ptr<::lorvix::testing::RecordingSink> sink = std::make_shared<::lorvix::testing::RecordingSink>();
  PageServer pages;
  std::shared_ptr<PageHost> host;
};

TEST_F(WebImport, APageIsStagedWithItsFirstTenPicturesInTheSnapshot) {
  pages.page("/lesson", PageServer::html("<article>…</article>"));
  std::vector<WebImage> images;
  std::string text = "1. 看图回答";
  for (int i = 1; i <= 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    images.push_back({"http://cdn.test/img/" + name, name});
    text += " [图片: " + name + "]";
    pages.page("/img/" + name, image(kPng + std::to_string(i)));
  }
  // Among the first ten: refusals of every kind, each skipped with its warning.
  images[1] = {"http://cdn.test/page.html", "p2.png"};
  pages.page("/page.html", PageServer::html("<p/>"));
  images[2] = {"http://10.1.2.3/x.png", "p3.png"};
  images[3] = {"http://cdn.test/untyped.bin", "p4.png"};
  pages.page("/untyped.bin", image("raw", ""));
  images[4] = {"http://cdn.test/full.png", "p5.png"};
  pages.page("/full.png", image(std::string(kMaxImageBytes, 'f'), "application/octet-stream"));
  images[5] = {"http://cdn.test/over.png", "p6.png"};
  pages.page("/over.png", image(std::string(kMaxImageBytes + 1, 'o')));
  images[6] = {"http://cdn.test/gone.png", "p7.png"};
  images[7] = {"http://cdn.test/img/p8.png", "../p8.png"};
  use_host(std::make_shared<PageHost>(PageHost::reporting(WebPayload{text, images, "标题"})));

  logging::sink::ScopedCapture capture;
  auto r = run("  http://user:secret@pages.test/lesson  ");
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ(r->size(), 1u);
  const auto& c = (*r)[0];
  EXPECT_EQ(c["source_type"], "web");
  EXPECT_EQ(c["source_ref"], "  http://pages.test/lesson  ");
  // The placeholders stay in the text and no picture is staged with it.
  for (int i = 1; i <= 12; ++i)
    EXPECT_NE(c["tex"].get<std::string>().find("[图片: p" + std::to_string(i) + ".png]"), std::string::npos) << i;
  EXPECT_FALSE(fs::exists(store::candidate_path(root, c["item_id"].get<std::string>()).parent_path() / "assets"));

  EXPECT_EQ(snapshot_files(), (std::vector<std::string>{"p1.png", "p10.png", "p4.png", "p5.png", "p9.png"}));
  EXPECT_EQ(test_support::read_bytes(snapshot("p1.png")), kPng + "1");
  EXPECT_EQ(test_support::read_bytes(snapshot("p4.png")), "raw");
  EXPECT_EQ(fs::file_size(snapshot("p5.png")), kMaxImageBytes);
  const auto seen = pages.seen();
  for (const char* never : {"/img/p11.png", "/img/p12.png"})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), never), 0) << never;

  std::vector<std::string> warnings;
  std::vector<json> fields;
  for (const auto& e : capture.entries())
    if (e.msg.starts_with("[import web]")) {
      warnings.push_back(e.msg);
      fields.push_back(e.fields);
    }
  const std::string skip = "[import web] 图片下载失败，跳过：E-CMD-IMPORT-WEB_FETCH: ";
  ASSERT_EQ(warnings.size(), 5u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0], skip + "目标不是图片（text/html; charset=utf-8）");
  EXPECT_EQ(warnings[1], skip + "拒绝抓取本机/内网地址（10.1.2.3）——只支持公网链接");
  EXPECT_EQ(warnings[2], skip + "图片超过 5MB 上限");
  EXPECT_EQ(warnings[3], skip + "图片返回 HTTP 404");
  EXPECT_TRUE(warnings[4].starts_with("[import web] 快照图片失败：")) << warnings[4];
  EXPECT_EQ(fields[1].value("filename", ""), "p3.png");
  EXPECT_EQ(fields[1].value("url", ""), "http://10.1.2.3/x.png");
  EXPECT_EQ(fields[4].value("filename", ""), "../p8.png");

  EXPECT_EQ(progress_lines(*sink), (std::vector<std::string>{"collecting/started/0", "extracting/progress/0",
                                                     "structuring/progress/0", "deduplicating/progress/0",
                                                     "staging/progress/0", "staging/completed/1"}));
  const auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "import.staged");
  EXPECT_EQ(log[0]["source_type"], "web");
  EXPECT_EQ(log[0]["count"], 1);
  std::ifstream whole(event_log_path(root));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(whole), {}).find("secret"), std::string::npos);
}

// A genuine page of 5 MB, mostly empty table cells, that compresses 200:1
// on the wire: decoded within the page limit, it is fetched whole, handed to
// the window and staged.
TEST_F(WebImport, APageThatCompressesFarPastTheBombRatioIsImported) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>成绩登记表</title></head><body><article>"
      "<h1>第一单元测验</h1><p>1. 已知函数 f(x)=x^2，求 f(2) 的值。</p><table>\n";
  for (std::size_t row = 0; html.size() < 5'000'000 - 100; ++row)
    html += row % 30 == 0 ? "<tr><th>" + std::to_string(row / 30) + "</th></tr>\n"
                          : "<tr><td></td><td></td><td></td><td></td><td></td></tr>\n";
  html += "</table></article></body></html>";
  const auto page = test_http_server::gzipped(html, "text/html; charset=utf-8");
  ASSERT_GE(html.size() / page.body.size(), 200u) << page.body.size() << " bytes on the wire";
  ASSERT_LE(html.size(), kMaxPageBytes);
  pages.page("/grades", page);
  // The page reports the question its document holds.
  use_host(std::make_shared<PageHost>([](const PageHost::Opened& o) {
    const std::string& doc = o.document.body;
    const std::size_t from = doc.find("<p>") + 3;
    const WebPayload payload{doc.substr(from, doc.find("</p>") - from), {}, "成绩登记表"};
    return std::vector<std::pair<std::string, std::string>>{{PageHost::event(o.window.label, payload), o.window.label}};
  }));

  auto r = run("http://pages.test/grades");
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ(host->opened().size(), 1u);
  EXPECT_EQ(host->opened()[0].document.body, html);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_NE((*r)[0]["tex"].get<std::string>().find("已知函数 f(x)=x^2"), std::string::npos) << (*r)[0].dump();
  EXPECT_EQ(progress_lines(*sink).back(), "staging/completed/1");
}

TEST_F(WebImport, MarkupIsParsedAndAnEmptyPageStagesNothing) {
  pages.page("/q", PageServer::html("<p/>"));
  const std::string markup =
      "%%LORVIX-META v=0.1\n%% id: pending\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{question}\n证明 x > 0\n\\end{question}";
  use_host(std::make_shared<PageHost>(PageHost::reporting(WebPayload{markup, {}, ""})));
  auto r = run("http://pages.test/q");
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_NE((*r)[0]["tex"].get<std::string>().find("证明 x > 0"), std::string::npos);

  // A provider and a key without a model are no AI context: the plain text is kept whole.
  use_host(std::make_shared<PageHost>(PageHost::reporting(WebPayload{"1. 求 1+1\n2. 求 2+2", {}, ""})));
  auto plain = run("http://pages.test/q", json{{"aiProvider", {{"kind", "open_ai"}}}, {"aiApiKey", "sk-x"}});
  ASSERT_TRUE(plain) << plain.error().payload().dump();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0]["note"], std::string(commands::kNoAiNote));

  const auto staged_before = stored_count();
  for (const char* blank : {"", " \n\t\u3000\n"}) {
    use_host(std::make_shared<PageHost>(PageHost::reporting(WebPayload{blank, {}, ""})));
    auto empty = run("http://pages.test/q");
    ASSERT_TRUE(empty) << empty.error().payload().dump();
    EXPECT_TRUE(empty->empty()) << empty->dump();
    EXPECT_EQ(progress_lines(*sink).back(), "staging/completed/0");
    EXPECT_EQ(stored_count(), staged_before) << "nothing reaches the inbox";
  }
}

TEST_F(WebImport, AFailedFetchTakesTheFailurePath) {
  use_host(std::make_shared<PageHost>());
  for (const char* url : {"http://pages.test/none", "ftp://user:secret@pages.test/"}) {
    auto r = run(url);
    ASSERT_FALSE(r) << url;
    const auto* e = r.error().app_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r.error().payload().value("code", ""), "E-CMD-IMPORT-WEB_FETCH") << r.error().payload().dump();
  }
  EXPECT_EQ(progress_lines(*sink), (std::vector<std::string>{"collecting/started/0", "extracting/progress/0", "staging/failed/0",
                                                     "collecting/started/0", "extracting/progress/0",
                                                     "staging/failed/0"}));
  const auto log = events();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["event"], "import.failed");
  EXPECT_EQ(log[0]["source_type"], "web");
  EXPECT_EQ(log[0]["count"], 0);
  EXPECT_EQ(log[0]["detail"], "E-CMD-IMPORT-WEB_FETCH: 网页返回 HTTP 404");
  EXPECT_EQ(log[1]["detail"], "E-CMD-IMPORT-WEB_FETCH: 仅支持 http/https 链接，收到：ftp://pages.test/");
  EXPECT_FALSE(fs::exists(root / ".pending-import" / ".snapshots"));

  // Without a window shell (the command-line tool) the page cannot be extracted.
  states.find<ExtractionHostSlot>()->set(nullptr);
  pages.page("/a", PageServer::html("<p/>"));
  auto none = run("http://pages.test/a");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().payload().dump().find("打开抓取窗口失败"), std::string::npos) << none.error().payload().dump();
}

}  // namespace
}  // namespace lorvix::import::web
