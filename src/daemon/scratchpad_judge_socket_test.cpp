// A model check's life seen by a socket subscriber of a real daemon: the
// owner's promise waits and is asked for, the tick's verdict is stored in
// registry.db as the tick stores it, and the next page shows the line as
// the model judged it with no ask left. The tick itself runs the compiled
// stand-in as claude (or finds only a codex), found through the registry's
// sessions, and runs single flight in the main loop on a fake clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/scratchpad_daemon.h"
#include "daemon/main_loop.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "relatedwork/scratchpad_judge.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/judge_tick.h"
#include "topics/scratchpad/scratchpad.h"
#include "topics/scratchpad/pass.h"
#include "wire/topics_scratchpad.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;
using testing::SocketClient;
using testing::TempDir;

// The time limit handed to Subscribe in each test here. It bounds how long a silent daemon can
// hold a test, and a run that gets its updates does not sleep for it.
constexpr Duration kWait = 60 * kSecond;

// Fixture for the model-check tests. Its helpers set up the state a check needs (a scanned
// repository, a runtime session, an owner's answer) and read back the two places a check shows up:
// the asks in the topic's state and the judgement rows in the registry.
class ScratchpadJudgeSocket : public testing::ScratchpadDaemon {
 protected:
  // Selects and scans a single checkout and returns its repository id. A failed scan gives an
  // empty string and a recorded failure, but EXPECT does not stop the test, so callers assert that
  // the id is not empty before they use it.
  std::string ScanOne(const std::string& dir) {
    const auto ids = SelectAndScan({dir});
    const std::string id = ids && !ids->empty() ? ids->back() : "";
    EXPECT_FALSE(id.empty());
    return id;
  }

  // The asks the last pass left for the model-check tick.
  std::vector<topics::scratchpad::scratchJudgeAsk> Asks(const std::string& repo) {
    // The asks live in state guarded by its own mutex, so they are looked up and copied under the
    // lock, and the caller can keep the copy after later passes. A repository with no entry reads
    // the same as one with no asks: an empty vector.
    topics::scratchpad::ScratchpadState& st = topics::scratchpad::scratchpadStateOf(E());
    std::lock_guard lock(st.mu);
    auto it = st.scratchpadLast.asks.find(repo);
    return it == st.scratchpadLast.asks.end() ? std::vector<topics::scratchpad::scratchJudgeAsk>{} : it->second;
  }

  // A session that ran exe as runtime ("claude_code" or "codex"), so the
  // runtime resolution finds it as it finds the owner's.
  void Ran(const std::string& id, const std::string& runtime, const std::string& exe) {
    // The session is already over: it started an hour ago and ended a minute ago. What matters to
    // these tests is the pair Runtime and RuntimeExe, which ties the runtime's name to the fake
    // program's path.
    registry::Session s;
    s.ID = id;
    s.NativeID = "native-" + id;
    s.Runtime = runtime;
    s.BoundBy = "adhoc";
    s.Cwd = home_dir_.path();
    s.StartedAt = SystemClock().Now() - kHour;
    s.LastEventAt = SystemClock().Now() - kHour;
    s.EndedAt = SystemClock().Now() - kMinute;
    s.RuntimeExe = exe;
    Status st = E().Reg()->Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    });
    // A failed ASSERT here returns from this helper only, and the calling test goes on without the
    // session.
    ASSERT_TRUE(st) << st.error().text();
  }

  // The owner's answer that waits for a check, its line id and the pass's
  // update that shows it waiting.
  std::string Waiting(SocketClient& sub, const std::string& dir, const std::string& repo, Time at) {
    // The session comes first because the answer below names it by its native id. The answer is
    // dated an hour before the pass time, inside the two hours given to the session.
    Session("ses_app", dir, 2 * kHour, true);
    EXPECT_TRUE(E().Reg()->OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_app", .ToolUseID = "toolu_1", .Index = 0,
                                             .RepoKey = repo, .RepoKnown = true, .Cwd = dir, .Agent = "builder",
                                             .AnsweredAt = at - kHour, .Question = "Anything else for this change?",
                                             .Header = "Follow-up", .FreeText = "Skip it, later"}}));
    // The line id is built from the answer's own key: SessionID native-ses_app, ToolUseID toolu_1
    // and Index 0 give answer:native-ses_app/toolu_1/0. Changing any of the three above means
    // changing this string too.
    const std::string id = "answer:native-ses_app/toolu_1/0";
    // The id doubles as the text to look for, so the update that comes back is one that already
    // lists this answer.
    const std::string line = PassUpdate(sub, id, at);
    const wire::Scratchpad p = kesh::testing::UpdateOf<wire::Scratchpad>(line);
    EXPECT_EQ(p.repositories.size(), 1u) << line;
    // The sizes are tested before indexing because the EXPECT above lets the code run on; a page
    // of another shape must not be read out of range.
    if (p.repositories.size() == 1 && p.repositories[0].sections.size() == 1) {
      EXPECT_EQ(p.repositories[0].sections[0].waiting.size(), 1u) << line;
    }
    // One waiting line must leave one ask. The tick works from these asks, so without this check a
    // tick that did nothing could be mistaken for one that had nothing to do.
    EXPECT_EQ(Asks(repo).size(), 1u);
    return id;
  }

  // Reads the stored judgements straight from the registry's tables, without going through a page.
  // A read error is recorded as a failure and gives an empty vector, so a test that expects no
  // rows still fails on it.
  std::vector<topics::scratchpad::ScratchpadJudgement> Rows() {
    Result<std::vector<topics::scratchpad::ScratchpadJudgement>> got = topics::scratchpad::ScratchpadTables(*E().Reg()).ScratchpadJudgements();
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<topics::scratchpad::ScratchpadJudgement>{};
  }

  // Builds the JSON result the fake claude prints, with the verdict under structured_output. The
  // sentence is pasted in unescaped, so it must hold no double quote, backslash or line break, or
  // the output is no longer valid JSON.
  static std::string Envelope(std::string_view sentence) {
    return R"({"type":"result","subtype":"success","is_error":false,"result":"","session_id":"judge-1",)"
           R"("structured_output":{"kind":"promise","task":"","kept_by":"","acts":"person","confidence":"high",)"
           R"("worth":true,"sentence":")" +
           std::string(sentence) + R"("}})";
  }

  // Holds the fake programs. As a fixture member it outlives the FakeRuntime objects, which are
  // locals of the test bodies.
  TempDir tools_;
};

// Serves as the model's verdict, as the text that tells the second page from the first, and as the
// expected headline.
constexpr std::string_view kSentence = "Add the retry tests you put off on Monday.";

TEST_F(ScratchpadJudgeSocket, TheTickAsksTheStandInClaudeAndTheNextPageShowsItsVerdict) {
  runtimes::testing::FakeRuntime claude(tools_.Sub("bin"), "claude");
  claude.Set("stdout", Envelope(kSentence));
  // The runtime session is stored before the tick, which finds the program to run through it.
  Ran("ses_runtime", "claude_code", claude.path());
  const std::string dir = Checkout("kesh");
  const std::string repo = ScanOne(dir);
  ASSERT_FALSE(repo.empty());
  auto sub = d_->Subscribe({"scratchpad"}, kWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const Time t1 = SystemClock().Now();
  const std::string id = Waiting(*sub, dir, repo, t1);
  // Copied before the tick, because the row stored by the tick is compared with this ask's SHA,
  // and the later pass empties the list.
  const std::vector<topics::scratchpad::scratchJudgeAsk> asks = Asks(repo);
  ASSERT_EQ(asks.size(), 1u);

  // The tick is called directly with the same time as the pass, so no loop or timer is involved.
  // True goes with a check that was made: one call of the program and one row, as the next lines
  // verify.
  EXPECT_TRUE(topics::scratchpad::JudgeScratchpad(E(), Context::Background(), t1));
  ASSERT_EQ(claude.Calls().size(), 1u);
  const std::vector<topics::scratchpad::ScratchpadJudgement> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The row is tied to the exact input that was asked about by its SHA, and to the page's line by
  // the fingerprint, which equals the line id.
  EXPECT_EQ(rows[0].InputSHA, asks[0].SHA);
  EXPECT_EQ(rows[0].Fingerprint, id);
  EXPECT_FALSE(rows[0].Failed) << rows[0].Reason;
  EXPECT_EQ(rows[0].Instructions, relatedwork::scratchpadInstructionsVersion());

  // The verdict reaches the page only through another pass, here dated one minute after the first.
  // Waiting for the sentence itself skips updates that were sent before the verdict.
  const std::string after = PassUpdate(*sub, std::string(kSentence), t1 + kMinute);
  const wire::Scratchpad p2 = kesh::testing::UpdateOf<wire::Scratchpad>(after);
  ASSERT_EQ(p2.repositories.size(), 1u) << after;
  const wire::ScratchpadRepository& r = p2.repositories[0];
  // An empty note means the page reports no obstacle to the check; the codex test below shows the
  // opposite case.
  EXPECT_EQ(r.judge_note, "") << after;
  ASSERT_EQ(r.sections.size(), 1u) << after;
  ASSERT_EQ(r.sections[0].items.size(), 1u) << after;
  const wire::ScratchpadItem& item = r.sections[0].items[0];
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.headline, kSentence);
  // The judgement is optional on the wire, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(item.judged) << after;
  EXPECT_EQ(item.judged->by, "model");
  // With the verdict stored, the same answer must not be asked about again, so the pass leaves no
  // ask for this repository.
  EXPECT_TRUE(Asks(repo).empty());
}

TEST_F(ScratchpadJudgeSocket, WithOnlyCodexTheTickReservesNothingAndThePageSaysWhy) {
  // No output is configured for this program, since the test expects that it is not run at all.
  runtimes::testing::FakeRuntime codex(tools_.Sub("bin"), "codex");
  Ran("ses_runtime", "codex", codex.path());
  const std::string dir = Checkout("kesh");
  const std::string repo = ScanOne(dir);
  ASSERT_FALSE(repo.empty());
  auto sub = d_->Subscribe({"scratchpad"}, kWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const Time t1 = SystemClock().Now();
  (void)Waiting(*sub, dir, repo, t1);

  // False, no row and no call belong together: a missing runtime must be noticed before anything
  // is reserved. A row left here would make the input look taken although nobody judged it.
  EXPECT_FALSE(topics::scratchpad::JudgeScratchpad(E(), Context::Background(), t1));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(codex.Calls().empty());
  const std::string note =
      "Kesh could not ask your AI today: no Claude Code was found on this machine, and this check runs only in "
      "Claude Code.";
  // The note is both the text waited for and the value compared, so any change of wording on the
  // page ends as a failed wait here, not as a mismatch below.
  const std::string after = PassUpdate(*sub, note, t1 + kMinute);
  const wire::Scratchpad p2 = kesh::testing::UpdateOf<wire::Scratchpad>(after);
  ASSERT_EQ(p2.repositories.size(), 1u) << after;
  EXPECT_EQ(p2.repositories[0].judge_note, note);
}

TEST_F(ScratchpadJudgeSocket, TheMainLoopSkipsATickWhileTheLastOneStillWaitsForItsCheck) {
  runtimes::testing::FakeRuntime claude(tools_.Sub("bin"), "claude");
  claude.Set("stdout", Envelope(kSentence));
  // Keeps the fake program's call open until "release" is set further down. That makes the overlap
  // of two ticks certain instead of a matter of timing.
  claude.Set("hold", "");
  Ran("ses_runtime", "claude_code", claude.path());
  const std::string dir = Checkout("kesh");
  const std::string repo = ScanOne(dir);
  ASSERT_FALSE(repo.empty());
  auto sub = d_->Subscribe({"scratchpad"}, kWait);
  ASSERT_TRUE(sub) << sub.error().text();
  // The fake clock starts at the real time because the sessions are stamped from the system clock;
  // another start would put the two out of step.
  testing::FakeClock clock(SystemClock().Now());
  (void)Waiting(*sub, dir, repo, clock.Now());

  passes::PassList list;
  // Takes the model-check pass out of the topic's own declaration, so the test runs the real
  // period and flight rule, and the loop holds no other pass that could add to its Started count.
  for (passes::Pass& p : topics::scratchpad::Declare().passes(E())) {
    if (p.name == topics::scratchpad::scratchJudgePassName) list.push_back(std::move(p));
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].period, 30 * kSecond);
  EXPECT_EQ(list[0].flight, passes::Flight::kSingle);
  EXPECT_FALSE(list[0].gate);
  LoopDeps deps;
  // The loop keeps a pointer to the clock. The clock is declared earlier in this body, so it is
  // destroyed after the loop.
  deps.clock = &clock;
  MainLoop loop(std::move(deps), std::move(list));

  // One full period makes the pass due. The time is kept in first, to recognise later which tick
  // wrote the row.
  clock.Advance(30 * kSecond);
  const Time first = clock.Now();
  loop.Step();
  // Waits until the program has really been called. Without this the second step could come before
  // the check had begun, and the skip would prove nothing.
  ASSERT_TRUE(claude.WaitForCalls(1));
  // The stand-in sleeps through the next tick: nothing starts.
  clock.Advance(30 * kSecond);
  loop.Step();
  // Still 1 after two steps: at 60 seconds the pass is due again, but its first run is in flight
  // and kSingle allows no second one beside it.
  EXPECT_EQ(loop.Started(), 1);
  claude.Set("release", "");
  // The work ends on another thread in real time, so the fake clock cannot help here. The loop
  // polls up to 3000 times at 10 ms, about 30 seconds, and the assertion after it tells a finished
  // run from a timeout.
  for (int i = 0; i < 3000 && loop.work().InFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(loop.work().InFlight(), 0);
  std::vector<topics::scratchpad::ScratchpadJudgement> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The row carries the time of the tick that started the check. The clock had moved 30 seconds on
  // before the answer came, so a row stamped at the finish would differ.
  EXPECT_EQ(rows[0].At, first);
  EXPECT_FALSE(rows[0].Failed) << rows[0].Reason;

  // The next tick runs, and finds the input answered.
  clock.Advance(30 * kSecond);
  loop.Step();
  for (int i = 0; i < 3000 && loop.work().InFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Two runs started but one call made: the pass did run this time, yet the stored row already
  // answers the input. The row's unchanged time shows that it was not written again.
  EXPECT_EQ(loop.Started(), 2);
  EXPECT_EQ(claude.Calls().size(), 1u);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].At, first);
}

TEST_F(ScratchpadJudgeSocket, AStoredVerdictShowsTheLineAsTheModelJudgedIt) {
  const std::string dir = Checkout("kesh");
  const std::string repo = ScanOne(dir);
  ASSERT_FALSE(repo.empty());
  Session("ses_app", dir, 2 * kHour, true);
  const Time answered = SystemClock().Now() - kHour;
  // The answer is stored directly here instead of through Waiting, since this test looks into the
  // page and the ask in more detail. No runtime session is registered, because the verdict is
  // written by hand.
  ASSERT_TRUE(E().Reg()->OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_app", .ToolUseID = "toolu_1", .Index = 0,
                                           .RepoKey = repo, .RepoKnown = true, .Cwd = dir, .Agent = "builder",
                                           .AnsweredAt = answered, .Question = "Anything else for this change?",
                                           .Header = "Follow-up", .FreeText = "Skip it, later"}}));
  const std::string id = "answer:native-ses_app/toolu_1/0";

  auto sub = d_->Subscribe({"scratchpad"}, kWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const Time t1 = SystemClock().Now();
  const std::string before = PassUpdate(*sub, id, t1);
  const wire::Scratchpad p1 = kesh::testing::UpdateOf<wire::Scratchpad>(before);
  ASSERT_EQ(p1.repositories.size(), 1u) << before;
  ASSERT_EQ(p1.repositories[0].sections.size(), 1u) << before;
  ASSERT_EQ(p1.repositories[0].sections[0].waiting.size(), 1u) << before;
  const std::vector<topics::scratchpad::scratchJudgeAsk> asks = Asks(repo);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Fingerprint, id);
  // A first check of an input is not marked as a repeated one.
  EXPECT_FALSE(asks[0].Rejudge);

  // The tick's reservation, then its answer.
  topics::scratchpad::ScratchpadJudgement j{.InputSHA = asks[0].SHA, .RepoKey = asks[0].RepoID, .Fingerprint = id,
                                  .Day = FormatDate(t1, LocalOffset(t1)), .At = t1};
  // The two writes of a tick are done by hand. The reservation stores who is asked about and when,
  // with Day as the local date at t1; it must report JudgeTaken before an answer may be written
  // for it.
  Result<topics::scratchpad::JudgeTake> took = topics::scratchpad::ScratchpadTables(*E().Reg()).BeginScratchpadJudgementWithin(j, 40, {});
  ASSERT_TRUE(took) << took.error().text();
  ASSERT_EQ(*took, topics::scratchpad::JudgeTake::JudgeTaken);
  // The same record is filled in and handed to Finish, so the answer carries the InputSHA that was
  // reserved.
  j.Model = "haiku";
  j.Kind = "promise";
  j.Confidence = "high";
  j.Acts = "person";
  j.Sentence = "Add the retry tests you put off on Monday.";
  // Stamped with the current instructions version, the same value the tick stores in the first
  // test.
  j.Instructions = relatedwork::scratchpadInstructionsVersion();
  ASSERT_TRUE(topics::scratchpad::ScratchpadTables(*E().Reg()).FinishScratchpadJudgement(j));

  const std::string after = PassUpdate(*sub, "Add the retry tests you put off on Monday.", t1 + kMinute);
  const wire::Scratchpad p2 = kesh::testing::UpdateOf<wire::Scratchpad>(after);
  ASSERT_EQ(p2.repositories.size(), 1u) << after;
  const wire::ScratchpadRepository& r = p2.repositories[0];
  ASSERT_EQ(r.sections.size(), 1u) << after;
  // The section's kind comes out as the Kind stored above, and the line has moved from waiting to
  // items.
  EXPECT_EQ(r.sections[0].kind, "promise");
  ASSERT_EQ(r.sections[0].items.size(), 1u) << after;
  const wire::ScratchpadItem& item = r.sections[0].items[0];
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.headline, "Add the retry tests you put off on Monday.");
  ASSERT_TRUE(item.judged) << after;
  EXPECT_EQ(item.judged->by, "model");
  // Model and confidence reach the wire just as they were stored, so the reader can see what
  // judged the line.
  EXPECT_EQ(item.judged->model, "haiku");
  EXPECT_EQ(item.judged->confidence, "high");
  EXPECT_TRUE(Asks(repo).empty());
}

}  // namespace
}  // namespace kesh::daemon
