// Tests of the strict JSON reader: its messages and positions for
// syntax faults and for typed record reading, from text and from parsed values.
#include "core/base/json_strict.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lorvix::json_strict {
namespace {

// Checks the strict JSON reader by running short texts and parsed values through small record
// types and comparing the exact message, position and kind of each fault, or the values read.
// Every record has a read_value overload that opens an ObjectReader, names its fields as required
// or optional and returns finish(). Text goes in through read<T>, an already built json value
// through from_value<T>, and both use the same field bindings. Wording and columns are matched to
// the letter, so a change to either in the reader shows up in these tables.
struct Item {
  std::string qid;
  int32_t score = 0;
  int32_t spacing = 0;
};

// The name given to ObjectReader is what a fault prints after "expected" when the value is no
// object at all, as in "invalid type: sequence, expected struct ExamItemWire". The C++ name Item
// does not appear in messages.
ReadResult<> read_value(const Value& v, Item& out) {
  ObjectReader r(v, "struct ExamItemWire");
  r.required("qid", out.qid);
  r.required("score", out.score);
  // An absent key leaves the default of 0. The target is a plain int32_t, so an explicit null is
  // still a fault ("invalid type: null, expected i32"); a std::optional target takes null as
  // empty.
  r.optional("spacingAfterMm", out.spacing);
  return r.finish();
}

enum class Kind { single, multi };

// The listed order is also the order in the fault text: an unlisted "both" gives "unknown variant
// `both`, expected `single` or `multi`".
ReadResult<> read_kind(const Value& v, Kind& out) {
  return read_enum(v, out, {{"single", Kind::single}, {"multi", Kind::multi}});
}

struct Group {
  std::string title;
  std::optional<std::string> instruction;
  std::vector<Item> items;
  Kind kind = Kind::single;
  std::optional<uint32_t> count;
  uint64_t big = 0;
};

// Covers the shapes that Item lacks: a nested list of records, an enum, nullable fields and an
// unsigned 64-bit number. A fault inside an item comes out with the item's own struct name and its
// place in the whole text.
ReadResult<> read_value(const Value& v, Group& out) {
  ObjectReader r(v, "struct ExamGroupWire");
  r.required("title", out.title);
  r.optional("instruction", out.instruction);
  r.required("items", out.items);
  // The enum is read by the function passed in as third argument, in place of a read_value
  // overload for Kind.
  r.optional("kind", out.kind, read_kind);
  r.optional("count", out.count);
  r.optional("big", out.big);
  return r.finish();
}

struct Pair {
  std::string kind;
  std::optional<std::string> name;
};

// With accept_array() the record may also come as a positional array, and the order of the field
// calls then decides which element goes where: ["custom","x"] fills kind with "custom" and name
// with "x". Swapping the two calls would change the accepted format.
ReadResult<> read_value(const Value& v, Pair& out) {
  ObjectReader r(v, "struct Pair");
  r.accept_array();
  r.required("kind", out.kind);
  r.optional("name", out.name);
  return r.finish();
}

// Success becomes the marker "(parsed)", so a text that should have failed shows up as an ordinary
// string mismatch in the table loop.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? "(parsed)" : r.error().text();
}

TEST(JsonStrict, SyntaxErrorsNameTheFaultAndItsPlace) {
  // The two rows with an embedded NUL give their length explicitly, since a string_view built from
  // a bare literal would end at the NUL and the bytes after it would go untested.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[trux]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string_view("{} \0x", 5), "trailing characters at line 1 column 4"},
      {std::string_view("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
      {"{\n  \"a\": 1,\n  \"a\" : 2\n}", "duplicate field `a` at line 3 column 6"},
      {R"([{"x":{"b":1,"b":2}}])", "duplicate field `b` at line 1 column 16"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_error(text), want) << "text: " << text;
}

TEST(JsonStrict, ParsesWhatIsSound) {
  auto v = parse(R"( {"a": [1, -2, 2.5, "题\u00e9\ud83d\ude00", true, null, {}], "b": {"c": -0}} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"][3], "题é😀");
  // is_number_integer() is true for unsigned numbers as well, so the unsigned check is the one
  // that shows how a non-negative integer is stored.
  EXPECT_TRUE((*v)["a"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"]["c"].is_number_float());  // -0 keeps its sign as a float
  // Integers beyond 64 bits become floats.
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  // 127 nested levels read, 128 do not.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  // The column is that of the 128th opening bracket: the fault is raised on the way in, before any
  // closing bracket is read.
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
}


// The plain reader of outside messages stops at the strict reader's depth,
// however deep the text goes, and counts no bracket inside a string.
TEST(JsonStrict, BoundedParseRefusesDeepNestingAtOnce) {
  // Opens and closes in equal number, so a refusal can come from the depth and not from unbalanced
  // brackets.
  auto nest = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // One string holding 500 opening brackets, then an escaped quote and a brace. A scan that
  // counted brackets in strings would pass the depth limit, and one that took the escaped quote
  // for the end of the string would count the brace after it.
  const std::string quoted_brackets = "[\"" + std::string(500, '[') + "\\\"{\"]";
  struct Case {
    std::string text;
    bool read;
  };
  // The first two rows sit on either side of the limit: kMaxNesting levels are read, one more is
  // refused.
  const Case cases[] = {
      {nest(kMaxNesting, '[', ']'), true},
      {nest(kMaxNesting + 1, '[', ']'), false},
      {nest(1'000'000, '[', ']'), false},
      {std::string(200'000, '['), false},  // never closed: refused for its depth alone
      {R"({"a":{"b":[{"c":[]}]}})", true},
      {quoted_brackets, true},
      {"{\"k\": 1, \"k\": 2}", true},  // a repeated key keeps the last value, as nlohmann does
      {"[1,]", false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters because the deepest case is two million characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    // parse_bounded signals failure by a discarded value, and a text that is too deep looks the
    // same to the caller as one that is malformed.
    EXPECT_EQ(!parse_bounded(c.text).is_discarded(), c.read);
  }
  // The strict parse refuses the same text with a "duplicate field" fault.
  EXPECT_EQ(parse_bounded("{\"k\": 1, \"k\": 2}")["k"], 2);
  std::string objects;
  // Objects must count towards the depth just as arrays do. The loop runs up to and including
  // kMaxNesting, which makes kMaxNesting + 1 levels, matched by as many closing braces below.
  for (std::size_t i = 0; i <= kMaxNesting; ++i) objects += "{\"a\":";
  objects += "0" + std::string(kMaxNesting + 1, '}');
  EXPECT_TRUE(parse_bounded(objects).is_discarded());
}
// Document takes repeated keys that parse() refuses, and offers two views of them: value() is the
// ordinary tree with one entry per key, while root() walks the members as they were written.
TEST(JsonStrict, DocumentKeepsRepeatedKeys) {
  auto doc = Document::parse(R"({"a":1,"b":[{"c":2}],"a":3})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->value()["a"], 3);  // the last one wins in the tree
  // Members come in text order with repeats included, so the list is a, b, a and has three entries
  // where the tree has two keys.
  auto members = doc->root().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value.get(), 1);  // each occurrence keeps its own value
  EXPECT_EQ(members[2].value.get(), 3);
  EXPECT_EQ(members[1].value.items()[0].members()[0].value.get(), 2);
}

// A scalar of the wrong type is reported at its last byte: the string "90" fills columns 20 to 23,
// so the fault says 23. A list or object is reported just before its opening bracket, so qid given
// as ["a"] says column 7, the colon, and one at the very start says column 0. A missing field is
// known once the object closes and points at the closing brace.
TEST(JsonStrict, RecordMessages) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"{}", "missing field `qid` at line 1 column 2"},
      {R"({"qid":"a"})", "missing field `score` at line 1 column 11"},
      {R"({"qid":"a","score":90.0})", "invalid type: floating point `90.0`, expected i32 at line 1 column 23"},
      {R"({"qid":"a","score":9e1})", "invalid type: floating point `90.0`, expected i32 at line 1 column 22"},
      {R"({"qid":"a","score":3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 29"},
      {R"({"qid":"a","score":"90"})", "invalid type: string \"90\", expected i32 at line 1 column 23"},
      {R"({"qid":"a","score":1,"spacingAfterMm":null})", "invalid type: null, expected i32 at line 1 column 42"},
      {R"({"qid":null,"score":1})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"qid":["a"],"score":1})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"qid":{},"score":1})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"qid":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"qid":"a","qid":"b","score":1})", "duplicate field `qid` at line 1 column 16"},
      // The first fault in the text wins, whatever the order of the fields.
      {R"({"score":"x","qid":5})", "invalid type: string \"x\", expected i32 at line 1 column 12"},
      {R"({"score":1.5,"score":1})", "invalid type: floating point `1.5`, expected i32 at line 1 column 12"},
      {"[\"a\",1]", "invalid type: sequence, expected struct ExamItemWire at line 1 column 0"},
      {"\"a\"", "invalid type: string \"a\", expected struct ExamItemWire at line 1 column 3"},
      {R"({"qid":"a\"\n","score":-0})", "invalid type: floating point `-0.0`, expected i32 at line 1 column 25"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read<Item>(text);
    EXPECT_EQ(r ? "(read)" : r.error().text(), want) << "text: " << text;
  }
  // A wrong type early in the text wins over a syntax error later; a syntax
  // error wins over what only its truncation would make wrong.
  const std::vector<std::pair<std::string_view, std::string_view>> order = {
      {R"({"qid": 5, "score": })", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"qid":5} x)", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"qid":5)", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"qid":"a","score":1} x)", "trailing characters at line 1 column 23"},
      {R"({"qid":"a","score":1)", "EOF while parsing an object at line 1 column 20"},
      {R"({"score":1,)", "EOF while parsing a value at line 1 column 11"},
      {R"({"qid":"a","items":[1,2,)", "EOF while parsing a value at line 1 column 24"},
      {R"([{"qid":"a","score":1},{"qid":"b","score":1.5},{]})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 45"},
  };
  for (const auto& [text, want] : order) {
    std::string got;
    // Texts that open with a bracket are read as a list of items. Read as one Item they would fail
    // at column 0 for being a sequence and never reach the fault the row is about.
    if (text.starts_with("[")) {
      auto r = read<std::vector<Item>>(text);
      got = r ? "(read)" : r.error().text();
    } else {
      auto r = read<Item>(text);
      got = r ? "(read)" : r.error().text();
    }
    EXPECT_EQ(got, want) << "text: " << text;
  }
  // Unknown keys are skipped, even when repeated; keys are case-sensitive.
  auto ok = read<Item>(R"({"x":1,"x":[2],"Qid":0,"qid":"q1","score":5})");
  // The key "Qid" holds a number, so matching keys without regard to case would give a type or
  // duplicate fault here instead of a clean read.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->qid, "q1");
  EXPECT_EQ(ok->score, 5);
  EXPECT_EQ(ok->spacing, 0);
}

TEST(JsonStrict, IntegerRanges) {
  // Puts one number into an otherwise valid group and returns the message without its position, so
  // that the expectations do not depend on how long the number is. The doubled braces are fmt's
  // escape for literal ones.
  auto group = [](std::string_view field, std::string_view value) {
    std::string text = fmt::format(R"({{"title":"t","items":[],"{}":{}}})", field, value);
    auto r = read<Group>(text);
    return r ? std::string("(read)") : r.error().message;
  };
  EXPECT_EQ(group("count", "4294967295"), "(read)");
  // One above the u32 maximum is still an integer, so the fault is an invalid value. Faults of
  // type are kept for numbers that are not integers.
  EXPECT_EQ(group("count", "4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(group("count", "-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(group("count", "null"), "(read)");
  EXPECT_EQ(group("big", "18446744073709551615"), "(read)");
  // 2^64 no longer fits 64 bits and has already become a float when the field is read, which is
  // why this is a fault of type and not of range.
  EXPECT_EQ(group("big", "18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  // An exponent makes the number a float even though 1e2 is a whole number; it is not turned back
  // into an integer.
  EXPECT_EQ(group("big", "1e2"), "invalid type: floating point `100.0`, expected u64");
  EXPECT_EQ(read<int64_t>("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  // This number fits an unsigned 64-bit integer, so it stays an integer and fails on the range of
  // i64. The negative end reaches one further, as the line before shows.
  EXPECT_EQ(read<int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // A double takes an integer text, but a number inside quotes is not converted.
  EXPECT_EQ(read<double>("3").value(), 3.0);
  EXPECT_EQ(read<double>("\"3\"").error(), "invalid type: string \"3\", expected f64 at line 1 column 3");
}

TEST(JsonStrict, NestedRecordsAndEnums) {
  auto g = read<Group>(R"({"title":"一、选择题","instruction":null,"items":[{"qid":"a","score":3}],"kind":"multi"})");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->title, "一、选择题");
  EXPECT_FALSE(g->instruction);
  ASSERT_EQ(g->items.size(), 1u);
  EXPECT_EQ(g->items[0].score, 3);
  EXPECT_EQ(g->kind, Kind::multi);

  // The row with a Chinese title shows that columns are bytes: its two characters take six bytes,
  // which puts the faulty 1 at column 33, where counting characters would give 29.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"title":"t","items":[{"qid":"a","score":1},5]})",
       "invalid type: integer `5`, expected struct ExamItemWire at line 1 column 45"},
      {R"({"title":"t","items":[{"qid":"a"}]})", "missing field `score` at line 1 column 33"},
      {R"({"title":"t","items":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"title":"t","items":[],"kind":"both"})",
       "unknown variant `both`, expected `single` or `multi` at line 1 column 37"},
      {R"({"title":"t","items":[],"kind":1})", "expected value at line 1 column 32"},
      {R"({"title":"题目","instruction":1,"items":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 33"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read<Group>(text);
    EXPECT_EQ(r ? "(read)" : r.error().text(), want) << "text: " << text;
  }
}

TEST(JsonStrict, ParsedValuesGiveNoPosition) {
  // A value built elsewhere has no repeated keys and no text to point into.
  json item = {{"qid", 1}, {"score", 2}};
  EXPECT_EQ(from_value<Item>(item).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(from_value<Item>(json::object()).error(), "missing field `qid`");
  EXPECT_EQ(from_value<Item>(json{{"qid", "a"}, {"score", -5000000000}}).error(),
            "invalid value: integer `-5000000000`, expected i32");
  // The same mistake is worded differently by source: a number for kind read from text gives
  // "expected value", while the parsed value gives its type and "expected string or map".
  EXPECT_EQ(from_value<Group>(json{{"title", "t"}, {"items", json::array()}, {"kind", 2}}).error(),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(from_value<Item>(json{{"qid", "a"}, {"score", 7}}).value().score, 7);
}

// The local alias hides the test's own Kind enum, so Kind means Error::Kind in this body.
TEST(JsonStrict, FaultsCarryTheirKindAndPlace) {
  using Kind = Error::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    std::optional<Position> position;
  };
  // The row with a line feed checks that columns restart: the number fills bytes 9 to 18 of the
  // second line, giving 2 and 18.
  const Case cases[] = {
      {"{\"qid\":", Kind::syntax, Position{1, 7}},
      {"{\"qid\":1,\"score\":2}", Kind::invalid_type, Position{1, 8}},
      {"{\"qid\":\"a\",\n\"score\":5000000000}", Kind::invalid_value, Position{2, 18}},
      {"{\"score\":2}", Kind::missing_field, Position{1, 11}},
      {"{\"qid\":\"a\",\"qid\":\"b\",\"score\":2}", Kind::duplicate_field, Position{1, 16}},
  };
  // Each row must set a position, because the last check in the loop dereferences it to rebuild
  // the expected text.
  for (const Case& c : cases) {
    auto r = read<Item>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
    // The text is the words and the place, as it always was.
    EXPECT_EQ(r.error().text(), fmt::format("{} at line {} column {}", r.error().message, c.position->line,
                                            c.position->column));
  }
  auto variant = read<Group>(R"({"title":"t","items":[],"kind":"many"})");
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().kind, Kind::unknown_variant);
  // An empty array fails on its length, not as a missing field, although kind is the field that
  // has no value.
  auto short_array = read<Pair>("[]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().kind, Kind::invalid_length);
  // A parsed value has no text, so no place.
  auto parsed = from_value<Item>(json::object());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, Kind::missing_field);
  EXPECT_FALSE(parsed.error().position);
  EXPECT_EQ(parsed.error().text(), "missing field `qid`");
}

TEST(JsonStrict, PositionalArrayForm) {
  auto p = read<Pair>(R"(["custom","x"])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "x");
  // A trailing optional element may be left out of the array form; name then stays empty.
  EXPECT_FALSE(read<Pair>(R"(["openai"])")->name);
  EXPECT_EQ(read<Pair>(R"({"kind":"a","name":null})")->kind, "a");
  // The message gives the full count of 2 elements, although one is enough for a successful read.
  EXPECT_EQ(read<Pair>("[]").error(), "invalid length 0, expected struct Pair with 2 elements at line 1 column 2");
  // From text the surplus element is met while reading and reported where it stands, at column 12.
  // In a parsed value the total is known, so the next check expects the length 3 instead.
  EXPECT_EQ(read<Pair>(R"(["a", "b", 3])").error(), "trailing characters at line 1 column 12");
  EXPECT_EQ(from_value<Pair>(json::array({"a", "b", 3})).error(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read<Pair>("[1]").error(), "invalid type: integer `1`, expected a string at line 1 column 2");
}

TEST(JsonStrict, MapsAndAnyValues) {
  auto m = read<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at("b"), 3);  // a map keeps the last of a repeated key
  using IntMap = std::map<std::string, int>;
  EXPECT_EQ(read<IntMap>(R"({"a":"x"})").error(),
            "invalid type: string \"x\", expected i32 at line 1 column 8");
  // Column 0 again, because a container of the wrong type is reported before its opening bracket.
  EXPECT_EQ(read<std::vector<int>>("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
  // With json as the target type the value is kept as it is, whatever its shape, nulls included.
  auto any = read<json>(R"({"x":[1,{"y":null}]})");
  ASSERT_TRUE(any);
  EXPECT_TRUE((*any)["x"][1]["y"].is_null());
}

TEST(JsonStrict, Descriptions) {
  EXPECT_EQ(describe(json("a\"b\\\n\t\x01\u200b题")), R"(string "a\"b\\\n\t\u{1}\u{200b}题")");
  EXPECT_EQ(describe(json(false)), "boolean `false`");
  EXPECT_EQ(describe(json(-3)), "integer `-3`");
  // The rows mark where the exponent form begins: 1e15 is written out while 1e16 is not, and 1e-5
  // is written out while 1e-6 is not. The lower bound differs from number_text::format_debug,
  // which already uses an exponent for 1.5e-5.
  const std::vector<std::pair<double, std::string_view>> floats = {
      {90.0, "90.0"}, {0.1, "0.1"},     {-2.5, "-2.5"},     {1e300, "1e300"},  {1e16, "1e16"},
      {1e15, "1000000000000000.0"},     {1e-5, "0.00001"},  {1e-6, "1e-6"},    {123.456, "123.456"},
      {1.5e-7, "1.5e-7"},               {-0.0, "-0.0"},     {3000000000.0, "3000000000.0"},
  };
  for (const auto& [d, want] : floats) EXPECT_EQ(float_text(d), want);
}

}  // namespace
}  // namespace lorvix::json_strict
