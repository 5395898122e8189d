// A small library that shows every case the scan report counts: one id in
// two files, a conflict copy (file and question folder), a draft, a file that
// is not UTF-8, a question without id, a text without question, and a
// byte-order mark.
#pragma once

#include <filesystem>
#include <string>

#include "app/index/index_test_support.hpp"

namespace lorvix::index_test {

inline void write_report_fixture(const fs::path& root) {
  write_old(root / "items/q1.q/source.lrq", question("q1", "函数 $f(x)=x^2$", "%% chapter: 代数/函数\n"));
  write_old(root / "items/q1-again.q/source.lrq", question("q1", "重复的题"));
  write_old(root / "items/q3.q/source.lrq", "\xEF\xBB\xBF" + question("q3", "数列", "%% chapter: 代数 / 数列 \n"));
  write_old(root / "items/q4 (conflicted copy).q/source.lrq", question("q4"));
  write_old(root / "items/q5 (冲突副本).lrq", question("q5"));
  write_old(root / "items/_draft.lrq", question("q6"));
  write_old(root / "items/bad.lrq", "%%LORVIX-META v=0.2\n%% id: q7\n%%END-META\n\xff\xfe\n");
  write_old(root / "items/noid.lrq", question(""));
  write_old(root / "notes.lrq", "只是笔记。\n");
  write_old(root / "items/q1.q/assets/fig.png", "png");
}

// The report of the scan of that fixture.
inline constexpr std::string_view kFixtureReport =
    R"({"count":3,"skipped":1,"duplicateId":1,"invalidUtf8Files":["items/bad.lrq"]})";

}  // namespace lorvix::index_test
