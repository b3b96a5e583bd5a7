/*
 * Runs a JSON reader and writer against fixed texts and compares results, error wording, error
 * paths and output exactly. Small local types are bound to JSON through specializations of Record
 * and Enum, whose field tables supply names, order and defaults to both reading and writing. The
 * reader tests catch json::Error and compare its message or member path, so a change in wording or
 * column counting shows up here. Later tests cover nesting limits, value round trips, float
 * formatting with a seeded random sweep, and ordered against key-sorted parsing.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "utils/json.hpp"

using namespace corvane;

namespace {

// Every member has a default in its Record below, so `{}` and even `[]` read successfully as an
// Inner.
struct Inner {
  std::string url;
  bool enabled = false;
  uint32_t minutes = 1;
};

struct Sample {
  std::string hash;
  // Starts at 0 while the Record default is 15, so a test that reads 15 knows the value came from
  // the field table and not from this initializer. The same holds for port, 0 here and 18080
  // there.
  uint32_t days = 0;
  uint32_t lock_minutes = 0;
  std::string theme;
  uint16_t port = 0;
  // Has no default in the Record, yet an object may leave it out and get an empty optional. The
  // array form still demands an element, such as null, in its place.
  std::optional<std::string> base;
  Inner inner;
};

enum class Side { Long, Short };

}  // namespace

// The unnamed namespace is closed before this point because a specialization must be declared in a
// namespace that encloses the template. It must also come before the first use that would
// instantiate Record for the type.
template <>
struct json::Record<Inner> {
  // Appears in error texts, as in "expected struct Inner", so renaming it changes expected
  // messages below.
  static constexpr std::string_view name = "Inner";
  static const auto& fields() {
    // The tuple order is part of the format: it sets the position of each member in the array form
    // and the order in which members are written. In `["u",3]` the 3 lands on index 1, enabled,
    // and fails with path inner[1].
    static const auto f = std::make_tuple(json::field("url", &Inner::url, json::defaulted),
                                          json::field("enabled", &Inner::enabled, json::defaulted),
                                          json::field("minutes", &Inner::minutes, [] { return 1u; }));
    return f;
  }
};

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static const auto& fields() {
    // Members listed without a default (hash, lock_minutes, theme) are required; base escapes that
    // in objects by being optional. Reordering entries shifts the indexes in the "invalid length"
    // messages and in paths such as [6].minutes, and adding one changes "with 7 elements".
    static const auto f = std::make_tuple(
        json::field("hash", &Sample::hash), json::field("days", &Sample::days, [] { return 15u; }),
        json::field("lock_minutes", &Sample::lock_minutes), json::field("theme", &Sample::theme),
        json::field("port", &Sample::port, [] { return uint16_t{18080}; }),
        json::field("base", &Sample::base), json::field("inner", &Sample::inner, [] { return Inner{}; }));
    return f;
  }
};

template <>
struct json::Enum<Side> {
  static const auto& values() {
    // The pair order shows in the error for an unknown name, "expected `long` or `short`". The
    // outer braces are for the std::array and the next pair for the array inside it.
    static const std::array<std::pair<Side, std::string_view>, 2> v{
        {{Side::Long, "long"}, {Side::Short, "short"}}};
    return v;
  }
};

namespace {

// Returns the message of a json::Error, or "ok" when the text reads, so one table can hold both
// refusals and accepted input. Another exception type would pass through and fail the test.
std::string read_error(std::string_view text) {
  try {
    json::from_str<Sample>(text);
  } catch (const json::Error& e) {
    return e.message();
  }
  return "ok";
}

TEST(JsonRecord, ReaderMessagesWithPositions) {
  // Satisfies all required members in 42 characters. After an opening brace it fills columns 2 to
  // 43, so text appended to it starts at column 44, which is what the expected columns count on.
  // Changing its length shifts them all.
  const std::string req = R"("hash":"h","lock_minutes":0,"theme":"dark")";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}", "missing field `hash` at line 1 column 2"},
      {"{\n  \"hash\": \"h\",\n  \"theme\": \"x\"\n}", "missing field `lock_minutes` at line 4 column 1"},
      {"{" + req + "} x", "trailing characters at line 1 column 46"},
      {"{" + req + ",\"theme\":\"dark\"}", "duplicate field `theme` at line 1 column 51"},
      {R"({"hash":"h","theme":null})", "invalid type: null, expected a string at line 1 column 24"},
      {"{" + req + ",\"port\":70000}", "invalid value: integer `70000`, expected u16 at line 1 column 56"},
      {"{" + req + ",\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 53"},
      {"{" + req + ",\"port\":18080.5}",
       "invalid type: floating point `18080.5`, expected u16 at line 1 column 58"},
      {"{" + req + ",\"port\":1e3}",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 54"},
      {"{" + req + ",\"port\":18.0}",
       "invalid type: floating point `18.0`, expected u16 at line 1 column 55"},
      {"{" + req + ",\"inner\":{\"url\":5}}",
       "invalid type: integer `5`, expected a string at line 1 column 60"},
      {"{" + req + ",\"inner\":[]}", "ok"},
      {"{" + req + ",\"inner\":\"x\"}",
       "invalid type: string \"x\", expected struct Inner at line 1 column 55"},
      {"{" + req + ",\"inner\":{} ", "EOF while parsing an object at line 1 column 55"},
      {"{" + req + ",}", "trailing comma at line 1 column 45"},
      {"{" + req + " \"x\":1}", "expected `,` or `}` at line 1 column 45"},
      {"{" + req + ",\"x\" 1}", "expected `:` at line 1 column 49"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{\"hash\":\"a\\qb\"}", "invalid escape at line 1 column 12"},
      {"{\"hash\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"hash\":\"a\xC0\x80z\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"hash\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"hash\":\"\xF0\x9F\x98\x80\",\"lock_minutes\":0,\"theme\":\"\xC3\xA9\"}", "ok"},
      {"{\"hash\":tru}", "expected ident at line 1 column 12"},
      {"{\"hash\":01}", "invalid number at line 1 column 10"},
      {"{" + req + ",\"unknown\":{\"a\":[1,{\"b\":null}]},\"x\":[]}", "ok"},
      {"{" + req + ",\"unknown\":[1,}", "expected value at line 1 column 58"},
      // Array form: values in field order; a required value missing names its index. An optional
      // member without a default is absent-means-none only in the object form.
      {R"(["h"])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 5"},
      {R"(["h", 1, 2])", "invalid length 3, expected struct Sample with 7 elements at line 1 column 11"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
      {R"(["h", 1, 2, "t"])", "invalid length 5, expected struct Sample with 7 elements at line 1 column 16"},
      {R"(["h", 1, 2, "t", 1, null])", "ok"},
      {R"(["h", 1, 2, "t", 1, null, {}, 9])", "trailing characters at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, FailuresNameTheMemberPath) {
  const std::string req = R"("hash":"h","lock_minutes":0,"theme":"dark")";
  // Both returns must deduce the same type, hence the explicit std::string around "ok". That word
  // also separates success from a failure at the top level, whose path is empty.
  auto path_of = [](std::string_view text) {
    try {
      json::from_str<Sample>(text);
    } catch (const json::Error& e) {
      return e.path();
    }
    return std::string("ok");
  };
  struct Case {
    std::string text;
    std::string path;
  };
  const std::vector<Case> cases = {
      {R"({"hash":"h","theme":null})", "theme"},
      {"{" + req + ",\"inner\":{\"url\":5}}", "inner.url"},
      {"{" + req + ",\"inner\":[\"u\",3]}", "inner[1]"},
      {R"([1])", "[0]"},
      {R"(["h", 1, 2, "t", 1, null, {"minutes":-1}])", "[6].minutes"},
      // Faults of the record itself, or of the text, lie at its own level.
      {"{}", ""},
      {"{" + req + ",\"theme\":\"dark\"}", ""},
      {"{" + req + "} x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_of(c.text), c.path) << c.text;
  // Containers add positions and keys; the message stays the reader's.
  try {
    // The path joins the map key, the vector index and the member name. The first element `{}`
    // reads through defaults, so the fault falls on index 1.
    json::from_str<std::map<std::string, std::vector<Inner>>>(R"({"a":[{},{"enabled":1}]})");
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_EQ(e.path(), "a[1].enabled");
    EXPECT_EQ(e.message(), "invalid type: integer `1`, expected a boolean at line 1 column 21");
  }
}

TEST(JsonParse, DepthLimit) {
  // Builds `[[...]]` with the given number of levels, so the bracket that first exceeds a limit
  // sits at column limit + 1: with limit 128, column 129.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(json::parse(nested(128)));
  EXPECT_NO_THROW(json::parse(nested(127), json::ReadLimits{127}));
  for (const auto& [text, limit] : {std::pair{nested(129), 128}, std::pair{nested(128), 127}}) {
    try {
      json::parse(text, json::ReadLimits{limit});
      FAIL() << limit;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.message(), "recursion limit exceeded at line 1 column " + std::to_string(limit + 1));
    }
  }
  try {
    // The two objects use levels 1 and 2 and the first bracket level 3, so the second bracket, at
    // column 16, is the one refused.
    json::from_str<Sample>(R"({"inner":{"x":[[[]]]}})", json::ReadLimits{3});  // skipped values count too
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded at line 1 column 16");
  }
}

TEST(JsonRecord, AbsentKeysTakeTheirDefaultsAndValuesRoundTrip) {
  // Members arrive out of field order with an unknown key among them, and 4294967295 is the
  // largest uint32_t. The written text further down returns to field order and omits zz.
  Sample s = json::from_str<Sample>(R"({"theme":"t","lock_minutes":4294967295,"hash":"h","zz":{"a":1}})");
  EXPECT_EQ(s.days, 15u);
  EXPECT_EQ(s.port, 18080);
  EXPECT_EQ(s.lock_minutes, 4294967295u);
  EXPECT_FALSE(s.base.has_value());
  EXPECT_EQ(s.inner.minutes, 1u);
  EXPECT_EQ(json::to_string(s),
            R"({"hash":"h","days":15,"lock_minutes":4294967295,"theme":"t","port":18080,"base":null,)"
            R"("inner":{"url":"","enabled":false,"minutes":1}})");
  EXPECT_EQ(json::to_string_pretty(Inner{"u", true, 3}),
            "{\n  \"url\": \"u\",\n  \"enabled\": true,\n  \"minutes\": 3\n}");
  // An empty string must stay distinct from an absent value: it is written as "" and not null, and
  // so reads back as an engaged optional.
  s.base = "";
  Sample back = json::from_str<Sample>(json::to_string_pretty(s));
  EXPECT_EQ(back.base, std::optional<std::string>(""));
}

TEST(JsonRecord, FromValueUsesValueMessages) {
  // Reads from an already parsed value, where no text position exists, so the messages carry no
  // line or column.
  auto err = [](const nlohmann::json& v) -> std::string {
    try {
      json::from_value<Sample>(v);
    } catch (const json::Error& e) {
      return e.message();
    }
    return "ok";
  };
  EXPECT_EQ(err(nlohmann::json::object()), "missing field `hash`");
  EXPECT_EQ(err(nlohmann::json::parse(R"({"hash":"h","lock_minutes":0,"theme":"t","port":-5})")),
            "invalid value: integer `-5`, expected u16");
  // All 8 elements are already there to count, so the surplus is reported as a length, whereas the
  // text reader stops at the ninth-position style of fault only by column, as trailing characters.
  EXPECT_EQ(err(nlohmann::json::parse(R"(["h",1,2,"t",1,null,{},9])")),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(err(nlohmann::json::parse(R"({"hash":true})")),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(err(nlohmann::json::parse(R"({"hash":[1]})")), "invalid type: sequence, expected a string");
  EXPECT_EQ(err(nlohmann::json::parse(R"(5.5)")),
            "invalid type: floating point `5.5`, expected struct Sample");
}

TEST(JsonRecord, EnumsAndContainers) {
  EXPECT_EQ(json::from_str<Side>("\"short\""), Side::Short);
  try {
    json::from_str<Side>("\"flat\"");
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_EQ(e.message(), "unknown variant `flat`, expected `long` or `short` at line 1 column 6");
  }
  auto v = json::from_str<std::vector<std::optional<int64_t>>>("[1, null, -3]");
  // Must be an ASSERT, since the next line indexes element 2 and would run past a shorter vector.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(*v[2], -3);
  // The integer 1 is read into a double and so is written as 1.0, and std::map puts a before b.
  auto m = json::from_str<std::map<std::string, double>>(R"({"b": 1, "a": 2.5})");
  EXPECT_EQ(json::to_string(m), R"({"a":2.5,"b":1.0})");
}

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The pairs straddle the switches between plain and exponent form: 1e15 is written out but 1e16
  // is not, and 0.00001 is written out but 1e-6 is not. Whole numbers in plain form keep ".0",
  // negative zero keeps its sign, and NaN becomes null.
  const std::vector<Case> cases = {{1.0, "1.0"},
                                   {0.1, "0.1"},
                                   {-2.5, "-2.5"},
                                   {1e20, "1e20"},
                                   {1e15, "1000000000000000.0"},
                                   {1e16, "1e16"},
                                   {1.5e-7, "1.5e-7"},
                                   {0.0001, "0.0001"},
                                   {0.00001, "0.00001"},
                                   {1e-6, "1e-6"},
                                   {123.456, "123.456"},
                                   {-0.0, "-0.0"},
                                   {NAN, "null"}};
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.text) << c.v;
  // The last two are the smallest positive and the largest finite double.
  for (double v : {0.1, 1.0 / 3, 6.02214076e23, 5e-324, 1.7976931348623157e308})
    EXPECT_EQ(json::from_str<double>(json::format_double(v)), v);

  // Over any bit pattern, and over values shaped like prices and returns: the text reads back as the
  // value, and its digits are those of std::to_chars' shortest form (the same digits, the nearest
  // where several are as short).
  auto significant = [](std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
      if (c == '0' && digits.empty()) continue;
      if (c >= '0' && c <= '9') digits += c;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
  };
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 400'000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Odd rounds replace the raw bit pattern with a 44-bit integer, which a double holds exactly,
    // divided by a power of two from 2^0 to 2^63. The shift drops the low bits that choose the
    // power.
    if (i % 2) v = std::ldexp(static_cast<double>(bits >> 20), -static_cast<int>(bits % 64));
    // Raw patterns include infinities and NaNs, which have no JSON number form to read back.
    if (!std::isfinite(v)) continue;
    const std::string text = json::format_double(v);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    ASSERT_EQ(significant(text), significant(std::string_view(buf, r.ptr - buf))) << text;
    // Compares bits because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<uint64_t>(json::from_str<double>(text)), std::bit_cast<uint64_t>(v)) << text;
  }
}

TEST(JsonParse, AnyValueKeepsOrderAndEscapes) {
  // The escapes are decoded to UTF-8, with the surrogate pair joined into one four-byte character,
  // while the newline is escaped again on output.
  auto v = json::parse(R"( {"z":1,"a":[true,null,"\u00e9\ud83d\ude00\n"],"m":-0.5} )");
  EXPECT_EQ(json::dump(v), "{\"z\":1,\"a\":[true,null,\"\xC3\xA9\xF0\x9F\x98\x80\\n\"],\"m\":-0.5}");
  EXPECT_EQ(json::dump(json::parse("{\"a\":[],\"b\":{}}"), true), "{\n  \"a\": [],\n  \"b\": {}\n}");
  std::string deep(200, '[');
  EXPECT_THROW(json::parse(deep), json::Error);
}

TEST(JsonParse, SortedValuesKeepTheLastOfARepeatedKeyAndWriteAlike) {
  const char* text =
      R"( {"z":1,"a":[true,null,{"y":1e20,"b":2.0,"y":-0.5}],"m":"é","z":18446744073709551615} )";
  nlohmann::json v = json::parse_sorted(text);
  // Of the repeated keys the later value wins at both levels: y keeps -0.5 over 1e20, and z keeps
  // the largest uint64_t over 1, without loss of digits.
  EXPECT_EQ(json::dump(v), R"({"a":[true,null,{"b":2.0,"y":-0.5}],"m":"é","z":18446744073709551615})");
  // The same writer as for ordered values, so a sorted value writes as its ordered twin does.
  EXPECT_EQ(json::dump(v), json::dump(json::parse(json::dump(v))));
  EXPECT_EQ(json::dump(json::parse_sorted(R"({"b":{"d":[],"c":{}},"a":1})"), true),
            "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": {},\n    \"d\": []\n  }\n}");
  // The same strict reader: the same refusals with the same texts.
  for (const char* bad : {"{\"a\":1,}", "[1 2]", "nul", "\"\\x\"", "01", "{} x"}) {
    std::string sorted_error, ordered_error;
    try {
      json::parse_sorted(bad);
    } catch (const json::Error& e) {
      sorted_error = e.message();
    }
    try {
      json::parse(bad);
    } catch (const json::Error& e) {
      ordered_error = e.message();
    }
    // Without this check, two parsers that both accepted the bad text would leave two equal empty
    // strings and pass.
    EXPECT_FALSE(sorted_error.empty()) << bad;
    EXPECT_EQ(sorted_error, ordered_error) << bad;
  }
}

}  // namespace
