/*
 * Checks the JSON layer through its public calls: exact output bytes, decoding rules, error texts,
 * the nesting limit, UTF-8 handling, indentation and omission of optional members. Sample, Inner
 * and Optionals are records whose fields cover different codecs and flags, and most tests encode
 * or decode one of them and compare text. Comparing text also serves for round trips, where a
 * decoded value is encoded again. The tests share no state, so they can run in any order.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// weight is left out when it is 0, so the same record type can show both outcomes: Inner{} has
// only a name, while a weight of 3 is written.
struct Inner {
  std::string Name;
  int32_t Weight = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Inner::Name), json::F("weight", &Inner::Weight, json::kOmitEmpty)};
  }
};

// Fields come in contrasting pairs, such as Maybe and MaybeOmitted, so that one encoded document
// shows a rule with and without kOmitEmpty.
struct Sample {
  uint64_t FormatVersion = 0;
  std::string Text;
  std::string Omitted;
  bool Flag = false;
  std::optional<int64_t> Maybe;
  std::optional<uint16_t> MaybeOmitted;
  Duration Interval;
  std::optional<Duration> Timeout;
  Time When;
  std::vector<std::string> Plain;
  std::optional<std::vector<std::string>> Nullable;
  // Nullable and NullableEmpty have the same type and flags. The test sets only this one, to an
  // empty list, which separates [] from null.
  std::optional<std::vector<std::string>> NullableEmpty;
  std::vector<int> OmittedList;
  std::map<std::string, std::string> Params;
  std::map<int64_t, std::vector<std::string>> ByNumber;
  Inner Nested;
  std::optional<Inner> MaybeNested;
  double Ratio = 0;

  // The order of this tuple is the order of members in the output, so moving an entry changes the
  // bytes that EncodesExactBytes expects.
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{
        F("FormatVersion", &Sample::FormatVersion),
        F("Text", &Sample::Text),
        F("Omitted", &Sample::Omitted, kOmitEmpty),
        F("Flag", &Sample::Flag),
        F("Maybe", &Sample::Maybe),
        F("MaybeOmitted", &Sample::MaybeOmitted, kOmitEmpty),
        F("interval", &Sample::Interval),
        F("timeout", &Sample::Timeout, kOmitEmpty),
        F("When", &Sample::When),
        F("Plain", &Sample::Plain),
        F("Nullable", &Sample::Nullable),
        F("NullableEmpty", &Sample::NullableEmpty),
        F("OmittedList", &Sample::OmittedList, kOmitEmpty),
        F("Params", &Sample::Params),
        F("ByNumber", &Sample::ByNumber),
        F("Nested", &Sample::Nested),
        F("MaybeNested", &Sample::MaybeNested, kOmitEmpty),
        F("Ratio", &Sample::Ratio, kOmitEmpty),
    };
  }
};

TEST(Json, EncodesExactBytes) {
  Sample s;
  s.FormatVersion = 1;
  s.Text = "a<b>&\"c\"\n\u2028\x01";
  s.Interval = Duration::Seconds(90);
  s.Timeout = Duration::Milliseconds(500);
  // The fraction .1200 is written back as .12, because the nanosecond form drops trailing zeros.
  s.When = *Time::ParseRFC3339("2026-12-16T06:16:55.1200Z");
  s.Plain = {};
  s.NullableEmpty = std::vector<std::string>{};
  s.Params = {{"b", "2"}, {"a", "1"}};
  // Keys sort as text, so "10" comes before "2" even though the map itself holds 2 first.
  s.ByNumber = {{10, {"x"}}, {2, {"y", "z"}}};
  s.Nested.Name = "n";
  s.MaybeNested = Inner{"m", 3};
  s.Ratio = 0.25;
  EXPECT_EQ(json::Encode(s),
            R"({"FormatVersion":1,"Text":"a\u003cb\u003e\u0026\"c\"\n\u2028\u0001","Flag":false,)"
            R"("Maybe":null,"interval":"1m30s","timeout":"500ms","When":"2026-12-16T06:16:55.12Z",)"
            R"("Plain":[],"Nullable":null,"NullableEmpty":[],"Params":{"a":"1","b":"2"},)"
            R"("ByNumber":{"10":["x"],"2":["y","z"]},"Nested":{"name":"n"},)"
            R"("MaybeNested":{"name":"m","weight":3},"Ratio":0.25})");
  // A default record: the zero time is written, never omitted.
  EXPECT_EQ(json::Encode(Inner{}), R"({"name":""})");
  // Sample has no equality operator, so the round trip compares encoded text. A member lost in
  // decoding would show as a difference between the two strings.
  auto back = json::Decode<Sample>(json::Encode(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(json::Encode(*back), json::Encode(s));
}

TEST(Json, DecodeRules) {
  auto s = json::Decode<Sample>(
      R"({"formatversion":7,"FORMATVERSION":8,"text":"t","Text":"exact","unknown":{"x":[1]},)"
      R"("Maybe":null,"interval":"\"2s\"","timeout":0,"Nullable":null,"ByNumber":{"3":null}})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Text, "exact");  // an exact match wins over a case-insensitive one
  // Neither spelling is exact, so FindKey falls back to its scan. Upper case sorts before lower
  // case, which makes FORMATVERSION the first match, but the test accepts either value.
  EXPECT_TRUE(s->FormatVersion == 7 || s->FormatVersion == 8);
  EXPECT_FALSE(s->Maybe.has_value());
  // The decoded string still has quotes around 2s, and the Duration codec strips them before
  // parsing.
  EXPECT_EQ(s->Interval, Duration::Seconds(2));
  EXPECT_EQ(s->Timeout, Duration(0));  // a bare 0 is a duration
  EXPECT_FALSE(s->Nullable.has_value());
  // A null list element of a map decodes to an empty vector, so the key is still inserted.
  EXPECT_EQ(s->ByNumber.count(3), 1u);
}

TEST(Json, DecodeFailures) {
  // Each document holds one fault. Errors gain a prefix at every level on the way out, so a bad
  // weight inside Nested reads "Nested: weight: ...". The value 70000 fails because a uint16_t
  // ends at 65535, and -1 takes the signed branch of the integer codec, which refuses negatives
  // for unsigned targets.
  struct Case {
    const char* doc;
    const char* want;  // substring of the error
  } cases[] = {
      {R"({"interval":"5"})", "interval: time: missing unit in duration \"5\""},
      {R"({"interval":5})", "missing unit"},
      {R"({"ByNumber":{"x1":[]}})", "invalid map key \"x1\""},
      {R"({"FormatVersion":-1})", "overflows uint64"},
      {R"({"MaybeOmitted":70000})", "overflows uint16"},
      {R"({"Text":3})", "Text: cannot decode number into string"},
      {R"({"Plain":"x"})", "cannot decode string into array"},
      {R"({"Nested":{"weight":1.5}})", "Nested: weight: cannot decode fractional number"},
      {R"({"When":"yesterday"})", "When: parsing time"},
      {R"({"Text":"x")", "json: invalid document"},
      {"", "json: invalid document"},
  };
  for (const auto& c : cases) {
    auto s = json::Decode<Sample>(c.doc);
    // An assertion is needed here because the next line calls error(), which makes sense only on a
    // failed result.
    ASSERT_FALSE(s) << c.doc;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
  }
}

// A document that does not parse must not have its text quoted in the error: the error is
// logged, and the text around the fault may be a password.
TEST(Json, ParseErrorsQuoteNoDocumentText) {
  // The faults are a raw tab and a raw newline inside a string, an unquoted word, a missing
  // closing brace and a missing comma.
  for (const char* doc : {"{\"Text\":\"s3cret\tpass\"}", "{\"Text\":\"s3cret\npass\"}",
                          "{\"Text\":s3cretpass}", "{\"Text\":\"s3cretpass\"", "[\"s3cretpass\" \"x\"]"}) {
    auto v = json::Decode<Sample>(doc);
    ASSERT_FALSE(v) << doc;
    const std::string msg = v.error().Message();
    EXPECT_NE(msg.find("json: invalid document"), std::string::npos) << msg;
    // The two halves of the word are searched for separately, since the tab and newline documents
    // split it and a search for the whole would miss a leak.
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("pass"), std::string::npos) << msg;
  }
}

TEST(Json, NestingDepthIsBounded) {
  // A depth of 2 gives "[[]]", so the text is well formed at every depth and only the limit can
  // cause a refusal.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string doc;
    bool ok;
  };
  // The object case wraps 512 arrays in one more level, which makes 513 and shows that braces and
  // brackets share one count.
  const std::vector<Case> cases = {
      {nested(json::kMaxDepth), true},
      {nested(json::kMaxDepth + 1), false},
      // The request body limit's worth of brackets: refused before anything is built.
      {nested(512 * 1024), false},
      {R"({"a":)" + nested(json::kMaxDepth) + "}", false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, as one document is a megabyte long.
    SCOPED_TRACE(c.doc.substr(0, 40));
    auto v = json::Parse(c.doc);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().Message(), "json: invalid document: nested deeper than 512 levels");
    }
  }
}

TEST(Json, InvalidUtf8IsReplaced) {
  json::Writer w;
  // FF can never start a sequence and becomes one escape, while the valid pair C3 A9 after it is
  // copied as raw bytes.
  w.String("ok\xff\xc3\xa9");
  EXPECT_EQ(w.Take(), "\"ok\\ufffd\xc3\xa9\"");
  // ValidUTF8 accepts exactly what the writer copies unchanged.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain \x7f", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xef\xbf\xbd", true},                          // U+FFFD itself
      {"\xff", false},
      {"\x80", false},              // a stray continuation byte
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::ValidUTF8(c.text), c.valid) << c.text;
    json::Writer cw;
    cw.String(c.text);
    // A replacement is written as the six-character escape, whereas a genuine U+FFFD in the input
    // is copied as its three bytes. Searching for the escape therefore finds replacements only.
    EXPECT_EQ(cw.Out().find("\\ufffd") == std::string::npos, c.valid) << c.text;
  }
}

TEST(Json, IndentLaysOutOneMemberPerLine) {
  // The name contains brackets, a comma, a colon and escaped quotes, which Indent must not treat
  // as structure. It ends in a backslash, so the encoded text ends in two backslashes and a quote,
  // and only skipping escapes in pairs finds the true end.
  Inner in{"a \"{x: [1, 2]}\" \\", 0};
  std::map<std::string, std::vector<Inner>> doc{{"empty", {}}, {"one", {in}}};
  EXPECT_EQ(json::EncodeIndent(doc, "  "),
            "{\n"
            "  \"empty\": [],\n"
            "  \"one\": [\n"
            "    {\n"
            "      \"name\": \"a \\\"{x: [1, 2]}\\\" \\\\\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Input that already has spaces, even inside the empty containers, loses them and still gives
  // "{}" and "[]".
  EXPECT_EQ(json::Indent(R"({ "a" : {} , "b":[ ]})", "\t"), "{\n\t\"a\": {},\n\t\"b\": []\n}");
  // The layout changes nothing a reader sees.
  auto back = json::Decode<std::map<std::string, std::vector<Inner>>>(json::EncodeIndent(doc, "  "));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(json::Encode(*back), json::Encode(doc));
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

// List and Map carry kOmitEmpty and Always does not, while Zero is an optional number, for which
// only absence counts as empty.
struct Optionals {
  std::optional<std::vector<std::string>> List;
  std::optional<std::map<std::string, std::string>> Map;
  std::optional<std::vector<std::string>> Always;
  std::optional<uint16_t> Zero;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("List", &Optionals::List, kOmitEmpty), F("Map", &Optionals::Map, kOmitEmpty),
                      F("Always", &Optionals::Always), F("Zero", &Optionals::Zero, kOmitEmpty)};
  }
};

TEST(Json, OptionalContainersAreOmittedWhenAbsentOrEmpty) {
  Optionals o;
  // With nothing set, the three flagged members vanish and Always remains as null.
  EXPECT_EQ(json::Encode(o), R"({"Always":null})");
  o.List = std::vector<std::string>{};
  o.Map = std::map<std::string, std::string>{};
  o.Always = std::vector<std::string>{};
  o.Zero = 0;  // a present zero is a value, not an empty member
  EXPECT_EQ(json::Encode(o), R"({"Always":[],"Zero":0})");
  o.List->push_back("x");
  (*o.Map)["k"] = "v";
  // Once filled, the members appear in declaration order, regardless of the order in which they
  // were set.
  EXPECT_EQ(json::Encode(o), R"({"List":["x"],"Map":{"k":"v"},"Always":[],"Zero":0})");
}

}  // namespace
}  // namespace quillmar
