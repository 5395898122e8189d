// Normalisation runs NFKC through utf8proc first so that full-width forms,
// ligatures and circled digits reach the character rules in their plain form.
#include "core/dedup.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/base/utf8.hpp"

namespace lorvix::dedup {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string nfkc(std::string_view text) {
  const std::string valid = utf8::to_valid_lossy(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) return valid;  // only on allocation failure, as the input is valid
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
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
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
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
