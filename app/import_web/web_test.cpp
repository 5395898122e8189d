// The address check, the guarded page download against a loopback page
// server reached under public-looking names, and the isolated extraction's
// tables, scheme answers, navigation guard and result handling.
#include "app/import_web/web.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "app/base/net/testing/compression_bomb.hpp"
#include "app/import_web/page_host_fixture.hpp"
#include "tests/support/peak_memory.hpp"

namespace lorvix::import::web {
namespace {

using testing::PageHost;
using testing::PageServer;
using namespace std::chrono_literals;

const std::string kCode = "E-CMD-IMPORT-WEB_FETCH: ";

TEST(WebAddress, AcceptedAndRefused) {
  auto ok = validate_fetch_url("  HTTPS://Example.com/a b?q=1  ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->url, "https://example.com/a%20b?q=1");
  EXPECT_EQ(ok->host, "example.com");

  struct Case {
    std::string input, error;
  };
  const std::vector<Case> refused = {
      {" ftp://example.com/x ", "仅支持 http/https 链接，收到： ftp://example.com/x "},
      {"ftp://user:secret@example.com/", "仅支持 http/https 链接，收到：ftp://example.com/"},
      {"httpx", "仅支持 http/https 链接，收到：httpx"},
      {"http://127.0.0.1/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://[::1]:8080/", "拒绝抓取本机/内网地址（[::1]）——只支持公网链接"},
      {"http://LOCALHOST./x", "拒绝抓取本机/内网地址（localhost.）——只支持公网链接"},
      {"http://api.localhost/", "拒绝抓取本机/内网地址（api.localhost）——只支持公网链接"},
      {"http://192.168.1.9/", "拒绝抓取本机/内网地址（192.168.1.9）——只支持公网链接"},
      {"http://[fd00::1]/", "拒绝抓取本机/内网地址（[fd00::1]）——只支持公网链接"},
      {"http://[2001:db8::5]/", "拒绝抓取本机/内网地址（[2001:db8::5]）——只支持公网链接"},
      {std::string("http://example.com/a\0", 21), "链接含控制字符，已拒绝"},
      {"http://example.com/a\r\nHost: x", "链接含控制字符，已拒绝"},
      {"http://exa\tmple.com/", "链接含控制字符，已拒绝"},
      // A backslash ends the authority, as in the address bar.
      {"http://127.0.0.1\\@8.8.4.4/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http:\\\\127.0.0.1\\x", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"HTTPS://[::1]\\@example.com/", "拒绝抓取本机/内网地址（[::1]）——只支持公网链接"},
      // Hosts as the URL standard reads them: a trailing dot, IPv4 forms, IDNA mapping.
      {"http://127.0.0.1.:9/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://0x7f.1./", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://0177.0.0.01/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://3232235785/", "拒绝抓取本机/内网地址（192.168.1.9）——只支持公网链接"},
      {"http://%31%32%37.0.0.1./", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://１２７.0.0.1/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://127。0。0。1/", "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接"},
      {"http://ＬＯＣＡＬｈｏｓｔ/", "拒绝抓取本机/内网地址（localhost）——只支持公网链接"},
      {"http://local\u200Bhost/", "拒绝抓取本机/内网地址（localhost）——只支持公网链接"},
      // What the parser refuses, in its own words.
      {"http://", "链接格式非法：No host part in the URL"},
      {"http://1.2.3.256/", "链接格式非法：invalid IPv4 address"},
      {"http://1.2.3.4.5/", "链接格式非法：invalid IPv4 address"},
      {"http://1.2.x.4/", "链接格式非法：invalid IPv4 address"},
      {"http://4294967296/", "链接格式非法：invalid IPv4 address"},
  };
  for (const auto& c : refused) {
    auto r = validate_fetch_url(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), kCode + c.error) << c.input;
  }
  // Public hosts in the standard's form: names in ASCII lower case, numbers dotted.
  for (const auto& [given, url, host] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"https://Bücher.DE/x", "https://xn--bcher-kva.de/x", "xn--bcher-kva.de"},
           {"http://0x08.0x08.0x0808/", "http://8.8.8.8/", "8.8.8.8"},
           {"http://example.com./", "http://example.com./", "example.com."},
           {"http://8.8.4.4\\@127.0.0.1\\a?b\\c", "http://8.8.4.4/@127.0.0.1/a?b\\c", "8.8.4.4"}}) {
    auto r = validate_fetch_url(given);
    ASSERT_TRUE(r) << given << ": " << r.error();
    EXPECT_EQ(r->url, url);
    EXPECT_EQ(r->host, host);
  }
  for (const char* bad : {"http://exa mple.com/", "http://a\u3000b.com/"}) {
    auto r = validate_fetch_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with(kCode)) << r.error();
  }
}

TEST(WebAddress, CredentialsAreLeftOut) {
  EXPECT_EQ(without_credentials("https://u:p@x.test/a@b"), "https://x.test/a@b");
  EXPECT_EQ(without_credentials("http://x.test/?u=a@b"), "http://x.test/?u=a@b");
  EXPECT_EQ(without_credentials("http://a@b@x.test"), "http://x.test");
}

class PageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.route("http://pages.test");
    pages.route("http://other.test");
  }
  Result<FetchedPage, CodedError> fetch(const std::string& url) {
    auto checked = validate_fetch_url(url);
    if (!checked) return fail(checked.error());
    return fetch_page(*checked);
  }
  PageServer pages;
};

TEST_F(PageFetch, StatusesAndContentTypes) {
  pages.page("/ok", PageServer::html("<p>好</p>"));
  pages.page("/xhtml", PageServer::html("<p/>", "Application/XHTML+xml"));
  pages.page("/png", PageServer::html("x", "image/png"));
  pages.page("/odd", PageServer::html("x", "text/plain\x01"));
  auto untyped = test_http_server::Response::text("<p>无类型</p>");
  untyped.headers.clear();
  pages.page("/untyped", untyped);

  EXPECT_EQ(fetch("http://pages.test/ok")->html, "<p>好</p>");
  EXPECT_TRUE(fetch("http://pages.test/xhtml"));
  EXPECT_EQ(fetch("http://pages.test/untyped")->html, "<p>无类型</p>");
  EXPECT_EQ(fetch("http://pages.test/missing").error(), kCode + "网页返回 HTTP 404");
  EXPECT_EQ(fetch("http://pages.test/png").error(), kCode + "目标不是 HTML 文档（image/png）");
  EXPECT_EQ(fetch("http://pages.test/odd").error(), kCode + "目标不是 HTML 文档（）");
  // The host before a backslash is the one checked and fetched.
  pages.page("/@127.0.0.1/ok", PageServer::html("<p>斜杠</p>"));
  EXPECT_EQ(fetch("http://pages.test\\@127.0.0.1\\ok")->html, "<p>斜杠</p>");
}

TEST_F(PageFetch, BodyLimitAtAndOverItsEdge) {
  pages.page("/full", PageServer::html(std::string(kMaxPageBytes, 'a')));
  pages.page("/over", PageServer::html(std::string(kMaxPageBytes + 1, 'a')));
  auto full = fetch("http://pages.test/full");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->html.size(), kMaxPageBytes);
  auto over = fetch("http://pages.test/over");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().text().starts_with(kCode + "读取网页正文失败：")) << over.error();
}

// A small reply that inflates to a GiB is refused at the page limit, in
// little memory: decoding stops there.
TEST_F(PageFetch, ACompressionBombEndsEarlyInLittleMemory) {
  pages.page("/bomb", test_http_server::compression_bomb(test_http_server::Encoding::gzip, std::uint64_t{1} << 30));
  Result<FetchedPage, CodedError> page;
  const std::int64_t growth = test_support::peak_growth([&] { page = fetch("http://pages.test/bomb"); });
  EXPECT_LT(growth, 64 << 20) << "peak memory rose by " << (growth >> 20) << " MiB";
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), kCode + "读取网页正文失败：response body larger than 5242880 bytes");
}

TEST_F(PageFetch, LargePagesAreCheckedForUtf8Throughout) {
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "<p>已知函数 f(x)=x^2，求 f(2) 的值。</p>\n";
  const std::size_t mid = text.size() - 100 * 1024;
  struct Case {
    const char* name;
    std::string page;
    std::string html;
  } cases[] = {
      {"valid", text, text},
      {"a stray byte late in the page", text.substr(0, mid) + "\xFF" + text.substr(mid),
       text.substr(0, mid) + "\xEF\xBF\xBD" + text.substr(mid)},
      {"a sequence cut at the end", text + "\xE5\xB7", text + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages.page("/big", PageServer::html(c.page));
    auto page = fetch("http://pages.test/big");
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(page->html == c.html);
  }
}

TEST_F(PageFetch, RedirectsKeepTheFinalAddressAndTheGuardHoldsOnEveryHop) {
  pages.page("/start", test_http_server::Response::redirect("http://other.test/x/page.html"));
  pages.page("/x/page.html", PageServer::html("<img src=\"img/1.png\">"));
  auto page = fetch("http://pages.test/start");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->final_url, "http://other.test/x/page.html");

  // A public-looking name that resolves to loopback is refused when it is
  // connected to, also as the target of a redirect.
  pages.route("http://inside.test", true);
  pages.page("/hop", test_http_server::Response::redirect("http://inside.test/x/page.html"));
  const std::size_t before = pages.requests();
  for (const char* url : {"http://inside.test/x/page.html", "http://pages.test/hop"}) {
    auto refused = fetch(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), kCode + "抓取网页失败：inside.test:80 解析到本机/内网/保留地址，已拒绝连接") << url;
  }
  EXPECT_EQ(pages.requests(), before + 1) << "only the first hop of the redirect reached a peer";
}

TEST(WebCharset, DecodedFromTheTypeOrTheMetaElement) {
  const std::string gbk_zhong = "\xD6\xD0";  // 中 in GBK
  EXPECT_EQ(decode_html("<p>" + gbk_zhong + "</p>", "text/html; charset=GBK"), "<p>中</p>");
  EXPECT_EQ(decode_html("<meta charset=\"gb2312\"><p>" + gbk_zhong + "</p>", "text/html"),
            "<meta charset=\"gb2312\"><p>中</p>");
  EXPECT_EQ(decode_html("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">" + gbk_zhong, ""),
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">中");
  // Invalid sequences are replaced, not refused; an unknown charset reads as UTF-8.
  EXPECT_EQ(decode_html("a\xFF" "b", "text/html"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_html("a\xD6", "text/html; charset=gbk"), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_html("中", "text/html; charset=no-such-set"), "中");
}

TEST(WebNavigation, OnlyTheWindowsOwnDocument) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"import-web://localhost/" + id + "/index.html", true},
      {"import-web://localhost//" + id + "?x#y", true},
      {"http://import-web.localhost/" + id + "/style.css", true},
      {"https://import-web.localhost/" + id + "/index.html", false},
      {"import-web://elsewhere/" + id + "/index.html", false},
      {"import-web://localhost/" + id + "0/index.html", false},
      {"import-web://localhost/", false},
      {"about:blank", false},
      {"https://example.com/" + id, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_isolated_navigation(c.address, id), c.allowed) << c.address;
  EXPECT_FALSE(is_isolated_navigation("import-web://localhost/", ""));
}

TEST(WebResult, ReadStrictly) {
  auto ok = read_result_event(R"({"label":"import-web-1","payload":{"text":"t","extra":1},"more":[]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->payload, (WebPayload{"t", {}, ""}));
  for (const char* bad : {R"({"label":"import-web-1"})", R"({"label":"a","label":"b","payload":{"text":""}})",
                          R"({"label":"x","payload":{"images":[]}})",
                          R"({"label":"x","payload":{"text":"","images":[{"url":"u"}]}})",
                          R"({"label":"x","payload":{"text":"","title":null}})", "[]", "{"})
    EXPECT_FALSE(read_result_event(bad)) << bad;
}

class Extraction : public PageFetch {
 protected:
  runtime::Runtime pool{2};
};

TEST_F(Extraction, TheWindowLoadsOnlyItsDocumentUnderThePolicyAndEverythingIsCleanedUp) {
  pages.page("/start", test_http_server::Response::redirect("http://other.test/x/a.html"));
  pages.page("/x/a.html", PageServer::html("<html><title>T</title><p>题</p></html>"));
  const WebPayload reported{"题", {{"http://other.test/x/img/1.png", "1.png"}}, "T"};
  PageHost host(PageHost::reporting(reported));
  auto r = fetch_and_extract(host, &pool, "http://pages.test/start");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, reported);

  const auto opened = host.opened();
  ASSERT_EQ(opened.size(), 1u);
  const auto& w = opened[0].window;
  ASSERT_TRUE(w.label.starts_with("import-web-")) << w.label;
  EXPECT_GT(w.label.size(), 11u);
  const std::string prefix = "import-web://localhost/";
  ASSERT_TRUE(w.url.starts_with(prefix)) << w.url;
  const std::string id = w.url.substr(prefix.size(), 32);
  EXPECT_EQ(w.url, prefix + id + "/index.html");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_TRUE(w.init_script.starts_with("globalThis.__LORVIX_IMPORT_SOURCE_URL__ = \"http://other.test/x/a.html\";\n"))
      << w.init_script.substr(0, 120);
  EXPECT_NE(w.init_script.find("import-web-result"), std::string::npos);
  EXPECT_TRUE(w.navigation(w.url));
  EXPECT_FALSE(w.navigation("https://example.com/"));

  const SchemeAnswer& doc = opened[0].document;
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "<html><title>T</title><p>题</p></html>");
  EXPECT_EQ(doc.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/html; charset=utf-8"},
                             {"Content-Security-Policy", std::string(kDocumentPolicy)},
                             {"X-Content-Type-Options", "nosniff"}}));

  // Window closed, listener gone, and the document no longer served.
  EXPECT_EQ(host.closed(), std::vector<std::string>{w.label});
  EXPECT_EQ(host.listeners(), 0u);
  EXPECT_EQ(open_documents(), 0u);
  EXPECT_EQ(protocol_handler("/" + id + "/index.html").status, 404);
}

TEST_F(Extraction, SchemeAnswersWhileTheDocumentLives) {
  pages.page("/a", PageServer::html("<p>x</p>"));
  std::vector<SchemeAnswer> answers;
  PageHost host([&](const PageHost::Opened& o) {
    const std::string id = o.window.url.substr(std::string("import-web://localhost/").size(), 32);
    answers = {protocol_handler("/"), protocol_handler(""), protocol_handler("/ffff/index.html"),
               protocol_handler("/" + id + "/css/site.css"), protocol_handler("///" + id)};
    return std::vector<std::pair<std::string, std::string>>{
        {PageHost::event(o.window.label, WebPayload{}), o.window.label}};
  });
  ASSERT_TRUE(fetch_and_extract(host, &pool, "http://pages.test/a"));
  ASSERT_EQ(answers.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> policy_only = {
      {"Content-Security-Policy", std::string(kDocumentPolicy)}};
  for (int i : {0, 1}) {
    EXPECT_EQ(answers[i].status, 400);
    EXPECT_EQ(answers[i].headers, policy_only);
    EXPECT_TRUE(answers[i].body.empty());
  }
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_EQ(answers[2].headers, policy_only);
  for (int i : {3, 4}) {
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, "<p>x</p>");
  }
}

TEST_F(Extraction, OnlyTheWindowsOwnFirstResultCounts) {
  pages.page("/a", PageServer::html("<p>x</p>"));
  PageHost host([](const PageHost::Opened& o) {
    const std::string& me = o.window.label;
    return std::vector<std::pair<std::string, std::string>>{
        // The main window or a plugin panel forging this window's result.
        {PageHost::event(me, WebPayload{"forged by main", {}, ""}), "main"},
        {PageHost::event(me, WebPayload{"forged by another", {}, ""}), "import-web-other"},
        // Unreadable, and a label no fetch waits for.
        {"{not json", me},
        {PageHost::event("import-web-nobody", WebPayload{"stray", {}, ""}), "import-web-nobody"},
        {PageHost::event(me, WebPayload{"real", {}, "t"}), me},
        {PageHost::event(me, WebPayload{"second", {}, ""}), me},
    };
  });
  auto r = fetch_and_extract(host, &pool, "http://pages.test/a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (WebPayload{"real", {}, "t"}));
}

TEST_F(Extraction, ASilentPageTimesOutAndItsWindowIsClosed) {
  pages.page("/a", PageServer::html("<p>x</p>"));
  std::string label;
  PageHost host([&](const PageHost::Opened& o) {
    label = o.window.label;
    return std::vector<std::pair<std::string, std::string>>{};
  });
  auto r = fetch_and_extract(host, &pool, "http://pages.test/a", ExtractOptions{.wait = 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCode + "抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴");
  EXPECT_EQ(host.closed(), std::vector<std::string>{label});
  EXPECT_TRUE(host.open_windows().empty());
  EXPECT_EQ(host.listeners(), 0u);
  EXPECT_EQ(open_documents(), 0u);
  // Its late result finds nobody waiting.
  host.deliver(PageHost::event(label, WebPayload{"late", {}, ""}), label);
}

TEST_F(Extraction, FailuresBeforeAndAtTheWindow) {
  PageHost host;
  // Refused before any connection.
  const std::size_t before = pages.requests();
  EXPECT_EQ(fetch_and_extract(host, &pool, "http://127.0.0.1:1/").error(),
            kCode + "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接");
  EXPECT_EQ(pages.requests(), before);
  EXPECT_EQ(fetch_and_extract(host, &pool, "http://pages.test/none").error(), kCode + "网页返回 HTTP 404");
  EXPECT_TRUE(host.opened().empty());

  pages.page("/a", PageServer::html("<p>x</p>"));
  host.fail_open("no display");
  EXPECT_EQ(fetch_and_extract(host, &pool, "http://pages.test/a").error(),
            kCode + "打开抓取窗口失败：no display，请检查链接或手动复制粘贴");
  EXPECT_EQ(host.listeners(), 0u);
  EXPECT_EQ(open_documents(), 0u);
}

}  // namespace
}  // namespace lorvix::import::web
