// A verb added as one table entry: answered, refused while stopping, and
// its handler's error sent as the error line. Also a default answer that a
// subsystem swaps out.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "verbs/verb.h"
#include "wire/scalars.h"

namespace kesh::server {
namespace {

using testing::SocketClient;
constexpr Duration kVerbTableWait = 3 * kSecond;

struct ShoutReq {
  std::string word;
  wire::RequestID id;
};
KESH_JSON_RECORD(ShoutReq, KESH_F(word, "word"), KESH_F(id, "id"));
struct ShoutResult {
  std::string type = "shout_result";
  bool ok = false;
  std::string word, detail;
  wire::RequestID id;
};
KESH_JSON_RECORD(ShoutResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(word, "word"),
                 KESH_F(detail, "detail", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));

verbs::Entry ShoutVerb() {
  return verbs::Typed<ShoutReq, ShoutResult>(
      "shout", verbs::Kind::kCommand,
      [](const ShoutReq& r) -> Result<ShoutResult> {
        if (r.word.empty()) return Fail(Code::kInvalidArgument, "nothing to shout");
        std::string up = r.word;
        for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return ShoutResult{"shout_result", true, up, "", r.id};
      },
      [](const ShoutReq& r, std::string_view why) {
        return ShoutResult{"shout_result", false, r.word, std::string(why), r.id};
      });
}

TEST(VerbTable, AVerbAddedAsOneEntryIsAnsweredRefusedAndErrsOnTheErrorLine) {
  Served s;
  ASSERT_TRUE(s.server().verbs().Add(ShoutVerb()));
  s.Start();
  SocketClient c = s.Connect();

  struct Case {
    const char* line;
    const char* want;  // the whole reply line
  } answered[] = {
      {R"({"type":"shout","word":"hey","id":"s1"})",
       R"({"type":"shout_result","ok":true,"word":"HEY","id":"s1"})"},
      // The handler's error: on the verb's topic, echoing the request's id.
      {R"({"type":"shout","word":"","id":"s2"})", R"("topic":"shout","id":"s2","error":"nothing to shout"})"},
      // A line the request's field table refuses is a bad request.
      {R"({"type":"shout","word":7,"id":"s3"})", R"("error":"bad request: )"},
  };
  for (const Case& tc : answered) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    std::string got = c.ReadLine(kVerbTableWait).value_or("");
    if (std::string_view(tc.want).starts_with("{")) {
      EXPECT_EQ(got, tc.want);
    } else {
      EXPECT_TRUE(got.starts_with(R"({"type":"error","at":")")) << got;
      EXPECT_NE(got.find(tc.want), std::string::npos) << got;
    }
  }

  s.server().BeginShutdown();
  ASSERT_TRUE(c.Send(R"({"type":"shout","word":"hey","id":"s4"})"));
  EXPECT_EQ(c.ReadLine(kVerbTableWait).value_or(""),
            R"({"type":"shout_result","ok":false,"word":"hey","detail":"Kesh is shutting down, )"
            R"(so this was not done. Send it again once Kesh is back.","id":"s4"})");
}

TEST(VerbTable, ASwappedHandlerReplacesTheDefaultAnswer) {
  Served s;
  s.server().Handle("accept_loss", [](std::string_view line) -> Result<verbs::Reply> {
    return verbs::Reply(R"({"type":"accept_loss_result","seen":)" + std::string(line) + "}\n");
  });
  // A command of the gate keeps its own path: a handler given it is not taken.
  s.server().Handle("rules", [](std::string_view) -> Result<verbs::Reply> {
    return verbs::Reply("{\"type\":\"wrong\"}\n");
  });
  s.Start();
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"accept_loss","n":1})"));
  EXPECT_EQ(c.ReadLine(kVerbTableWait).value_or(""),
            R"({"type":"accept_loss_result","seen":{"type":"accept_loss","n":1}})");
  ASSERT_TRUE(c.Send(R"({"type":"rules","verb":"list"})"));
  EXPECT_EQ(c.ReadLine(kVerbTableWait).value_or(""),
            R"({"type":"rules_result","ok":false,"verb":"list","detail":"this daemon keeps no standing rules"})");
}

}  // namespace
}  // namespace kesh::server
