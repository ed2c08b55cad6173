/*
 * Pins the byte-level promises of the JSON settings editor: what parsing accepts and refuses, and
 * what each writer puts out. Several tests parse a text, perhaps edit the resulting Object, and
 * compare the whole output, so one changed space fails them. Rewrite is instead given the old text
 * and a hand-built Object for the wanted state. The tests share no state, though two of them read
 * the same data file, owner.json.
 */
#include "integrate/jsonedit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

std::string JsonEditTestdata(const std::string& name) {
  return testing::ReadFile(path::Join(KESH_INTEGRATE_TESTDATA, name));
}

TEST(ParseObject, RejectsWhatIsNotAnEditableObject) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Error texts are compared whole, so rewording one in the parser means changing it here. A
  // well-formed value of the wrong kind, such as null or 42, gives "not a JSON object", while xyz
  // gives a syntax error. Text that stops before the closing brace gives "unexpected EOF" at any
  // depth.
  const std::vector<Case> cases = {
      {"[1, 2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"42", "not a JSON object"},
      {"null", "not a JSON object"},
      {"{1: 2}", "non-string key"},
      {"{[1]: 2}", "non-string key"},
      {"xyz", "invalid character 'x' looking for beginning of value"},
      {"{\"a\": 1 \"b\": 2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1,}", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\": [1,}", "invalid character '}' looking for beginning of value"},
      {"{\"a\": \"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\": 1", "unexpected EOF"},
      {"{\"a\": ", "unexpected EOF"},
      {"{\"a\": {\"b\": [1, 2]", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = ParseObject(c.content);
    // ASSERT rather than EXPECT, because the error read below exists only when parsing failed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ParseObject, EmptyContentIsAnEmptyObject) {
  for (std::string content : {"", "  \n\t ", "\n"}) {
    auto got = ParseObject(content);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(got->members.empty());
    EXPECT_EQ(Render(*got, "  "), "{}\n");
  }
}

TEST(ParseObject, KeepsValuesAsWrittenAndIgnoresWhatFollows) {
  auto got = ParseObject("{ \"a\" : [1,  2] , \"b\":\"x\\u00e9\" } and then some text");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->members.size(), 2u);
  EXPECT_EQ(got->members[0].key, "a");
  EXPECT_EQ(got->members[0].val, "[1,  2]");
  EXPECT_EQ(got->members[1].val, "\"x\\u00e9\"");
  EXPECT_EQ(Render(*got, "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"x\\u00e9\"\n}\n");
}

// A file cut short anywhere inside its object must never read as a
// shorter object: writing that back would lose the rest of the owner's file.
TEST(ParseObject, EveryTruncationOfAFileFails) {
  const std::string file = JsonEditTestdata("owner.json");
  // One past the last closing brace, so the longest prefix tried, end - 1 bytes, lacks just that
  // brace. The loop starts at 1 because 0 bytes would be empty content, which parses. The data
  // file must have no brace after its object.
  const size_t end = file.rfind('}') + 1;
  ASSERT_TRUE(ParseObject(file).has_value());
  for (size_t n = 1; n < end; ++n) {
    SCOPED_TRACE(n);
    auto got = ParseObject(file.substr(0, n));
    EXPECT_FALSE(got.has_value()) << Render(*got, "  ");
  }
}

TEST(ParseObject, DuplicateKeysStayTwoMembers) {
  auto got = ParseObject(R"({"hooks": 1, "x": 2, "hooks": 3})");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->members.size(), 3u);
  EXPECT_EQ(got->Get("hooks"), "1");
  got->Set("hooks", "4");
  EXPECT_EQ(RawObject(*got), R"({"hooks":4,"x":2,"hooks":3})");
  got->Set("new", "5");
  EXPECT_EQ(RawObject(*got), R"({"hooks":4,"x":2,"hooks":3,"new":5})");
  got->Del("hooks");
  EXPECT_EQ(RawObject(*got), R"({"x":2,"new":5})");
  EXPECT_FALSE(got->Get("hooks").has_value());
}

TEST(Render, LaysOutAnyIndentationWithTwoSpacesKeepingTokens) {
  auto got = ParseObject(JsonEditTestdata("owner.json"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const std::string out = Render(*got, "  ");
  // Indents are rebuilt, so no tab may remain, but tokens must come through unconverted: 1.50
  // would lose its zero if numbers were parsed and printed again.
  EXPECT_EQ(out.find('\t'), std::string::npos);
  EXPECT_NE(out.find("\"RATE\": 1.50,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"NAME\": \"caf\\u00e9 <x>\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"command\": \"/usr/local/bin/audit.sh --tag caf\\u00e9 && echo ok\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n    \"deny\": []\n"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.substr(out.size() - 3), "}\n\n");
}

TEST(Render, KeysAreWrittenByTheEncoder) {
  auto got = ParseObject(R"({"\u0068ooks": 1, "a&b": 2})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->members[0].key, "hooks");
  EXPECT_EQ(Render(*got, "  "), "{\n  \"hooks\": 1,\n  \"a\\u0026b\": 2\n}\n");
  EXPECT_EQ(RawObject(*got), "{\"hooks\":1,\"a\\u0026b\":2}");
}

TEST(Reindent, NestsUnderThePrefixAndFallsBackToTheTrimmedValue) {
  EXPECT_EQ(Reindent(R"({"a": [], "b": {"c": [1]}})", ">", "  "),
            "{\n>  \"a\": [],\n>  \"b\": {\n>    \"c\": [\n>      1\n>    ]\n>  }\n>}");
  EXPECT_EQ(Reindent("  {bad json  ", "", "  "), "{bad json");
}

TEST(Rewrite, KeepsTheBytesOfWhatStaysAndAddsInTheLayoutFound) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Member> next;
    std::string want;
  };
  // In the first case the members sit four spaces deep, so the added c does too and its inner
  // levels step by four, although the indent passed is two. In the case that puts 2 between 1 and
  // 3, the addition does not come last, so that list is laid out with the passed indent while the
  // text around it stays.
  const std::vector<Case> cases = {
      {"a member added after the last, in its indent",
       "{\n    \"a\": {\"x\":  1},\n    \"b\": [1,2]\n}\n",
       {{"a", R"({"x":1})"}, {"b", "[1,2]"}, {"c", R"({"k":[1]})"}},
       "{\n    \"a\": {\"x\":  1},\n    \"b\": [1,2],\n    \"c\": {\n        \"k\": [\n"
       "            1\n        ]\n    }\n}\n"},
      {"inside an inline value, an element and a member added inline",
       R"({"env": {"A": "1"}, "hooks": {"Pre": [{"m": "", "h": "a & b"}]}})",
       {{"env", R"({"A":"1"})"},
        {"hooks", R"({"Pre":[{"m":"","h":"a \u0026 b"},{"ours":1}],"Stop":[2]})"}},
       R"({"env": {"A": "1"}, "hooks": {"Pre": [{"m": "", "h": "a & b"}, {"ours":1}], "Stop": [2]}})"},
      {"a changed value in place, odd spacing kept", "{ \"a\" : 1 ,\"b\":2 }",
       {{"a", "3"}, {"b", "2"}}, "{ \"a\" : 3 ,\"b\":2 }"},
      {"a value of another kind laid out anew under its line",
       "{\n  \"a\": 1,\n  \"b\": \"x\"\n}\n", {{"a", "[1]"}, {"b", "\"x\""}},
       "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"x\"\n}\n"},
      {"the last member taken out with the separator before it", R"({"a": 1, "b": 2})",
       {{"a", "1"}}, R"({"a": 1})"},
      {"the first member taken out with the separator after it",
       "{\n\t\"a\": 1,\n\t\"b\": [1, 2],\n\t\"c\": 3\n}", {{"b", "[1,2]"}, {"c", "3"}},
       "{\n\t\"b\": [1, 2],\n\t\"c\": 3\n}"},
      {"a middle member taken out", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n",
       {{"a", "1"}, {"c", "3"}}, "{\n  \"a\": 1,\n  \"c\": 3\n}\n"},
      {"every member taken out", "{\n  \"hooks\": {\"a\": [1]}\n}\n", {}, "{}\n"},
      {"an element taken out of a list and an entry out of an object in it",
       "{\"h\": {\"Pre\": [ {\"m\": \"x\",  \"hooks\": [1, 2]}, {\"ours\": 1}, 7 ]}}",
       {{"h", R"({"Pre":[{"m":"x","hooks":[1]},7]})"}},
       "{\"h\": {\"Pre\": [ {\"m\": \"x\",  \"hooks\": [1]}, 7 ]}}"},
      {"an event emptied of its only element", "{\"h\": {\"Pre\": [{\"ours\": 1}]}}",
       {{"h", R"({"Pre":[]})"}}, "{\"h\": {\"Pre\": []}}"},
      {"CRLF line ends, a byte-order mark and no final newline kept",
       "\xEF\xBB\xBF{\r\n  \"a\": 1\r\n}", {{"a", "1"}, {"b", "[2]"}},
       "\xEF\xBB\xBF{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    2\r\n  ]\r\n}"},
      {"an element put in between: only that value anew", "{\"a\": [1, 3]}",
       {{"a", "[1,2,3]"}}, "{\"a\": [\n  1,\n  2,\n  3\n]}"},
      {"an empty object anew", "{}\n", {{"a", "1"}}, "{\n  \"a\": 1\n}\n"},
      {"an empty file anew", "", {{"a", "1"}}, "{\n  \"a\": 1\n}\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Object next;
    next.members = k.next;
    EXPECT_EQ(Rewrite(k.content, next, "  "), k.want);
  }
}

TEST(RawObject, CopiesValuesByteForByte) {
  Object obj;
  obj.members = {{"a", "[1, 2]"}, {"b", "{ }"}};
  EXPECT_EQ(RawObject(obj), "{\"a\":[1, 2],\"b\":{ }}");
  EXPECT_EQ(RawObject(Object{}), "{}");
}

TEST(MustRaw, CompactsAndEscapesRawValuesAndSortsMaps) {
  // Blanks outside strings go and those inside stay, and 1.50 keeps its zero. The members of a raw
  // value keep their order, b before a; sorting concerns the names of a map.
  std::vector<json::Raw> list = {json::Raw{R"({ "b": "<x> & y" , "a": 1.50 })"}};
  EXPECT_EQ(MustRaw(list), R"([{"b":"\u003cx\u003e \u0026 y","a":1.50}])");
  std::map<std::string, json::Raw> m = {{"matcher", json::Raw{"\"\""}},
                                        {"hooks", json::Raw{"[ ]"}}};
  EXPECT_EQ(MustRaw(m), R"({"hooks":[],"matcher":""})");
  EXPECT_EQ(MustRaw(std::string("a\u2028b")), "\"a\\u2028b\"");
}

}  // namespace
}  // namespace kesh::integrate
