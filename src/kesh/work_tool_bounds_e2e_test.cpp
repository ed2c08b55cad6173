// The `work` tool through the real `kesh mcp` given what a careless or
// hostile caller sends: values far longer than their form can be, and
// arguments of the wrong kind. Each is answered in one sentence, as a tool
// error, and the reply never carries the bulk back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// Starts one `kesh mcp` process bound to the fenlow session recorded for the checkout. The session
// sits behind a pointer because the checkout and the session record have to exist before the
// process starts, so it is built in the constructor's body. Members are destroyed in reverse
// order, so the session goes before the log folder and the home it uses.
struct BoundSession {
  Home h;
  testing::TempDir logs;
  std::unique_ptr<testing_mcp::MCPSession> s;
  BoundSession() {
    const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow"});
    testing_work::RecordBoundSessions(h, repo, {{.agent = "fenlow", .session = "ses_00000000f001"}});
    s = std::make_unique<testing_mcp::MCPSession>(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}),
                                                  logs.Sub("stderr"), repo);
    EXPECT_TRUE(s->initialized()) << testing::ReadFile(logs.Sub("stderr"));
  }
};

TEST(WorkToolBoundsE2E, AValueLongerThanItsFormIsRefusedWithoutBeingEchoed) {
  BoundSession b;
  // 2 << 20 is 2,097,152 bytes, the figure the refusals below print with thousands separators.
  const std::string id(2 << 20, 'T');
  const std::string long_path(100000, 'x');
  struct Case {
    std::string args;
    std::string starts;
  };
  // The first case pins the whole sentence: the excerpt is the value's first 64 bytes, the longest
  // an id may be. The `blocked_by` case puts a short id ahead of the long one, and the expected
  // figure is the size of the long element, not of the list.
  const std::vector<Case> cases = {
      {R"({"action":"heartbeat","task":")" + id + R"("})",
       "`task` is 2,097,152 bytes long, and an id is at most 64 (it begins \"" + std::string(64, 'T') +
           "\"…); nothing was done."},
      {R"({"action":"fail","task":")" + id + R"(","reason":"r"})", "`task` is 2,097,152 bytes long, and an id"},
      {R"({"action":"create","title":"t","blocked_by":["T-1",")" + id + R"("]})", "`blocked_by` is 2,097,152 bytes"},
      {R"({"action":")" + long_path + R"("})", "`action` is 100,000 bytes long, and an action word is at most 256"},
      {R"({"action":"create","title":"t","repository":")" + long_path + R"("})",
       "`repository` is 100,000 bytes long, and a repository's address or path is at most 4,096"},
      {R"({"action":"handoff","task":"T-1","checkpoint":")" + long_path + R"("})",
       "`checkpoint` is 100,000 bytes long, and a path is at most 4,096"},
      {R"({"action":"reserve","slot":")" + long_path + R"("})", "`slot` is 100,000 bytes long, and an id"},
      {R"({"action":"fold","task":"T-1","into":")" + long_path + R"("})", "`into` is 100,000 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    // One session serves the whole loop, so a later case also shows that the process still answers
    // after the earlier refusals.
    testing_mcp::ToolReply r = b.s->Call("work", c.args);
    // The failure message is cut to 300 bytes because a reply that did echo its argument could run
    // to megabytes.
    EXPECT_TRUE(r.isError) << r.line.substr(0, 300);
    EXPECT_TRUE(r.text.starts_with(c.starts)) << r.text.substr(0, 300);
    // 64 KiB is 65,536 bytes, below the shortest oversized value (100,000), so a reply that echoed
    // a value in full could not pass.
    EXPECT_LT(r.line.size(), 64u << 10);
  }
  // What fits its form is not refused for its length.
  testing_mcp::ToolReply fits = b.s->Call("work", R"({"action":"heartbeat","task":"T-99"})");
  // T-99 is well formed, so the call fails for another reason; what matters is that the text does
  // not speak of length.
  EXPECT_TRUE(fits.isError);
  EXPECT_EQ(fits.text.find("bytes long"), std::string::npos) << fits.text;
}

TEST(WorkToolBoundsE2E, AnArgumentOfTheWrongKindIsOneSentenceNamingItAndItsKind) {
  BoundSession b;
  struct Case {
    const char* args;
    std::string want;
  };
  // Several `create` cases also lack a title or a summary, yet the expected sentence is about the
  // kind, so kinds must be judged ahead of missing fields. For a list, the kind named is that of
  // whatever is wrong: the bare string for `blocked_by`, the element "a" for `findings_done`, and
  // the number under `label` for `options`.
  const std::vector<Case> cases = {
      {R"({"action":"create","title":5})", "`title` must be a string (this call gave a number there)."},
      {R"({"action":"claim","task":7.5})", "`task` must be a string (this call gave a number there)."},
      {R"({"action":"create","for":{}})", "`for` must be a string (this call gave an object there)."},
      {R"({"action":"create","kind":[1]})", "`kind` must be a string (this call gave an array there)."},
      {R"({"action":"create","summary":true})", "`summary` must be a string (this call gave a bool there)."},
      {R"({"action":"create","blocked_by":"T-1"})",
       "`blocked_by` must be a list of task ids (strings) (this call gave a string there)."},
      {R"({"action":"heartbeat","findings_done":["a"]})",
       "`findings_done` must be a list of whole numbers, the findings' numbers (this call gave a string there)."},
      {R"({"action":"answer","chose_none":"yes"})", "`chose_none` must be true or false (this call gave a string there)."},
      {R"({"action":"ask-human","options":[{"label":3}]})",
       "`options` must be a list of objects, each with `label` and optionally `id`, `consequence` and `ref` as "
       "strings (this call gave a number there)."},
      {R"([1])", "the `work` tool's arguments must be one object of named arguments (this call gave an array)."},
      {R"("claim")", "the `work` tool's arguments must be one object of named arguments (this call gave a string)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing_mcp::ToolReply r = b.s->Call("work", c.args);
    EXPECT_NE(r.line.find(R"("result":)"), std::string::npos) << "a tool error, not a protocol error: " << r.line;
    EXPECT_TRUE(r.isError) << r.line;
    // The text is compared whole, so a second sentence or an echoed value would fail here.
    EXPECT_EQ(r.text, c.want);
  }
}

}  // namespace
}  // namespace kesh::cli
