/*
 * Pins the wire form of the command records in both directions. Replies are built as structs,
 * written through ReplyLine and compared with whole JSON strings, so a changed key order, omit
 * flag or default in a record shows up as a failed case. Requests go the other way, through
 * DecodeLine, and are compared member by member. Two helpers, Line and ErrOf, turn a Result into a
 * plain value so that cases can sit in tables, and record a failure when the Result is not the
 * expected kind.
 */
#include "wire/commands/agents.h"
#include "wire/commands/ask.h"
#include "wire/commands/board.h"
#include "wire/commands/receipts.h"
#include "wire/commands/result.h"
#include "wire/commands/side.h"

#include <gtest/gtest.h>

#include "wire/lines.h"

namespace kesh::wire {
namespace {

// The half second is there on purpose: the expected text ends in 09:30:00Z, so a written time must
// drop the fraction and not round up to 09:30:01Z.
const Time kT = FromCivil(2026, 5, 1, 9, 30, 0, 500'000'000);

// Writes a record as a reply line. A failed write is recorded and gives an empty string, which
// then fails the comparison as well while the other cases still run. With the default empty id the
// record keeps its own.
template <class T>
std::string Line(const T& v, const RequestID& id = {}) {
  Result<std::string> got = ReplyLine(v, id);
  // The streamed error text is evaluated only when the expectation fails, so error() is not called
  // on a good result.
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::string();
}

TEST(CommandRecords, RepliesWriteTheirKeysInOrderAndOmitTheEmptyOnes) {
  WorkspaceRepository repo{.id = "git:/r/a", .name = "a", .fact = "a git checkout"};
  WorkspaceRefusal refusal{.in = "workspaces", .index = 1, .kind = "unknown_repository",
                           .sentence = "no such repository"};
  AskResult ask;
  ask.at = kT;
  // Already the default, but spelled out because the expected line must still hold "mission":"",
  // while the empty agent, session and receipt disappear.
  ask.mission = "";
  ask.error = "this daemon does not deliver messages";
  // Sets every omittable member except error, to pin where each key falls in the line.
  AskResult sent;
  sent.at = kT;
  sent.ok = true;
  sent.agent = "solo";
  sent.session = "ses_1";
  sent.agent_id = "agt_solo@main";
  sent.delivered = true;
  sent.receipt = "delivered";
  sent.channel = "socket";
  sent.thread = "kept";
  struct Case {
    std::string got, want;
  };
  // The array is filled before the loop below starts, so write failures are reported ahead of
  // mismatches. Pairs of cases show the two ways of handling an empty list: WorkspaceChecked
  // writes "refusals":[], while WorkspaceRefused leaves the key out.
  const Case cases[] = {
      {Line(CommandResult{.id = "q1", .verb = "team_leave", .ok = true}),
       R"({"type":"command_result","id":"q1","verb":"team_leave","ok":true})"},
      {Line(CommandResult{.id = "q2", .verb = "workspace_apply", .ok = true, .keys = {"w1", "w2"}}),
       R"({"type":"command_result","id":"q2","verb":"workspace_apply","ok":true,"keys":["w1","w2"]})"},
      {Line(WorkspaceChecked{}), R"({"type":"workspace_checked","refusals":[]})"},
      {Line(WorkspaceChecked{.refusals = {refusal},
                             .sentence = "1 would be refused",
                             .picks = {{.in = "added", .index = 0, .id = "git:/r/a",
                                        .reason = "its only repository"}},
                             .receipt = "would save 1 workspace"}),
       R"({"type":"workspace_checked","refusals":[{"in":"workspaces","index":1,)"
       R"("kind":"unknown_repository","sentence":"no such repository"}],)"
       R"("sentence":"1 would be refused","picks":[{"in":"added","index":0,"id":"git:/r/a",)"
       R"("reason":"its only repository"}],"receipt":"would save 1 workspace"})"},
      {Line(WorkspaceRefused{.request = "workspace_save", .sentence = "Kesh could not save your workspaces."}),
       R"({"type":"workspace_refused","request":"workspace_save","sentence":"Kesh could not save your workspaces."})"},
      {Line(WorkspaceRefused{.request = "workspace_apply", .sentence = "Nothing was saved.",
                             .refusals = {refusal}}),
       R"({"type":"workspace_refused","request":"workspace_apply","sentence":"Nothing was saved.",)"
       R"("refusals":[{"in":"workspaces","index":1,"kind":"unknown_repository","sentence":"no such repository"}]})"},
      {Line(FolderChecked{.sentence = "Type the path of a git checkout."}),
       R"({"type":"folder_checked","ok":false,"sentence":"Type the path of a git checkout."})"},
      {Line(FolderChecked{.ok = true, .sentence = "ok", .repository = repo}),
       R"({"type":"folder_checked","ok":true,"sentence":"ok","repository":)"
       R"({"id":"git:/r/a","name":"a","fact":"a git checkout"}})"},
      {Line(TeamRefused{.request = "team_join", .sentence = "this daemon does not do teams"}),
       R"({"type":"team_refused","request":"team_join","sentence":"this daemon does not do teams"})"},
      {Line(TeamInviteResult{.login = "ana", .sentence = "sent"}),
       R"({"type":"invite_result","ok":false,"login":"ana","sentence":"sent"})"},
      {Line(ask),
       R"({"type":"ask_result","at":"2026-05-01T09:30:00Z","ok":false,"mission":"",)"
       R"("delivered":false,"error":"this daemon does not deliver messages"})"},
      {Line(sent),
       R"({"type":"ask_result","at":"2026-05-01T09:30:00Z","ok":true,"mission":"","agent":"solo",)"
       R"("session":"ses_1","agent_id":"agt_solo@main","delivered":true,"receipt":"delivered",)"
       R"("channel":"socket","thread":"kept"})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want);
}

TEST(CommandRecords, ReplyLineEchoesANonEmptyRequestId) {
  // The record starts with its own id, "mine", so the two calls can tell replacing from keeping:
  // "q9" takes its place in the line, and an empty id leaves it alone.
  TeamRefused own{.request = "team_join", .sentence = "no", .correlated = {"mine"}};
  EXPECT_EQ(Line(own, "q9"), R"({"type":"team_refused","request":"team_join","sentence":"no","id":"q9"})");
  EXPECT_EQ(Line(own, ""), R"({"type":"team_refused","request":"team_join","sentence":"no","id":"mine"})");
  // A record without the correlation member keeps its own id.
  EXPECT_EQ(Line(CommandResult{.id = "q1", .verb = "v"}, "other"),
            R"({"type":"command_result","id":"q1","verb":"v","ok":false})");
}

TEST(CommandRecords, RequestsDecodeEveryMember) {
  // The input ends with a key named unknown, so this also pins that decoding passes over a key it
  // does not know and does not fail.
  Result<WorkspaceRequest> ws = DecodeLine<WorkspaceRequest>(
      R"({"type":"workspace_apply","id":"q1","check":true,"picks":true,)"
      R"("workspaces":[{"key":"w1","name":"Home","repositories":["git:/a"],"pick":"sg:2"}],)"
      R"("remove":["w0"],"added":[{"id":"git:/b","path":"/b"}],)"
      R"("mirror":{"store":"github","target":"o/n"},"path":"/c","unknown":1})");
  // This must be an ASSERT: the lines below dereference the result, which holds no record after a
  // failed decode.
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->type, "workspace_apply");
  EXPECT_EQ(ws->id, RequestID("q1"));
  EXPECT_TRUE(ws->check);
  EXPECT_TRUE(ws->picks);
  // The size is asserted before element 0 is read, since indexing an empty vector is undefined.
  ASSERT_EQ(ws->workspaces.size(), 1u);
  EXPECT_EQ(ws->workspaces[0],
            (WorkspaceApplyEntry{.key = "w1", .name = "Home", .repositories = {"git:/a"}, .pick = "sg:2"}));
  EXPECT_EQ(ws->remove, std::vector<std::string>{"w0"});
  ASSERT_EQ(ws->added.size(), 1u);
  EXPECT_EQ(ws->added[0], (WorkspaceAddedFolder{.id = "git:/b", .path = "/b"}));
  EXPECT_EQ(ws->mirror, (WorkspaceMirror{.store = "github", .target = "o/n"}));
  EXPECT_EQ(ws->path, "/c");

  // A present false is kept apart from an absent flag.
  Result<TeamRequest> team = DecodeLine<TeamRequest>(R"({"type":"team_plan_hide","hide":false,"id":"q2"})");
  ASSERT_TRUE(team) << team.error().text();
  EXPECT_EQ(team->hide, std::optional<bool>(false));
  EXPECT_FALSE(team->on.has_value());
  // The id sits at the top level of the JSON yet lands in the correlated member, the decoding side
  // of the inlining.
  EXPECT_EQ(team->correlated.id, RequestID("q2"));

  Result<Ask> ask = DecodeLine<Ask>(
      R"({"type":"ask","agent_id":"agt_a","text":"hi","mode":"send",)"
      R"("refs":[{"kind":"attachment","origin":"/o/x.txt"},{"kind":"path","path":"main.go"}],"id":"q3"})");
  ASSERT_TRUE(ask) << ask.error().text();
  // Each ref leaves out one key, origin or path, and the missing one must decode to an empty
  // string for the comparison to hold.
  EXPECT_EQ(ask->refs, (std::vector<AskRef>{{.kind = "attachment", .origin = "/o/x.txt"},
                                             {.kind = "path", .path = "main.go"}}));
  EXPECT_EQ(ask->correlated.id, RequestID("q3"));
}

// Takes the error out of a decode that should fail. If it succeeds, the failure is recorded and an
// internal error is returned, because there is no error to read; its code also differs from the
// one the caller expects.
template <class T>
Error ErrOf(const Result<T>& r) {
  EXPECT_FALSE(r);
  return r ? Error(Code::kInternal, "decoded") : r.error();
}

TEST(CommandRecords, AMemberOfTheWrongKindFailsNamingIt) {
  struct Case {
    Error got;
    const char* member;
  };
  // A string where a bool belongs, a string where a list belongs, and a number inside a list
  // element. The last shows that the error names the path to a nested member, not just the outer
  // one.
  const Case cases[] = {
      {ErrOf(DecodeLine<WorkspaceRequest>(R"({"type":"workspace_apply","check":"yes"})")),
       "WorkspaceRequest.check"},
      {ErrOf(DecodeLine<TeamRequest>(R"({"type":"team_create","repos":"a"})")), "TeamRequest.repos"},
      {ErrOf(DecodeLine<Ask>(R"({"type":"ask","refs":[{"kind":3}]})")), "refs.kind"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.got.code(), Code::kInvalidArgument);
    // Looks for the member name anywhere in the text, so the rest of the wording can change
    // freely.
    EXPECT_NE(tc.got.text().find(tc.member), std::string::npos) << tc.got.text();
  }
}

TEST(CommandRecords, TheCommandRepliesWriteTheirKeysInOrder) {
  const Time t = FromCivil(2026, 5, 1, 9, 30, 0);
  WorkFoldResult fold;
  fold.ok = true;
  fold.suggestion = 2;
  fold.into = "T1";
  fold.folded = {"T2"};
  // The first move leaves to and reason empty and the second fills them, so one line shows the
  // keys both dropped and written.
  fold.moved = {{.task = "T3", .from = "doing"}, {.task = "T4", .from = "a", .to = "b", .reason = "r"}};
  fold.sentence = "folded";
  ReceiptsResult receipts;
  receipts.at = t;
  // Copied before any entry is added, so the original stays empty and pins that no receipts are
  // written as {} and not left out.
  ReceiptsResult one = receipts;
  // The result is raw JSON and must appear in the line as a nested object, not as a quoted string.
  one.receipts["c1"] = ReceiptEntry{.verb = "rules", .outcome = "applied", .at = t,
                                    .result = json::Raw{R"({"type":"rules_result"})"}};
  // No result but expired set, the reverse of c1: each entry must write only the one of those two
  // keys that it has.
  one.receipts["c2"] = ReceiptEntry{.verb = "ask", .outcome = "applied", .at = t, .expired = true};
  struct Case {
    std::string got, want;
  };
  // The last case pins an order unlike the others: forgot comes before type.
  const Case cases[] = {
      // An agent id that is not known is written, as null.
      {Line(TrackAgentResult{.name = "scout", .detail = "d", .at = t}, "q1"),
       R"({"type":"track_agent_result","ok":false,"name":"scout","created":false,"agent_id":null,"detail":"d","at":"2026-05-01T09:30:00Z","id":"q1"})"},
      {Line(TrackAgentResult{.ok = true, .name = "scout", .wrote = "agents.toml", .created = true,
                             .agent_id = "agt_1", .detail = "d", .at = t}),
       R"({"type":"track_agent_result","ok":true,"name":"scout","wrote":"agents.toml","created":true,"agent_id":"agt_1","detail":"d","at":"2026-05-01T09:30:00Z"})"},
      {Line(fold, "q2"),
       R"({"type":"work_fold_result","ok":true,"suggestion":2,"into":"T1","folded":["T2"],"moved":[{"task":"T3","from":"doing"},{"task":"T4","from":"a","to":"b","reason":"r"}],"sentence":"folded","id":"q2"})"},
      {Line(MarkReadResult{.at = t, .agent = "solo"}),
       R"({"type":"mark_read_result","at":"2026-05-01T09:30:00Z","ok":false,"agent":"solo","unread":0})"},
      {Line(receipts, "q3"), R"({"type":"receipts_result","at":"2026-05-01T09:30:00Z","receipts":{},"id":"q3"})"},
      {Line(one),
       R"({"type":"receipts_result","at":"2026-05-01T09:30:00Z","receipts":{"c1":{"verb":"rules","outcome":"applied","at":"2026-05-01T09:30:00Z","result":{"type":"rules_result"}},"c2":{"verb":"ask","outcome":"applied","at":"2026-05-01T09:30:00Z","expired":true}}})"},
      // Not a command: no id to echo.
      {Line(AssignMissionResult{.session = "s", .title = "t", .detail = "d", .at = t}, "q4"),
       R"({"type":"assign_mission_result","ok":false,"session":"s","title":"t","detail":"d","at":"2026-05-01T09:30:00Z"})"},
      {Line(AcceptLossResult{.forgot = 3}), R"({"forgot":3,"type":"accept_loss_result"})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want);
}

TEST(CommandRecords, TheUpkeepReportReadsItsSpendByModel) {
  Result<UpkeepSpent> got = DecodeLine<UpkeepSpent>(
      R"({"type":"upkeep_spent","session":"s1","spent":{"m":{"input_tokens":1,"output_tokens":4}}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->session, "s1");
  // at() throws when the model key is missing, which fails the test, where operator[] would
  // quietly add an empty entry.
  EXPECT_EQ(got->spent.at("m"), (UpkeepUsage{.input_tokens = 1, .output_tokens = 4}));
}

}  // namespace
}  // namespace kesh::wire
