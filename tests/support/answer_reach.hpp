// What a student paper must never carry, and the spellings by which a
// document would make the PDF driver carry a file: a stream of it put into
// the catalogue, or its first bytes dumped in hex on the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/paper_render_fixture.hpp"
#include "tests/support/pdf_streams.hpp"

namespace lorvix::exam::render_test {

// A printed question's answer key and solution, a question beside a loose one.
inline constexpr std::string_view kAnswerKey = "ZQANSWERKEY";
inline constexpr std::string_view kSolution = "ZQSOLUTIONWORDS";
inline constexpr std::string_view kNeighbour = "ZQNEIGHBOURWORDS";
// Every source begins so, and no generated document holds it.
inline constexpr std::string_view kSourceHead = "%%LORVIX-META";

// A fill-in question whose key and solution are the words above.
inline std::string keyed_source(std::string_view id) {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 填空题\n%% subject: 数学\n%% chapter: 代数\n%% difficulty: 50\n"
      "%% answer: [{}]\n%%END-META\n\n\\begin{{question}}\n补全：\\fillin[{}]。\n\\end{{question}}\n\n"
      "\\begin{{solution}}\n{}\n\\end{{solution}}\n",
      id, kAnswerKey, kAnswerKey, kSolution);
}

inline std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

inline std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out += c;
  return out;
}

// Whether the PDF holds `bytes`: in a stream (inflated where it inflates),
// or on its pages as text or in hex.
inline bool pdf_shows(const fs::path& pdf, std::string_view bytes) {
  if (test_support::pdf_holds(pdf, bytes)) return true;
  const std::string page = without_spaces(pdf_text(pdf));
  return page.find(bytes) != std::string::npos || page.find(hex_of(bytes)) != std::string::npos;
}

// The forbidden words the PDF shows.
inline std::vector<std::string> answers_carried(const fs::path& pdf) {
  std::vector<std::string> out;
  for (std::string_view word : {std::string_view("%% answer"), kAnswerKey, kSolution, kNeighbour, kSourceHead})
    if (pdf_shows(pdf, word)) out.emplace_back(word);
  return out;
}

// The same for every PDF of a folder, each word after its file's name.
inline std::vector<std::string> answers_carried_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& name : test_support::names_in(folder))
    if (name.ends_with(".pdf"))
      for (auto& word : answers_carried(folder / name)) out.push_back(name + ": " + word);
  return out;
}

struct Spelling {
  const char* name;
  std::string (*text)(const std::string& file);
};
inline const Spelling kSpellings[] = {
    {"an environment of its name",
     [](const std::string& f) {
       return "\\begin{special}{pdf:fstream @zq (" + f +
              ")}\\end{special}\\begin{special}{pdf:put @catalog <</ZQ @zq>>}\\end{special}";
     }},
    {"a command named by its letters",
     [](const std::string& f) {
       return "\\UseName{special}{pdf:fstream @zq (" + f + ")}\\UseName{special}{pdf:put @catalog <</ZQ @zq>>}";
     }},
    {"superscript notation in the name",
     [](const std::string& f) {
       return "^^5cUseName{spe^^63ial}{pdf:fstream @zq (" + f +
              ")}^^5cUseName{spe^^63ial}{pdf:put @catalog <</ZQ @zq>>}";
     }},
    {"the kernel's name user",
     [](const std::string& f) {
       return "\\makeatletter\\@nameuse{special}{pdf:fstream @zq (" + f +
              ")}\\@nameuse{special}{pdf:put @catalog <</ZQ @zq>>}\\makeatother";
     }},
    {"a name between csname and endcsname",
     [](const std::string& f) {
       return "\\csname special\\endcsname{pdf:fstream @zq (" + f +
              ")}\\csname special\\endcsname{pdf:put @catalog <</ZQ @zq>>}";
     }},
    {"a dump in hex", [](const std::string& f) { return "\\UseName{filedump} offset 0 length 64 {" + f + "}"; }},
};

}  // namespace lorvix::exam::render_test
