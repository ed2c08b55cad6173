/*
 * Compares the splitters' results with literal JSON. Joined flattens the members of each
 * ObjectMembers case into one string, so successes and error texts fit in one table; arrays and
 * string tokens are checked by direct calls.
 */
#include "server/json_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::server::internal {
namespace {

std::string Joined(const std::vector<Member>& ms) {
  std::string out;
  for (const Member& m : ms) out += std::string(m.key) + "=" + std::string(m.value) + "|";
  return out;
}

TEST(JsonSplit, ObjectMembersInTextOrder) {
  struct Case {
    std::string in;
    std::string want;  // key=value| for each member, or "!" + error text
  };
  // Values holding ]} or an escaped quote would end early if the scan counted brackets in strings
  // or missed a backslash. In "a\\" the backslash is itself escaped, so the next quote does close
  // the key.
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"( { } )", ""},
      {R"({"b":1,"a":[1,{"x":"]}"}],"c":{"d":null}})",
       R"("b"=1|"a"=[1,{"x":"]}"}]|"c"={"d":null}|)"},
      {R"({ "k" : "v\"}" , "n" : -1.5e3 })", R"("k"="v\"}"|"n"=-1.5e3|)"},
      {R"({"a\\":"\\","b":"\\\""})", R"("a\\"="\\"|"b"="\\\""|)"},
      {R"([1])", "!not an object"},
      {R"({1:2})", "!not an object key"},
      {R"({"a" 1})", "!json: expected colon after object key"},
      {R"({"a":1 "b":2})", "!json: expected comma or end of object"},
      {R"({"a":"open)", "!json: unterminated string"},
      {R"({"a":[1,2)", "!json: unexpected end of JSON input"},
      {R"({"a":})", "!json: invalid character looking for beginning of value"},
      {R"({"a":1)", "!json: expected comma or end of object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The members are views into c.in, which lives as long as the table.
    Result<std::vector<Member>> got = ObjectMembers(c.in);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(got.error().text(), c.want.substr(1));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Joined(*got), c.want);
  }
}

TEST(JsonSplit, ArrayElementsAndStringText) {
  Result<std::vector<std::string_view>> els = ArrayElements(R"([ {"a":[]} , "x,y" ,3 ])");
  ASSERT_TRUE(els);
  EXPECT_EQ(*els, (std::vector<std::string_view>{R"({"a":[]})", R"("x,y")", "3"}));
  EXPECT_TRUE(ArrayElements("[]")->empty());
  EXPECT_EQ(ArrayElements("{}").error().text(), "not an array");
  // After the comma the text is at its end, so SkipValue has no value to start on.
  EXPECT_FALSE(ArrayElements("[1,"));

  EXPECT_EQ(*StringText(R"("plain")"), "plain");
  EXPECT_EQ(*StringText(R"("tab\there \u00e9")"), "tab\there \xc3\xa9");
  EXPECT_EQ(StringText("12").error().text(), "not a string");
  EXPECT_FALSE(StringText(R"("bad \q")"));
}

}  // namespace
}  // namespace kesh::server::internal
