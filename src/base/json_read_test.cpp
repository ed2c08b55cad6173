#include "base/json_read.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"

namespace kesh::json {
namespace {

TEST(JsonDocument, MembersInKeyOrderTheLastOfEqualKeysKept) {
  auto doc = Document::Parse(R"({"b":1,"a":2,"c":{"y":[],"x":{}},"a":3,"\u0061b":4})");
  ASSERT_TRUE(doc) << doc.error().text();
  std::string seen;
  doc->root().ForEachMember([&](std::string_view k, Value v) {
    seen += std::string(k) + "=" + std::string(v.RawText()) + ";";
    return true;
  });
  EXPECT_EQ(seen, R"(a=3;ab=4;b=1;c={"y":[],"x":{}};)");
  EXPECT_EQ(doc->root().Get("a").Int(), 3);
  EXPECT_EQ(doc->root().size(), 4u);
  EXPECT_EQ(doc->root().Get("c").Dump(), R"({"x":{},"y":[]})");
  EXPECT_EQ(doc->root().Get("C").Get("X").kind(), Kind::kObject);
}

TEST(JsonDocument, StringsNumbersAndSpans) {
  auto doc = Document::Parse(
      " [ \"plain\" , \"tab\\t\\u00e9\\ud83d\\ude00\\/\" , -0 , 7 , -9223372036854775808 , "
      "18446744073709551616 , 2.5e-1 , 1e-400 , true , false , null , [ ] , { } ] ");
  ASSERT_TRUE(doc) << doc.error().text();
  Value r = doc->root();
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r.RawText().front(), '[');
  EXPECT_EQ(r.RawText().back(), ']');
  EXPECT_EQ(r.At(0).String(), "plain");
  EXPECT_EQ(r.At(1).String(), "tab\t\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(r.At(1).RawText(), "\"tab\\t\\u00e9\\ud83d\\ude00\\/\"");
  EXPECT_EQ(r.At(2).Int(), 0);
  EXPECT_TRUE(r.At(2).IsInteger());
  EXPECT_EQ(r.At(3).Uint(), 7u);
  EXPECT_EQ(r.At(4).Int(), INT64_MIN);
  EXPECT_FALSE(r.At(4).Uint());
  // Beyond uint64: a double, the nearest one.
  EXPECT_FALSE(r.At(5).IsInteger());
  EXPECT_EQ(r.At(5).Double(), 18446744073709551616.0);
  EXPECT_EQ(r.At(5).RawText(), "18446744073709551616");
  EXPECT_EQ(r.At(6).Double(), 0.25);
  EXPECT_EQ(r.At(7).Double(), 0.0);
  EXPECT_EQ(r.At(8).Bool(), true);
  EXPECT_EQ(r.At(9).Bool(), false);
  EXPECT_TRUE(r.At(10).IsNull());
  EXPECT_TRUE(r.At(10).valid());
  EXPECT_EQ(r.At(11).kind(), Kind::kArray);
  EXPECT_EQ(r.At(12).kind(), Kind::kObject);
  EXPECT_EQ(r.Dump(),
            R"(["plain","tab\té😀/",0,7,-9223372036854775808,18446744073709552000,0.25,0,true,false,null,[],{}])");
}

// A value written through a writer takes that writer's rules: its
// indentation reaches every level and its HTML escaping decides `<&>`.
TEST(JsonDocument, WriteValueFollowsTheWritersOptions) {
  constexpr std::string_view kIn = R"({"t":"<a&b>","n":[1,{"z":null,"y":2.5}],"e":{}})";
  struct Case {
    std::string name;
    Options options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"compact", Options{}, R"({"e":{},"n":[1,{"y":2.5,"z":null}],"t":"\u003ca\u0026b\u003e"})"},
      {"compact, no html escaping", Options::NoHtmlEscape(), R"({"e":{},"n":[1,{"y":2.5,"z":null}],"t":"<a&b>"})"},
      {"indented, no html escaping",
       [] {
         Options o = Options::Indented("", " ");
         o.escape_html = false;
         return o;
       }(),
       "{\n \"e\": {},\n \"n\": [\n  1,\n  {\n   \"y\": 2.5,\n   \"z\": null\n  }\n ],\n \"t\": \"<a&b>\"\n}"},
  };
  auto doc = Document::Parse(kIn);
  ASSERT_TRUE(doc) << doc.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer w(out, c.options);
    WriteValue(w, doc->root());
    ASSERT_TRUE(w.status());
    EXPECT_EQ(out, c.want);
  }
  // Inside an object, after a key, as one member among others.
  std::string out;
  Writer w(out, Options::NoHtmlEscape());
  w.BeginObject();
  w.Key("k");
  WriteValue(w, doc->root().Get("n"));
  w.Key("m");
  WriteValue(w, doc->root().Get("t"));
  w.EndObject();
  EXPECT_EQ(out, R"({"k":[1,{"y":2.5,"z":null}],"m":"<a&b>"})");
  // A missing value writes nothing.
  std::string none;
  Writer nw(none);
  WriteValue(nw, doc->root().Get("absent"));
  EXPECT_EQ(none, "");
}

TEST(JsonDocument, RepairsWhatGoReadsAsReplacementCharacters) {
  auto doc = Document::Parse("{\"k\\ud800\":\"a\xff\\udc00b\",\"n\":1e999}");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), "json: number overflow parsing '1e999'");
  doc = Document::Parse("{\"k\\ud800\":\"a\xff\\udc00b\"}");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->root().Get("k\xEF\xBF\xBD").String(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(doc->root().RawText(), "{\"k\\ufffd\":\"a\xEF\xBF\xBD\\ufffdb\"}");
}

TEST(JsonDocument, SyntaxErrorsCarryTheScannersText) {
  const std::vector<std::string> bad = {
      "",        " ",         "{",       "[1,]",     "{\"a\" 1}", "{\"a\":1,}", "01",
      "1.",      "-",         "1e",      "tru",      "nulls",     "\"a\nb\"",   "\"\\x\"",
      "\"\\u12\"", "[1] [2]", "{1:2}",   "[\"a\"",   "{\"a\":}",  "+1",        ".5",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    Status scanned = internal::Scan(text, nullptr, false);
    ASSERT_FALSE(scanned);
    Result<Document> doc = Document::Parse(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), scanned.error().text());
  }
  const std::string deepest = std::string(internal::kMaxDepth, '[') + std::string(internal::kMaxDepth, ']');
  EXPECT_TRUE(Document::Parse(deepest));
  const std::string deeper = "[" + deepest + "]";
  EXPECT_EQ(Document::Parse(deeper).error().text(), internal::Scan(deeper, nullptr, false).error().text());
}

// The reader and the scanner accept exactly the same texts: every mutation
// of a document either parses or fails with the scanner's own error.
TEST(JsonDocument, AcceptsWhatTheScannerAccepts) {
  const std::string base =
      R"({"a":[1,-2.5e+3,true,false,null,{"b":"c\"\\\u00e9"}],"d":{},"e":[[]],"f":"x\ty"})";
  const std::string alphabet = "{}[]:,\"\\ -+.eE0123456789tfnulrsaxu\t\n\x01\xc3\xa9\xff";
  std::mt19937 rng(231);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    SCOPED_TRACE(text);
    Status scanned = internal::Scan(text, nullptr, false);
    Result<Document> doc = Document::Parse(text);
    // A number beyond double's range fails the read alone.
    if (scanned && !doc && doc.error().text().starts_with("json: number overflow")) continue;
    ASSERT_EQ(scanned.has_value(), doc.has_value()) << (doc ? "" : doc.error().text());
    if (!doc) {
      EXPECT_EQ(doc.error().text(), scanned.error().text());
    } else {
      ++parsed;
    }
  }
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace kesh::json

namespace kesh::json {
namespace {

TEST(JsonDocument, AKeyFilterBuildsOnlyTheKeptMembersAndStillChecksTheRest) {
  const KeyFilter keep = {"id", "Tasks", "data"};
  // A kept key in any letter case, at any depth; dropped members of every
  // kind, escapes and a non-ASCII key among them.
  const std::string text =
      R"({"data":{"TASKS":[{"id":"T-1","body":{"deep":[1,2,{"x":"a\"b"}]}},{"ID":"T-2","n":-1.5e3}],)"
      R"("skip":[true,false,null,"\u00e9"],"Kéy":7},"other":{"id":"no"}})";
  Result<Document> full = Document::Parse(text);
  ASSERT_TRUE(full) << full.error().text();
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "viewed");
    Result<Document> doc = owned ? Document::ParseOwned(text, keep) : Document::Parse(text, keep);
    ASSERT_TRUE(doc) << doc.error().text();
    const Value data = doc->root().Get("data");
    EXPECT_FALSE(doc->root().Get("other").valid());
    EXPECT_FALSE(data.Get("skip").valid());
    // A key with bytes beyond ASCII is kept: Go may fold it onto a listed one.
    EXPECT_EQ(data.GetExact("Kéy").Int(), std::optional<int64_t>(7));
    const Value tasks = data.Get("tasks");
    ASSERT_TRUE(tasks.IsArray());
    EXPECT_EQ(tasks.At(0).Get("id").String(), std::optional<std::string_view>("T-1"));
    EXPECT_FALSE(tasks.At(0).Get("body").valid());
    EXPECT_EQ(tasks.At(1).Get("id").String(), std::optional<std::string_view>("T-2"));
    EXPECT_FALSE(tasks.At(1).Get("n").valid());
    // A container's raw text is its whole text, dropped members included.
    EXPECT_EQ(data.RawText(), full->root().Get("data").RawText());
  }
  // A syntax error fails the parse wherever it is, a dropped member included.
  for (const std::string bad : {R"({"skip":[1,}],"id":"a"})", R"({"skip":{"a" 1},"id":"a"})", R"({"skip":tru})",
                                R"({"skip":"open)", R"({"skip":01})", R"({"id":"a","skip":[)"}) {
    SCOPED_TRACE(bad);
    Result<Document> doc = Document::Parse(bad, keep);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(doc.error().text(), Document::Parse(bad).error().text());
  }
  // A number beyond double's range fails even where it is dropped.
  EXPECT_FALSE(Document::Parse(R"({"skip":1e400})", keep));
}

TEST(JsonDocument, ATextOnlyKeyIsBuiltAsItsTextAlone) {
  const KeyFilter keep({"id", "rows"}, {"report"});
  const std::string text =
      R"({"rows":[{"id":"a","report":{"id":"inner","deep":[1,{"x":"a\"b"}]}},{"REPORT":[1, 2]},)"
      R"({"report":"plain"},{"report":null}]})";
  Result<Document> full = Document::Parse(text);
  ASSERT_TRUE(full) << full.error().text();
  Result<Document> doc = Document::ParseOwned(text, keep);
  ASSERT_TRUE(doc) << doc.error().text();
  const Value rows = doc->root().Get("rows");
  ASSERT_EQ(rows.size(), 4u);
  const Value first = rows.At(0).Get("report");
  // Kind and text as a full parse reads them; nothing built inside.
  EXPECT_TRUE(first.IsObject());
  EXPECT_EQ(first.RawText(), full->root().Get("rows").At(0).Get("report").RawText());
  EXPECT_EQ(first.size(), 0u);
  EXPECT_FALSE(first.Get("id").valid());
  EXPECT_TRUE(rows.At(1).Get("report").IsArray());
  EXPECT_EQ(rows.At(1).Get("report").RawText(), "[1, 2]");
  // A value that is no container reads as any value does.
  EXPECT_EQ(rows.At(2).Get("report").String(), std::optional<std::string_view>("plain"));
  EXPECT_TRUE(rows.At(3).Get("report").IsNull());
  EXPECT_EQ(doc->root().RawText(), text);
  // Inside a text-only member a syntax error or an overflow still fails, and
  // bytes Go reads as U+FFFD are repaired in its text.
  for (const std::string bad : {R"({"report":{"a":[1,}})", R"({"report":[1e400]})", R"({"report":{"a" 1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Document::Parse(bad, keep));
  }
  Result<Document> repaired = Document::Parse("{\"report\":{\"s\":\"a\xff\"}}", keep);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(repaired->root().Get("report").RawText(), "{\"s\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace kesh::json
