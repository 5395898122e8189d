// Test helper: a fresh index database in a scratch folder, filled row by row,
// so the read paths can be checked against known content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/sqlite.hpp"
#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::index::testing {

// Builds an index database in a scratch folder and writes its rows directly with SQL instead of
// indexing files. One Row is spread over both full-text tables, docs and files, and can then be
// tombstoned or put into a folder. Nothing is derived from raw: the number, point and flag columns
// hold what the Row says, so a test that needs both has to set both.
struct Row {
  std::string qid;
  std::string src_file;  // default: <qid>.tex
  std::string subject = "数学";
  std::string qtype = "单选题";
  std::string kind = "choice";
  std::string choice_arity = "single";
  std::string chapter;
  std::vector<std::string> tags;
  std::string body;
  std::string search_meta;
  std::string raw;  // default: a META block with the qid
  std::optional<double> p_value;
  std::optional<std::int64_t> difficulty;
  std::optional<std::int64_t> year;
  std::optional<double> score;
  std::string source;
  std::vector<std::string> points;
  std::int64_t content_flags = 0;
  std::int64_t mtime = 0;
};

inline std::string encode_list(const std::vector<std::string>& names) {
  // Unlike storage::encode_tags, this keeps empty names and inner separators as given, so tests
  // should pass plain names.
  if (names.empty()) return "";
  std::string out = "\x1f";
  for (const auto& n : names) out += n + "\x1f";
  return out;
}

class TestIndex {
 public:
  TestIndex() : index_(open(dir_.path())) {}

  sqlite::Connection& conn() { return index_.conn(); }
  Index& index() { return index_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void add(Row row) {
    // Row is taken by value, so the defaults are filled into a copy. Give several rows the same
    // src_file to get one file with several questions.
    if (row.src_file.empty()) row.src_file = row.qid + ".tex";
    if (row.raw.empty()) row.raw = "%META\nid: " + row.qid + "\n%END\n" + row.body;
    std::string tags = encode_list(row.tags);
    exec_bound("INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body,search_meta)"
               " VALUES (?,?,?,?,?,?,?,?,?,?)",
               [&](sqlite::Statement& s) {
                 return s.bind_all(row.qid, row.subject, row.qtype, row.kind, row.choice_arity, row.chapter, tags,
                                   row.src_file, row.body, row.search_meta);
               });
    // The blank keeps the last word of the body from running into the first word of the search
    // text.
    std::string seg = jieba_seg::segment_body(row.body + " " + row.search_meta);
    exec_bound("INSERT INTO questions_jieba(qid,subject,src_file,body_jieba) VALUES (?,?,?,?)",
               [&](sqlite::Statement& s) { return s.bind_all(row.qid, row.subject, row.src_file, seg); });
    exec_bound("INSERT INTO docs(qid,src_file,raw,p_value,difficulty,year,score,source,points,content_flags)"
               " VALUES (?,?,?,?,?,?,?,?,?,?)",
               [&](sqlite::Statement& s) {
                 return s.bind_all(row.qid, row.src_file, row.raw, row.p_value, row.difficulty, row.year, row.score,
                                   row.source, encode_list(row.points), row.content_flags);
               });
    // For a second question of the same file the existing row stays, so the mtime of the first Row
    // holds and a tombstone is not lifted.
    exec_bound("INSERT OR IGNORE INTO files(path,mtime,size,hash) VALUES (?,?,0,'')",
               [&](sqlite::Statement& s) { return s.bind_all(row.src_file, row.mtime); });
  }

  void tombstone(const std::string& path) {
    // A path without a files row matches nothing and raises no error, so add the question first.
    exec_bound("UPDATE files SET tombstoned=1 WHERE path=?", [&](sqlite::Statement& s) { return s.bind_all(path); });
  }
  void add_member(const std::string& folder, const std::string& qid) {
    exec_bound("INSERT INTO folder_members(folder_id,qid) VALUES (?,?)",
               [&](sqlite::Statement& s) { return s.bind_all(folder, qid); });
  }

 private:
  template <class F>
  void exec_bound(const std::string& sql, F bind) {
    auto stmt = conn().prepare(sql);
    // ASSERT_TRUE returns from this function alone: after a failure the test is marked failed, but
    // add still goes on to its next statement.
    ASSERT_TRUE(stmt) << stmt.error().message;
    auto b = bind(*stmt);
    ASSERT_TRUE(b) << b.error().message;
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error().message;
  }

  static Index open(const std::filesystem::path& root) {
    auto idx = Index::open(root);
    // EXPECT is used because the return in ASSERT needs a void function.
    EXPECT_TRUE(idx) << idx.error();
    return std::move(*idx);
  }

  // The folder must be declared before the index: it has to exist when the index opens, and
  // members are destroyed in reverse order, so the database closes before its folder goes.
  storage_test::TempDir dir_;
  Index index_;
};

}  // namespace lorvix::index::testing
