// The interface reads question sources with its own parser (for display and
// filtering); the index reads them with this one. Every source of the sample
// library must come out the same from both: ids, kinds, answers and media.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/resource_dirs.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/storage.hpp"
#include "core/meta.hpp"
#include "core/migrate.hpp"
#include "core/parser.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/sample_library.hpp"
#include "tests/support/test_dirs.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cuts the sample library into single question sources, reduces each to a JSON record with the C++
// parsers, and lets a Node script make its own records from the same batch. The two lists are
// compared by position, so names, sources and ours must grow together. A tally at the end makes
// sure that the comparison met every kind of question and form of answer.
std::string_view inside(std::string_view text, const parser::EnvSpan& env) {
  return text.substr(env.content_start, env.content_end - env.content_start);
}

// Serves a whole question as well as one problem inside it. An absent form is written as an empty
// array or null, never left out, because the comparison covers the keys too.
json answers_of(std::string_view q) {
  json letters = json::array();
  if (auto choices = parser::find_env(q, "choices"))
    for (const auto& l : parser::choices_items(inside(q, *choices)).starred) letters.push_back(l);
  const auto judge = parser::paren_judge(q);
  return {{"letters", letters},
          {"judge", judge ? json(*judge) : json(nullptr)},
          {"blanks", migrate::extract_fillin_answers(q)}};
}

// What the backend makes of one question source, in the interface's terms.
json backend_fields(const std::string& source) {
  const auto meta = meta::parse_meta(source);
  // The views b and q point into this string, so it must live until the record is complete.
  // Reading the answers from the blanked text keeps a commented-out starred item from counting.
  const std::string blanked = parser::blank_comments(source);
  const std::string_view b = blanked;
  const auto question = parser::find_env(b, "question");
  // Without a question environment q is an empty view, and the source still gets a record.
  const std::string_view q = question ? inside(b, *question) : std::string_view{};

  json problems = json::array();
  for (std::size_t from = 0;;) {
    const auto p = parser::find_env(q.substr(from), "problem");
    if (!p) break;
    problems.push_back(answers_of(inside(q.substr(from), *p)));
    // content_end counts from the start of the substring, so it is added to `from`: after a body
    // ending at 40, one ending at 25 in the rest moves `from` to 65.
    from += p->content_end;
  }
  const std::string_view kind = parser::classify_kind(source);
  json media = json::array();
  if (auto it = meta.map.find("media"); it != meta.map.end()) {
    // The field may be a list or a single value; both become an array, and empty names are skipped
    // either way.
    if (const auto* list = it->second.as_list()) {
      for (const auto& m : *list)
        if (!m.empty()) media.push_back(m);
    } else if (auto one = it->second.as_scalar_string(); one && !one->empty()) {
      media.push_back(*one);
    }
  }
  const auto arity = parser::choice_arity(source);
  // A material question gets empty answers of its own, since q still contains the text of its
  // problems and their answers are listed under "problems".
  return {{"id", storage::scalar_text(meta.map, "id")},
          {"kind", kind},
          {"arity", arity ? json(*arity) : json(nullptr)},
          {"answers", kind == "material" ? json{{"letters", json::array()}, {"judge", nullptr}, {"blanks", json::array()}}
                                         : answers_of(q)},
          {"problems", problems},
          {"media", media}};
}

TEST(RecordParity, EverySampleSourceReadsTheSameInTheInterface) {
  const fs::path web = fs::path(LORVIX_SOURCE_DIR) / "app/web";
  std::vector<std::string> names;
  json sources = json::array();
  json ours = json::array();
  for (const auto& [path, text] : test_support::sample_sources()) {
    std::vector<std::string> fragments;
    scan_cmds::split_fragments(text, fragments);
    for (const auto& fragment : fragments) {
      // The folder name labels a mismatch in the output; the sources themselves carry no path.
      names.push_back(path.parent_path().filename().string());
      sources.push_back(fragment);
      ours.push_back(backend_fields(fragment));
    }
  }
  // Keeps the test from passing on a library that was not found or hardly split.
  ASSERT_GE(sources.size(), 40u);
  // Forms the library does not hold but both readers must agree on: spaces
  // in a judge mark, a starred item commented out, answers inside problems.
  constexpr std::string_view kMeta = "%%LORVIX-META v=0.1\n%% id: x\n%% media: [\"a b.png\", '', c.wav]\n%%END-META\n";
  // Each body gets the same header, whose media list mixes a quoted name with a space, an empty
  // one and a bare one.
  for (std::string_view body : {
           "\\begin{question}\n对吗 \\paren[ \\true ]\n\\end{question}\n",
           "\\begin{question}\n选\n\\begin{choices}\n% \\item* 旧\n\\item 甲\n\\item* 乙\n\\end{choices}\n\\end{question}\n",
           "\\begin{question}\n材料\n\\begin{problem}\n\\fillin[1] \\fillin*[2]\n\\end{problem}\n"
           "\\begin{problem}\n\\paren[\\false]\n\\end{problem}\n\\end{question}\n",
       }) {
    names.push_back("fixture " + std::to_string(names.size()));
    sources.push_back(std::string(kMeta) + std::string(body));
    ours.push_back(backend_fields(sources.back()));
  }

  // One process handles the whole batch, as starting Node for each source would be slow.
  auto run = testing::run_process(resource_dirs::node_binary(), {(web / "scripts/record-fields.mjs").string()},
                                  testing::inherited_env(), web, sources.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  const json theirs = json::parse(run.out);
  // Must stop the test here, because the loop below indexes theirs with the positions of ours.
  ASSERT_EQ(theirs.size(), ours.size());

  std::set<std::string> kinds;
  std::size_t media = 0, problems = 0, letters = 0, judged = 0, blanks = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(theirs[i], ours[i]) << names[i];
    kinds.insert(ours[i]["kind"].get<std::string>());
    // Adds 0 or 1, so this counts sources that have media, not media files; the four tallies below
    // work the same way.
    media += !ours[i]["media"].empty();
    problems += !ours[i]["problems"].empty();
    letters += !ours[i]["answers"]["letters"].empty();
    judged += !ours[i]["answers"]["judge"].is_null();
    blanks += !ours[i]["answers"]["blanks"].empty();
  }
  // The library holds every kind and every form of answer, so no reading
  // goes untested.
  EXPECT_EQ(kinds, (std::set<std::string>{"choice", "fill", "judge", "material", "solve"}));
  // The fixtures above count here as well as the library's sources.
  for (std::size_t n : {media, problems, letters, judged, blanks}) EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace lorvix
