// The one regular-expression wrapper: PCRE2 compiled once per pattern with
// UTF + UCP (so \s, \d, \w and case folding are Unicode-aware) and JIT when the
// platform has it. A compiled Regex is immutable and safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::regex {

// A pattern PCRE2 refused: its error number, its message and where in the
// pattern it stopped.
struct CompileError {
  int code = 0;
  std::size_t offset = 0;
  std::string message;

  // "<message> at offset <n>".
  std::string text() const;
};

struct Flags {
  bool caseless = false;   // (?i)
  bool multiline = false;  // (?m): ^ and $ also at line feeds; without it $ is only the very end
  bool dotall = false;     // (?s): . matches a line feed
  bool extended = false;   // (?x): white space and # comments in the pattern ignored
};

class Regex;

// How a subject reaches PCRE2: checked for well-formed UTF-8 on every call,
// or taken as valid because the caller checked the text it is cut from once
// (and cut it only between characters). A line-by-line scan of a large text
// otherwise spends more on the check than on the match. Passing ill-formed
// text as valid is a programming error.
enum class Subject : std::uint8_t { check, valid };

// One match in a subject. Offsets are byte offsets into the subject; the views
// point into the subject, so a Match must not outlive it (nor its Regex).
class Match {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t begin(size_t group = 0) const { return at(group).first; }
  size_t end(size_t group = 0) const { return at(group).second; }
  // False for a group that exists but took no part in the match.
  bool matched(size_t group) const { return group < slots_ && span(group).first != npos; }
  // The text of a group; empty for an unset or unknown group.
  std::string_view str(size_t group = 0) const;
  std::optional<std::string_view> group(size_t group) const;
  std::optional<std::string_view> named(std::string_view name) const;
  // Number of slots, the whole match included (capture groups + 1).
  size_t size() const { return slots_; }

 private:
  friend class Regex;
  using Span = std::pair<size_t, size_t>;
  // Most patterns have few groups: their spans stay in the match, so that a
  // match costs no allocation.
  static constexpr size_t kInlineSlots = 6;
  const Span& span(size_t group) const { return slots_ <= kInlineSlots ? inline_[group] : more_[group]; }
  const Span& at(size_t group) const;
  Span* spans() { return slots_ <= kInlineSlots ? inline_.data() : more_.data(); }

  std::string_view subject_;
  std::array<Span, kInlineSlots> inline_{};
  std::vector<Span> more_;  // used instead when there are more slots
  size_t slots_ = 0;
  const Regex* regex_ = nullptr;
};

class Regex {
 public:
  // Fails with PCRE2's message and the offset of the fault in the pattern.
  static Result<Regex, CompileError> compile(std::string_view pattern, Flags flags = {});
  // For patterns written in the source: aborts the program on a bad pattern,
  // which is a programming error. Meant for `static const auto re = Regex::must(...)`.
  static Regex must(std::string_view pattern, Flags flags = {});
  // The same with the fixed message that names the pattern in the abort report.
  static Regex must(std::string_view pattern, std::string_view fault, Flags flags = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Matching functions never fail loudly: a subject that is not valid UTF-8,
  // a start offset inside a character or a blown match limit count as no match.
  bool is_match(std::string_view subject, size_t start = 0, Subject kind = Subject::check) const;
  std::optional<Match> find(std::string_view subject, size_t start = 0, Subject kind = Subject::check) const;
  // Successive non-overlapping matches; after an empty match the search moves
  // on by one character.
  std::vector<Match> find_all(std::string_view subject, Subject kind = Subject::check) const;
  // The matches of find_all, in order, handed to `visit` one at a time in a
  // single reused Match, so that a walk builds no list (and, up to five
  // groups, allocates nothing). `visit` takes a const Match& and returns
  // void, or bool where false stops the walk.
  template <class Visit>
  void for_each(std::string_view subject, Visit&& visit, Subject kind = Subject::check) const {
    Walk walk{.checked = kind == Subject::valid};
    Match m;
    while (next(subject, walk, m)) {
      if constexpr (std::is_void_v<decltype(visit(std::as_const(m)))>) {
        visit(std::as_const(m));
      } else if (!visit(std::as_const(m))) {
        return;
      }
    }
  }
  // Replaces every match; in `replacement`, $1 / ${1} / ${name} insert a group
  // (unset or unknown groups insert nothing) and $$ is a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const Match&)>& replacer) const;

  size_t group_count() const;  // capture groups, not counting the whole match
  // Group number of a named group, or none.
  std::optional<size_t> group_index(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  // Where a walk over the matches stands: the next start, whether the
  // subject's UTF-8 is known good and whether the last match was empty.
  struct Walk {
    size_t pos = 0;
    bool checked = false;
    bool after_empty = false;
    bool done = false;
  };
  explicit Regex(std::unique_ptr<Code> code, std::string pattern);
  std::optional<Match> match_at(std::string_view subject, size_t start, unsigned options) const;
  bool fill(Match& m, std::string_view subject, size_t start, unsigned options) const;
  // The walk's next match into `m`; false at the end.
  bool next(std::string_view subject, Walk& walk, Match& m) const;

  std::unique_ptr<Code> code_;
  std::string pattern_;
};

}  // namespace lorvix::regex
