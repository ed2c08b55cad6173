#include "txread/jsonl.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kesh::txread::jsonl {
namespace {

constexpr uint32_t kA = 1, kB = 2;

// A record with members of every kind, shape A reading name/n/on/raw and
// shape B reading name/inner.
struct Rec {
  std::string_view name, raw, inner_s;
  int64_t n = 0;
  bool on = false, has_inner = false;
  Outcome Decode(std::string_view text) {
    static thread_local Decoder d;
    d.Reset();
    const std::array inner{Str("s", &inner_s, kB)};
    const std::array fields{
        Str("name", &name, kA | kB), Int("n", &n, kA), Bool("on", &on, kA),
        Raw("raw", &raw, kA),        Obj("inner", &has_inner, inner, kB),
    };
    return d.Object(text, fields);
  }
};

TEST(JSONLine, MembersAsGoReadsThem) {
  struct Case {
    std::string text;
    bool json, ok_a, ok_b;
    std::string name, raw, inner;
    int64_t n;
    bool on;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x","n":-7,"on":true,"raw":{"a": [1, 2]},"inner":{"s":"y"}})", true, true, true,
       "x", R"({"a": [1, 2]})", "y", -7, true},
      // Keys fold; unknown keys are ignored; the last of a repeated key wins.
      {R"({"NAME":"a","Name":"b","zzz":[{"q":1}],"N":3})", true, true, true, "b", "", "", 3, false},
      // The Kelvin sign folds to k, the long s to s.
      {"{\"inner\":{\"\xC5\xBF\":\"y\"}}", true, true, true, "", "", "y", 0, false},
      {"{\"\xE2\x84\xAAname\":\"z\"}", true, true, true, "", "", "", 0, false},
      // null leaves a member empty.
      {R"({"name":null,"n":null,"on":null,"raw":null,"inner":null})", true, true, true, "", "", "", 0,
       false},
      // A wrong kind fails only the shapes its member belongs to.
      {R"({"name":"x","n":"7"})", true, false, true, "x", "", "", 0, false},
      {R"({"name":"x","n":1.5})", true, false, true, "x", "", "", 0, false},
      {R"({"name":"x","n":9223372036854775808})", true, false, true, "x", "", "", 0, false},
      {R"({"n":-9223372036854775808})", true, true, true, "", "", "", INT64_MIN, false},
      {R"({"name":"x","inner":{"s":5}})", true, true, false, "x", "", "", 0, false},
      {R"({"name":"x","inner":"s"})", true, true, false, "x", "", "", 0, false},
      {R"({"name":7})", true, false, false, "", "", "", 0, false},
      // Raw members of every kind, trimmed.
      {R"({"raw" :  "a\"b"  , "n":1})", true, true, true, "", R"("a\"b")", "", 1, false},
      {R"({"raw":12.5e3})", true, true, true, "", "12.5e3", "", 0, false},
      {R"({"raw":[ ]})", true, true, true, "", "[ ]", "", 0, false},
      // Escapes; a lone surrogate is U+FFFD.
      {R"({"name":"a\n\u00e9\ud83d\ude00\ud800x\/"})", true, true, true,
       "a\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx/", "", "", 0, false},
      // Invalid UTF-8 reads as U+FFFD.
      {"{\"name\":\"a\xFF\"}", true, true, true, "a\xEF\xBF\xBD", "", "", 0, false},
      // Not a record: not JSON, not an object, cut short, trailing bytes,
      // a bad escape or a bad literal in a member that is read.
      {"not json", false, false, false, "", "", "", 0, false},
      {R"(["name"])", false, false, false, "", "", "", 0, false},
      {R"("name")", false, false, false, "", "", "", 0, false},
      {R"({"name":"x")", false, false, false, "", "", "", 0, false},
      {R"({"name":"x"} {})", false, false, false, "x", "", "", 0, false},
      {R"({"name":"a\qb"})", false, false, false, "", "", "", 0, false},
      {R"({"on":tru})", false, false, false, "", "", "", 0, false},
      {R"({"n":01})", false, false, false, "", "", "", 0, false},
      {"", false, false, false, "", "", "", 0, false},
      // A top-level null is an empty record, as in Go.
      {"null", true, true, true, "", "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    const Outcome o = r.Decode(c.text);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.Ok(kA), c.ok_a);
    EXPECT_EQ(o.Ok(kB), c.ok_b);
    if (!c.json) continue;
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.inner_s, c.inner);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.on, c.on);
  }
}

// Many members, several names of one length: each key still finds its
// member by Unicode simple folding (the Kelvin sign and the long s included), the
// first of two members that share a name takes the value, and a key of a
// length no name has is ignored.
TEST(JSONLine, KeysFindTheirMembersAmongMany) {
  std::string_view type, uuid, kind, s, first, second, long_name, cwd;
  const std::array fields{
      Str("type", &type),   Str("uuid", &uuid), Str("kind", &kind),
      Str("s", &s),         Str("dup", &first), Str("dup", &second),
      Str("a_rather_long_member_name_that_is_longer_than_most", &long_name),
      Str("cwd", &cwd),
  };
  struct Case {
    std::string text;
    std::string type, uuid, kind, s, first, long_name, cwd;
  };
  const std::vector<Case> cases = {
      {R"({"type":"t","uuid":"u","kind":"k","s":"x","dup":"d","cwd":"c"})", "t", "u", "k", "x", "d",
       "", "c"},
      {R"({"TYPE":"t","uUiD":"u","KIND":"k","S":"x","DUP":"d","CWD":"c"})", "t", "u", "k", "x", "d",
       "", "c"},
      {"{\"\xE2\x84\xAAind\":\"kelvin\",\"\xC5\xBF\":\"long s\",\"ty\xC5\xBFpe\":\"no\"}", "",
       "", "kelvin", "long s", "", "", ""},
      {R"({"a_rather_long_member_name_that_is_longer_than_most":"l","types":"no","cw":"no"})", "", "",
       "", "", "", "l", ""},
      {R"({"a_rather_long_member_name_that_is_longer_than_most_and_then_some":"no","x":"no"})", "",
       "", "", "", "", "", ""},
      // Letter case and a wrong byte past the first eight of a long name.
      {R"({"a_rather_LONG_member_name_that_is_longer_than_mosT":"l"})", "", "", "", "", "", "l", ""},
      {R"({"a_rather_long_member_name_that_is_longer_than_mast":"no"})", "", "", "", "", "", "", ""},
      {R"({"a_rather_long_member_name_that_is_longer_than_mos_":"no"})", "", "", "", "", "", "", ""},
      // A long key that folds to the name only through a non-ASCII letter.
      {"{\"a_rather_long_member_name_that_is_longer_than_mo\xC5\xBFt\":\"l\"}", "", "", "", "", "",
       "l", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoder d;
    ClearTargets(fields);
    ASSERT_TRUE(d.Object(c.text, fields).Ok());
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(uuid, c.uuid);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, "");
    EXPECT_EQ(long_name, c.long_name);
    EXPECT_EQ(cwd, c.cwd);
  }
}

// A string's end, escape or raw control character at every offset, in
// runs of bytes that end nothing (DEL and UTF-8 among them), read alone and
// as a member.
TEST(JSONLine, StringsEndAndEscapeAtEveryOffset) {
  const std::string run = "ab\x7F" "cdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (size_t k = 0; k <= 40; ++k) {
    const std::string plain = run.substr(0, k);
    SCOPED_TRACE(k);
    struct Case {
      std::string body;  // between the quotes
      bool ok;
      std::string want;
    };
    const Case cases[] = {
        {plain, true, plain},
        {plain + "\xC3\xA9" + plain, true, plain + "\xC3\xA9" + plain},
        {plain + "\\n" + plain, true, plain + "\n" + plain},
        {plain + "\\\"x", true, plain + "\"x"},
        {plain + "\x01", false, ""},
        {plain + "\x1F" + plain, false, ""},
    };
    for (const Case& c : cases) {
      Decoder d;
      std::string_view got;
      const std::string text = "\"" + c.body + "\"";
      EXPECT_EQ(d.String(text, &got), c.ok) << c.body;
      if (c.ok) {
        EXPECT_EQ(got, c.want);
      }
      std::string_view member;
      const std::array fields{Str("s", &member)};
      const std::string object = "{\"s\":\"" + c.body + "\",\"n\":1}";
      EXPECT_EQ(d.Object(object, fields).Ok(), c.ok) << c.body;
      if (c.ok) {
        EXPECT_EQ(member, c.want);
      }
    }
  }
  // Cut before the closing quote, at every length.
  for (size_t k = 0; k <= 40; ++k) {
    Decoder d;
    std::string_view got;
    EXPECT_FALSE(d.String("\"" + run.substr(0, k), &got)) << k;
  }
}

TEST(JSONLine, FloatsAndOptionalFloats) {
  struct Case {
    std::string text;
    bool json, ok;
    double f;
    std::optional<double> opt;
  };
  const std::vector<Case> cases = {
      {R"({"f":12.5,"opt":0})", true, true, 12.5, 0.0},  // a present 0 is kept
      {R"({"f":-3,"opt":1e2})", true, true, -3, 100.0},
      {R"({"f":1E-3})", true, true, 0.001, std::nullopt},
      {R"({"f":1e-400})", true, true, 0, std::nullopt},  // too small: 0
      {R"({"opt":7,"opt":null})", true, true, 0, std::nullopt},  // null is nil again
      {R"({"f":null,"opt":null})", true, true, 0, std::nullopt},
      // Too large, or not a number: the wrong kind.
      {R"({"f":1e400})", true, false, 0, std::nullopt},
      {R"({"opt":"1"})", true, false, 0, std::nullopt},
      {R"({"f":true})", true, false, 0, std::nullopt},
      // Not JSON numbers at all.
      {R"({"f":-inf})", false, false, 0, std::nullopt},
      {R"({"f":1.})", false, false, 0, std::nullopt},
      {R"({"opt":.5})", false, false, 0, std::nullopt},
  };
  Decoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    d.Reset();
    double f = 0;
    std::optional<double> opt;
    const std::array fields{Float("f", &f), OptFloat("opt", &opt)};
    const Outcome o = d.Object(c.text, fields);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.Ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f, c.f);
    EXPECT_EQ(opt, c.opt);
  }
}

TEST(JSONLine, ArraysOfObjects) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {R"([{"type":"a"},{"TYPE":"b","x":{}}])", true, {"a", "b"}},
      {R"([{"type":"a"},null])", true, {"a", ""}},  // a null element is an empty one
      {"null", true, {}},
      {"[]", true, {}},
      {R"([{"type":"a"},1])", false, {"a"}},
      {R"([{"type":1}])", false, {}},
      {R"({"type":"a"})", false, {}},
      {R"("text")", false, {}},
  };
  Decoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    d.Reset();
    std::string_view type;
    const std::array fields{Str("type", &type)};
    std::vector<std::string> got;
    EXPECT_EQ(d.Array(c.text, fields, [&] { got.emplace_back(type); }), c.ok);
    EXPECT_EQ(got, c.types);
  }
}

// A line read where it lies, whatever bytes follow it, decodes as its
// padded copy does, broken lines included; its views then point into it.
// Too little room after it, or a text outside it, is copied as before.
TEST(JSONLine, LinesReadInPlaceDecodeAsTheirCopies) {
  const std::vector<std::string> lines = {
      R"({"name":"a","n":7,"on":true,"raw":[1,{"x":2}],"inner":{"s":"q\u0073"}})",
      R"({"name":"a","n":7,"on":tru)",
      R"({"name":"a","n":7)",
      R"({"name":"a","n":1.5,"on":"yes","inner":[]})",
      R"({"name":"a"} {"n":1})",
      R"({"name":"\ud800","raw":null,"inner":null})",
      "{\"name\":\"bad \xff byte\"}",
      R"({"name":"open)",
  };
  for (const std::string& line : lines) {
    for (const std::string& after : {std::string(64, '\0'), std::string(64, '9'), "\n" + std::string(63, '}'),
                                    "\r\n" + std::string(62, 'e')}) {
      SCOPED_TRACE(line + " then " + std::to_string(after[0]));
      const std::string buf = line + after;
      const std::string_view text(buf.data(), line.size());
      Rec copied, in_place;
      const Outcome want = copied.Decode(line);
      static thread_local Decoder d;
      d.Reset();
      d.ReadInPlace(text, after.size());
      const std::array inner{Str("s", &in_place.inner_s, kB)};
      const std::array fields{
          Str("name", &in_place.name, kA | kB), Int("n", &in_place.n, kA),
          Bool("on", &in_place.on, kA), Raw("raw", &in_place.raw, kA),
          Obj("inner", &in_place.has_inner, inner, kB),
      };
      const Outcome got = d.Object(text, fields);
      EXPECT_EQ(got.json, want.json);
      EXPECT_EQ(got.bad, want.bad);
      EXPECT_EQ(in_place.name, copied.name);
      EXPECT_EQ(in_place.n, copied.n);
      EXPECT_EQ(in_place.on, copied.on);
      EXPECT_EQ(in_place.raw, copied.raw);
      EXPECT_EQ(in_place.inner_s, copied.inner_s);
      EXPECT_EQ(in_place.has_inner, copied.has_inner);
      if (got.json && !in_place.raw.empty()) {
        EXPECT_TRUE(in_place.raw.data() >= text.data() &&
                    in_place.raw.data() + in_place.raw.size() <= text.data() + text.size());
      }
    }
  }
  // Too little room after the text: it is copied, so its views lie elsewhere.
  const std::string line = R"({"raw":[1]})";
  const std::string buf = line + std::string(8, ' ');
  Decoder d;
  d.ReadInPlace(std::string_view(buf.data(), line.size()), 8);
  std::string_view raw;
  const std::array fields{Raw("raw", &raw)};
  ASSERT_TRUE(d.Object(std::string_view(buf.data(), line.size()), fields).Ok());
  EXPECT_EQ(raw, "[1]");
  EXPECT_FALSE(raw.data() >= buf.data() && raw.data() < buf.data() + buf.size());
  // Reset ends the permission.
  std::string big = line + std::string(64, ' ');
  d.Reset();
  d.ReadInPlace(std::string_view(big.data(), line.size()), 64);
  ASSERT_TRUE(d.Object(std::string_view(big.data(), line.size()), fields).Ok());
  EXPECT_TRUE(raw.data() >= big.data() && raw.data() < big.data() + big.size());
  d.Reset();
  ASSERT_TRUE(d.Object(std::string_view(big.data(), line.size()), fields).Ok());
  EXPECT_FALSE(raw.data() >= big.data() && raw.data() < big.data() + big.size());
}

TEST(JSONLine, NestedDecodesInsideCallbacksKeepEarlierViews) {
  Decoder d;
  const std::string line =
      R"({"blocks":[{"id":"one","input":{"q":"fir\u0073t"}},{"id":"two","input":{"q":"second"}}]})";
  std::string_view blocks;
  const std::array top{Raw("blocks", &blocks)};
  ASSERT_TRUE(d.Object(line, top).Ok());
  std::string_view id, input, q;
  const std::array block{Str("id", &id), Raw("input", &input)};
  const std::array in{Str("q", &q)};
  std::vector<std::string_view> ids, qs;
  ASSERT_TRUE(d.Array(blocks, block, [&] {
    ids.push_back(id);
    ASSERT_TRUE(d.Object(input, in).Ok());
    qs.push_back(q);
  }));
  EXPECT_EQ(ids, (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(qs, (std::vector<std::string_view>{"first", "second"}));
}

TEST(JSONLine, StringMapsAndStrings) {
  Decoder d;
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_TRUE(d.StringMap(R"({"Which?":"A, B","x":null,"Which?":"C"})",
                          [&](std::string_view k, std::string_view v) { got.emplace_back(k, v); }));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Which?", "A, B"}, {"x", ""}, {"Which?", "C"}}));
  EXPECT_FALSE(d.StringMap(R"({"a":1})", [](std::string_view, std::string_view) {}));
  EXPECT_FALSE(d.StringMap(R"(["a"])", [](std::string_view, std::string_view) {}));

  std::string_view s;
  EXPECT_TRUE(d.String(R"(  "a\tb"  )", &s));
  EXPECT_EQ(s, "a\tb");
  EXPECT_FALSE(d.String(R"("a" x)", &s));
  EXPECT_FALSE(d.String(R"("a)", &s));
  EXPECT_FALSE(d.String("[1]", &s));
  EXPECT_FALSE(d.String("\"a\tb\"", &s));  // a raw control character
}

}  // namespace
}  // namespace kesh::txread::jsonl
