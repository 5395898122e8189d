// Normalisation runs NFKC through utf8proc first so that full-width forms,
// ligatures and circled digits reach the character rules in their plain form.
#include "core/dedup.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/base/utf8.hpp"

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

// ASCII, the CJK ideographs and the full-width ASCII forms never compose
// with what precedes them and reorder with nothing, so NFKC of a text is the
// NFKC of its pieces cut before each of them.
bool starts_piece(char32_t c) { return c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF5E); }

// A character that NFKC maps on its own: a starter without decomposition
// that takes part in no composition (Hangul composes by rule), or one of
// the full-width forms, which become ASCII, or the ideographic space.
bool maps_alone(char32_t c) {
  if (c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF5E) || c == 0x3000) return true;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF)) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->combining_class == 0 && p->decomp_seqindex == UINT16_MAX && p->comb_index == UINT16_MAX;
}

// Pieces whose characters all map alone are mapped here as they are read;
// only the others go through utf8proc, which costs many times more per character.
std::string nfkc(std::string_view text) {
  std::string lossy;
  if (!utf8::is_valid(text)) {
    lossy = utf8::to_valid_lossy(text);
    text = lossy;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t piece = 0;     // start of the current piece in `text`
  std::size_t written = 0;   // where its output starts in `out`
  bool alone = true;         // every character of the piece so far maps alone
  const auto finish = [&](std::size_t end) {
    if (!alone) {
      out.resize(written);
      out += nfkc_library(text.substr(piece, end - piece));
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const utf8::Decoded d = lead < 0x80 ? utf8::Decoded{lead, 1} : utf8::decode(text, i);
    const char32_t c = d.scalar;
    if (i > piece && starts_piece(c)) {
      finish(i);
      piece = i;
      written = out.size();
      alone = true;
    }
    if (alone && maps_alone(c)) {
      if (c >= 0xFF01 && c <= 0xFF5E) {
        out += static_cast<char>(c - 0xFEE0);
      } else if (c == 0x3000) {
        out += ' ';
      } else {
        out.append(text.substr(i, d.length));
      }
    } else {
      alone = false;
    }
    i += d.length;
  }
  finish(text.size());
  return out;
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
  const std::string normal = nfkc(text);
  std::string out;
  out.reserve(normal.size());
  std::size_t i = 0;
  while (i < normal.size()) {
    const unsigned char lead = static_cast<unsigned char>(normal[i]);
    if (lead < 0x80) {  // ASCII: white space dropped, letters lower-cased
      ++i;
      if (!utf8::is_white_space(lead)) out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead - 'A' + 'a' : lead);
      continue;
    }
    const utf8::Decoded d = utf8::decode(normal, i);
    i += d.length;
    char32_t c = d.scalar;
    if (utf8::is_white_space(c)) continue;
    switch (c) {
      case 0x200B: case 0x200C: case 0x200D: case 0xFEFF: continue;
      case 0x2018: case 0x2019: c = U'\''; break;
      case 0x201C: case 0x201D: c = U'"'; break;
      case 0x3002: c = U'.'; break;
      case 0xFF01: c = U'!'; break;
      case 0xFF0C: c = U','; break;
      case 0xFF1A: c = U':'; break;
      case 0xFF1B: c = U';'; break;
      case 0xFF1F: c = U'?'; break;
      default:
        out.append(normal, i - d.length, d.length);
        continue;
    }
    utf8::append(out, c);
  }
  return out;
}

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

std::string number_fingerprint_normalized(std::string_view normalized) {
  std::string text = strip_between(normalized, "\\begin{solution}", "\\end{solution}");
  text = strip_between(text, "\\iffalse", "\\fi");
  text = strip_between(text, "[", "]");
  std::vector<std::string_view> runs;
  const std::string_view t = text;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] < '0' || t[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    runs.push_back(t.substr(start, i - start));
  }
  std::sort(runs.begin(), runs.end());
  std::string out;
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

std::vector<std::uint64_t> trigram_keys(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::uint64_t window = 0;  // the last three scalars, 21 bits each
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++seen) {
    const utf8::Decoded d = utf8::decode(text, i);
    i += d.length;
    window = ((window << 21) | d.scalar) & ((std::uint64_t{1} << 63) - 1);
    if (seen >= 2) out.push_back(window);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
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
