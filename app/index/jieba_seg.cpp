// The word segmenter: a trie over the dictionary words and all their prefixes,
// the maximum-probability route through the DAG of dictionary words, and a
// four-state HMM (B, M, E, S) that joins runs of unknown characters.
#include "app/index/jieba_seg.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <fmt/format.h>

#include "app/base/os/mapped_file.hpp"
#include "app/base/resource_dirs.hpp"
#include "app/index/model/segment_model.hpp"

namespace lorvix::jieba_seg {

namespace data {
// Generated at build time from the packed dictionary (app/index/build.cmake),
// with the tables file it staged.
extern const std::string_view dictionary_id;
extern const std::size_t tables_size;
extern const std::string_view tables_digest;
}  // namespace data

namespace {

using model::decode;
using model::kB;
using model::kE;
using model::kM;
using model::kS;
using model::Model;
using model::Trie;

// The states each state may follow. Ties between two candidates go to the
// later state, as the reference compares state letters.
constexpr std::array<std::array<uint8_t, 2>, 4> kPrevStates = {{
    {kE, kS},  // B
    {kB, kM},  // E
    {kM, kB},  // M
    {kS, kE},  // S
}};

// The tables file: a header (the magic, the image's digest in hex, zeros),
// then the image (app/index/jieba_pack.py).
constexpr std::string_view kTablesMagic = "LVSEGTB1";
constexpr std::size_t kTablesHeader = 128;

// The tables this build made, mapped from the file beside the programs, and
// the model viewed in place; a file of another build (another size or
// digest) is refused.
struct Loaded {
  os::MappedFile tables;
  Model model;
};
Result<Loaded, TablesError> load_tables() {
  const auto file = resource_dirs::segment_tables();
  auto mapped = os::MappedFile::open(file);
  if (!mapped) return fail(TablesError{TablesError::Kind::unreadable, file, std::move(mapped).error(), {}});
  const auto bytes = mapped->bytes();
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kTablesHeader));
  if (bytes.size() != kTablesHeader + data::tables_size || !head.starts_with(kTablesMagic) ||
      head.substr(kTablesMagic.size(), data::tables_digest.size()) != data::tables_digest)
    return fail(TablesError{TablesError::Kind::other_build, file, {}, {}});
  auto viewed = model::view_image(bytes.subspan(kTablesHeader));
  if (!viewed) return fail(TablesError{TablesError::Kind::damaged, file, {}, std::move(viewed).error()});
  return Loaded{std::move(*mapped), *viewed};
}

// Mapped at first use and kept for the life of the process: concurrent
// first callers wait for the one mapping (a function-local static).
const Result<Loaded, TablesError>& shared_tables() {
  static const Result<Loaded, TablesError> loaded = load_tables();
  return loaded;
}

// Every caller asks `ready()` first (the index does on open): cutting
// without tables would fill the index with words of no dictionary.
const Model& shared_model() {
  const auto& loaded = shared_tables();
  if (!loaded) {
    std::fprintf(stderr, "jieba_seg: %s\n", loaded.error().text().c_str());
    std::abort();
  }
  return loaded->model;
}

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alnum(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters that form the blocks the dictionary cut works on; everything
// else is a word of its own.
bool in_block(char32_t c) {
  if (is_han(c) || is_alnum(c)) return true;
  switch (c) {
    case '+': case '#': case '&': case '.': case '_': case '%': case '-':
      return true;
    default:
      return false;
  }
}


// Per-thread work buffers, reused so that a cut allocates nothing per character.
struct Scratch {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;  // byte offset of each character, plus the text size
  std::vector<double> score;      // best route score from each position
  std::vector<std::size_t> route;    // last character of the best first word at each position
  std::vector<uint8_t> back;      // Viterbi back pointers, four per character
  std::vector<uint8_t> states;
};

// One cut over a decoded text; words are reported as character ranges [b, e).
template <class Sink>
class Cutter {
 public:
  Cutter(const Model& m, Scratch& s, Sink& sink) : m_(m), s_(s), sink_(sink) {}

  void run(bool hmm) {
    const auto& cps = s_.cps;
    const std::size_t n = cps.size();
    for (std::size_t i = 0; i < n;) {
      if (in_block(cps[i])) {
        std::size_t j = i + 1;
        while (j < n && in_block(cps[j])) ++j;
        best_route(i, j);
        emit_block(i, j, hmm);
        i = j;
      } else if (cps[i] == '\r' && i + 1 < n && cps[i + 1] == '\n') {
        sink_(i, i + 2);
        i += 2;
      } else {
        sink_(i, i + 1);
        ++i;
      }
    }
  }

 private:
  // Right to left: the best route from each position, preferring the longer
  // word when two scores are equal.
  void best_route(std::size_t b, std::size_t e) {
    const std::size_t n = e - b;
    s_.score.resize(n + 1);
    s_.route.resize(n);
    s_.score[n] = 0;
    const char32_t* cps = s_.cps.data() + b;
    for (std::size_t idx = n; idx-- > 0;) {
      bool found = false;
      double best = 0;
      std::size_t best_x = idx;
      uint32_t node = 0;
      for (std::size_t x = idx; x < n; ++x) {
        node = m_.trie.child(node, cps[x]);
        if (node == Trie::kNone) break;
        if (!m_.trie.is_word(node)) continue;
        const double cand = m_.trie.logp(node) + s_.score[x + 1];
        if (!found || cand >= best) best = cand, best_x = x, found = true;
      }
      if (!found) best = m_.unknown_logp + s_.score[idx + 1];
      s_.score[idx] = best;
      s_.route[idx] = best_x;
    }
  }

  // Words of the route. With the HMM, runs of single characters that are not
  // themselves a dictionary word go through it; without, only runs of single
  // ASCII letters and digits are joined into one word.
  void emit_block(std::size_t b, std::size_t e, bool hmm) {
    std::size_t run = e;  // start of the pending run of single characters, e when none
    for (std::size_t x = b; x < e;) {
      const std::size_t y = b + s_.route[x - b] + 1;
      if (y - x == 1 && (hmm || is_alnum(s_.cps[x]))) {
        if (run == e) run = x;
      } else {
        if (run != e) flush_run(run, x, hmm);
        run = e;
        sink_(x, y);
      }
      x = y;
    }
    if (run != e) flush_run(run, e, hmm);
  }

  void flush_run(std::size_t b, std::size_t e, bool hmm) {
    if (!hmm || e - b == 1) {
      sink_(b, e);
    } else if (m_.trie.is_word(m_.trie.find(s_.cps.data() + b, s_.cps.data() + e))) {
      for (std::size_t i = b; i < e; ++i) sink_(i, i + 1);
    } else {
      hmm_cut(b, e);
    }
  }

  // Han runs go through Viterbi; the rest is split into numbers/Latin words
  // (with an optional decimal part and percent sign) and the text between them.
  void hmm_cut(std::size_t b, std::size_t e) {
    const auto& cps = s_.cps;
    for (std::size_t i = b; i < e;) {
      std::size_t j = i + 1;
      if (is_han(cps[i])) {
        while (j < e && is_han(cps[j])) ++j;
        viterbi(i, j);
      } else {
        while (j < e && !is_han(cps[j])) ++j;
        split_latin(i, j);
      }
      i = j;
    }
  }

  void split_latin(std::size_t b, std::size_t e) {
    const auto& cps = s_.cps;
    std::size_t gap = b;
    for (std::size_t p = b; p < e;) {
      if (!is_alnum(cps[p])) {
        ++p;
        continue;
      }
      if (gap < p) sink_(gap, p);
      std::size_t q = p;
      while (q < e && is_alnum(cps[q])) ++q;
      if (q + 1 < e && cps[q] == '.' && is_digit(cps[q + 1])) {
        q += 2;
        while (q < e && is_digit(cps[q])) ++q;
      }
      if (q < e && cps[q] == '%') ++q;
      sink_(p, q);
      p = gap = q;
    }
    if (gap < e) sink_(gap, e);
  }

  void viterbi(std::size_t b, std::size_t e) {
    const std::size_t n = e - b;
    const char32_t* cps = s_.cps.data() + b;
    s_.back.resize(n * 4);
    std::array<double, 4> v;
    for (int y = 0; y < 4; ++y) v[y] = m_.start[y] + m_.emission(y, cps[0]);
    for (std::size_t t = 1; t < n; ++t) {
      std::array<double, 4> next;
      for (int y = 0; y < 4; ++y) {
        const double em = m_.emission(y, cps[t]);
        uint8_t best_s = kPrevStates[y][0];
        double best = v[best_s] + m_.trans[best_s][y] + em;
        const uint8_t other = kPrevStates[y][1];
        const double cand = v[other] + m_.trans[other][y] + em;
        if (cand > best || (cand == best && other > best_s)) best = cand, best_s = other;
        next[y] = best;
        s_.back[t * 4 + y] = best_s;
      }
      v = next;
    }
    s_.states.resize(n);
    uint8_t state = v[kS] >= v[kE] ? kS : kE;
    for (std::size_t t = n; t-- > 0;) {
      s_.states[t] = state;
      if (t > 0) state = s_.back[t * 4 + state];
    }
    std::size_t begin = 0;
    std::size_t next_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      switch (s_.states[i]) {
        case kB:
          begin = i;
          break;
        case kE:
          sink_(b + begin, b + i + 1);
          next_start = i + 1;
          break;
        case kS:
          sink_(b + i, b + i + 1);
          next_start = i + 1;
          break;
        default:
          break;
      }
    }
    if (next_start < n) sink_(b + next_start, e);
  }

  const Model& m_;
  Scratch& s_;
  Sink& sink_;
};

Scratch& decode_into_scratch(std::string_view text) {
  thread_local Scratch scratch;
  scratch.cps.clear();
  scratch.offsets.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (const auto* at = p; at < end;) {
    uint32_t len;
    scratch.cps.push_back(decode(at, end, len));
    scratch.offsets.push_back(static_cast<std::size_t>(at - p));
    at += len;
  }
  scratch.offsets.push_back(text.size());
  return scratch;
}

// Runs the default cut and hands every word to `out` as a view into `text`.
template <class Out>
void cut_views(std::string_view text, bool hmm, Out&& out) {
  const Model& m = shared_model();
  Scratch& s = decode_into_scratch(text);
  auto sink = [&](std::size_t b, std::size_t e) { out(text.substr(s.offsets[b], s.offsets[e] - s.offsets[b])); };
  Cutter<decltype(sink)>(m, s, sink).run(hmm);
}

template <class Out>
void search_views(std::string_view text, Out&& out) {
  const Model& m = shared_model();
  Scratch& s = decode_into_scratch(text);
  auto view = [&](std::size_t b, std::size_t e) { return text.substr(s.offsets[b], s.offsets[e] - s.offsets[b]); };
  auto sink = [&](std::size_t b, std::size_t e) {
    const char32_t* cps = s.cps.data();
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      if (e - b <= len) break;
      for (std::size_t i = b; i + len <= e; ++i)
        if (m.trie.is_word(m.trie.find(cps + i, cps + i + len))) out(view(i, i + len));
    }
    out(view(b, e));
  };
  Cutter<decltype(sink)>(m, s, sink).run(true);
}

}  // namespace

std::string_view dictionary_id() { return data::dictionary_id; }

std::string TablesError::text() const {
  switch (kind) {
    case Kind::unreadable:
      return fmt::format("读分词词表 {} 失败{}；请重新安装", file.string(),
                         io.parenthesized());
    case Kind::other_build:
      return fmt::format("分词词表 {} 不是这一版程序的（大小或摘要不符）；请重新安装", file.string());
    case Kind::damaged:
      return fmt::format("分词词表 {} 已损坏：{}；请重新安装", file.string(), detail);
  }
  return {};
}

Result<void, TablesError> ready() {
  if (const auto& loaded = shared_tables(); !loaded) return fail(loaded.error());
  return {};
}

void warm_up() { (void)ready(); }

std::vector<std::string> cut(std::string_view text, bool hmm) {
  std::vector<std::string> words;
  cut_views(text, hmm, [&](std::string_view w) { words.emplace_back(w); });
  return words;
}

std::vector<std::string> cut_for_search(std::string_view text) {
  std::vector<std::string> words;
  search_views(text, [&](std::string_view w) { words.emplace_back(w); });
  return words;
}

void cut_for_search(std::string_view text, std::vector<std::string_view>& out) {
  search_views(text, [&](std::string_view w) { out.push_back(w); });
}

std::string segment_body(std::string_view text) {
  std::string joined;
  joined.reserve(text.size() + text.size() / 2);
  search_views(text, [&](std::string_view w) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  });
  return joined;
}

}  // namespace lorvix::jieba_seg
