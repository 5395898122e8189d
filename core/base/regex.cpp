// PCRE2 behind lorvix::regex::Regex. Match data belongs to the calling
// thread, so one compiled pattern can be used from many threads at once.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/base/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace lorvix::regex {

struct Regex::Code {
  struct Free {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  std::unique_ptr<pcre2_code, Free> code;
  uint32_t groups = 0;  // capture groups, read once at compile time
  bool jit = false;
};

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Length of the UTF-8 character that starts at `i` (1 for a stray byte).
size_t char_len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - i);
}

// One match data per thread, reused by every pattern: offsets are copied out
// before a call returns, so nothing holds on to it. Creating one per call cost
// as much as the match itself on short lines.
pcre2_match_data* thread_match_data(uint32_t groups) {
  thread_local MatchData data;
  thread_local uint32_t capacity = 0;
  if (!data || capacity < groups + 1) {
    capacity = std::max<uint32_t>(groups + 1, 16);
    data.reset(pcre2_match_data_create(capacity, nullptr));
    if (!data) capacity = 0;
  }
  return data.get();
}

int run_match(const pcre2_code* code, uint32_t groups, bool jit, std::string_view subject, size_t start,
              unsigned options, pcre2_match_data*& data) {
  if (start > subject.size()) return PCRE2_ERROR_BADOFFSET;
  data = thread_match_data(groups);
  if (!data) return PCRE2_ERROR_NOMEMORY;
  const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // A checked subject with no other option goes straight to the compiled
  // code: pcre2_match's own preparation costs about as much as a short match.
  if (jit && options == PCRE2_NO_UTF_CHECK) return pcre2_jit_match(code, text, subject.size(), start, 0, data, nullptr);
  return pcre2_match(code, text, subject.size(), start, options, data, nullptr);
}

unsigned utf_options(Subject kind) { return kind == Subject::valid ? PCRE2_NO_UTF_CHECK : 0; }

}  // namespace

const Match::Span& Match::at(size_t group) const {
  if (group >= slots_) throw std::out_of_range("regex match group");
  return span(group);
}

std::string_view Match::str(size_t group) const {
  if (!matched(group)) return {};
  const Span& s = span(group);
  return subject_.substr(s.first, s.second - s.first);
}

std::optional<std::string_view> Match::group(size_t group) const {
  if (!matched(group)) return std::nullopt;
  return str(group);
}

std::optional<std::string_view> Match::named(std::string_view name) const {
  if (regex_ == nullptr) return std::nullopt;
  auto index = regex_->group_index(name);
  if (!index) return std::nullopt;
  return group(*index);
}

Regex::Regex(std::unique_ptr<Code> code, std::string pattern)
    : code_(std::move(code)), pattern_(std::move(pattern)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::string CompileError::text() const { return fmt::format("{} at offset {}", message, offset); }

Result<Regex, CompileError> Regex::compile(std::string_view pattern, Flags flags) {
  // $ means the end of the subject (not also before a final line feed) unless multiline.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (flags.caseless) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  if (flags.extended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &err, &offset, nullptr);
  if (raw == nullptr) {
    return fail(CompileError{err, offset, error_text(err)});
  }
  auto code = std::make_unique<Code>();
  code->code.reset(raw);
  pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &code->groups);
  // Without JIT support pcre2_match falls back to the interpreter by itself.
  code->jit = pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(code), std::string(pattern));
}

Regex Regex::must(std::string_view pattern, Flags flags) { return must(pattern, "bad built-in regular expression", flags); }

Regex Regex::must(std::string_view pattern, std::string_view fault, Flags flags) {
  auto re = compile(pattern, flags);
  if (!re) {
    std::fprintf(stderr, "%.*s %.*s: %s\n", static_cast<int>(fault.size()), fault.data(),
                 static_cast<int>(pattern.size()), pattern.data(), re.error().text().c_str());
    std::abort();
  }
  return std::move(*re);
}

bool Regex::fill(Match& m, std::string_view subject, size_t start, unsigned options) const {
  pcre2_match_data* data = nullptr;
  int rc = run_match(code_->code.get(), code_->groups, code_->jit, subject, start, options, data);
  if (rc < 0) return false;  // no match, or a subject/limit error
  uint32_t pairs = pcre2_get_ovector_count(data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  m.subject_ = subject;
  m.regex_ = this;
  m.slots_ = group_count() + 1;
  if (m.slots_ > Match::kInlineSlots) m.more_.resize(m.slots_);
  Match::Span* spans = m.spans();
  for (size_t i = 0; i < m.slots_; ++i)
    spans[i] = i < pairs && ov[2 * i] != PCRE2_UNSET ? Match::Span{ov[2 * i], ov[2 * i + 1]}
                                                     : Match::Span{Match::npos, Match::npos};
  return true;
}

std::optional<Match> Regex::match_at(std::string_view subject, size_t start, unsigned options) const {
  Match m;
  if (!fill(m, subject, start, options)) return std::nullopt;
  return m;
}

bool Regex::is_match(std::string_view subject, size_t start, Subject kind) const {
  pcre2_match_data* data = nullptr;
  return run_match(code_->code.get(), code_->groups, code_->jit, subject, start, utf_options(kind), data) >= 0;
}

std::optional<Match> Regex::find(std::string_view subject, size_t start, Subject kind) const {
  return match_at(subject, start, utf_options(kind));
}

bool Regex::next(std::string_view subject, Walk& walk, Match& m) const {
  if (walk.done) return false;
  if (walk.after_empty) {
    // After an empty match first look for a non-empty one at the same place,
    // as Perl does; else move on by one character.
    walk.after_empty = false;
    const size_t e = walk.pos;
    if (fill(m, subject, e, PCRE2_NO_UTF_CHECK | PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED)) {
      walk.pos = m.end();
      return true;
    }
    if (e >= subject.size()) {
      walk.done = true;
      return false;
    }
    walk.pos = e + char_len(subject, e);
  }
  // The first call checks the subject's UTF-8 from 0 to its end; checking it
  // again from every later match would make the walk quadratic.
  if (walk.pos > subject.size() || !fill(m, subject, walk.pos, walk.checked ? PCRE2_NO_UTF_CHECK : 0)) {
    walk.done = true;
    return false;
  }
  walk.checked = true;
  walk.after_empty = m.end() == m.begin();
  walk.pos = m.end();
  return true;
}

std::vector<Match> Regex::find_all(std::string_view subject, Subject kind) const {
  std::vector<Match> out;
  for_each(subject, [&](const Match& m) { out.push_back(m); }, kind);
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& replacer) const {
  std::string out;
  size_t last = 0;
  for_each(subject, [&](const Match& m) {
    out.append(subject.substr(last, m.begin() - last));
    out += replacer(m);
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  // Expansion follows pcre2_substitute's rules; parse once, apply per match.
  struct Piece {
    std::string text;
    std::optional<size_t> group;
  };
  std::vector<Piece> pieces;
  auto literal = [&](std::string_view t) {
    if (pieces.empty() || pieces.back().group) pieces.push_back({});
    pieces.back().text.append(t);
  };
  auto is_name = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  size_t unknown = static_cast<size_t>(-1);
  auto resolve = [&](std::string_view name) -> size_t {
    bool digits = !name.empty();
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      size_t n = 0;
      for (char c : name) n = std::min<size_t>(n * 10 + static_cast<size_t>(c - '0'), 1u << 20);
      return n <= group_count() ? n : unknown;
    }
    return group_index(name).value_or(unknown);
  };
  for (size_t i = 0; i < replacement.size();) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      literal(replacement.substr(i, 1));
      ++i;
      continue;
    }
    char next = replacement[i + 1];
    if (next == '$') {
      literal("$");
      i += 2;
    } else if (next == '{') {
      size_t close = replacement.find('}', i + 2);
      if (close == std::string_view::npos) {
        literal(replacement.substr(i));
        break;
      }
      pieces.push_back({"", resolve(replacement.substr(i + 2, close - i - 2))});
      i = close + 1;
    } else if (is_name(next)) {
      size_t j = i + 1;
      bool digits = next >= '0' && next <= '9';
      while (j < replacement.size() &&
             (digits ? (replacement[j] >= '0' && replacement[j] <= '9') : is_name(replacement[j])))
        ++j;
      pieces.push_back({"", resolve(replacement.substr(i + 1, j - i - 1))});
      i = j;
    } else {
      literal("$");
      ++i;
    }
  }
  return replace_all(subject, [&](const Match& m) {
    std::string r;
    for (const Piece& p : pieces) {
      if (!p.group) r += p.text;
      else if (*p.group != unknown) r.append(m.str(*p.group));
    }
    return r;
  });
}

size_t Regex::group_count() const {
  return code_->groups;
}

std::optional<size_t> Regex::group_index(std::string_view name) const {
  std::string key(name);
  int n = pcre2_substring_number_from_name(code_->code.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace lorvix::regex
