// The strict JSON reader. nlohmann's SAX parser does the syntax work; a
// counting input iterator tells each event how far the text has been read, so
// every value gets its byte span. On a syntax error the text after the last good
// token is looked at again to name the fault and its place.
#include "core/base/json_strict.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace lorvix::json_strict {

namespace {

constexpr uint32_t kMaxDepth = kMaxNesting + 1;  // the first depth refused

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Returns t.size() when only white space is left, so callers compare the result with the size
// before they read a byte.
size_t skip_ws(std::string_view t, size_t p) {
  while (p < t.size() && is_ws(t[p])) ++p;
  return p;
}

// The position of a byte index: the line, and the number of bytes of
// that line before the index.
Position position_of(std::string_view t, size_t i) {
  i = std::min(i, t.size());
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < i; ++k) {
    if (t[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Position{static_cast<uint32_t>(line), static_cast<uint32_t>(i - line_start)};
}

// An input iterator over the text that records how far nlohmann has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Points to the parser's own `mark`, so copies of the iterator that nlohmann makes all report to
  // the same place.
  const char** mark;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    *mark = ++p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Finds the words for the first fault at or after a known good
// place. Positions are the byte index handed to position_of.
class FaultFinder {
 public:
  struct Fault {
    std::string message;
    // Counts the bytes up to and including the one at fault, which makes the column count from 1.
    size_t pos;
  };
  using Found = std::optional<Fault>;

  explicit FaultFinder(std::string_view t) : t_(t), n_(t.size()) {}

  // For a fault at byte 3 the position is 4. The clamp keeps it inside the text.
  Found at(std::string message, size_t p) const { return Fault{std::move(message), std::min(n_, p + 1)}; }
  Found eof(const char* message) const { return Fault{message, n_}; }

  // Returns nothing when the value has no fault of its own; the caller then needs another
  // explanation.
  Found value(size_t p) const {
    p = skip_ws(t_, p);
    if (p >= n_) return eof("EOF while parsing a value");
    char c = t_[p];
    if (c == 'n' || c == 't' || c == 'f') {
      std::string_view ident = c == 'n' ? "null" : c == 't' ? "true" : "false";
      // The first letter chose the word, so comparison starts at 1. "nulx" fails at index 3, while
      // "nul" ends too early and gets the EOF message.
      for (size_t k = 1; k < ident.size(); ++k) {
        if (p + k >= n_) return eof("EOF while parsing a value");
        if (t_[p + k] != ident[k]) return at("expected ident", p + k);
      }
      return std::nullopt;
    }
    if (c == '-' || is_digit(c)) return number(p);
    if (c == '"') return string(p, nullptr);
    // An opening bracket is a good token and would have raised its own event, so the fault cannot
    // be here.
    if (c == '[' || c == '{') return std::nullopt;
    return at("expected value", p);
  }

  Found number(size_t q) const {
    if (t_[q] == '-' && ++q >= n_) return eof("EOF while parsing a value");
    if (t_[q] == '0') {
      ++q;
      // Only a single zero may start a number, so "01" is at fault at its second digit.
      if (q < n_ && is_digit(t_[q])) return at("invalid number", q);
    } else if (is_digit(t_[q])) {
      while (q < n_ && is_digit(t_[q])) ++q;
    } else {
      return at("invalid number", q);
    }
    if (q < n_ && t_[q] == '.') {
      if (++q >= n_) return eof("EOF while parsing a value");
      if (!is_digit(t_[q])) return at("invalid number", q);
      while (q < n_ && is_digit(t_[q])) ++q;
    }
    if (q < n_ && (t_[q] == 'e' || t_[q] == 'E')) {
      ++q;
      if (q < n_ && (t_[q] == '+' || t_[q] == '-')) ++q;
      if (q >= n_) return eof("EOF while parsing a value");
      // One exponent digit is enough to make the number sound; further digits cannot be at fault.
      if (!is_digit(t_[q])) return at("invalid number", q);
    }
    return std::nullopt;
  }

  // `end` receives the index after the closing quote when the string is sound.
  Found string(size_t p, size_t* end) const {
    for (size_t q = p + 1;;) {
      if (q >= n_) return eof("EOF while parsing a string");
      auto c = static_cast<unsigned char>(t_[q]);
      if (c == '"') {
        if (end != nullptr) *end = q + 1;
        return std::nullopt;
      }
      if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string", q);
      if (c == '\\') {
        if (++q >= n_) return eof("EOF while parsing a string");
        char e = t_[q];
        if (e != 'u') {
          if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return at("invalid escape", q);
          ++q;
          continue;
        }
        uint32_t code = 0;
        if (auto f = hex4(q + 1, code)) return f;
        // q stands on the "u"; five steps pass it and the four digits.
        q += 5;
        if (code >= 0xDC00 && code <= 0xDFFF) return at("lone leading surrogate in hex escape", q - 1);
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (q >= n_) return eof("EOF while parsing a string");
          if (t_[q] != '\\') return at("unexpected end of hex escape", q);
          if (q + 1 >= n_) return eof("EOF while parsing a string");
          if (t_[q + 1] != 'u') return at("unexpected end of hex escape", q + 1);
          uint32_t low = 0;
          if (auto f = hex4(q + 2, low)) return f;
          if (low < 0xDC00 || low > 0xDFFF) return at("lone leading surrogate in hex escape", q + 5);
          q += 6;
        }
        continue;
      }
      if (c >= 0x80) {
        size_t len = utf8_length(q);
        if (len == 0) return at("invalid unicode code point", q);
        q += len;
        continue;
      }
      ++q;
    }
  }

 private:
  // Adds four hexadecimal digits to `code`, which must be 0 on entry: "00e9" gives 0, 0, 14 and
  // then 14 * 16 + 9 = 233.
  Found hex4(size_t q, uint32_t& code) const {
    for (size_t i = 0; i < 4; ++i) {
      if (q + i >= n_) return eof("EOF while parsing a string");
      char h = t_[q + i];
      if (!is_hex(h)) return at("invalid escape", q + i);
      code = code * 16 + static_cast<uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return std::nullopt;
  }

  // Length of a well-formed UTF-8 sequence at q, or 0.
  size_t utf8_length(size_t q) const {
    // Bytes past the end read as 0, which lies outside every continuation range, so a sequence cut
    // off by the end of the text counts as malformed.
    auto b = [&](size_t i) { return q + i < n_ ? static_cast<unsigned char>(t_[q + i]) : 0u; };
    unsigned c0 = b(0);
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(i) >= lo && b(i) <= hi; };
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
    // The narrower second-byte ranges here and below refuse overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4).
    if (c0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c0 >= 0xF1 && c0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  std::string_view t_;
  size_t n_;
};

}  // namespace

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Consumes the error and puts the prefix before its message as given, so the prefix must bring its
// own separator. The position is left alone.
Error Error::context(std::string_view prefix) && {
  message.insert(0, prefix);
  return std::move(*this);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Decodes leniently: a lead byte without enough bytes after it is taken as a single byte, so the
  // loop goes forward and stays inside the text on malformed input too.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < s.size()) {
      // cp keeps the value of the lead byte, F0 or more, which matches no escape below, so the
      // four bytes are copied unchanged.
      len = 4;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        bool hidden = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                      (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
        if (hidden) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(s.substr(i, len));
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The SAX handler that builds the Document.
class Parser {
 public:
  // t_ views the document's own text, so text_ must be filled before the parser is made and must
  // not change while it runs.
  Parser(Document& doc, Document::Duplicates duplicates) : doc_(doc), t_(doc.text_), refuse_(duplicates == Document::Duplicates::refuse) {}

  const char* mark = nullptr;  // updated by the input iterator
  std::optional<FaultFinder::Fault> fault;

  // The event for a literal or string comes right after its last byte, so consumed() is its end.
  // For a number nlohmann has already read one byte further to see where it stops; the number
  // events therefore scan for the end again.
  bool null() { return scalar(json(nullptr), consumed()); }
  bool boolean(bool b) { return scalar(json(b), consumed()); }
  bool number_integer(json::number_integer_t v) {
    size_t begin = token_begin();
    size_t end = number_end(begin);
    // -0 keeps its sign, so it reads as a float
    if (v == 0 && t_[begin] == '-') return scalar(json(-0.0), end);
    return scalar(json(v), end);
  }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v), number_end(token_begin())); }
  bool number_float(json::number_float_t v, const std::string&) {
    size_t end = number_end(token_begin());
    // Infinity has no JSON form, so a number too large for a double is refused rather than stored.
    if (!std::isfinite(v)) return stop("number out of range", end);
    return scalar(json(v), end);
  }
  bool string(std::string& s) { return scalar(json(std::move(s)), consumed()); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    size_t key_end = consumed();
    Frame& frame = stack_.back();
    auto& object = frame.container->get_ref<json::object_t&>();
    // On a duplicate, try_emplace leaves the existing entry as it is, so `it` still leads to the
    // earlier value.
    auto [it, inserted] = object.try_emplace(std::move(k));
    if (!inserted) {
      if (refuse_) return stop(fmt::format("duplicate field `{}`", it->first), skip_ws(t_, key_end));
      // Keep the earlier value for readers that walk the members in text order.
      auto& old = doc_.shadowed_.emplace_back(std::make_unique<json>(std::move(it->second)));
      // Finds the sibling node that still points at the map's slot and moves it to the saved copy.
      // Nodes deeper inside need no change, since moving a json value hands over its heap storage.
      // With a third duplicate the first one no longer matches, so the right node is found.
      for (size_t j = frame.node + 1; j < doc_.nodes_.size(); j = doc_.nodes_[j].next) {
        if (doc_.nodes_[j].value == &it->second) {
          doc_.nodes_[j].value = old.get();
          break;
        }
      }
      it->second = json();
    }
    // Map entries do not move, so these pointers stay good while the value, however deep, is being
    // read.
    key_ = &it->first;
    slot_ = &it->second;
    key_end_ = static_cast<uint32_t>(key_end);
    last_end_ = key_end;
    expect_ = Expect::colon;
    return true;
  }

  // After a failed parse: closes the containers left open so the tree can be
  // walked; their end lies beyond the text.
  void abandon() {
    while (!stack_.empty()) {
      // The index is saved because close() pops the frame. close() is still needed for arrays: it
      // points the item nodes at where the items now are.
      size_t node = stack_.back().node;
      close();
      doc_.nodes_[node].end = UINT32_MAX;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann reports a float overflow as an error with this id and not as a number event, so the
    // range message is made here too.
    if (e.id == 406) return stop("number out of range", number_end(token_begin()));  // overflowing float
    FaultFinder f(t_);
    fault = classify(f);
    if (!fault) {
      // Not expected to happen: fall back to nlohmann's own words.
      std::string what = e.what();
      // Drops nlohmann's prefix, which ends at the first ": ".
      auto colon = what.find(": ");
      fault = FaultFinder::Fault{colon == std::string::npos ? what : what.substr(colon + 2), last_end_};
    }
    return false;
  }

 private:
  // What the grammar allows after the last event. Commas raise no event, so a text that fails
  // after "," is still in after_value.
  enum class Expect { top, first_key, colon, first_item, after_value };
  struct Frame {
    // Stays valid while the frame is open: a parent array cannot grow until this child has closed.
    json* container;
    size_t node;
  };

  size_t consumed() const { return static_cast<size_t>(mark - t_.data()); }

  // Between two events there is only white space and at most one `,` or `:`.
  size_t token_begin() const {
    size_t p = skip_ws(t_, last_end_);
    if (p < t_.size() && (t_[p] == ',' || t_[p] == ':')) p = skip_ws(t_, p + 1);
    return p;
  }

  // Expects a number that nlohmann has accepted and does not check it. After a leading 0 it takes
  // no more digits, so in "01" the number ends at 1, which classify relies on.
  size_t number_end(size_t q) const {
    auto digits = [&] {
      while (q < t_.size() && is_digit(t_[q])) ++q;
    };
    if (q < t_.size() && t_[q] == '-') ++q;
    if (q < t_.size() && t_[q] == '0') ++q;
    else digits();
    if (q < t_.size() && t_[q] == '.') {
      ++q;
      digits();
    }
    if (q < t_.size() && (t_[q] == 'e' || t_[q] == 'E')) {
      ++q;
      if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
      digits();
    }
    return q;
  }

  // Returning false makes nlohmann end the parse; parse_text then finds the reason in `fault`.
  bool stop(std::string message, size_t pos) {
    fault = FaultFinder::Fault{std::move(message), pos};
    return false;
  }

  // Moves the value to where it belongs: the root, the end of the open array, or the slot that
  // key() prepared. The returned address serves the node and, for a container, its frame.
  json* place(json&& v) {
    if (stack_.empty()) {
      *doc_.root_ = std::move(v);
      return doc_.root_.get();
    }
    json* container = stack_.back().container;
    if (container->is_array()) {
      auto& array = container->get_ref<json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();  // fixed up when the array closes
    }
    *slot_ = std::move(v);
    return slot_;
  }

  void add_node(json* slot, size_t begin, size_t end) {
    // Looks at the top of the stack as the parent, so a container's node must be added before its
    // own frame is pushed.
    bool member = !stack_.empty() && stack_.back().container->is_object();
    doc_.nodes_.push_back(Document::Node{slot, member ? key_ : nullptr, static_cast<uint32_t>(begin),
                                         static_cast<uint32_t>(end), member ? key_end_ : 0,
                                         static_cast<uint32_t>(doc_.nodes_.size() + 1)});
  }

  bool scalar(json&& v, size_t end) {
    // Must be taken before last_end_ moves, as token_begin() starts its search there.
    size_t begin = token_begin();
    add_node(place(std::move(v)), begin, end);
    last_end_ = end;
    last_number_ = doc_.nodes_.back().value->is_number();
    expect_ = Expect::after_value;
    return true;
  }

  bool open(json&& container) {
    // The bracket is the last byte read, so it lies one before the mark.
    size_t begin = consumed() - 1;
    // The new container would be at depth stack_.size() + 1. Depth kMaxNesting is accepted and the
    // next one refused, before anything is placed.
    if (stack_.size() + 1 >= kMaxDepth) return stop("recursion limit exceeded", begin + 1);
    bool object = container.is_object();
    json* slot = place(std::move(container));
    // The end is not known yet; close() fills in both `end` and `next`.
    add_node(slot, begin, 0);
    stack_.push_back(Frame{slot, doc_.nodes_.size() - 1});
    last_end_ = begin + 1;
    last_number_ = false;
    expect_ = object ? Expect::first_key : Expect::first_item;
    return true;
  }

  bool close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    auto& nodes = doc_.nodes_;
    Document::Node& node = nodes[frame.node];
    node.end = static_cast<uint32_t>(consumed());
    // All nodes added since open() belong to this container, so the current size is the index of
    // the node after its subtree. Siblings are reached by this jump.
    node.next = static_cast<uint32_t>(nodes.size());
    if (frame.container->is_array()) {
      auto& array = frame.container->get_ref<json::array_t&>();
      size_t k = 0;
      // Growing the array may have moved its items, so the addresses from place() can be stale.
      // Now that it is complete, the k-th direct child gets the address of item k.
      for (size_t j = frame.node + 1; j < nodes.size(); j = nodes[j].next) nodes[j].value = &array[k++];
    }
    last_end_ = node.end;
    last_number_ = false;
    expect_ = Expect::after_value;
    return true;
  }

  FaultFinder::Found key_then_value(const FaultFinder& f, size_t q) const {
    size_t end = 0;
    // string() sets `end` only when the key is sound, and a faulty key returns here before `end`
    // is used.
    if (auto fault = f.string(q, &end)) return fault;
    return colon_then_value(f, end);
  }
  FaultFinder::Found colon_then_value(const FaultFinder& f, size_t p) const {
    p = skip_ws(t_, p);
    if (p >= t_.size()) return f.eof("EOF while parsing an object");
    if (t_[p] != ':') return f.at("expected `:`", p);
    return f.value(p + 1);
  }

  // What the text after the last good token is at fault with.
  FaultFinder::Found classify(const FaultFinder& f) const {
    const size_t n = t_.size();
    // Starts from the last good token and asks what should have come next. For {"a" 1} the state
    // is `colon`, the next byte is "1" at index 5, and the fault is "expected `:`" at column 6.
    switch (expect_) {
      case Expect::top: return f.value(last_end_);
      case Expect::colon: return colon_then_value(f, last_end_);
      case Expect::first_key: {
        size_t p = skip_ws(t_, last_end_);
        if (p >= n) return f.eof("EOF while parsing an object");
        if (t_[p] != '"') return f.at("key must be a string", p);
        return key_then_value(f, p);
      }
      case Expect::first_item: {
        size_t p = skip_ws(t_, last_end_);
        if (p >= n) return f.eof("EOF while parsing a list");
        return f.value(p);
      }
      case Expect::after_value: break;
    }
    size_t p = skip_ws(t_, last_end_);
    // A number directly followed by a digit can only be one with a leading zero.
    if (last_number_ && p == last_end_ && p < n && is_digit(t_[p])) return f.at("invalid number", p);
    if (stack_.empty()) return f.at("trailing characters", p);
    bool object = stack_.back().container->is_object();
    if (p >= n) return f.eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
    // For [1 2] p is 3, so the message is "expected `,` or `]`" at column 4.
    if (t_[p] != ',') return f.at(object ? "expected `,` or `}`" : "expected `,` or `]`", p);
    size_t q = skip_ws(t_, p + 1);
    if (q >= n) return f.eof("EOF while parsing a value");
    // For [1,] the comma is at 2 and the bracket at 3, which gives "trailing comma" at column 4.
    if (t_[q] == (object ? '}' : ']')) return f.at("trailing comma", q);
    if (!object) return f.value(q);
    if (t_[q] != '"') return f.at("key must be a string", q);
    return key_then_value(f, q);
  }

  Document& doc_;
  std::string_view t_;
  bool refuse_;
  std::vector<Frame> stack_;
  const std::string* key_ = nullptr;
  json* slot_ = nullptr;
  uint32_t key_end_ = 0;
  // The end of the last good token; token_begin() and classify() both search from here, so every
  // event that succeeds must move it.
  size_t last_end_ = 0;
  bool last_number_ = false;
  Expect expect_ = Expect::top;
};

// ---- Document ----

Position Document::at(uint32_t offset) const {
  // Keeps the raw offset as well as the line and column. Each call overwrites it, so it tells of
  // the latest position asked for.
  if (error_sink_ != nullptr) *error_sink_ = offset;
  return position_of(text_, offset);
}

Document::Partial Document::parse_text(std::string_view text, Duplicates duplicates) {
  Partial out{Document(), std::nullopt, 0};
  auto fault = [&](std::string message, size_t pos) {
    // `pos` is a count of bytes, so a fault on the last byte may equal the size but must not pass
    // it.
    pos = std::min(pos, text.size());
    out.fault = Error{{}, Error::Kind::syntax, std::move(message), position_of(text, pos)};
    out.fault_at = static_cast<uint32_t>(pos);
    return std::move(out);
  };
  // nlohmann skips a byte order mark; a byte order mark is not JSON, so it is refused.
  if (text.starts_with("\xEF\xBB\xBF")) return fault("expected value", 1);
  // Nodes store 32-bit offsets, and UINT32_MAX is kept for containers that never closed, so no
  // real offset may reach it.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return fault("JSON text too large", 0);
  out.doc.text_ = std::string(text);
  // The tree lives on the heap, so the pointers in the nodes stay good when the Document is moved
  // out to the caller.
  out.doc.root_ = std::make_unique<json>();
  Parser parser(out.doc, duplicates);
  const char* begin = out.doc.text_.data();
  // consumed() measures from here, so the mark must be set even for an empty text, where no byte
  // is ever read.
  parser.mark = begin;
  CountingIterator first{begin, &parser.mark};
  CountingIterator last{begin + out.doc.text_.size(), &parser.mark};
  if (!json::sax_parse(first, last, &parser)) {
    // The partial document is returned together with the fault, so its open containers are closed
    // first.
    parser.abandon();
    if (!parser.fault) return fault("invalid JSON", static_cast<size_t>(parser.mark - begin));
    return fault(parser.fault->message, parser.fault->pos);
  }
  // nlohmann takes a NUL byte for the end of the input.
  size_t rest = skip_ws(text, out.doc.nodes_.front().end);
  if (rest < text.size()) return fault("trailing characters", rest + 1);
  return out;
}

Document::Partial Document::parse_partial(std::string_view text) { return parse_text(text, Duplicates::keep); }

ReadResult<Document> Document::parse(std::string_view text, Duplicates duplicates) {
  auto partial = parse_text(text, duplicates);
  // Here a fault discards the tree; parse_partial hands both to the caller.
  if (partial.fault) return fail(std::move(*partial.fault));
  return std::move(partial.doc);
}

ReadResult<json> parse(std::string_view text) {
  auto doc = TRY(Document::parse(text, Document::Duplicates::refuse));
  return std::move(doc).take();
}

// Looks at brackets outside strings only and does not check that they match; a closing bracket too
// many is ignored. It says nothing about whether the text is valid JSON.
bool nesting_within(std::string_view text, std::size_t max) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

json parse_bounded(std::string_view text) {
  // The depth is checked before nlohmann builds any tree. Text that nests too deeply and text that
  // does not parse both give a discarded value, so callers need a single is_discarded() test.
  if (!nesting_within(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// ---- Value ----

Error Value::invalid_type(std::string_view expected) const {
  Error e{{}, Error::Kind::invalid_type, fmt::format("invalid type: {}, expected {}", describe(*j_), expected),
          std::nullopt};
  if (doc_ == nullptr) return e;
  const auto& n = doc_->nodes_[node_];
  // A value of the wrong type is placed at the start of an array or object and
  // at the end of a scalar, where a reader of the text sees that it is wrong.
  bool container = j_->is_array() || j_->is_object();
  // In {"a":"x"} the string spans bytes 5 to 8, so the fault is at column 8; with {"a":[1]} it is
  // at column 5, just before the bracket.
  e.position = doc_->at(container ? n.begin : n.end);
  return e;
}

Error Value::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(*j_), expected), Error::Kind::invalid_value);
}

Error Value::error(std::string_view message, Error::Kind kind) const {
  Error e{{}, kind, std::string(message), std::nullopt};
  // A value without a document behind it has no text, so the error then carries no position.
  if (doc_ != nullptr) e.position = doc_->at(doc_->nodes_[node_].end);
  return e;
}

Error Value::error_at_start(std::string_view message, Error::Kind kind) const {
  Error e{{}, kind, std::string(message), std::nullopt};
  // `begin` counts the bytes before the value; one more gives the column of its first byte.
  if (doc_ != nullptr) e.position = doc_->at(doc_->nodes_[node_].begin + 1);
  return e;
}

Error Value::Member::key_error(std::string_view message, Error::Kind kind) const {
  Error e{{}, kind, std::string(message), std::nullopt};
  const Document* doc = value.doc_;
  if (doc == nullptr) return e;
  uint32_t key_end = doc->nodes_[value.node_].key_end;
  // The same place as the parser's own duplicate fault: past the white space after the key, with
  // the colon not counted.
  e.position = doc->at(static_cast<uint32_t>(skip_ws(doc->text_, key_end)));
  return e;
}

std::vector<Value> Value::items() const {
  std::vector<Value> out;
  // An empty list stands both for an empty array and for a value that is no array, so callers
  // check the type first where that matters.
  if (!j_->is_array()) return out;
  out.reserve(j_->size());
  if (doc_ == nullptr) {
    for (const json& item : *j_) out.emplace_back(item);
    return out;
  }
  const auto& nodes = doc_->nodes_;
  // The first child directly follows its parent in the node list; `next` then jumps over whole
  // subtrees until the parent's own end.
  for (uint32_t j = node_ + 1; j < nodes[node_].next; j = nodes[j].next) out.push_back(Value(*nodes[j].value, doc_, j));
  return out;
}

std::vector<Value::Member> Value::members() const {
  std::vector<Member> out;
  if (!j_->is_object()) return out;
  if (doc_ == nullptr) {
    // Without a document the members come in the map's key order. The node walk below gives text
    // order and includes shadowed duplicates.
    for (const auto& [key, value] : j_->get_ref<const json::object_t&>()) out.push_back(Member{key, Value(value)});
    return out;
  }
  const auto& nodes = doc_->nodes_;
  for (uint32_t j = node_ + 1; j < nodes[node_].next; j = nodes[j].next)
    out.push_back(Member{*nodes[j].key, Value(*nodes[j].value, doc_, j)});
  return out;
}

// ---- Built-in readers ----

std::string describe(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(j.get<double>()));
    case json::value_t::string: return "string " + debug_quote(j.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "byte array";
  }
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus sign is left for it to
  // read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  // The number of zeros needed after the digits. For 1234.5 the digits are 12345, kk is 4 and k is
  // -1, so the point falls after the fourth digit.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

ReadResult<> read_value(const Value& v, std::string& out) {
  if (!v.get().is_string()) return fail(v.invalid_type("a string"));
  out = v.get().get_ref<const std::string&>();
  return {};
}

ReadResult<> read_value(const Value& v, bool& out) {
  if (!v.get().is_boolean()) return fail(v.invalid_type("a boolean"));
  out = v.get().get<bool>();
  return {};
}

ReadResult<> read_value(const Value& v, double& out) {
  // Integers are accepted as well and converted, so 3 reads as 3.0.
  if (!v.get().is_number()) return fail(v.invalid_type("f64"));
  out = v.get().get<double>();
  return {};
}

ReadResult<> read_value(const Value& v, float& out) {
  if (!v.get().is_number()) return fail(v.invalid_type("f32"));
  out = static_cast<float>(v.get().get<double>());
  return {};
}

ReadResult<> read_value(const Value& v, json& out) {
  out = v.get();
  return {};
}

namespace detail {

// Checks the range for the given width and sets both outputs; the one matching is_signed holds the
// value. A float such as 1.0 is refused as a wrong type, and so is -0, which the parser stores as
// a float.
ReadResult<> read_integer(const Value& v, bool is_signed, int bits, int64_t& s, uint64_t& u) {
  const json& j = v.get();
  std::string expected = fmt::format("{}{}", is_signed ? 'i' : 'u', bits);
  // 64 bits is a case of its own, since shifting a 64-bit value by 64 is undefined. For 8 bits the
  // limits are 255, 127 and -128.
  const uint64_t umax = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  const int64_t smax = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t smin = -smax - 1;
  // Must come first, because is_number_integer() is also true for unsigned values, and those above
  // the signed maximum would be misread below.
  if (j.is_number_unsigned()) {
    uint64_t x = j.get<uint64_t>();
    if (x > (is_signed ? static_cast<uint64_t>(smax) : umax)) return fail(v.invalid_value(expected));
    s = static_cast<int64_t>(x);
    u = x;
    return {};
  }
  if (j.is_number_integer()) {
    int64_t x = j.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
    bool fits = is_signed ? (x >= smin && x <= smax) : (x >= 0 && static_cast<uint64_t>(x) <= umax);
    if (!fits) return fail(v.invalid_value(expected));
    s = x;
    u = static_cast<uint64_t>(x);
    return {};
  }
  return fail(v.invalid_type(expected));
}

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  if (names.empty()) return out + "there are no variants";
  if (names.size() == 1) return out + fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
  out += "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

}  // namespace detail

// ---- ObjectReader ----

bool ObjectReader::seen(std::string_view key) const {
  // Tells whether finish() met the key; a key that was never declared gives false as well.
  for (const Field& f : fields_)
    if (f.key == key) return f.seen;
  return false;
}

ReadResult<> ObjectReader::finish() {
  const json& j = v_.get();
  if (!j.is_object()) {
    // An array is accepted in place of an object only where the reader allowed it; its items then
    // fill the fields by position.
    if (accept_array_ && j.is_array()) return finish_array();
    return fail(v_.invalid_type(expecting_));
  }
  // Goes through the members in text order where there is a document, so the first fault in the
  // text is the one told. Fields read before it have already been written to their outputs.
  for (const auto& m : v_.members()) {
    Field* field = nullptr;
    for (Field& f : fields_) {
      if (f.key == m.key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) continue;  // unknown keys are skipped
    // Reached when the document kept duplicates. Only declared fields are held to this, as unknown
    // keys were skipped above.
    if (field->seen) return fail(m.key_error(fmt::format("duplicate field `{}`", m.key), Error::Kind::duplicate_field));
    field->seen = true;
    TRY(field->read(m.value, field->out, field->reader));
  }
  // Missing fields are looked for last, so a faulty value present in the text is told before an
  // absent one.
  for (const Field& f : fields_) {
    if (f.required && !f.seen)
      return fail(v_.error(fmt::format("missing field `{}`", f.key), Error::Kind::missing_field));
  }
  return {};
}

ReadResult<> ObjectReader::finish_array() {
  auto items = v_.items();
  for (size_t i = 0; i < items.size(); ++i) {
    // One item too many is refused after the earlier items have been read. With a position the
    // fault points at that item; without one the message gives the array's length instead.
    if (i >= fields_.size()) {
      if (v_.has_position()) return fail(items[i].error_at_start("trailing characters", Error::Kind::syntax));
      return fail(Error{{}, Error::Kind::invalid_length,
                        fmt::format("invalid length {}, expected fewer elements in array", items.size()), std::nullopt});
    }
    Field& f = fields_[i];
    f.seen = true;
    TRY(f.read(items[i], f.out, f.reader));
  }
  // A short array is accepted as long as each field left without an item is optional.
  for (size_t i = items.size(); i < fields_.size(); ++i) {
    if (fields_[i].required)
      return fail(v_.error(fmt::format("invalid length {}, expected {} with {} elements", i, expecting_, fields_.size()),
                           Error::Kind::invalid_length));
  }
  return {};
}

}  // namespace lorvix::json_strict
