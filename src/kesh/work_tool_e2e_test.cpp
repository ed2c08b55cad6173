// The `work` tool through the real `kesh mcp` over stdio: sessions of one
// agent see, claim, renew, end and ask about tasks of a real work.db, and
// every call that changed the board — and only such a call — pokes the
// socket at the state folder's path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/work_sessions.h"
#include "cli/common/testing/mcp_session.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// The repository key given to tasks and claims that the tests write straight into the store.
constexpr const char* kToolRepo = "remote:github.com/octo/app";

// The daemon's socket, listened on by the test: counts the poke lines of
// the connections already made when asked. The poke is written before the
// tool's reply, so once a reply is read its poke is in the accept queue.
class PokeCounter {
 public:
  // Has to be built before the calls whose pokes are counted, since a connection made with no
  // listener is lost to it. The folder of path must already exist, because bind makes the socket
  // file but not its parent; the tests open the store in the state folder first.
  explicit PokeCounter(const std::string& path) {
    // Non-blocking, so that accept4 in Count returns at once when no connection is queued instead
    // of waiting for one.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    // Connections wait in this backlog between two calls of Count, as nothing accepts them in the
    // meantime.
    EXPECT_EQ(::listen(fd_, 64), 0);
  }
  ~PokeCounter() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  PokeCounter(const PokeCounter&) = delete;
  PokeCounter& operator=(const PokeCounter&) = delete;

  // The poke lines received so far, in all.
  int Count() {
    // Drains the accept queue and adds to a running total, so the expected figures grow through a
    // test: 1 after a claim, 2 after the completion that follows. To check that a call did not
    // poke, a test expects the earlier figure again.
    for (;;) {
      // The accepted socket does not inherit the listener's non-blocking flag on Linux, so the
      // reads below wait until the peer closes its end. That way a connection's text is complete
      // before it is searched.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string got;
      char buf[256];
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      // Searched after the reading ends, because a line may be split across two reads. A
      // connection that carried two poke lines counts as two.
      for (size_t at = got.find("{\"type\":\"poke\"}\n"); at != std::string::npos;
           at = got.find("{\"type\":\"poke\"}\n", at + 1))
        ++count_;
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

// Sessions of fenlow working in repo, as the registry records them.
void FenlowSessions(const Home& h, const std::string& repo, const std::vector<std::string>& ids) {
  std::vector<testing_work::BoundSession> sessions;
  for (const std::string& id : ids) sessions.push_back({.agent = "fenlow", .session = id});
  testing_work::RecordBoundSessions(h, repo, sessions);
}

// Opens the work.db that the tool uses, making the state folder if need be. The result of mkdir is
// ignored because the folder already exists on a later call. A failed open is recorded as a test
// failure and gives null, so callers assert the pointer before using it.
std::unique_ptr<work::SQLite> OpenToolStore(const Home& h) {
  ::mkdir(h.state().c_str(), 0700);
  auto s = work::SQLite::Open(h.state() + "/work.db");
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Files a task directly in the store, without the tool and so without a poke from it. An empty
// add_to files a task of its own; "T-2" files the text as an addendum to T-2. Returns the id, or
// an empty string on failure, which the callers' comparisons with "T-1" and the like then catch.
std::string FileToolTask(work::SQLite& s, const std::string& title, const std::string& agent,
                         const std::string& add_to = "") {
  work::Draft d;
  d.Title = title;
  d.Summary = "It reads better.";
  d.Assignment = agent;
  d.Repository = kToolRepo;
  d.BySession = "ses_filer";
  // The title doubles as the idempotency key, so tasks meant to be separate need different titles.
  d.IdempotencyKey = title;
  d.AddTo = add_to;
  auto t = s.Create(Context::Background(), d);
  EXPECT_TRUE(t) << t.error().text();
  return t ? t->ID : std::string();
}

// T-1, fenlow's continuation with a checkpoint on fix/x; T-2, fenlow's,
// with two addenda; T-3, scribe's.
void SeedThreeTasks(const Home& h) {
  // The ids follow the order of filing, which the assertions pin because later calls name tasks by
  // id. The two addenda take no number of their own: the next task filed in the tests is T-4. An
  // ASSERT that fails here ends this helper but not the test that called it.
  std::unique_ptr<work::SQLite> s = OpenToolStore(h);
  ASSERT_TRUE(s);
  ASSERT_EQ(FileToolTask(*s, "Fix the export", "fenlow"), "T-1");
  ASSERT_EQ(FileToolTask(*s, "Tidy the import", "fenlow"), "T-2");
  ASSERT_EQ(FileToolTask(*s, "Proofread the guide", "scribe"), "T-3");
  FileToolTask(*s, "Also the CSV import", "fenlow", "T-2");
  FileToolTask(*s, "Also the JSON import", "fenlow", "T-2");
  // T-1 is claimed and then handed off by the same session, which leaves it unheld but with a
  // checkpoint. That is why it is later listed as a continuation and can be claimed by another
  // session.
  work::ClaimReq c;
  c.Task = "T-1";
  c.Repository = kToolRepo;
  c.Session = "ses_00000000a1d0";
  c.Agent = "fenlow";
  c.Capacity = "available";
  ASSERT_TRUE(s->Claim(Context::Background(), c));
  work::HandoffReq ho;
  ho.Task = "T-1";
  ho.Session = "ses_00000000a1d0";
  ho.Checkpoint = "notes/T-1.md";
  ho.Branch = "fix/x";
  ho.SHA = "0123456789ab";
  auto handed = s->Handoff(Context::Background(), ho);
  ASSERT_TRUE(handed) << handed.error().text();
  // Closed before the tests start `kesh mcp`, which opens the same database from its own process.
  ASSERT_TRUE(s->core().Close());
}

// Every row of the tables the work tool writes, as text.
std::string ToolStoreRows(const Home& h) {
  // Meant for comparing two snapshots: equal text means that no row of these tables was added,
  // removed or altered between them. The database is read by a separate sqlite3 process, so what
  // it sees is what was committed.
  std::string out;
  for (const char* table : {"tasks", "attempts", "events", "human_requests", "prepared_readings"}) {
    const testing::ProgramResult r =
        testing::RunProgram({"sqlite3", h.state() + "/work.db", std::string("SELECT * FROM ") + table},
                            {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    out += std::string(table) + ":\n" + r.out;
  }
  return out;
}

// Follows one session through listing, claiming, completing, failing and asking, with the poke
// total checked along the way. The steps build on one another: T-1 is completed before T-2 is
// claimed, and T-4 is claimed once T-2 has failed.
TEST(WorkToolE2E, AnAgentSeesClaimsEndsAndAsksThroughItsWorkTool) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  SeedThreeTasks(h);
  FenlowSessions(h, repo, {"ses_00000000f001"});
  PokeCounter pokes(h.socket());
  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));

  testing_mcp::ToolReply r = s.Call("work", R"({"action":"available"})");
  ASSERT_FALSE(r.isError) << r.line;
  // Two tasks out of three, since T-3 is assigned to scribe and this session is fenlow's.
  EXPECT_TRUE(r.text.starts_with("2 tasks, continuations first:\n  T-1  Fix the export  [continuation]\n")) << r.text;
  const size_t checkpoint =
      r.text.find("\n      checkpoint: notes/T-1.md — on fix/x@0123456789ab — read it before you start.\n");
  const size_t t2 = r.text.find("\n  T-2  Tidy the import\n      added since it was filed (2) — read these too:\n"
                                "      1. \"Also the CSV import\"");
  ASSERT_NE(checkpoint, std::string::npos) << r.text;
  ASSERT_NE(t2, std::string::npos) << r.text;
  // The checkpoint line has to stand before the T-2 entry, which places it under T-1.
  EXPECT_LT(checkpoint, t2) << r.text;
  EXPECT_NE(r.text.find("\n      2. \"Also the JSON import\""), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("T-3"), std::string::npos) << r.text;
  EXPECT_TRUE(r.text.ends_with("Take one with `work claim <id>`. The first is offered first for a reason."))
      << r.text;
  EXPECT_EQ(pokes.Count(), 0);

  // Filed after the listing, for the question below.
  {
    // Filed through the store, so it does not disturb the poke total, and after the listing, which
    // would otherwise have counted three tasks.
    std::unique_ptr<work::SQLite> store = OpenToolStore(h);
    ASSERT_TRUE(store);
    ASSERT_EQ(FileToolTask(*store, "Pick the date format", "fenlow"), "T-4");
    ASSERT_TRUE(store->core().Close());
  }

  // The action is sent with spaces around it and a capital letter, and must still be taken as
  // `claim`.
  r = s.Call("work", R"({"action":" Claim ","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(pokes.Count(), 1);

  // Taken after the claim, so that the refused heartbeat is compared with a held task. Had the
  // claim been renewed before the findings were checked, the rows would differ.
  const std::string held = ToolStoreRows(h);
  r = s.Call("work", R"({"action":"heartbeat","task":"T-1","findings_done":[9]})");
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("T-1 has no findings to tick off — findings_done is for a task")) << r.text;
  EXPECT_EQ(ToolStoreRows(h), held) << "nothing is renewed";
  EXPECT_EQ(pokes.Count(), 1);

  r = s.Call("work", R"({"action":"complete","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text,
            "T-1 is complete, and anything blocked behind it is released. Ask `work available` for what is next — "
            "or stop, stated, if there is nothing.");
  EXPECT_EQ(pokes.Count(), 2);

  ASSERT_FALSE(s.Call("work", R"({"action":"claim","task":"T-2"})").isError);
  r = s.Call("work", R"({"action":"fail","task":"T-2","reason":"the API was removed"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("T-2 is failed, with your reason recorded: the API was removed\n")) << r.text;
  // Two more than before: one for the claim of T-2 and one for its failure.
  EXPECT_EQ(pokes.Count(), 4);

  ASSERT_FALSE(s.Call("work", R"({"action":"claim","task":"T-4"})").isError);
  // A null `prepared` counts as not given, whereas an object there is refused, as the next test
  // shows. Recommending "b" marks that option alone in the reply.
  r = s.Call("work",
             R"({"action":"ask-human","task":"T-4","question":"Which date format?","kind":"one_of",)"
             R"("options":[{"id":"a","label":"ISO dates"},{"id":"b","label":"local dates"}],"recommended":["b"],)"
             R"("prepared":null})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("filed on T-4 as a one_of question, and your claim is released: \"Which date "
                                 "format?\"\nthe options, in your order:\n  a  ISO dates\n  b  local dates  (you "
                                 "recommend this one)\nIt waits for your owner to answer"))
      << r.text;
  EXPECT_TRUE(r.text.ends_with("Do not sit and wait. If they answer you some other way, record their words with "
                               "`work answer` as a relay."))
      << r.text;
  EXPECT_EQ(pokes.Count(), 6);

  // Asking released the claim, so this session no longer holds T-4. The refusal has to give the
  // open question as the reason, and the total stays at 6.
  r = s.Call("work", R"({"action":"heartbeat","task":"T-4"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text,
            "T-4 is waiting on a question you asked — if you already have the answer, record it first with `work "
            "answer`.");
  EXPECT_EQ(pokes.Count(), 6);
}

// The claim of T-2 comes first, so the refusals are tried on a board with a live claim and the
// totals start from one poke, not zero. The rows and the count are compared once after the loop,
// which covers the five cases together.
TEST(WorkToolE2E, RefusalsWriteNothingAndNeverPoke) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  SeedThreeTasks(h);
  FenlowSessions(h, repo, {"ses_00000000f001"});
  PokeCounter pokes(h.socket());
  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  ASSERT_FALSE(s.Call("work", R"({"action":"claim","task":"T-2"})").isError);
  ASSERT_EQ(pokes.Count(), 1);
  const std::string before = ToolStoreRows(h);

  struct Case {
    const char* args;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {R"({"action":"ask-human","task":"T-2","question":"Which?","prepared":{"decision":"x"}})",
       "`prepared` is not passed by hand any more: Mirel stores its reading with `work prepare`"},
      {R"({"action":"prepare","task":"T-2","prepared":{"decision":"x","why":"y"}})",
       "`prepared` has no `why` — its keys are `decision`, `context`, `reason`, `suggested`, each Mirel's words as "
       "written. Nothing was stored."},
      {R"({"action":"tidy"})",
       "`tidy` is not a work action. The actions are: available · claim · heartbeat · create · file · withdraw · "
       "ask-human · answer · reroute · fold · handoff · complete · fail · reserve · release · slots."},
      {R"({"action":"create","title":"New work","for":"scribe"})",
       "a work item needs a summary — one or two sentences written for your owner, and this one carries none."},
      {R"({"action":"create","title":"New work","for":"scribe","summary":"s","link_to":"issue 512"})",
       "link_to is \"issue 512\", and it should be an issue number like \"#512\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing_mcp::ToolReply r = s.Call("work", c.args);
    EXPECT_TRUE(r.isError) << r.line;
    EXPECT_TRUE(r.text.starts_with(c.starts)) << r.text;
  }
  EXPECT_EQ(ToolStoreRows(h), before);
  EXPECT_EQ(pokes.Count(), 1);
}

// Covers three filings: a `create` sent twice, one blocked by open work, and an addendum to a task
// whose holder is not in the registry.
TEST(WorkToolE2E, ASessionFilesWorkOnceAndAHolderUnknownToKeshIsReported) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  SeedThreeTasks(h);
  FenlowSessions(h, repo, {"ses_00000000f001"});
  {
    // T-2 held by a session the registry has no record of.
    std::unique_ptr<work::SQLite> store = OpenToolStore(h);
    // The claim is written through the store because ses_00000000dead is not among the sessions
    // recorded above, and that is what the addendum at the end depends on.
    ASSERT_TRUE(store);
    work::ClaimReq c;
    c.Task = "T-2";
    c.Repository = kToolRepo;
    c.Session = "ses_00000000dead";
    c.Agent = "fenlow";
    ASSERT_TRUE(store->Claim(Context::Background(), c));
    ASSERT_TRUE(store->core().Close());
  }
  PokeCounter pokes(h.socket());
  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));

  const std::string create =
      R"({"action":"create","for":"scribe","title":"Import settles on UTF-8","summary":"Files import the same )"
      R"(way on every machine.","instruction":"file it for scribe"})";
  testing_mcp::ToolReply r = s.Call("work", create);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("created T-4 for scribe (sponsor: ")) << r.text;
  // Filed on the owner's words: a session's own filing would become a draft.
  EXPECT_TRUE(r.text.ends_with("). It is ready, and waits for a session of scribe. Nothing else is needed from you: "
                               "the work now exists outside this conversation. Filed at once on your owner's words, "
                               "recorded as a RELAY carried by ses_00000000f001."))
      << r.text;
  // Taken between the two identical calls. Equal rows afterwards mean that the retry made no
  // second task and recorded no further event.
  const std::string rows = ToolStoreRows(h);
  testing_mcp::ToolReply again = s.Call("work", create);
  EXPECT_FALSE(again.isError) << again.line;
  // The retry answers the created sentence of the task the key made.
  EXPECT_TRUE(r.text.starts_with(again.text + " Filed at once")) << again.text;
  EXPECT_EQ(ToolStoreRows(h), rows);

  r = s.Call("work", R"({"action":"create","for":"scribe","title":"Export too","summary":"Exports match.",)"
                     R"("blocked_by":["T-1"],"instruction":"and this"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_NE(r.text.find(" It is BLOCKED by T-1 and becomes claimable when they finish"), std::string::npos) << r.text;

  // The addendum is kept and the call succeeds even though the holder cannot be told. The failure
  // to tell it is reported twice, in the reply and on the process's stderr.
  r = s.Call("work", R"({"action":"create","for":"fenlow","title":"Also the XML import","summary":"XML too.",)"
                     R"("add_to":"T-2"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("added to T-2 (fenlow, active): ")) << r.text;
  EXPECT_TRUE(r.text.ends_with(" ses_00000000dead, which holds it, could not be told about the addendum: Kesh has no "
                               "record of that session — it is on the task (`kesh work show T-2`)."))
      << r.text;
  EXPECT_NE(testing::ReadFile(logs.Sub("stderr"))
                .find("kesh: ses_00000000dead holds T-2 and was not told about the addendum: Kesh has no record of "
                      "that session\n"),
            std::string::npos);
}

// The new title, "Tidy the import of dates", is close to T-2's "Tidy the import", which brings up
// the list of similar items. With no model to ask, the task is still created as T-4 and the reply
// says that it was not judged.
TEST(WorkToolE2E, AFilingCloseToOpenWorkIsFiledUnjudgedWithoutARuntime) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  SeedThreeTasks(h);
  FenlowSessions(h, repo, {"ses_00000000f001"});
  testing::TempDir logs;
  // The environment's PATH holds no claude.
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  testing_mcp::ToolReply r =
      s.Call("work", R"({"action":"create","for":"fenlow","title":"Tidy the import of dates",)"
                     R"("summary":"The import reads better.","instruction":"file it"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("created T-4 for fenlow")) << r.text;
  EXPECT_NE(r.text.find("\n\nThese open items look close to it:\n  T-2 · fenlow · “Tidy the import”"),
            std::string::npos)
      << r.text;
  // The match stops after "no runtime to ask: ", leaving the detail that follows unchecked.
  EXPECT_NE(r.text.find("\nT-4 was not judged against them, because Kesh could not ask the model (no runtime to "
                        "ask: "),
            std::string::npos)
      << r.text;
  EXPECT_TRUE(r.text.ends_with(" Filed at once on your owner's words, recorded as a RELAY carried by "
                               "ses_00000000f001."))
      << r.text;
  // No check was counted: there was no runtime to ask.
  const testing::ProgramResult counted = testing::RunProgram(
      {"sqlite3", h.state() + "/work.db", "SELECT COUNT(*) FROM model_attempts"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(counted.out, "0\n");
}

// Two separate processes race for T-3 on one database. Which of them wins is not fixed, so the
// test tallies the outcomes instead of naming a winner.
TEST(WorkToolE2E, TwoSessionsClaimingOneTaskAtOnceGetOneClaim) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  {
    std::unique_ptr<work::SQLite> store = OpenToolStore(h);
    ASSERT_TRUE(store);
    ASSERT_EQ(FileToolTask(*store, "Fix the export", "fenlow"), "T-1");
    ASSERT_EQ(FileToolTask(*store, "Tidy the import", "fenlow"), "T-2");
    ASSERT_EQ(FileToolTask(*store, "Speed up the search", "fenlow"), "T-3");
    ASSERT_TRUE(store->core().Close());
  }
  FenlowSessions(h, repo, {"ses_00000000f001", "ses_00000000f002"});
  PokeCounter pokes(h.socket());
  testing::TempDir logs;
  testing_mcp::MCPSession one(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("one"), repo);
  testing_mcp::MCPSession two(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f002"}), logs.Sub("two"), repo);
  ASSERT_TRUE(one.initialized()) << testing::ReadFile(logs.Sub("one"));
  ASSERT_TRUE(two.initialized()) << testing::ReadFile(logs.Sub("two"));

  // Both requests are written before either reply is read.
  const std::string claim =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"work","arguments":{"action":"claim","task":"T-3"}}})";
  // Written straight to the child process so that the second request goes out without waiting for
  // the first reply. Both may carry id 7, because a JSON-RPC id is matched within its own
  // connection.
  one.child().Send(claim);
  two.child().Send(claim);
  std::vector<std::string> replies;
  for (testing_mcp::MCPSession* s : {&one, &two}) {
    std::optional<std::string> line = s->child().Line(testing_mcp::MCPSession::kReplyWithin);
    ASSERT_TRUE(line);
    replies.push_back(*line);
  }
  int claims = 0, refused = 0;
  for (const std::string& line : replies) {
    auto doc = json::Document::Parse(line);
    ASSERT_TRUE(doc) << line;
    json::Value result = doc->root().Get("result");
    const std::string text(result.Get("content").At(0).Get("text").String().value_or(""));
    // A result without `isError` counts as a success, so a missing flag is tallied as a claim.
    if (result.Get("isError").Bool().value_or(false)) {
      ++refused;
      // The prefix ends inside the run of zeros that both session ids share, so it fits whichever
      // session won.
      EXPECT_TRUE(text.starts_with("T-3 is already claimed by ses_0000000")) << text;
    } else {
      ++claims;
    }
  }
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(refused, 1);
  // Counted after both replies are read, when the winner's poke is already queued. A poke from the
  // refused session would make it 2.
  EXPECT_EQ(pokes.Count(), 1);
}

}  // namespace
}  // namespace kesh::cli
