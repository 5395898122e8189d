// Office readers beside their bare libraries, side by side in one run:
//  - the container check of an archive of five 20 MiB entries (100 MiB
//    inflated) beside bare libzip inflating every entry in 8 KiB chunks;
//  - linearising a 20 MiB document part beside a bare pugixml parse and walk;
//  - the preview of a workbook whose sheet part is 20 MiB beside bare pugixml
//    parses of its parts, with the peak memory of each (in a child process).
//    The bare parses start from parts already inflated, so ours is timed from
//    a workbook already open (its container check, which inflated the parts,
//    is the first line's work and runs untimed before each round); the whole
//    preview from the file is shown beside it.
//
// bench_ooxml [rounds=3] [check|linearise|preview]   (one of them, for a profile)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zip.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "app/import/excel.hpp"
#include "app/import/ooxml.hpp"
#include "app/import/word.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;

namespace {

constexpr std::size_t kEntry = 20 * 1024 * 1024;

using Entries = std::vector<std::pair<std::string, std::string>>;

// The archive written by bare libzip into a scratch file, read back.
std::string zip_bytes(const Entries& entries) {
  const fs::path path = fs::temp_directory_path() / fmt::format("bench-ooxml-{}.zip", ::getpid());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) die("zip_open");
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) die("zip_file_add");
  }
  if (zip_close(z) != 0) die("zip_close");
  std::string out(fs::file_size(path), '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(out.data(), 1, out.size(), f) != out.size()) die("read back");
  std::fclose(f);
  fs::remove(path);
  return out;
}

// Bytes that deflate to about half: four random bits in each.
std::string half_entropy(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>('a' + (rng() & 15));
  return out;
}

void bare_inflate(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) die("zip_open_from_source");
  std::array<char, 8192> buf;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
    zip_fclose(f);
  }
  zip_discard(z);
  if (total == 0) die("nothing inflated");
}

std::size_t bare_walk(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata)) die("bare parse");
  std::size_t nodes = 0;
  struct Walker : pugi::xml_tree_walker {
    std::size_t* n;
    bool for_each(pugi::xml_node&) override { return ++*n, true; }
  } walker;
  walker.n = &nodes;
  doc.traverse(walker);
  return nodes;
}

// A document part just under 20 MiB: paragraphs, a table row now and then, a formula.
std::string document_part() {
  std::string body;
  for (int i = 0; body.size() < kEntry - 4096; ++i) {
    body += fmt::format("<w:p><w:r><w:t xml:space=\"preserve\">第 {} 段：已知函数 f(x) 的定义域 &amp; 值域</w:t></w:r></w:p>", i);
    if (i % 10 == 0)
      body += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
    if (i % 7 == 0)
      body += "<w:p><m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f></m:oMath></w:p>";
  }
  return R"(<w:document xmlns:w="w" xmlns:m="m"><w:body>)" + body + "</w:body></w:document>";
}

// A sheet part just under 20 MiB of inline-text rows of five columns.
std::string sheet_part() {
  std::string rows;
  for (int r = 1; rows.size() < kEntry - 4096; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (char c = 'A'; c <= 'E'; ++c)
      rows += fmt::format("<c r=\"{}{}\" t=\"inlineStr\"><is><t>题{}</t></is></c>", c, r, r);
    rows += "</row>";
  }
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + rows +
         "</sheetData></worksheet>";
}

long peak_kib_of(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  return ru.ru_maxrss;
}

void report(const char* what, std::pair<double, double> t, double bound) {
  fmt::print("{:<34} ours {:8.3f} s   bare {:8.3f} s   ratio {:5.2f} (bound {:.1f})\n", what, t.first, t.second,
             t.first / t.second, bound);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](std::string_view what) { return only.empty() || only == what; };

  if (runs("check")) {
    Entries entries;
    for (std::uint32_t i = 0; i < 5; ++i) entries.push_back({fmt::format("part{}.bin", i), half_entropy(kEntry, i + 1)});
    const std::string archive = zip_bytes(entries);
    entries.clear();
    fmt::print("archive {} MiB, inflating to {} MiB\n", archive.size() >> 20, (5 * kEntry) >> 20);
    report("container check", bench_support::best_of_both(rounds, [&] {
             if (!import::ooxml::check_bounds(archive)) die("check failed");
           }, [&] { bare_inflate(archive); }), 1.2);
  }

  if (runs("linearise")) {
    const std::string document = document_part();
    const import::word::RelationshipMap rels;
    report("linearise 20 MiB document part", bench_support::best_of_both(rounds, [&] {
             if (!import::word::linearize_document(document, rels)) die("linearise failed");
           }, [&] { bare_walk(document); }), 1.5);
  }
  if (!runs("preview")) return 0;

  const std::string workbook = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels_part = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  const std::string sheet = sheet_part();
  const fs::path book = fs::temp_directory_path() / fmt::format("bench-ooxml-{}.xlsx", ::getpid());
  {
    const std::string bytes = zip_bytes(
        {{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels_part}, {"xl/worksheets/sheet1.xml", sheet}});
    std::FILE* f = std::fopen(book.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto whole = [&] {
    if (!import::excel::preview_impl(book)) die("preview failed");
  };
  // A workbook opened afresh before each round: reading a sheet takes its
  // inflated part.
  std::optional<import::excel::Workbook> open;
  auto reopen = [&] {
    open.reset();
    auto opened = import::excel::open_xlsx(book);
    if (!opened) die(opened.error().text());
    open.emplace(std::move(*opened));
  };
  auto ours = [&] {
    if (!import::excel::preview_workbook(*open)) die("preview failed");
  };
  auto bare = [&] {
    bare_walk(workbook);
    bare_walk(rels_part);
    bare_walk(sheet);
  };
  report("preview of a 20 MiB sheet part", bench_support::best_of_both(rounds, ours, bare, reopen), 1.5);
  const auto [from_file, bare_again] = bench_support::best_of_both(rounds, whole, bare);
  fmt::print("{:<34} ours {:8.3f} s   bare {:8.3f} s   (the container check included)\n", "  the same from the file", from_file,
             bare_again);
  open.reset();
  fmt::print("peak memory: preview {} MiB, bare parses {} MiB\n", peak_kib_of(whole) / 1024, peak_kib_of(bare) / 1024);
  fs::remove(book);
}
