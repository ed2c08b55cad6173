// The ask verb's own steps in this process: placing the asker's folder,
// the printers, the flag note and the daemon read.

#include "cli/messages/ask.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/common/testing/stand_in_daemon.h"
#include "testing/captured_file.h"

namespace kesh::cli {
namespace {

using e2e::StandInDaemon;
using testing::CapturedFile;

// Covers both pure helpers by table. The first checks that durations are cut down, not rounded,
// with a case on each side of every unit change. The second checks that an id is recognised by its
// prefix alone.
TEST(AskHelpers, HumanSinceAndNamesItsRecord) {
  // The edges matter most: 59 s is still under a minute, 59m59s stays "59m", and hours run on past
  // a day until 48 h turns to "2d". Nine days and 23 hours gives "9d" because the remainder is
  // dropped.
  const struct {
    Duration d;
    std::string want;
  } since[] = {
      {Duration{}, "less than a minute"},
      {59 * kSecond, "less than a minute"},
      {kMinute, "1m"},
      {59 * kMinute + 59 * kSecond, "59m"},
      {90 * kMinute, "1h"},
      {47 * kHour + 59 * kMinute, "47h"},
      {48 * kHour, "2d"},
      {24 * 9 * kHour + 23 * kHour, "9d"},
  };
  for (const auto& c : since) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanSince(c.d), c.want);
  }
  // The bare prefix "agt_" counts as an id, and case and outer spaces are ignored. "agt" lacks the
  // underscore, and in "x agt_ostra" the prefix is not at the start of the trimmed word, so both
  // are plain names.
  const struct {
    std::string word;
    bool id;
  } words[] = {{"agt_ostra@skeld-kesh", true}, {"  AGT_Ostra ", true}, {"agt_", true},
               {"ostra", false},              {"agt", false},          {"x agt_ostra", false}};
  for (const auto& c : words) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(NamesItsRecord(c.word), c.id);
  }
}

// A placer that fails a given number of times first, counting its calls.
struct Placer {
  // With 3, calls one to three fail and the fourth succeeds, because the counter is raised before
  // it is compared.
  int fail_first = 0;
  // Empty stands for a folder that was placed but lies in no checkout, which is a success and not
  // a failed try.
  std::optional<outputs::RepoRef> repo;
  int calls = 0;
  std::vector<std::string> folders;
  outputs::CheckoutPlace operator()(const std::string& folder) {
    ++calls;
    folders.push_back(folder);
    // The second member says whether placing worked at all. It keeps "could not tell" apart from
    // "no repository", which both carry an empty repo.
    if (calls <= fail_first) return {std::nullopt, false};
    return {repo, true};
  }
};

// Runs the whole retry loop with a fake placer, a fake sleep and a captured error stream, so ten
// seconds of waiting cost no real time. Each case fixes how often the folder was placed, which
// pauses were taken and whether anything was sent.
TEST(AskWithPlacedScope, PlacesTheFolderOrSendsAnIdAtOnce) {
  outputs::RepoRef shop;
  shop.id = "remote:github.com/skeld/kesh";
  shop.name = "kesh";
  shop.owner = "skeld";
  struct Case {
    const char* name;
    std::string agent;
    std::string agent_id;
    // 99 is more than the six tries, so the placer never succeeds. In the two id cases it also
    // shows that a send does not depend on placing.
    int fail_first;
    std::optional<outputs::RepoRef> repo;
    bool called;
    std::string scope;           // of the request sent
    int place_calls;
    // Only the non-zero pauses are expected here. The first of kPlaceWaits is zero and does not
    // reach the sleep seam, so six tries give five entries: 0.5, 1, 2, 3 and 3.5 s, together 10 s.
    std::vector<Duration> slept;
    // Whether the waiting note is printed. It goes with the first retry, so a folder placed at
    // once, or a request that needs no placing, leaves the error stream empty.
    bool noted;
  };
  const Duration h = 500 * kMillisecond;
  const std::vector<Case> cases = {
      {"placed at once", "ostra", "", 0, shop, true, "skeld-kesh", 1, {}, false},
      {"in no checkout", "ostra", "", 0, std::nullopt, true, "", 1, {}, false},
      // Placed after two seconds: three failed tries, the fourth places.
      {"placed on the fourth try", "ostra", "", 3, shop, true, "skeld-kesh", 4,
       {h, kSecond, 2 * kSecond}, true},
      {"never placed", "ostra", "", 99, shop, false, "", 6,
       {h, kSecond, 2 * kSecond, 3 * kSecond, 3500 * kMillisecond}, true},
      {"an id is sent unplaced", " AGT_ostra@skeld-kesh ", "", 99, shop, true, "", 0, {}, false},
      {"a request with its agent id", "ostra", "agt_ostra", 99, shop, true, "", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placer placer{c.fail_first, c.repo};
    std::vector<Duration> slept;
    CapturedFile err;
    PlaceSeams seams;
    // std::function copies what it is given. Without std::ref the calls would be counted in that
    // copy, and placer.calls would stay 0 below.
    seams.place = std::ref(placer);
    seams.sleep = [&](Duration d) { slept.push_back(d); };
    seams.err = err.file();
    messaging::AskRequest req;
    req.Agent = c.agent;
    req.AgentID = c.agent_id;
    req.Text = "is it done?";
    std::vector<messaging::AskRequest> sent;
    // The folder is relative on purpose, so that the check on the placer's folders can show it was
    // made absolute before placing.
    auto [out, called] = AskWithPlacedScope("sub/../shop", req,
                                            [&](const messaging::AskRequest& r) {
                                              sent.push_back(r);
                                              messaging::AskOutcome o;
                                              o.OK = true;
                                              return o;
                                            },
                                            seams);
    EXPECT_EQ(called, c.called);
    EXPECT_EQ(placer.calls, c.place_calls);
    EXPECT_EQ(slept, c.slept);
    // The whole text is compared, so this also proves that the note appears once however many
    // retries follow.
    EXPECT_EQ(err.text(), c.noted ? "kesh ask: Kesh cannot read which workspace you are in yet — "
                                    "reading it again for up to 10 seconds…\n"
                                  : "");
    for (const std::string& f : placer.folders) EXPECT_TRUE(f.starts_with("/")) << f;
    // When the folder was never placed, the send function must not have run, and the outcome
    // itself carries the error naming the agent. The case ends here because sent is empty and
    // sent[0] would be out of range.
    if (!c.called) {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(out.OK);
      EXPECT_EQ(out.Err,
                "Kesh could not read which workspace you are in (git did not answer in 10 "
                "seconds), so it cannot tell which ostra you mean. Nothing was sent — try again.");
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Scope, c.scope);
    // For " AGT_ostra@skeld-kesh " the spaces and capitals must survive: trimming and lower-casing
    // serve only the test for an id, not the request.
    EXPECT_EQ(sent[0].Agent, c.agent) << "the agent goes as typed";
    EXPECT_TRUE(out.OK);
  }
}

TEST(WarnTrailingFlags, NotesTheFirstFlagWordOnly) {
  // The set is never parsed here. It only supplies the three names that words of the question are
  // compared with.
  FlagSet fs("ask", stderr);
  fs.Bool("interrupt", false, "");
  fs.Dur("wait", 10 * kSecond, "");
  fs.List("ref", "");
  // A word must match a known flag entirely: "--wait=5s" carries a value, "--help" is not in the
  // set and "a---interrupt" does not begin with a dash, so none is noted. With both "-ref" and
  // "--wait" present only the first is quoted.
  const struct {
    std::string question;
    std::string note;  // the quoted word, or empty for no note
  } cases[] = {
      {"is it done --interrupt", "\"--interrupt\""},
      {"is -ref here and --wait", "\"-ref\""},
      {"wait --wait=5s please", ""},
      {"--help is not ours", ""},
      {"nothing here", ""},
      {"a---interrupt b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    CapturedFile err;
    WarnTrailingFlags(fs, c.question, err.file());
    EXPECT_EQ(err.text(), c.note.empty()
                              ? ""
                              : "note: the question contains " + c.note +
                                    ". Flags go BEFORE the question; this one is being sent as "
                                    "part of the text, exactly as typed.\n");
  }
}

// A pid of 0 means none is known and is left out of the printed line. An empty why leaves the
// addressee unreachable with no reason given.
messaging::Addressee Who(std::string agent, std::string session, int64_t pid, bool reachable,
                         std::string why = "") {
  messaging::Addressee a;
  a.Agent = std::move(agent);
  a.Session = std::move(session);
  a.PID = pid;
  a.Reachable = reachable;
  a.Unreachable = std::move(why);
  return a;
}

TEST(PrintResolution, AddresseeOnOutRefusalsOnErr) {
  // A fixed clock makes the age of the last run the same on every run of the test.
  const Time now = FromUnix(1'760'000'000);
  struct Case {
    const char* name;
    messaging::Resolution r;
    std::string out, err;
  };
  std::vector<Case> cases;
  {
    // One resolution is changed step by step and reused. Each push_back stores a copy, so later
    // edits do not touch the cases already added.
    messaging::Resolution r;
    r.Outcome = messaging::kAddressed;
    r.Addressee = Who("fenlow", "ses_1", 4242, true);
    cases.push_back({"addressed", r, "TO   fenlow · session ses_1 · pid 4242\n", ""});
    // An addressee that cannot be reached is still an addressee, so it stays on standard output
    // with the reason beneath. The empty agent name prints as "ad-hoc".
    r.Addressee = Who("", "ses_2", 0, false, "no credential");
    cases.push_back(
        {"unreachable", r, "TO   ad-hoc · session ses_2\n     unreachable — no credential\n", ""});
  }
  {
    messaging::Resolution r;
    r.Outcome = messaging::kAmbiguous;
    r.Because = "two sessions run fenlow.";
    r.Candidates = {Who("fenlow", "ses_1", 11, true), Who("fenlow", "ses_2", 0, false)};
    cases.push_back({"ambiguous", r, "",
                     "NO ADDRESSEE — two sessions run fenlow.\n\n"
                     "  fenlow · session ses_1 · pid 11\n"
                     "  fenlow · session ses_2  [unreachable]\n"});
  }
  {
    messaging::Resolution r;
    // Outcome keeps its default here, and the printer must treat that as a refusal.
    r.Because = "no live session of fenlow.";
    cases.push_back({"no addressee", r, "", "NO ADDRESSEE — no live session of fenlow.\n"});
    // 50 hours is past the 48-hour edge, and 50 / 24 cut down gives the "2d ago" expected below.
    r.LastRun = messaging::LastRun{"ses_9", now - 50 * kHour};
    cases.push_back({"ran before", r, "",
                     "NO ADDRESSEE — no live session of fenlow.\n"
                     "  it last ran 2d ago (session ses_9)\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile out, err;
    // Both streams are captured apart and both compared, so text that lands on the wrong one fails
    // the case.
    PrintResolution(c.r, now, {out.file(), err.file()});
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(PrintDelivery, TheChannelAndTheReceiptSayHowFarItGot) {
  // The socket path in the last field appears in none of the expected texts.
  const messaging::Delivery socket{"m-1", "socket", Time{}, "prompting", "/r.sock"};
  // The empty mode drops the "from_mode" part from the SENT line.
  const messaging::Delivery queue{"m-2", "queue", Time{}, "", ""};
  // Returns an optional so that the result can stand in the table beside std::nullopt, which means
  // that no receipt came back.
  auto receipt = [](std::string state, std::string reason, std::string sentence,
                    std::string raw = "") {
    messaging::Receipt r;
    r.State = std::move(state);
    r.DropReason = std::move(reason);
    r.Sentence = std::move(sentence);
    r.Raw = std::move(raw);
    return std::optional<messaging::Receipt>(r);
  };
  const std::string head = "SENT m-1 · socket · from_mode prompting\n     kept\n";
  struct Case {
    const char* name;
    messaging::Delivery d;
    std::optional<messaging::Receipt> r;
    std::string want;
  };
  // Without a receipt the channel picks the explanation; with one, its state does, and for
  // "dropped" the reason as well. An empty reason or sentence takes its brackets or dash with it.
  // An unknown state prints the raw line, the only case that shows it.
  const std::vector<Case> cases = {
      {"queued", queue, std::nullopt,
       "SENT m-2 · queue\n     kept\n"
       "     queued to the session's Codex thread. It is read at the session's next\n"
       "     turn boundary — which may be minutes away if the agent is mid-task.\n"
       "     `codex queue` exits 0 for a finished thread as cheerfully as for a live\n"
       "     one, so this proves a command ran and nothing more. The row stays `asked`\n"
       "     until Kesh finds the question in the session's own rollout, and ages to\n"
       "     `unanswered` in public if it never does. `kesh messages <agent>` shows it.\n"},
      {"no receipt", socket, std::nullopt,
       head +
           "     written to the session's socket. No receipt came back inside the wait.\n"
           "     That is the good case AND the bad case: the runtime answers only when\n"
           "     something HAPPENS to a message — held, denied, dropped — so a message the\n"
           "     session simply accepted is silent, and so is one that never arrived.\n"
           "     Kesh wrote the bytes; it cannot prove more than that. Look at the session.\n"},
      {"delivered", socket, receipt("delivered", "", "it reached the session"),
       head + "     delivered — it reached the session\n"},
      {"dropped duplicate", socket, receipt("dropped", "duplicate", ""),
       head +
           "     dropped (duplicate)\n"
           "     the session drops a message identical to one it saw in the last 30 seconds.\n"
           "     Change a word, or wait.\n"},
      {"dropped otherwise", socket, receipt("dropped", "full", "inbox full"),
       head + "     dropped (full) — inbox full\n"},
      {"held", socket, receipt("held", "", ""),
       head +
           "     held\n"
           "     held is not a failure — it is the recipient's consent model working. The\n"
           "     message is in their inbox, visible to them and to nobody else, waiting for\n"
           "     their approval. Their `crossSessionInbound` setting governs that door.\n"},
      {"a word not understood", socket, receipt("parked", "", "", R"({"state":"parked"})"),
       head +
           "     parked\n"
           "     Kesh did not recognise that receipt. The channel answered, so it is alive,\n"
           "     but its vocabulary has moved. The line it sent, verbatim:\n"
           "       {\"state\":\"parked\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile out, err;
    PrintDelivery(c.d, c.r, "kept", {out.file(), err.file()});
    EXPECT_EQ(out.text(), c.want);
    // Even a dropped or held message is reported on standard output, since the SENT line and its
    // explanation belong together.
    EXPECT_EQ(err.text(), "");
  }

  CapturedFile out, err;
  // The third field is the file an attachment was copied from. It is empty for a path, which is
  // read where it stands.
  PrintRefs({{"path", "/w/a.md", ""}, {"attachment", "/s/att/b.png", "/w/b.png"}},
            {out.file(), err.file()});
  EXPECT_EQ(out.text(),
            "FILE /w/a.md\n"
            "     referenced in place — the agent reads it as it stands; nothing is copied\n"
            "FILE /s/att/b.png\n"
            "     frozen copy of /w/b.png — the answer stays about the file as it is now\n");
}

// data is pasted in as raw JSON, so a caller can also supply a body that will not decode. The
// newline ends the message, as the exchange is read line by line.
std::string AskSnapshotLine(std::string_view data) {
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":)" + std::string(data) + "}\n";
}

TEST(AskSnapshot, TakesTheAgentsAndSessionsTheDaemonSends) {
  using End = StandInDaemon::End;
  const std::string sessions = R"({"sessions":[{"id":"ses_1"}]})";
  const std::string agents = R"({"agents":[{"id":"agt_fenlow"}]})";
  // Left open inside the topic string; each case finishes it with the topic's name, its data and
  // the closing brace.
  const std::string update = R"({"type":"update","rev":1,"topic":")";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    End end;
    bool some;
    bool with_agents;
  };
  // Sessions decide the result: agents alone give nothing, while sessions alone give a snapshot
  // without agents, even if the daemon then closes. Lines that are noise or do not decode are
  // passed over, and a later good one still counts.
  const std::vector<Case> cases = {
      {"a snapshot", {"noise\n", AskSnapshotLine(R"({"agents":)" + agents + R"(,"sessions":)" + sessions + "}")},
       End::kHold, true, true},
      {"a snapshot without sessions", {AskSnapshotLine(R"({"agents":)" + agents + "}")}, End::kHold,
       false, false},
      {"a snapshot that does not decode, then one that does",
       {AskSnapshotLine(R"({"sessions":7})"), AskSnapshotLine(R"({"sessions":)" + sessions + "}")},
       End::kHold, true, false},
      {"the two topics' lines",
       {update + R"(agents","data":)" + agents + "}\n", update + R"(sessions","data":)" + sessions + "}\n"},
       End::kHold, true, true},
      {"sessions, then the daemon goes", {update + R"(sessions","data":)" + sessions + "}\n"},
       End::kClose, true, false},
      {"agents alone", {update + R"(agents","data":)" + agents + "}\n"}, End::kClose, false, false},
      {"silent", {}, End::kClose, false, false},
      {"a line over the cap", {update + R"(sessions","data":)" + sessions + std::string(300, ' ') + "}\n"},
       End::kHold, false, false},
  };
  AskSnapshotBounds b;
  b.dial = 500 * kMillisecond;
  b.exchange = 2 * kSecond;
  // Wide enough for every ordinary line in the table, while the 300 spaces of padding in the last
  // case exceed it by themselves.
  b.line_cap = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, c.end);
    std::optional<wire::Snapshot> snap = AskSnapshot(d.path(), b);
    // The request is compared byte for byte, newline included, so the order of the topics is fixed
    // too.
    EXPECT_EQ(d.request(), R"({"type":"subscribe","topics":["agents","sessions"]})" "\n");
    EXPECT_EQ(d.request().size(), 52u);
    ASSERT_EQ(snap.has_value(), c.some);
    if (!snap) continue;
    // Get gives a null pointer for a topic that did not arrive, so sessions must be present
    // whenever a snapshot is returned, and agents only where the case says so.
    const wire::Sessions* s = snap->Get<wire::Sessions>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->sessions.size(), 1u);
    EXPECT_EQ(s->sessions[0].id, "ses_1");
    EXPECT_EQ(snap->Get<wire::Agents>() != nullptr, c.with_agents);
  }
  // With no socket to dial, the result is empty as well, so a caller sees one kind of "no daemon
  // answer".
  EXPECT_FALSE(AskSnapshot("/nonexistent/kesh.sock", b)) << "no daemon";
}

}  // namespace
}  // namespace kesh::cli
