/*
 * Tests the typed entries, the table and the error lines without a dispatcher. NameVerb gives one
 * command whose reply depends on the name it receives, and Sent stands in for the dispatcher by
 * turning an error into its line. Expected lines are compared as whole strings, so field order,
 * omitted fields and the closing line feed are checked too.
 */
#include "verbs/verb.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace kesh::verbs {
namespace {

struct NameReq {
  std::string name;
  wire::RequestID id;
};
KESH_JSON_RECORD(NameReq, KESH_F(name, "name"), KESH_F(id, "id"));
struct NameRep {
  std::string type = "name_result";
  std::string name;
  wire::RequestID id;
};
KESH_JSON_RECORD(NameRep, KESH_F(type, "type"), KESH_F(name, "name"),
                 KESH_F(id, "id", json::kOmitEmpty));

// The name picks the outcome: "fail" gives an error, an empty name gives no reply, and anything
// else is echoed with the id. The refusal puts its sentence in the name field, where a test can
// read it.
Entry NameVerb() {
  return Typed<NameReq, std::optional<NameRep>>(
      "name", Kind::kCommand,
      [](const NameReq& r) -> Result<std::optional<NameRep>> {
        if (r.name == "fail") return Fail(Code::kInternal, "it broke");
        if (r.name.empty()) return std::optional<NameRep>();
        return std::optional<NameRep>(NameRep{"name_result", r.name, r.id});
      },
      [](const NameReq& r, std::string_view why) {
        return std::optional<NameRep>(NameRep{"name_result", std::string(why), r.id});
      });
}

// 1700000000 is 2023-11-14T22:13:20Z, the time in the expected error lines.
const Time kAt = FromUnix(1700000000);

// What the dispatcher would send for a line.
std::string Sent(const Entry& e, std::string_view line) {
  Result<Reply> r = e.handler(line);
  if (!r) return ErrorLineOf(r.error(), e.name, line, kAt);
  // The marker tells a handler that succeeded with nothing to send from one that sent a line.
  return r->value_or("<none>");
}

TEST(Typed, RequestsAndRepliesGoThroughTheirFieldTables) {
  Entry e = NameVerb();
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {R"({"type":"name","name":"ana","id":"q1"})",
       R"({"type":"name_result","name":"ana","id":"q1"})"
       "\n"},
      {R"({"type":"name","name":""})", "<none>"},
      {R"({"type":"name","name":"fail","id":"q2"})",
       R"({"type":"error","at":"2023-11-14T22:13:20Z","topic":"name","id":"q2","error":"it broke"})"
       "\n"},
      {R"({"type":"name","name":3,"id":"q3"})", "bad request"},
      {R"([1])", "bad request"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    std::string got = Sent(e, tc.line);
    // Here want is a marker and not the line itself: only the start is compared, since the
    // decoder's own wording follows it.
    if (tc.want == "bad request") {
      // A bad request names no topic and echoes no id.
      EXPECT_TRUE(got.starts_with(R"({"type":"error","at":"2023-11-14T22:13:20Z","error":"bad request: )"))
          << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
  // The check only decodes the line and does not run the handler; a number where the name should
  // be is enough to fail it.
  EXPECT_TRUE(e.check(R"({"name":"x"})"));
  EXPECT_FALSE(e.check(R"({"name":1})"));
}

TEST(Typed, ARefusalEchoesTheIdOfALineThatDoesNotFit) {
  Entry e = NameVerb();
  // The name is an array, so the request does not decode and the refusal starts from an empty one.
  // The q9 in the reply can therefore only come from the separate LineID lookup.
  Result<Reply> r = e.refusal(R"({"type":"name","name":["x"],"id":"q9"})", "stopping");
  // Two layers are checked: that the refusal succeeded, and that it holds a line to send.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, R"({"type":"name_result","name":"stopping","id":"q9"})"
                 "\n");
}

TEST(Table, NamesAreUniqueAndHandlersSwap) {
  Table t;
  ASSERT_TRUE(t.Add(NameVerb()));
  Status again = t.Add(NameVerb());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::kAlreadyExists);

  Status missing = t.SetHandler("nope", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);

  // Only the handler is replaced, so the kind and refusal checked below must still be those
  // NameVerb set.
  ASSERT_TRUE(t.SetHandler("name", [](std::string_view) -> Result<Reply> { return Reply("x\n"); }));
  const Entry* e = t.Find("name");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->handler("{}")->value_or(""), "x\n");
  EXPECT_EQ(e->kind, Kind::kCommand) << "a swap keeps the kind";
  EXPECT_NE(e->refusal, nullptr) << "and the refusal";
  EXPECT_EQ(t.Find("other"), nullptr);

  std::vector<std::string> seen;
  // The observer keeps a reference to seen, so seen has to be alive whenever Notify is called.
  t.Observe([&](const Entry& x) { seen.push_back(x.name); });
  t.Notify(*e);
  EXPECT_EQ(seen, std::vector<std::string>{"name"});
}

TEST(ErrorLineOf, AnErrorNamesItsOwnTopicAndIdWhenItCarriesThem) {
  // The error carries an empty topic and id, so neither the verb x nor the id q of the request
  // shows up in the line.
  EXPECT_EQ(ErrorLineOf(LineError("", "unknown type x"), "x", R"({"id":"q"})", kAt),
            R"({"type":"error","at":"2023-11-14T22:13:20Z","error":"unknown type x"})"
            "\n");
  // A plain error carries no detail, so the topic is the verb v and the id q is read from the
  // request line.
  EXPECT_EQ(ErrorLineOf(Error("plain"), "v", R"({"id":"q"})", kAt),
            R"({"type":"error","at":"2023-11-14T22:13:20Z","topic":"v","id":"q","error":"plain"})"
            "\n");
  // Wrapped, the line still goes where the inner error says.
  EXPECT_EQ(ErrorLineOf(Wrap(LineError("t", "inner", "i"), "outer"), "v", "{}", kAt),
            R"({"type":"error","at":"2023-11-14T22:13:20Z","topic":"t","id":"i","error":"outer: inner"})"
            "\n");
}

}  // namespace
}  // namespace kesh::verbs
