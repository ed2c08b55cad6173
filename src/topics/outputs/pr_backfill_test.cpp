/*
 * Runs whole backfill passes on an engine over a temporary home, with transcripts written by hand
 * and the time passed in by each test. A test opens the engine, adds sessions, calls backfillPRs
 * and then checks the stored snapshot. Two lists on the fixture record which files were tested for
 * a create and which lines were said. Open must come before the first session is added, since that
 * needs the engine's registry.
 */
#include "topics/outputs/pr_backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {
namespace {

namespace bft = kesh::outputs;
using kesh::testing::WriteFile;

// The backfill's first pass: its cut-off.
const Time kBfCut = FromUnix(1'800'000'000);
constexpr const char* kBfURL = "https://github.com/octo/app/pull/";

// Returns a quoted JSON string, so text with quotes or line breaks fits inside a one-line record.
std::string BfJs(const std::string& s) { return json::Encode(s).value(); }
// Only the inner fields, with no braces and no trailing comma: the callers open the object before
// it and go on with a comma after it.
std::string BfHead(const std::string& sid, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" + FormatRFC3339Nano(at) + "\"";
}
// One transcript line. input is pasted in as raw JSON, so it must already be a valid object; id is
// what ties the call to its result.
std::string BfTool(const std::string& sid, Time at, const std::string& id, const std::string& input) {
  return R"({"type":"assistant",)" + BfHead(sid, at) + R"(,"message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":)" + input + "}]}}\n";
}
// The id must equal the one given to BfTool, or the output belongs to no call. out is plain text
// and is encoded here.
std::string BfResult(const std::string& sid, Time at, const std::string& id, const std::string& out) {
  return R"({"type":"user",)" + BfHead(sid, at) + R"(,"uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + BfJs(out) + "}]}}\n";
}
// A create that returned pull request n.
std::string BfCreate(const std::string& sid, Time at, int n) {
  return BfTool(sid, at, "tc", R"({"command":"gh pr create --title Ship --body done"})") +
         BfResult(sid, at + kSecond, "tc", std::string(kBfURL) + std::to_string(n));
}
// A create sent to the background, its address never read.
std::string BfBackground(const std::string& sid, Time at) {
  // The output names a task and a file but no pull request, so the backfill has a pending create
  // to store and no detection.
  return BfTool(sid, at, "tg", R"({"command":"gh pr create --fill","run_in_background":true})") +
         BfResult(sid, at + kSecond, "tg",
                  "Command running in background with ID: bash_1\nOutput is being written to: "
                  "/tmp/tasks/bash_1.output.");
}
// A Codex session whose exec_command create returned pull request n.
std::string BfCodexCreate(const std::string& native, Time at, int n) {
  auto ts = [&](int sec) { return BfJs(FormatRFC3339Nano(at + sec * kSecond)); };
  // Three lines one second apart: the session, the call and its output, joined by the shared
  // call_id. The arguments are JSON held in a string, which is why that object is encoded once
  // more.
  return R"({"timestamp":)" + ts(0) + R"(,"type":"session_meta","payload":{"id":")" + native +
         R"(","cwd":"/w","timestamp":)" + ts(0) + "}}\n" + R"({"timestamp":)" + ts(1) +
         R"(,"type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":)" +
         BfJs(R"({"cmd":"gh pr create --fill"})") + R"(,"call_id":"call_pr"}})" "\n" + R"({"timestamp":)" + ts(2) +
         R"(,"type":"response_item","payload":{"type":"function_call_output","call_id":"call_pr","output":)" +
         BfJs(std::string(kBfURL) + std::to_string(n) + "\n") + "}}\n";
}
// Neither the command nor its output speaks of a create, so the file test answers no and the
// session costs no load.
std::string BfPlain(const std::string& sid, Time at) {
  return BfTool(sid, at, "tl", R"({"command":"ls"})") + BfResult(sid, at + kSecond, "tl", "a b");
}

// Holds one engine at a time. The two lists live on the fixture, not the engine, so they keep
// growing over a Reopen until a test clears them.
class BackfillTest : public engine::TreeHomeTest {
 protected:
  // cap is the number of transcripts one pass may load. Both hooks belong to the engine, so each
  // new engine needs them set again.
  void Open(int64_t cap = 25) {
    config::Config c = Cfg();
    c.OutputsSessions = cap;
    c.OutputsHorizon = 24 * kHour;
    c.TxMax = 16384;
    e_ = engine::Engine::New(c);
    ScanState& st = StateOf(*e_);
    {
      std::lock_guard lock(st.mu);
      st.say = [this](std::string_view line) { said_.emplace_back(line); };
    }
    BackfillState& bs = BackfillStateOf(*e_);
    std::lock_guard lock(bs.mu);
    bs.fileMentionsPRCreate = [this](const std::string& path) {
      // Noted before the file is opened, so a missing file counts as tested too. The name is the
      // file's stem: m100 for m100.jsonl. The answer is then the same as without the hook, with an
      // error taken as no.
      tested_.push_back(std::filesystem::path(path).stem().string());
      Result<bool> got = bft::FileMentionsPRCreate(path);
      return got && *got;
    };
  }
  void Reopen(int64_t cap = 25) {
    // The old engine is closed and destroyed before the next one opens the same state folder. What
    // the store saved is all that passes between them.
    ASSERT_TRUE(e_->Close());
    e_.reset();
    Open(cap);
  }
  bft::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  std::shared_ptr<const bft::State> Snap() { return Out().Snapshot(); }
  // A session whose transcript holds body; path overrides where it lies.
  void Session(const std::string& native, Time started, Time last, const std::string& body,
               std::string path = "", const std::string& runtime = "claude_code") {
    // The default place is inside the Claude tree, where the reader accepts files.
    if (path.empty()) path = claude_ + "/-w/" + native + ".jsonl";
    WriteFile(path, body);
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      // The done shelf uses this prefixed id, while tested_ holds file stems, so the two are
      // checked under different names.
      ses.ID = "ses_" + native;
      ses.NativeID = native;
      ses.Runtime = runtime;
      ses.Cwd = "/w";
      ses.StartedAt = started;
      ses.LastEventAt = last;
      ses.TranscriptPath = path;
      s.Touch(ses.ID);
      s.PutSession(ses);
    });
    ASSERT_TRUE(st) << st.error().text();
    e_->Reg()->Model().Invalidate();
  }
  // n sessions named prefix<i>, started 20 days before the cut-off and
  // active i minutes later; sessions that never mention a create a day
  // later, so they come first.
  void Sessions(const std::string& prefix, int n, bool mention) {
    for (int i = 0; i < n; ++i) {
      // Starting at 100 gives names of equal length. With 60 sessions they run from m100 to m159,
      // and as later ones are more recent, a first pass of 25 loads m159 down to m135.
      const std::string native = prefix + std::to_string(100 + i);
      const Time at = kBfCut - (mention ? 20 : 19) * 24 * kHour + i * kMinute;
      // Each create returns a number of its own, so the count of detections equals the count of
      // mentioning sessions.
      Session(native, at, at, mention ? BfCreate(native, at, 1000 + i) : BfPlain(native, at));
    }
  }
  // Zero means either no shelf yet or one emptied at the finish; PRBackfilledAt tells the two
  // apart.
  size_t DoneCount() {
    std::shared_ptr<const bft::State> s = Snap();
    return s->PRBackfillDone ? s->PRBackfillDone->size() : 0;
  }
  size_t Tested(const std::string& native) {
    return static_cast<size_t>(std::count(tested_.begin(), tested_.end(), native));
  }

  std::vector<std::string> said_;
  std::vector<std::string> tested_;
};

TEST_F(BackfillTest, ProgressOverPassesOnAFakeClock) {
  struct Case {
    const char* what;
    int mentioning;
    int plain;
    // The done shelf after each unfinished pass; the pass after them finishes.
    std::vector<size_t> doneAfter;
  };
  // In the last case the ten plain sessions are newer and come first without using the cap. Then
  // 25 loads follow, and the 26th mentioning session ends the pass: 10 + 25 = 35 done. In the case
  // before it, the 25th load is also the last candidate, so one pass is enough.
  const Case cases[] = {
      {"no qualifying session", 0, 0, {}},
      {"60 mentioning sessions load 25, 25 and 10", 60, 0, {25, 50}},
      {"exactly 25 finish in the first pass", 25, 0, {}},
      {"sessions that never mention a create do not count against the cap", 25, 30, {}},
      {"the cap counts loads, not sessions tested", 26, 10, {35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty state folder, since a finish time left by the case before would end
    // its first pass at once.
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
    std::filesystem::remove_all(claude_);
    Open();
    Sessions("m", c.mentioning, true);
    Sessions("p", c.plain, false);
    Time now = kBfCut;
    for (size_t want : c.doneAfter) {
      backfillPRs(*e_, now);
      EXPECT_EQ(Snap()->PRBackfillFrom, kBfCut);
      EXPECT_EQ(Snap()->PRBackfilledAt, Time{});
      EXPECT_EQ(DoneCount(), want);
      // Later passes run at later times, so the checks on the cut-off prove that it is stored and
      // not taken from now. With 60 sessions it stays at the first pass while the finish is
      // stamped 20 minutes later.
      now += 10 * kMinute;
    }
    backfillPRs(*e_, now);
    EXPECT_EQ(Snap()->PRBackfillFrom, kBfCut) << "the cut-off never moves";
    EXPECT_EQ(Snap()->PRBackfilledAt, now);
    // The finishing pass empties the shelf and does not add its own sessions to it.
    EXPECT_EQ(DoneCount(), 0u);
    // Each session was tested once over all passes.
    EXPECT_EQ(tested_.size(), static_cast<size_t>(c.mentioning + c.plain));
    const size_t detected = Snap()->Detected ? Snap()->Detected->size() : 0;
    EXPECT_EQ(detected, static_cast<size_t>(c.mentioning));
    ASSERT_TRUE(e_->Close());
    // Destroyed here so that no engine is open when the next case removes the folders.
    e_.reset();
    tested_.clear();
  }
}

TEST_F(BackfillTest, OnlySessionsThatStartedBeforeTheCutOffAndWereActiveInTheMonthBeforeAreRead) {
  Open();
  const Time old = kBfCut - 40 * 24 * kHour;
  // Starts exactly at the cut-off, which is already outside the range.
  Session("at-cut", kBfCut, kBfCut + kHour, BfCreate("at-cut", kBfCut, 1));
  Session("after-cut", kBfCut + kHour, kBfCut + kHour, BfCreate("after-cut", kBfCut, 2));
  // The two old sessions differ only in their last activity: 31 days before the cut-off is too
  // far, and exactly 30 is the last value still read.
  Session("quiet-31d", old, kBfCut - 31 * 24 * kHour, BfCreate("quiet-31d", old, 3));
  Session("edge-30d", old, kBfCut - 30 * 24 * kHour, BfCreate("edge-30d", old, 4));
  // Without a start time only the last activity decides, and an hour before the cut-off qualifies.
  Session("no-start", Time{}, kBfCut - kHour, BfCreate("no-start", old, 5));
  backfillPRs(*e_, kBfCut);
  EXPECT_EQ(Tested("at-cut"), 0u);
  EXPECT_EQ(Tested("after-cut"), 0u);
  EXPECT_EQ(Tested("quiet-31d"), 0u);
  EXPECT_EQ(Tested("edge-30d"), 1u);
  EXPECT_EQ(Tested("no-start"), 1u);
  // Newest first.
  EXPECT_EQ(tested_, (std::vector<std::string>{"no-start", "edge-30d"}));
  EXPECT_NE(Snap()->PRBackfilledAt, Time{});
}

TEST_F(BackfillTest, WhatTheBackfillAdds) {
  Open();
  const Time tenDays = kBfCut - 10 * 24 * kHour;
  Session("made", tenDays, tenDays + kMinute, BfCreate("made", tenDays, 41));
  Session("background", tenDays, tenDays + kMinute, BfBackground("background", tenDays));
  Session("kept", tenDays, tenDays, BfCreate("kept", tenDays, 42));
  // Lies in the Codex tree and has the other runtime. The file stem differs from the session's
  // name here, which does no harm as this test does not count by stem.
  Session("codex", tenDays, tenDays - kMinute, BfCodexCreate("codex", tenDays, 43),
          codex_ + "/2026/01/01/rollout-x-codex.jsonl", "codex");
  std::string keptID;
  {
    backfillPRs(*e_, kBfCut);  // finds all three
    std::shared_ptr<const bft::State> s = Snap();
    ASSERT_TRUE(s->Detected);
    for (const auto& [id, d] : *s->Detected) {
      // An empty keptID after the loop means pull request 42 was not found.
      if (d->Ref == std::string(kBfURL) + "42") keptID = id;
    }
  }
  ASSERT_FALSE(keptID.empty());

  std::shared_ptr<const bft::State> s = Snap();
  std::vector<std::string> refs;
  for (const auto& [id, d] : *s->Detected) {
    refs.push_back(d->Ref);
    EXPECT_EQ(d->Kind, "pull_request");
    // The Codex create must give the same wording as the two Claude ones.
    EXPECT_EQ(d->Detail, "the `gh pr create` call in this session returned this URL");
  }
  // The shelf is walked in the order of its ids, not of the addresses, so the list is sorted
  // before it is compared.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{std::string(kBfURL) + "41", std::string(kBfURL) + "42",
                                            std::string(kBfURL) + "43"}));
  ASSERT_TRUE(s->PendingPRCreates);
  // The three creates that returned an address must leave nothing pending, so only the background
  // one is here.
  ASSERT_EQ(s->PendingPRCreates->size(), 1u);
  const bft::PendingPRCreate& p = *s->PendingPRCreates->begin()->second;
  EXPECT_EQ(p.Session, "ses_background");
  EXPECT_TRUE(p.Backfilled);

  // The poll then watches what was found.
  Result<PollList> list = prPollURLs(*e_, *s, bft::HandoffHeads{});
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_NE(std::find(list->urls.begin(), list->urls.end(), std::string(kBfURL) + "41"), list->urls.end());
}

TEST_F(BackfillTest, AStoredDetectionIsNeverReplaced) {
  Open();
  const Time at = kBfCut - 3 * 24 * kHour;
  Session("again", at, at, BfCreate("again", at, 7));
  // Learn the id the backfill gives, then start over with a different
  // record stored under it.
  backfillPRs(*e_, kBfCut);
  std::shared_ptr<const bft::State> first = Snap();
  ASSERT_TRUE(first->Detected);
  ASSERT_EQ(first->Detected->size(), 1u);
  // The stored records are const, so the test changes a copy and puts it back under the same id.
  bft::Detected mine = *first->Detected->begin()->second;
  mine.Detail = "stored earlier by the pass";
  ASSERT_TRUE(Out().Update([&](bft::State& st) {
    // Both times are cleared: the first lets the backfill run again and the second lets it take a
    // new cut-off. The done shelf was emptied at the finish, so the session is a candidate once
    // more.
    st.PRBackfilledAt = Time{};
    st.PRBackfillFrom = Time{};
    (*st.Detected)[mine.ID] = std::make_shared<const bft::Detected>(mine);
    st.Mark("detected", mine.ID);
  }));
  backfillPRs(*e_, kBfCut + kHour);
  // Shows that the second pass did reach the session. Without this, an unchanged record could just
  // mean that nothing was read.
  EXPECT_EQ(Tested("again"), 2u) << "read again after the reset";
  EXPECT_EQ(Snap()->Detected->at(mine.ID)->Detail, "stored earlier by the pass");
}

TEST_F(BackfillTest, TheFilterKeepsOnlyWhatACreateReturned) {
  struct Case {
    const char* kind;
    const char* rule;
    bool kept;
  };
  const Case cases[] = {
      {"pull_request", "", true},
      {"pull_request", "pr_correlated", true},
      {"pull_request", "pr_exec_command", true},
      {"pull_request", "pr_runtime_reported", false},
      {"pull_request", "pr_backstop", false},
      {"file", "", false},
      {"commit", "", false},
  };
  for (const Case& c : cases) {
    // Only the kind and the rule are set, as the filter looks at nothing else. The file and commit
    // rows show that an empty rule is not enough by itself.
    bft::Detected d;
    d.Kind = c.kind;
    d.Rule = c.rule;
    EXPECT_EQ(backfillKeeps(d), c.kept) << c.kind << " " << c.rule;
  }
}

TEST_F(BackfillTest, ARestartInTheMiddleKeepsTheCutOffAndReadsOnlyWhatIsLeft) {
  Open();
  Sessions("m", 60, true);
  backfillPRs(*e_, kBfCut);
  ASSERT_EQ(DoneCount(), 25u);
  // Keeps the 25 names of the first pass, so the pass after the restart can be checked for
  // repeats.
  const std::set<std::string> firstPass(tested_.begin(), tested_.end());
  tested_.clear();

  // The daemon stops and starts again an hour later.
  Reopen();
  // Runs an hour later on a new engine, yet must find the cut-off and the 25 done ids in the
  // store.
  backfillPRs(*e_, kBfCut + kHour);
  EXPECT_EQ(Snap()->PRBackfillFrom, kBfCut);
  EXPECT_EQ(DoneCount(), 50u);
  for (const std::string& t : tested_) EXPECT_FALSE(firstPass.contains(t)) << t << " was read twice";

  // A one-shot verb's engine over the same state folder finishes it.
  Reopen();
  tested_.clear();
  backfillPRs(*e_, kBfCut + 2 * kHour);
  // 60 sessions less the 50 done in two passes leave 10, which fits within the cap and finishes
  // the backfill.
  EXPECT_EQ(tested_.size(), 10u);
  EXPECT_EQ(Snap()->PRBackfilledAt, kBfCut + 2 * kHour);
  EXPECT_EQ(Snap()->Detected->size(), 60u);
}

TEST_F(BackfillTest, AFinishedBackfillNeverReadsAgain) {
  Open();
  // With no sessions at all, the very first pass finishes.
  backfillPRs(*e_, kBfCut);
  ASSERT_EQ(Snap()->PRBackfilledAt, kBfCut);
  const Time at = kBfCut - 2 * 24 * kHour;
  // By its times this session would qualify, so only the stored finish time keeps it from being
  // read.
  Session("late", at, at, BfCreate("late", at, 9));
  backfillPRs(*e_, kBfCut + kHour);
  EXPECT_TRUE(tested_.empty());
  EXPECT_EQ(Snap()->PRBackfilledAt, kBfCut);
  // Accepts a shelf that was never made as well as an empty one.
  EXPECT_FALSE(Snap()->Detected && !Snap()->Detected->empty());
}

TEST_F(BackfillTest, AnUnreadableTranscriptIsSaidOnceAndMarkedDone) {
  Open();
  const Time at = kBfCut - 2 * 24 * kHour;
  // Outside the transcript trees: the file test opens it, the reader refuses it.
  Session("outside", at, at, BfCreate("outside", at, 11), tmp_.Sub("elsewhere/outside.jsonl"));
  // Written and registered first, then its file is removed, so the registry still points to a path
  // that no longer exists.
  Session("missing", at - kHour, at - kHour, "");
  std::filesystem::remove(claude_ + "/-w/missing.jsonl");
  // A second mentioning session keeps the backfill unfinished, so the done
  // shelf shows both.
  Session("fine", at - 2 * kHour, at - 2 * kHour, BfCreate("fine", at, 12));
  // With a cap of one, the newest session, outside, takes the only load although it proves
  // unreadable. The pass then stops before missing, which is next in order.
  Reopen(1);
  backfillPRs(*e_, kBfCut);
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0].rfind("kesh: the pull-request backfill found session ses_outside's transcript "
                           "unreadable (",
                           0),
            0u)
      << said_[0];
  EXPECT_NE(said_[0].find("); it is marked done unread, so a background pull request in it is not "
                          "backfilled\n"),
            std::string::npos);
  std::shared_ptr<const bft::State> s = Snap();
  ASSERT_TRUE(s->PRBackfillDone);
  EXPECT_TRUE(s->PRBackfillDone->contains("ses_outside"));
  EXPECT_FALSE(s->PRBackfillDone->contains("ses_missing")) << "the cap stopped before it";
  // The next pass tests the missing file, which counts as no mention, and
  // loads the last session within the cap.
  backfillPRs(*e_, kBfCut + kHour);
  EXPECT_EQ(Tested("missing"), 1u);
  EXPECT_EQ(Tested("outside"), 1u);
  // One load was enough for what was left: missing used none and fine was the last candidate, so
  // this pass finishes.
  EXPECT_EQ(Snap()->PRBackfilledAt, kBfCut + kHour);
  // Still the one line from the first pass: a missing file is passed over without a word.
  EXPECT_EQ(said_.size(), 1u);
  ASSERT_TRUE(Snap()->Detected);
  EXPECT_EQ(Snap()->Detected->size(), 1u) << "only fine's pull request";
}

}  // namespace
}  // namespace kesh::topics::outputs
