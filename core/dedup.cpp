// Normalisation runs NFKC through utf8proc first so that full-width forms,
// ligatures and circled digits reach the character rules in their plain form.
#include "core/dedup.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::dedup {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// NFKC of valid text through utf8proc.
std::string nfkc_library(std::string_view valid) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) return std::string(valid);  // only on allocation failure, as the input is valid
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

// A character that NFKC maps on its own: a starter without decomposition
// that takes part in no composition (Hangul composes by rule), or one of
// the full-width forms, which become ASCII, or the ideographic space.
bool maps_alone(char32_t c) {
  if (c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF5E) || c == 0x3000) return true;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF)) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->combining_class == 0 && p->decomp_seqindex == UINT16_MAX && p->comb_index == UINT16_MAX;
}

// The character rules after NFKC for one character of the NFKC text, whose
// UTF-8 is `bytes`: white space and zero-width characters dropped,
// typographic punctuation made plain, ASCII letters lower-cased.
void fold_into(std::string& out, char32_t c, std::string_view bytes) {
  if (c < 0x80) {
    if (!utf8::is_white_space(c)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  if (utf8::is_white_space(c)) return;
  switch (c) {
    case 0x200B: case 0x200C: case 0x200D: case 0xFEFF: return;
    case 0x2018: case 0x2019: out += '\''; return;
    case 0x201C: case 0x201D: out += '"'; return;
    case 0x3002: out += '.'; return;
    case 0xFF01: out += '!'; return;
    case 0xFF0C: out += ','; return;
    case 0xFF1A: out += ':'; return;
    case 0xFF1B: out += ';'; return;
    case 0xFF1F: out += '?'; return;
    default: out.append(bytes);
  }
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
char ascii_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// NFKC and the character rules in one pass over valid text: pieces whose
// characters all map alone are mapped as they are read; only the others go
// through utf8proc, which costs many times more per character. Characters
// mapped alone never give more bytes than they take, so they are written
// straight into a buffer of the text's size. False at the first ill-formed
// sequence.
bool normalize_valid(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  out.resize(n);
  std::size_t w = 0;        // bytes written to `out`
  std::size_t piece = 0;    // start of the current piece in `text`
  std::size_t written = 0;  // where its output starts in `out`
  bool alone = true;        // every character of the piece so far maps alone
  std::string folded;       // the output of a piece utf8proc maps
  const auto next_piece = [&](std::size_t i) {
    if (!alone) {
      folded.clear();
      const std::string normal = nfkc_library(text.substr(piece, i - piece));
      for (std::size_t k = 0; k < normal.size();) {
        const utf8::Decoded d = utf8::decode(normal, k);
        fold_into(folded, d.scalar, std::string_view(normal).substr(k, d.length));
        k += d.length;
      }
      w = written;
      if (w + folded.size() + (n - i) > out.size()) out.resize(w + folded.size() + (n - i));
      std::memcpy(out.data() + w, folded.data(), folded.size());
      w += folded.size();
      alone = true;
    }
    piece = i;
    written = w;
  };
  char* o = out.data();
  for (std::size_t i = 0; i < n;) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {  // a run of ASCII: each character starts a piece and maps alone
      next_piece(i);
      o = out.data();
      for (;;) {
        written = w;
        piece = i;
        if (!is_ascii_space(lead)) o[w++] = ascii_lower(lead);
        if (++i == n) break;
        lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0x80) break;
      }
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    const char32_t c = d.scalar;
    if (c == 0xFFFD && text.substr(i, 3) != "\xEF\xBF\xBD") return false;
    if (i > piece && starts_normal_piece(c)) {
      next_piece(i);
      o = out.data();
    }
    if (alone) {
      if (c >= 0x4E00 && c <= 0x9FFF) {
        o[w] = text[i];
        o[w + 1] = text[i + 1];
        o[w + 2] = text[i + 2];
        w += 3;
      } else if (c >= 0xFF01 && c <= 0xFF5E) {  // full-width ASCII, never a space
        o[w++] = ascii_lower(static_cast<unsigned char>(c - 0xFEE0));
      } else if (c == 0x3000) {
        // the ideographic space becomes a blank, which goes
      } else if (maps_alone(c)) {
        folded.clear();
        fold_into(folded, c, text.substr(i, d.length));
        std::memcpy(o + w, folded.data(), folded.size());
        w += folded.size();
      } else {
        alone = false;
      }
    }
    i += d.length;
  }
  next_piece(n);
  out.resize(w);
  return true;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string content_hash(std::string_view text) { return fmt::format("{:016x}", fnv1a_64(text)); }

std::string normalize_for_dedup(std::string_view text) {
  std::string out;
  if (normalize_valid(text, out)) return out;
  out.clear();
  normalize_valid(utf8::to_valid_lossy(text), out);
  return out;
}

// Comments end at line ends and the trimmed blanks hold no marker, so the
// trimmed text blanked is a piece of the whole text blanked.
std::string body_content_hash(std::string_view text, std::string_view blanked) {
  const std::string_view trimmed = utf8::trim(text);
  const std::size_t from = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::size_t body = trimmed.size() - parser::content_after_meta(trimmed).size();
  return content_hash(blanked.substr(from + body, trimmed.size() - body));
}

std::string body_content_hash(std::string_view text) { return body_content_hash(text, parser::blank_comments(text)); }

std::string strip_between(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    const std::size_t at = open.empty() ? std::string_view::npos : rest.find(open);
    if (at == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, at));
    std::size_t search = at + open.size();
    std::size_t found = std::string_view::npos;
    while ((found = rest.find(close, search)) != std::string_view::npos) {
      const std::size_t after = found + close.size();
      if (after >= rest.size() || !is_ascii_letter(rest[after])) break;
      search = after;
    }
    if (found == std::string_view::npos) {
      out.append(rest.substr(at));
      return out;
    }
    rest = rest.substr(found + close.size());
  }
}

namespace {

// strip_between kept in `storage` when `open` occurs, the text itself otherwise.
std::string_view stripped(std::string_view text, std::string_view open, std::string_view close, std::string& storage) {
  if (text.find(open) == std::string_view::npos) return text;
  storage = strip_between(text, open, close);
  return storage;
}

// A run of at most eight digits as its bytes packed high-first: the keys sort
// as the runs do as texts (digits are never zero bytes, so a shorter run,
// padded with zeros, comes first).
std::uint64_t packed(std::string_view run) {
  std::uint64_t key = 0;
  for (std::size_t k = 0; k < 8; ++k)
    key = (key << 8) | (k < run.size() ? static_cast<unsigned char>(run[k]) : 0u);
  return key;
}

}  // namespace

std::string number_fingerprint_normalized(std::string_view normalized) {
  std::string solution_free, iffalse_free, bracket_free;
  std::string_view t = stripped(normalized, "\\begin{solution}", "\\end{solution}", solution_free);
  t = stripped(t, "\\iffalse", "\\fi", iffalse_free);
  t = stripped(t, "[", "]", bracket_free);
  std::vector<std::string_view> runs;
  bool short_runs = true;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] < '0' || t[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    runs.push_back(t.substr(start, i - start));
    short_runs = short_runs && i - start <= 8;
  }
  std::string out;
  if (short_runs) {  // every body of ordinary numbers: integer keys sort many times faster
    std::vector<std::uint64_t> keys;
    keys.reserve(runs.size());
    for (std::string_view run : runs) keys.push_back(packed(run));
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) out += ',';
      for (int shift = 56; shift >= 0 && ((keys[k] >> shift) & 0xFF) != 0; shift -= 8)
        out += static_cast<char>((keys[k] >> shift) & 0xFF);
    }
    return out;
  }
  std::sort(runs.begin(), runs.end());
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (k > 0) out += ',';
    out.append(runs[k]);
  }
  return out;
}

std::vector<std::string> trigrams(std::string_view text) {
  std::vector<std::size_t> starts;  // byte offset of every character, then the end
  for (std::size_t i = 0; i < text.size(); i += utf8::decode(text, i).length) starts.push_back(i);
  starts.push_back(text.size());
  std::vector<std::string> out;
  if (starts.size() < 4) return out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t k = 0; k + 3 < starts.size(); ++k) {
    const std::string_view gram = text.substr(starts[k], starts[k + 3] - starts[k]);
    if (seen.insert(gram).second) out.emplace_back(gram);
  }
  return out;
}

namespace {

// Fibonacci hashing: the keys' low bits are the last scalar's, often alike.
std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// Room for as many keys as the text has bytes, at most half full once most
// of them are characters of more than one byte: a set of a long text is made
// once instead of grown through every size below it.
TrigramSet::TrigramSet(std::string_view text) : slots_(std::bit_ceil(std::max<std::size_t>(64, text.size())), kEmpty) {
  std::uint64_t window = 0;  // the last three scalars
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++seen) {
    const utf8::Decoded d = utf8::decode(text, i);
    i += d.length;
    window = ((window << 21) | d.scalar) & ((std::uint64_t{1} << 63) - 1);
    if (seen >= 2) insert(window);
  }
}

bool TrigramSet::contains(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slot_of(key, mask);; at = (at + 1) & mask) {
    if (slots_[at] == key) return true;
    if (slots_[at] == kEmpty) return false;
  }
}

std::size_t TrigramSet::common_count(std::span<const std::uint64_t> keys) const {
  std::size_t n = 0;
  for (const std::uint64_t key : keys) n += contains(key) ? 1 : 0;
  return n;
}

std::vector<std::uint64_t> TrigramSet::keys() const {
  std::vector<std::uint64_t> out;
  out.reserve(size_);
  for (const std::uint64_t slot : slots_)
    if (slot != kEmpty) out.push_back(slot);
  return out;
}

void TrigramSet::insert(std::uint64_t key) {
  std::size_t mask = slots_.size() - 1;
  std::size_t at = slot_of(key, mask);
  for (; slots_[at] != kEmpty; at = (at + 1) & mask)
    if (slots_[at] == key) return;
  slots_[at] = key;
  if (++size_ * 2 > slots_.size()) grow();  // at most half full
}

void TrigramSet::grow() {
  std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t key : old) {
    if (key == kEmpty) continue;
    std::size_t at = slot_of(key, mask);
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = key;
  }
}

std::size_t common_count(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  std::size_t n = 0;
  for (std::size_t i = 0, k = 0; i < a.size() && k < b.size();) {
    if (a[i] < b[k]) {
      ++i;
    } else if (b[k] < a[i]) {
      ++k;
    } else {
      ++n, ++i, ++k;
    }
  }
  return n;
}

std::vector<std::uint8_t> embeddings_to_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out;
  out.reserve(vector.size() * 4);
  for (const float f : vector) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return out;
}

}  // namespace lorvix::dedup
