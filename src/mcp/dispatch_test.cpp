/*
 * Runs the dispatcher over made-up tool rows, then checks the descriptors and the argument helpers
 * directly. Rows supplies four handlers that differ in how stale words and failures are treated,
 * Req builds a request, and Text and IsError read the reply. The build stamp and the reload
 * failure note are shared by the whole process, so the test that sets them clears them again at
 * its end.
 */
#include "mcp/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "mcp/descriptors.h"
#include "mcp/obj.h"
#include "mcp/self_stamp.h"
#include "mcp/tools.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "testing/temp_dir.h"

namespace kesh::mcp {
namespace {

constexpr std::string_view kThread = "0199a213-81c0-7800-8aa1-bbab2a035a53";
constexpr std::string_view kHelper = "0199a213-81c0-7800-8aa1-bbab2a035a54";

// The bytes fields hold raw JSON text, so params is passed unparsed and the default id is the
// number 1.
RPCRequest Req(std::string method, std::string params = "", std::string id = "1") {
  RPCRequest r;
  r.method = std::move(method);
  r.params.bytes = std::move(params);
  r.id.bytes = std::move(id);
  return r;
}

// Every row answers with its name, or fails with "<name> failed" when the
// arguments' text says "fail"; the rows record the callers they were given.
struct Rows {
  // One entry per handler run, added before the handler decides to fail, so an empty vector proves
  // that no handler ran.
  std::vector<selfreport::RuntimeCaller> callers;
  // The handlers capture this to reach callers, so the Rows object has to stay alive and in place
  // for as long as one of them may run.
  std::vector<ToolRow> Make() {
    auto row = [this](std::string_view name, Stale stale, bool protocol) {
      return ToolRow{name, [name] { return StandInToolSchema(name); }, stale, protocol,
                     [this, name](const ToolCall& c) -> Result<std::string> {
                       callers.push_back(c.caller);
                       if (c.args.text == "fail") {
                         return Fail(Code::kFailedPrecondition, std::string(name) + " failed");
                       }
                       return std::string(name) + " done";
                     }};
    };
    // Between them the four rows use each value of Stale once; identify is also the one whose
    // failures become protocol errors.
    return {row("identify", Stale::kNone, true), row("announce", Stale::kNoteAfterOk, false),
            row("step", Stale::kPrefixBeforeOk, false), row("pin", Stale::kPrefixAlways, false)};
  }
};

// Adds one Codex session that is already over. Its id is derived from the machine name given to
// Fresh, the runtime and the thread, so that a caller with that thread id resolves to it.
std::shared_ptr<const registry::State> StateWithEnded(std::string_view native) {
  auto st = std::make_shared<registry::State>(registry::State::Fresh("mac_test", "/nowhere"));
  const std::string id = registry::SessionID("mac_test", "codex", native);
  registry::Session s = registry::ObservedSession(id, "codex", std::string(native), Now());
  s.EndedAt = Now();
  st->PutSession(std::move(s));
  return st;
}

// Gives the text of the first content item. A protocol error has no result, so it fails the test
// and yields an empty string.
std::string Text(const DispatchReply& r) {
  EXPECT_TRUE(r.result.has_value());
  if (!r.result) return "";
  auto doc = json::Document::Parse(*r.result);
  EXPECT_TRUE(doc.has_value());
  auto t = doc->root().Get("content").At(0).Get("text").String();
  return t ? std::string(*t) : "";
}
// Matches the raw text, so it depends on the writer putting no space after the colon. A protocol
// error has no result and gives false, so false alone does not mean success.
bool IsError(const DispatchReply& r) { return r.result && r.result->find("\"isError\":true") != std::string::npos; }

// Covers the methods that run no tool handler. The params ask for protocol 1999-01-01 and the
// answer still names 2025-06-18, as the dispatcher does not read the requested version.
TEST(Dispatcher, MethodsAndTheInitializeObject) {
  Rows rows;
  Dispatcher d({rows.Make(), nullptr});
  DispatchReply init = d(Req("initialize", R"({"protocolVersion":"1999-01-01"})"));
  ASSERT_TRUE(init.result);
  auto doc = json::Document::Parse(*init.result);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().Get("protocolVersion").String(), "2025-06-18");
  EXPECT_EQ(doc->root().Get("serverInfo").Get("name").String(), "kesh");
  EXPECT_EQ(doc->root().Get("serverInfo").Get("version").String(), "2b");
  EXPECT_EQ(doc->root().Get("instructions").String(), Instructions());
  EXPECT_NE(init.result->find(R"("capabilities":{"tools":{}})"), std::string::npos);
  EXPECT_TRUE(HasPrefix(*init.result, R"({"capabilities":)")) << "keys in sorted order";

  for (const char* m : {"ping", "notifications/initialized", "notifications/cancelled"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(d(Req(m)).result, "{}");
  }
  DispatchReply bad = d(Req("resources/list"));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, -32601);
  EXPECT_EQ(bad.error->message, "no method resources/list");
  EXPECT_TRUE(d(Req("Ping")).error) << "methods match case-sensitively";
}

// Each case must end in -32602 before a handler runs. None gets as far as the identity check with
// a thread id: the number 42 is refused while the caller is being read.
TEST(Dispatcher, ToolCallErrors) {
  Rows rows;
  Dispatcher d({rows.Make(), [] { return StateWithEnded(kThread); }});
  struct Case {
    const char* name;
    std::string params;
    std::string message;
  };
  // The fifth case has two faults, an unknown name and a number for text. The answer is about the
  // number, which pins the order: arguments are decoded before the name is looked up.
  const std::vector<Case> cases = {
      {"unknown tool", R"({"name":"nope"})", "no tool named nope"},
      {"a tool name matches exactly", R"({"name":"Step"})", "no tool named Step"},
      {"a number thread id", R"({"name":"step","_meta":{"threadId":42}})",
       "Codex transport thread identity must be a nonempty UUID"},
      {"conflicts as a string", R"({"name":"step","arguments":{"conflicts":"adr-1"}})",
       "bad params: json: cannot unmarshal string into Go struct field ToolArgs.arguments.conflicts "
       "of type []string"},
      {"text as a number, unknown tool name too", R"({"name":"nope","arguments":{"text":5}})",
       "bad params: json: cannot unmarshal number into Go struct field ToolArgs.arguments.text of "
       "type string"},
      {"_meta not an object", R"({"name":"step","_meta":[1]})", "invalid MCP metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchReply r = d(Req("tools/call", c.params));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, -32602);
    EXPECT_TRUE(HasPrefix(r.error->message, c.message)) << r.error->message;
  }
  EXPECT_TRUE(rows.callers.empty()) << "no handler ran";
}

// The arguments fail the shared decoding in both calls to this row, yet its handler runs, because
// the row sets own_arguments. Its failure comes back as a tool result, not a protocol error.
TEST(Dispatcher, ARowThatReadsItsOwnArgumentsGetsThemWhateverTheirKinds) {
  std::vector<std::string> seen;
  std::vector<std::string> sessions;
  std::vector<ToolRow> rows = Rows().Make();
  rows.push_back(ToolRow{"own", [] { return StandInToolSchema("own"); }, Stale::kNone, false,
                         [&](const ToolCall& c) -> Result<std::string> {
                           seen.emplace_back(c.params);
                           sessions.push_back(c.args.session);
                           return Fail(Code::kFailedPrecondition, "read it myself");
                         },
                         true});
  Dispatcher d({rows, nullptr});
  // In the first, title is a number but the arguments are still an object, so ses_1 is rescued. In
  // the second they are an array, and the handler sees an empty session.
  for (const std::string params : {R"({"name":"own","arguments":{"title":5,"session":"ses_1"}})",
                                   R"({"name":"own","arguments":[1]})"}) {
    SCOPED_TRACE(params);
    DispatchReply r = d(Req("tools/call", params));
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_TRUE(IsError(r));
    EXPECT_EQ(Text(r), "read it myself");
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(sessions, (std::vector<std::string>{"ses_1", ""}));
  // Other rows still answer a wrong kind as the protocol error.
  DispatchReply other = d(Req("tools/call", R"({"name":"pin","arguments":{"title":5}})"));
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->code, -32602);
}

// A call with a Codex thread id is checked against the state before its tool is looked up. A
// refusal is a tool result with isError, so r.error stays empty in each case.
TEST(Dispatcher, TheCodexCallerCheckRunsBeforeEveryTool) {
  // A thread the state does not know. That alone is no ground for refusal: the fourth case uses it
  // and the tool runs.
  const std::string live = "0199a213-81c0-7800-8aa1-bbab2a035a99";
  Rows rows;
  Dispatcher d({rows.Make(), [] { return StateWithEnded(kThread); }});
  const std::string other_id = registry::SessionID("mac_test", "codex", live);
  struct Case {
    const char* name;
    std::string params;
    std::string refusal;  // empty: the tool runs
  };
  // The first two name a session other than the transport's, and the third uses the ended thread.
  // The last has no Codex thread, so caller.native is empty and the check is skipped although the
  // call names ses_1.
  const std::vector<Case> cases = {
      {"another session named", R"({"name":"pin","arguments":{"session":"ses_000000000000"},)"
                                R"("_meta":{"threadId":")" + live + R"("}})",
       "Kesh refused Codex caller identity: transport_conflict"},
      {"a tool that does not exist is refused first",
       R"({"name":"nope","arguments":{"session":"ses_1"},"_meta":{"threadId":")" + live + R"("}})",
       "Kesh refused Codex caller identity: transport_conflict"},
      {"an ended transport session",
       R"({"name":"step","_meta":{"sessionId":")" + std::string(kThread) + R"("}})",
       "Kesh refused Codex caller identity: transport_ended"},
      {"the same session named", R"({"name":"step","arguments":{"session":")" + other_id +
                                    R"("},"_meta":{"threadId":")" + live + R"("}})",
       ""},
      {"a Claude Code call skips the check",
       R"({"name":"step","arguments":{"session":"ses_1"},"_meta":{"claudecode/toolUseId":"toolu_1"}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchReply r = d(Req("tools/call", c.params));
    ASSERT_FALSE(r.error) << r.error->message;
    if (c.refusal.empty()) {
      EXPECT_FALSE(IsError(r));
    } else {
      EXPECT_TRUE(IsError(r));
      EXPECT_EQ(Text(r), c.refusal);
    }
  }
  ASSERT_EQ(rows.callers.size(), 2u);
  EXPECT_EQ(rows.callers[0].native, live);
  EXPECT_TRUE(rows.callers[0].mcp);
  EXPECT_EQ(rows.callers[1].toolUseID, "toolu_1");
  EXPECT_TRUE(rows.callers[1].mcp);
}

// Plays a build replaced on disk: a temporary file stands for the running program. Its stamp has
// to be taken before the rewrite, because staleness is a difference between that stamp and the
// file as it is now.
TEST(Dispatcher, StaleWordsGoWhereEachRowSays) {
  testing::TempDir dir;
  const std::string exe = dir.Sub("kesh");
  testing::WriteFile(exe, "old build");
  SetSelfStampForTests(StampOf(exe));
  Rows rows;
  Dispatcher d({rows.Make(), nullptr});
  auto call = [&](std::string_view tool, bool fail) {
    return d(Req("tools/call", R"({"name":")" + std::string(tool) + R"(","arguments":{"text":")" +
                                   (fail ? "fail" : "go") + R"("}})"));
  };
  // Current: no words anywhere.
  EXPECT_EQ(Text(call("pin", false)), "pin done");
  EXPECT_EQ(Text(call("announce", false)), "announce done");

  testing::WriteFile(exe, "a newer build");
  ASSERT_TRUE(IsStaleBinary());
  // Read after the rewrite, as the words are empty while the build is current.
  const std::string prefix = StaleBinaryPrefix();
  ASSERT_TRUE(HasPrefix(prefix, "(this tool is running an older Kesh than the one on disk"));
  ASSERT_TRUE(HasSuffix(prefix, ")\n"));
  struct Case {
    std::string_view tool;
    bool fail;
    std::string want;
  };
  // The failing rows show the difference between the two prefix kinds: step, with kPrefixBeforeOk,
  // fails without the prefix, and pin, with kPrefixAlways, keeps it. The note of announce follows
  // a success and is left off a failure.
  const std::vector<Case> cases = {
      {"step", false, prefix + "step done"},   {"step", true, "step failed"},
      {"pin", false, prefix + "pin done"},     {"pin", true, prefix + "pin failed"},
      {"announce", false, "announce done" + StaleBinaryNote()},
      {"announce", true, "announce failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.fail ? " failing" : ""));
    DispatchReply r = call(c.tool, c.fail);
    EXPECT_EQ(IsError(r), c.fail);
    EXPECT_EQ(Text(r), c.want);
  }
  DispatchReply id = call("identify", false);
  EXPECT_EQ(Text(id), "identify done") << "identify carries no stale words";
  DispatchReply refused = call("identify", true);
  ASSERT_TRUE(refused.error) << "identify's failures are protocol errors";
  EXPECT_EQ(refused.error->message, "identify failed");

  // The reason is remembered and quoted by later prefixes, so it is cleared with an empty string
  // after the check.
  NoteReloadFailure("exec format error");
  EXPECT_NE(StaleBinaryPrefix().find(" The automatic reload was tried and failed (exec format "
                                     "error), so this tool will keep running the older build "
                                     "until the session ends.\n"),
            std::string::npos);
  NoteReloadFailure("");
  ::unlink(exe.c_str());
  EXPECT_FALSE(IsStaleBinary()) << "a file that cannot be read is not stale";
  // An empty stamp leaves nothing to compare, so the build counts as current; it also clears the
  // stamp for the tests that follow.
  SetSelfStampForTests({});
  EXPECT_FALSE(IsStaleBinary());
}

// Descriptors are built anew for each request, so comparing two whole replies shows that building
// them is repeatable. The names must come in table order, not sorted.
TEST(Dispatcher, ToolsListGivesEveryRowInOrderAndTwoListsAreEqual) {
  Rows rows;
  Dispatcher d({rows.Make(), nullptr});
  DispatchReply a = d(Req("tools/list")), b = d(Req("tools/list"));
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result, b.result);
  auto doc = json::Document::Parse(*a.result);
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  for (size_t i = 0; i < doc->root().Get("tools").size(); ++i) {
    names.emplace_back(*doc->root().Get("tools").At(i).Get("name").String());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"identify", "announce", "step", "pin"}));
}

// Reads each descriptor back as JSON and holds it against a list written out here, so a property
// added to or dropped from a tool has to be changed here too.
TEST(Descriptors, SchemasKeepTheirRules) {
  struct Case {
    std::string json;
    std::string name;
    std::vector<std::string> required;  // empty: no required key at all
    std::vector<std::string> props;
  };
  const std::vector<Case> cases = {
      {IdentifyToolSchema(), "identify", {"agent"}, {"agent"}},
      {AnnounceToolSchema(), "announce", {"kind", "ref"},
       {"agent", "conflicts", "for", "kind", "ref", "summary", "supersedes", "title", "version",
        "what", "why"}},
      {StepToolSchema(), "step", {},
       {"commit", "done", "eta", "for", "milestone", "part", "plan", "serving", "state", "text"}},
      {VerdictToolSchema(), "verdict", {"output", "verdict"}, {"by", "note", "output", "verdict"}},
      {ReplyToolSchema(), "reply", {"message", "text"}, {"message", "text"}},
      {FlowchartToolSchema(), "flowchart", {"agent", "file"}, {"agent", "file"}},
      {PinToolSchema(), "pin", {"words"}, {"ends", "repository", "words"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::Document::Parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    json::Value root = doc->root();
    EXPECT_EQ(root.Get("name").String(), c.name);
    EXPECT_FALSE(root.Get("description").String().value_or("").empty());
    json::Value schema = root.Get("inputSchema");
    EXPECT_EQ(schema.Get("type").String(), "object");
    if (c.required.empty()) {
      EXPECT_FALSE(schema.GetExact("required").valid());
    } else {
      std::vector<std::string> req;
      for (size_t i = 0; i < schema.Get("required").size(); ++i) {
        req.emplace_back(*schema.Get("required").At(i).String());
      }
      EXPECT_EQ(req, c.required);
    }
    std::vector<std::string> props;
    json::Value p = schema.Get("properties");
    for (const std::string& name : c.props) {
      json::Value one = p.GetExact(name);
      ASSERT_TRUE(one.valid()) << name;
      EXPECT_FALSE(one.Get("description").String().value_or("").empty()) << name;
      const bool list = name == "conflicts";
      EXPECT_EQ(one.Get("type").String(), list ? "array" : "string") << name;
      if (list) {
        EXPECT_EQ(one.Get("items").Get("type").String(), "string");
      }
    }
    // With each expected name found above, an equal count proves that there is no property beyond
    // them.
    EXPECT_EQ(p.size(), c.props.size());
  }
  auto step = json::Document::Parse(StepToolSchema());
  const std::string plan(*step->root().Get("inputSchema").Get("properties").Get("plan").Get("description").String());
  // The middle part comes from PlanRules, so this also fails when the rules change their wording,
  // or when a full stop is added at their end and doubles up.
  EXPECT_EQ(plan,
            "declare a plan: one part per line: a short key (letters, digits, . - _; up to 24 "
            "characters), then the words of the part. Blank lines and lines starting with # are "
            "ignored; at most 40 parts. A plan that breaks a rule is refused and nothing is "
            "recorded.");
  EXPECT_NE(AnnounceToolSchema().find(
                R"("enum":["document","report","pr","commit","file"])"),
            std::string::npos);
  EXPECT_NE(PinToolSchema().find("(remote:github.com/owner/name)"), std::string::npos);
  // The whole text is compared, which fixes the key order as well: name was added first and still
  // comes last.
  EXPECT_EQ(StandInToolSchema("work"),
            R"({"description":"`work` is not built into this Kesh yet. Nothing was recorded.",)"
            R"("inputSchema":{"properties":{},"type":"object"},"name":"work"})");
}

TEST(ToolChecks, StepRulesAndVerdictMapping) {
  struct StepCase {
    const char* name;
    ToolArgs args;
    std::string fail;  // the sentence, or empty
    std::string tail_start;
    bool part_kept = false, commit_kept = false;
  };
  ToolArgs plan_and_part;
  plan_and_part.plan = "a one";
  plan_and_part.part = "a";
  ToolArgs done;
  // `commit` is kept with `done`, while `part` is dropped; with `text` it is the other way round.
  done.done = "tests";
  done.commit = "abc";
  done.part = "p";
  ToolArgs eta;
  eta.eta = "+20m";
  ToolArgs only_part;
  only_part.part = "a";
  ToolArgs blanks;
  // Spaces and tabs alone count as nothing said, so this gets the same refusal as a part on its
  // own.
  blanks.text = "  ";
  blanks.plan = " \t";
  ToolArgs text;
  text.text = " tracing ";
  text.part = "a";
  text.commit = "abc";
  const std::vector<StepCase> cases = {
      {"plan drops part", plan_and_part, "", "To tick a part, put `Kesh-Part: <key>`"},
      {"done carries commit", done, "", "A worded tick shows as \"stated · seen\"", false, true},
      {"eta alone", eta, "", "Call it again when the work changes phase."},
      {"only part", only_part, "step needs one line saying what you are doing now (or `plan`, or `done`)", ""},
      {"blanks", blanks, "step needs one line saying what you are doing now (or `plan`, or `done`)", ""},
      {"text keeps part, not commit", text, "", "Call it again", true, false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StepFromArgs(c.args);
    if (!c.fail.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.fail);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(HasPrefix(r->tail, c.tail_start)) << r->tail;
    EXPECT_EQ(!r->req.part.empty(), c.part_kept);
    EXPECT_EQ(!r->req.commit.empty(), c.commit_kept);
    EXPECT_EQ(r->req.text, c.args.text) << "values travel untrimmed";
  }

  struct VerdictCase {
    VerdictArgs args;
    std::vector<std::string> argv;  // empty: refused
  };
  // The values fill VerdictArgs by position: output, verdict, by, note. A by or note of blanks
  // adds no flag, while " ana " goes through with its spaces. The verdict must match exactly, so a
  // capital letter or a leading space is refused; `changes` is taken too, though the tool's schema
  // offers `changes-requested`.
  const std::vector<VerdictCase> verdicts = {
      {{"out_1", "approved", "", ""}, {"out_1", "--approved"}},
      {{"out_1", "changes", " ana ", "  "}, {"out_1", "--changes", "--by", " ana "}},
      {{"out_1", "changes-requested", "  ", "fix it"}, {"out_1", "--changes", "--note", "fix it"}},
      {{"out_1", "Approved", "", ""}, {}},
      {{"out_1", " approved", "", ""}, {}},
  };
  for (const VerdictCase& c : verdicts) {
    SCOPED_TRACE(c.args.verdict);
    auto r = VerdictArgv(c.args);
    if (c.argv.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                "verdict must be `approved` or `changes-requested` — they mean opposite things "
                "for the queue");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.argv);
    }
  }
  // Wrong kinds must carry kErrBadParams, since the dispatcher looks for that mark to answer with
  // -32602 where it would otherwise give a tool error.
  auto pin = SecondArgs<PinParams>(R"({"name":"pin","arguments":{"words":5}})");
  ASSERT_FALSE(pin);
  EXPECT_TRUE(Is(pin.error(), kErrBadParams));
  EXPECT_TRUE(HasPrefix(pin.error().text(), "bad params: ")) << pin.error().text();
  EXPECT_EQ(StepText("said", "tail.", ""),
            "said\nIt shows on the agent page, beside what Kesh observes. tail.");
  EXPECT_EQ(StepText("said", "tail.", "nudge"),
            "said\nIt shows on the agent page, beside what Kesh observes. tail.\nnudge");
}

}  // namespace
}  // namespace kesh::mcp
