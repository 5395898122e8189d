// The word segmenter: a trie over the dictionary words and all their prefixes,
// the maximum-probability route through the DAG of dictionary words, and a
// four-state HMM (B, M, E, S) that joins runs of unknown characters.
#include "app/index/jieba_seg.hpp"

#include <zstd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace lorvix::jieba_seg {

namespace data {
// Generated at build time by app/index/jieba_pack.py.
extern const std::string_view dictionary_id;
extern const std::size_t compressed_size;
extern const unsigned char compressed[];
}  // namespace data

namespace {

// HMM states, in the order of the packed tables. Ties between two
// candidates go to the later state, as the reference compares state letters.
enum State : uint8_t { kB = 0, kE = 1, kM = 2, kS = 3 };
// The states each state may follow.
constexpr std::array<std::array<uint8_t, 2>, 4> kPrevStates = {{
    {kE, kS},  // B
    {kB, kM},  // E
    {kM, kB},  // M
    {kS, kE},  // S
}};
// Emission score of a character a state never emitted.
constexpr double kMinFloat = -3.14e100;
// A code point that marks a byte which is not part of valid UTF-8.
constexpr char32_t kInvalid = 0x110000;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "jieba_seg: embedded dictionary unusable: %s\n", what);
  std::abort();
}

// Decodes one UTF-8 sequence at `p`; a malformed byte decodes as kInvalid of length 1.
char32_t decode(const unsigned char* p, const unsigned char* end, uint32_t& len) {
  const unsigned char c = p[0];
  len = 1;
  if (c < 0x80) return c;
  uint32_t need;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (end - p <= static_cast<std::ptrdiff_t>(need)) return kInvalid;
  for (uint32_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = need + 1;
  return cp;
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

// The trie holds every dictionary word and every prefix of one. Children are
// found through one open-addressing table keyed by (parent, code point); the
// root's children in the Basic Multilingual Plane through a direct array.
class Trie {
 public:
  static constexpr uint32_t kNone = 0;

  // `nodes`: the number of distinct prefixes (words included) to be inserted.
  void reserve(std::size_t nodes) {
    if (nodes >= (std::size_t{1} << kNodeBits)) die("too many dictionary nodes");
    const std::size_t cap = std::bit_ceil(nodes + nodes / 2 + 16);
    slots_.assign(cap, 0);
    shift_ = 64 - std::countr_zero(cap);
    root_.assign(0x10000, kNone);
    logp_.assign(1, kNotWord);
    max_nodes_ = nodes + 1;
    logp_.reserve(max_nodes_);
  }

  uint32_t child(uint32_t node, char32_t cp) const {
    if (node == 0 && cp < root_.size()) return root_[cp];
    const uint64_t key = (uint64_t{node} << kCpBits) | cp;
    for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNone;
      if ((s >> kNodeBits) == key) return static_cast<uint32_t>(s & kNodeMask);
    }
  }

  // Adds the word with its prefixes; a word of frequency 0 stays a bare prefix.
  void insert(std::span<const char32_t> word, uint32_t freq, double log_total) {
    uint32_t node = 0;
    for (char32_t cp : word) {
      uint32_t next = child(node, cp);
      if (next == kNone) next = add_child(node, cp);
      node = next;
    }
    if (freq > 0) logp_[node] = std::log(static_cast<double>(freq)) - log_total;
  }

  // Node of an exact character sequence, or kNone.
  uint32_t find(const char32_t* first, const char32_t* last) const {
    uint32_t node = 0;
    for (; first != last; ++first) {
      node = child(node, *first);
      if (node == kNone) break;
    }
    return node;
  }

  bool is_word(uint32_t node) const { return node != kNone && logp_[node] <= 0; }
  // log(frequency) - log(total) of a word node.
  double logp(uint32_t node) const { return logp_[node]; }

 private:
  static constexpr int kCpBits = 21;
  static constexpr int kNodeBits = 21;
  static constexpr uint64_t kNodeMask = (uint64_t{1} << kNodeBits) - 1;
  // Log probabilities are never positive, so a positive value marks a bare prefix.
  static constexpr double kNotWord = 1.0;

  std::size_t slot(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

  uint32_t add_child(uint32_t node, char32_t cp) {
    const auto id = static_cast<uint32_t>(logp_.size());
    // The table was sized for the announced node count; more would overfill it.
    if (id >= max_nodes_) die("more dictionary nodes than announced");
    logp_.push_back(kNotWord);
    if (node == 0 && cp < root_.size()) {
      root_[cp] = id;
      return id;
    }
    const uint64_t key = (uint64_t{node} << kCpBits) | cp;
    std::size_t i = slot(key);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = (key << kNodeBits) | id;
    return id;
  }

  std::vector<uint32_t> root_;
  // Packed (parent, code point, child); 0 is an empty slot (no child is the root).
  std::vector<uint64_t> slots_;
  int shift_ = 64;
  std::size_t max_nodes_ = 1;  // the root plus the announced prefixes
  std::vector<double> logp_;
};

struct Model {
  Trie trie;
  // Score of a character that is no dictionary word: log(1) - log(total).
  double unknown_logp = 0;
  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};
  char32_t emit_first = 0;
  std::vector<std::array<double, 4>> emit;

  double emission(int state, char32_t cp) const {
    if (cp < emit_first || cp - emit_first >= emit.size()) return kMinFloat;
    return emit[cp - emit_first][state];
  }
};

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}
  template <class T>
  T get() {
    T v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  const unsigned char* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) die("truncated data");
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }
  bool at_end() const { return p_ == end_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

std::vector<unsigned char> decompress() {
  const unsigned long long size = ZSTD_getFrameContentSize(data::compressed, data::compressed_size);
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) die("bad zstd frame");
  std::vector<unsigned char> raw(size);
  const std::size_t got = ZSTD_decompress(raw.data(), raw.size(), data::compressed, data::compressed_size);
  if (ZSTD_isError(got) || got != size) die("zstd decompression failed");
  return raw;
}

Model load() {
  static_assert(std::endian::native == std::endian::little, "the packed tables are little endian");
  const std::vector<unsigned char> raw = decompress();
  Reader in(raw);
  if (std::memcmp(in.take(8), "LVJBLOB1", 8) != 0) die("bad magic");
  const auto total = in.get<uint64_t>();
  const auto count = in.get<uint32_t>();
  const auto nodes = in.get<uint32_t>();
  if (total == 0) die("empty dictionary");

  Model m;
  const double log_total = std::log(static_cast<double>(total));
  m.unknown_logp = std::log(1.0) - log_total;
  m.trie.reserve(nodes);
  std::vector<char32_t> word;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t len = in.get<uint8_t>();
    const unsigned char* bytes = in.take(len);
    const auto freq = in.get<uint32_t>();
    word.clear();
    for (uint32_t i = 0, n = 0; i < len; i += n) word.push_back(decode(bytes + i, bytes + len, n));
    m.trie.insert(word, freq, log_total);
  }

  for (double& s : m.start) s = in.get<double>();
  for (auto& row : m.trans)
    for (double& t : row) t = in.get<double>();
  m.emit_first = in.get<uint32_t>();
  m.emit.resize(in.get<uint32_t>());
  for (auto& row : m.emit)
    for (double& v : row) v = in.get<double>();
  if (!in.at_end()) die("trailing data");
  return m;
}

const Model& model() {
  // A function-local static: concurrent first callers wait for the one build.
  static const Model m = load();
  return m;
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
  const Model& m = model();
  Scratch& s = decode_into_scratch(text);
  auto sink = [&](std::size_t b, std::size_t e) { out(text.substr(s.offsets[b], s.offsets[e] - s.offsets[b])); };
  Cutter<decltype(sink)>(m, s, sink).run(hmm);
}

template <class Out>
void search_views(std::string_view text, Out&& out) {
  const Model& m = model();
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

void warm_up() { model(); }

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
