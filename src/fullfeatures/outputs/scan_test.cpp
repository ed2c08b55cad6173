/*
 * Writes transcripts by hand, lets the engine scan them into its registry, and then runs outputs
 * passes over the sessions found. A pass picks sessions by horizon and cap, reads their events,
 * stores detections, spawns and counts in outputs.db, and returns a record of what it did. The
 * tests compare that record with the stored state, and use the journal's last number to tell
 * whether a pass wrote anything. Some also fill slots of the scan state, such as the resolver and
 * the follow-ups, and do so under its mutex and before the pass.
 */
#include "topics/outputs/scan.h"
#include "daemon/testing/engine_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "repos/keep_out.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "txread/txread.h"

namespace kesh::topics::outputs {
namespace {

using kesh::testing::WriteFile;

// The result already includes the surrounding quotes, so callers splice it in where a JSON value
// belongs and add none of their own.
std::string Js(const std::string& s) { return json::Encode(s).value(); }

// The folder the fixture sessions record.
std::string& Cwd() {
  // One variable for the whole process, handed out by reference so that a test can change the
  // folder for the lines it builds. Such a test has to put "/w" back, because later tests read the
  // same variable.
  static std::string cwd = "/w";
  return cwd;
}
// Builds an object that is left open after its timestamp. The line builders drop its first brace
// and put their own type field in front, so {"sessionId":"s-1" turns into
// {"type":"user","sessionId":"s-1", and they close the object themselves.
std::string Head(const std::string& sid, Time at) {
  return R"({"sessionId":")" + sid + R"(","cwd":)" + Js(Cwd()) + R"(,"timestamp":")" +
         FormatRFC3339Nano(at) + "\"";
}
// The uuid is made from the time in nanoseconds, so two user lines of one session need different
// times to get different ids.
std::string UserLine(const std::string& sid, Time at, const std::string& text) {
  return R"({"type":"user",)" + Head(sid, at).substr(1) + R"(,"uuid":"u)" +
         std::to_string(UnixNano(at)) + R"(","message":{"role":"user","content":)" + Js(text) +
         "}}\n";
}
// The input is spliced in as it stands, without encoding, so it must be a complete JSON value. The
// id is what a later ResultLine has to repeat for the call to count as answered.
std::string ToolLine(const std::string& sid, Time at, const std::string& id, const std::string& name,
                     const std::string& input) {
  return R"({"type":"assistant",)" + Head(sid, at).substr(1) + R"(,"message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
// Answers the ToolLine with the same id. Unlike a tool's input, the output is plain text and gets
// encoded here.
std::string ResultLine(const std::string& sid, Time at, const std::string& id, const std::string& out) {
  return R"({"type":"user",)" + Head(sid, at).substr(1) + R"(,"uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + Js(out) + "}]}}\n";
}

// A session that writes a file, opens a pull request and starts a
// sub-agent.
std::string Deliverables(const std::string& sid, Time t0) {
  // Seven lines one second apart: a prompt, then three calls, each followed by its answer. Counted
  // from zero the last is number 6, which matches the Seq the tests expect after a full read.
  return UserLine(sid, t0, "ship it") +
         ToolLine(sid, t0 + kSecond, "tw", "Write",
                  R"({"file_path":)" + Js(Cwd() + "/notes.md") + R"(,"content":"hello"})") +
         ResultLine(sid, t0 + 2 * kSecond, "tw", "File created successfully at: " + Cwd() + "/notes.md") +
         ToolLine(sid, t0 + 3 * kSecond, "tb", "Bash",
                  R"({"command":"gh pr create --title Ship --body done"})") +
         ResultLine(sid, t0 + 4 * kSecond, "tb", "https://github.com/acme/app/pull/7") +
         ToolLine(sid, t0 + 5 * kSecond, "tk", "Task",
                  R"({"subagent_type":"reviewer","description":"Review it","prompt":"look"})") +
         ResultLine(sid, t0 + 6 * kSecond, "tk", "all good");
}

class ScanOutputsTest : public engine::TreeHomeTest {
 protected:
  config::Config Cfg() {
    config::Config c = TreeHomeTest::Cfg();
    c.EndAfter = Duration::zero();
    // The expected numbers rest on this horizon and the cap of 25 sessions, so changing either
    // means working out the cases again.
    c.OutputsHorizon = 24 * kHour;
    c.OutputsSessions = 25;
    c.TxMax = 16384;
    return c;
  }
  // The reference is good until the next Make, which replaces the engine. One scan worker keeps
  // the order of work fixed, and the empty integrations list keeps hooks installed on the machine
  // out of the results.
  engine::Engine& Make(std::optional<config::Config> c = std::nullopt, engine::EngineOptions o = {}) {
    e_ = engine::Engine::New(c ? *c : Cfg(), std::move(o));
    e_->Seams().SetScanWorkers(1);
    engine::ScanSeams s;
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
    return *e_;
  }
  kesh::outputs::Store& Out() {
    return *engine::OutputsDb(e_->Outputs());
  }
  // Drops the held model first so that the machine id comes from a fresh snapshot. The id is
  // worked out from its parts, so this also serves for a session that is not in the registry yet.
  std::string IDOf(const std::string& native) {
    e_->Reg()->Model().Invalidate();
    return registry::SessionID(e_->Reg()->Model().Snapshot()->MachineID, "claude_code", native);
  }
};

// A pass whose record alone changed (no store write) must still mark the
// outputs topic, which carries the record as `scanned`.
TEST_F(ScanOutputsTest, APassThatChangesItsRecordMarksTheOutputsTopic) {
  engine::Engine& e = Make(std::nullopt, engine::WithFeatures());
  InstallOutputsMemoKeys(e);
  // Asking for the marks also moves the base: a second call without a change in between reports
  // nothing. The order of the checks below therefore matters.
  auto outputsMarked = [&] {
    const std::vector<std::string> marks = e.Needs().MemoMarks({});
    return std::find(marks.begin(), marks.end(), "outputs") != marks.end();
  };
  (void)e.Needs().MemoMarks({});  // the base
  const Time t0 = SystemClock().Now();
  (void)ScanOutputs(e, t0);
  EXPECT_TRUE(outputsMarked()) << "the first record";
  EXPECT_FALSE(outputsMarked()) << "nothing moved since";
  (void)ScanOutputs(e, t0);
  EXPECT_FALSE(outputsMarked()) << "the same record again";
  // The horizon's start moves with the clock alone; the topic's steady key
  // leaves it out, so rebuilding for it would send nothing.
  (void)ScanOutputs(e, t0 + kHour);
  EXPECT_FALSE(outputsMarked()) << "a later pass whose horizon start alone moved";
  EXPECT_EQ(LastScan(e)->since, t0 + kHour - Cfg().OutputsHorizon) << "kept for the next build";
  const Time t1 = SystemClock().Now() - kMinute;
  // This time a count in the record changes and not only the clock, so the topic has to be marked.
  WriteFile(claude_ + "/-w/s-1.jsonl", UserLine("s-1", t1, "hello"));
  e.ScanAt(SystemClock().Now());
  (void)ScanOutputs(e, t0 + 2 * kHour);
  EXPECT_TRUE(outputsMarked()) << "a later pass that read a session more";
}

TEST_F(ScanOutputsTest, FirstPassStoresWhatItFoundAndAnUnchangedTranscriptWritesNothing) {
  engine::Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  WriteFile(claude_ + "/-w/s-1.jsonl", Deliverables("s-1", t0));
  e.ScanAt(SystemClock().Now());
  const std::string id = IDOf("s-1");
  const Time now = SystemClock().Now();

  const wire::OutputScan first = ScanOutputs(e, now);
  EXPECT_EQ(first.sessions, 1);
  EXPECT_EQ(first.files, 1);
  EXPECT_GT(first.bytes, 0);
  EXPECT_EQ(first.horizon_s, 24 * 3600);
  EXPECT_EQ(first.since, now - 24 * kHour);
  EXPECT_EQ(first.detail,
            "detection reads the tool spine of every session active inside the horizon, newest "
            "first, and remembers how far it read; a session outside the horizon was not looked at");
  // The returned record is also the one kept for later builds.
  EXPECT_EQ(LastScan(e), first);

  std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
  ASSERT_TRUE(s->Scanned);
  ASSERT_TRUE(s->Scanned->contains(id));
  // The last sequence number read is stored per session, and the next pass goes on from there.
  EXPECT_EQ(s->Scanned->at(id)->Seq, 6);
  ASSERT_TRUE(s->Detected);
  std::vector<std::string> refs;
  // The test does not rely on how detections are keyed; it compares them by kind and reference.
  for (const auto& [key, d] : *s->Detected) refs.push_back(d->Kind + " " + d->Ref);
  EXPECT_NE(std::find(refs.begin(), refs.end(), "file /w/notes.md"), refs.end()) << ::testing::PrintToString(refs);
  EXPECT_NE(std::find(refs.begin(), refs.end(), "pull_request https://github.com/acme/app/pull/7"),
            refs.end())
      << ::testing::PrintToString(refs);
  // A Claude spawn is stored under the bare id of its call, "tk". A Codex spawn has the session's
  // id in front, as a later test expects.
  ASSERT_TRUE(s->Spawns && s->Spawns->contains("tk"));
  EXPECT_EQ(s->Spawns->at("tk")->Parent, id);
  EXPECT_EQ(s->Spawns->at("tk")->Type, "reviewer");
  EXPECT_EQ(s->Spawns->at("tk")->Step, "Review it");
  ASSERT_TRUE(s->SubagentRuns);
  EXPECT_EQ(s->SubagentRuns->at("reviewer"), 1);
  EXPECT_TRUE(s->SpawnCounted && s->SpawnCounted->at(id));
  EXPECT_TRUE(s->ClaimCounted && s->ClaimCounted->at(id));

  // The journal number moves with stored writes, so finding it unchanged after the second pass
  // proves that nothing was written, not even an equal value.
  Result<int64_t> seq = Out().LastJournalSeq();
  ASSERT_TRUE(seq);
  const wire::OutputScan second = ScanOutputs(e, SystemClock().Now());
  // An unchanged session is still counted as looked at, although it gave nothing to store.
  EXPECT_EQ(second.sessions, 1);
  Result<int64_t> after = Out().LastJournalSeq();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *seq);
  EXPECT_EQ(Out().Snapshot()->SubagentRuns->at("reviewer"), 1);
  EXPECT_EQ(Out().Snapshot()->Scanned->at(id)->Seq, 6);
}

// The horizon is tested on the session's last event: exactly at the edge
// is read, a nanosecond past it is not.
TEST_F(ScanOutputsTest, ChoosesSessionsByTheirLastEventAgainstTheHorizon) {
  engine::Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  WriteFile(claude_ + "/-w/s-2.jsonl", Deliverables("s-2", t0));
  e.ScanAt(SystemClock().Now());
  const std::string id = IDOf("s-2");
  // Read back from the registry, because the edge is tested to the nanosecond and needs the exact
  // time the scan recorded.
  const Time last = e_->Reg()->Model().Snapshot()->Sessions.at(id)->LastEventAt;
  ASSERT_NE(last, Time{});
  struct Case {
    Duration past;
    int64_t sessions;
  };
  // The time of the pass is moved and not the session: a pass at last + 24 hours has its horizon
  // begin exactly on the last event.
  for (const Case& c : {Case{24 * kHour + std::chrono::nanoseconds(1), 0}, Case{24 * kHour, 1}}) {
    SCOPED_TRACE(c.past.count());
    EXPECT_EQ(ScanOutputs(e, last + c.past).sessions, c.sessions);
  }

  // With no event recorded, the start time is what the horizon is tested on.
  const Time started = last - 3 * kHour;
  ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& s) {
    registry::Session* ses = s.EditSession(id);
    ASSERT_NE(ses, nullptr);
    ses->LastEventAt = Time{};
    ses->StartedAt = started;
    // Marks the record as changed so that the update saves it. The Invalidate below then makes the
    // next pass see the saved state.
    s.dirty[id] = std::nullopt;
  }));
  e_->Reg()->Model().Invalidate();
  // The start lies three hours before the old last event, so these edges differ from the ones
  // above. If the last event were still used, the first case would find the session.
  for (const Case& c : {Case{24 * kHour + std::chrono::nanoseconds(1), 0}, Case{24 * kHour, 1},
                        Case{3 * kHour, 1}}) {
    SCOPED_TRACE(c.past.count());
    EXPECT_EQ(ScanOutputs(e, started + c.past).sessions, c.sessions);
  }
}

// A Codex session counted before its spawns were keyed by session is read
// again from its first event, once, without adding its helper runs twice.
TEST_F(ScanOutputsTest, ACodexSessionBelowTheSpawnVersionIsReadAgainWithoutDoubleCounts) {
  // The id stands both in the file's name and in its session_meta line, and the registry id is
  // worked out from it below.
  const std::string native = "0199a213-81c0-7800-8aa1-bbab2a035a60";
  const Time t0 = SystemClock().Now() - kHour;
  auto ts = [&](int s) { return Js(FormatRFC3339Nano(t0 + s * kSecond)); };
  // Codex carries call arguments as text within the JSON, so the object is encoded once more into
  // a string.
  const std::string args = Js(R"({"agent_type":"worker","task_name":"fix-it","message":"go"})");
  const std::string out = Js(R"({"agent_id":"agent-9","task_name":"/root/fix-it"})");
  // Holds two answered calls: a spawn_agent that returns an agent's id, and a delegate to a
  // reviewer that returns plain text. Both end up as spawns, but only the delegate adds to the
  // helper runs, so the expected counts hold reviewer and no worker.
  WriteFile(codex_ + "/2026/01/01/rollout-x-" + native + ".jsonl",
            R"({"timestamp":)" + ts(0) + R"(,"type":"session_meta","payload":{"id":")" + native +
                R"(","cwd":"/w","timestamp":)" + ts(0) + "}}\n" +
                R"({"timestamp":)" + ts(1) +
                R"(,"type":"response_item","payload":{"type":"function_call","name":"spawn_agent","arguments":)" +
                args + R"(,"call_id":"call_sp1"}})" "\n" +
                R"({"timestamp":)" + ts(2) +
                R"(,"type":"response_item","payload":{"type":"function_call_output","call_id":"call_sp1","output":)" +
                out + "}}\n" +
                R"({"timestamp":)" + ts(3) +
                R"(,"type":"response_item","payload":{"type":"function_call","name":"delegate","arguments":)" +
                Js(R"({"subagent_type":"reviewer","description":"check it"})") +
                R"(,"call_id":"call_dg1"}})" "\n" +
                R"({"timestamp":)" + ts(4) +
                R"(,"type":"response_item","payload":{"type":"function_call_output","call_id":"call_dg1","output":"done"}})" "\n");
  engine::Engine& e = Make();
  e.ScanAt(SystemClock().Now());
  e_->Reg()->Model().Invalidate();
  const std::string id =
      registry::SessionID(e_->Reg()->Model().Snapshot()->MachineID, "codex", native);
  ASSERT_EQ(ScanOutputs(e, SystemClock().Now()).sessions, 1);
  // Copied into an ordered map so that the counts before and after can be compared whole. With no
  // counts stored the map is empty.
  auto runs = [&] {
    std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
    std::map<std::string, int64_t> m;
    if (s->SubagentRuns) m.insert(s->SubagentRuns->begin(), s->SubagentRuns->end());
    return m;
  };
  std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
  ASSERT_TRUE(s->Spawns && s->Spawns->contains(id + "|call_sp1"))
      << ::testing::PrintToString(s->Spawns ? s->Spawns->size() : 0);
  ASSERT_TRUE(s->CodexSpawnVersion && s->CodexSpawnVersion->contains(id));
  EXPECT_EQ(s->CodexSpawnVersion->at(id), 1);
  const std::map<std::string, int64_t> first = runs();
  EXPECT_EQ(first, (std::map<std::string, int64_t>{{"reviewer", 1}}));
  const int64_t seq = s->Scanned->at(id)->Seq;

  // Counted, but under the older spawn rules.
  ASSERT_TRUE(Out().Update([&](kesh::outputs::State& st) {
    // Only the version mark goes; the counted marks and the stored spawns stay. That mix makes the
    // next pass start over without adding to the counts.
    st.CodexSpawnVersion->erase(id);
    st.Mark("codex_spawn_version", id);
  }));
  Result<int64_t> before = Out().LastJournalSeq();
  ASSERT_TRUE(before);
  ASSERT_EQ(ScanOutputs(e, SystemClock().Now()).sessions, 1);
  s = Out().Snapshot();
  EXPECT_GT(*Out().LastJournalSeq(), *before);  // read again from the start
  EXPECT_EQ(s->CodexSpawnVersion->at(id), 1);
  // The second read finds the same two calls, but the session is already marked as counted, so
  // reviewer stays at 1 and does not become 2.
  EXPECT_EQ(runs(), first);
  // The spawns found again land on the keys they already had, so there are still two.
  EXPECT_EQ(s->Spawns->size(), 2u);
  EXPECT_EQ(s->Scanned->at(id)->Seq, seq);

  // From now on it resumes after what it read.
  before = Out().LastJournalSeq();
  ScanOutputs(e, SystemClock().Now());
  EXPECT_EQ(*Out().LastJournalSeq(), *before);
}

// A sub-agent call still running is read again each pass, and counted once,
// when its answer has come.
TEST_F(ScanOutputsTest, ARunningSubAgentCallIsCountedOnceWhenItIsAnswered) {
  engine::Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  const std::string path = claude_ + "/-w/s-6.jsonl";
  // Ends with a call that has no answer yet, which is how a sub-agent still at work looks in the
  // transcript.
  const std::string head = UserLine("s-6", t0, "go") +
                           ToolLine("s-6", t0 + kSecond, "tk", "Task",
                                    R"({"subagent_type":"reviewer","description":"Review it","prompt":"look"})");
  WriteFile(path, head);
  e.ScanAt(SystemClock().Now());
  // Gives zero both when no counts are stored and when this helper has none, so the test can ask
  // before the first run is counted.
  auto reviewer = [&]() -> int64_t {
    std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
    if (!s->SubagentRuns || !s->SubagentRuns->contains("reviewer")) return 0;
    return s->SubagentRuns->at("reviewer");
  };
  for (int pass = 0; pass < 2; ++pass) {
    ScanOutputs(e, SystemClock().Now());
    EXPECT_EQ(reviewer(), 0) << pass;
  }
  // The file begins with the same text as before and only grows by the answer, like a real
  // transcript. The engine has to scan again to learn of the new length.
  WriteFile(path, head + ResultLine("s-6", t0 + 2 * kSecond, "tk", "all good"));
  e.ScanAt(SystemClock().Now());
  // The second round shows that the answered call is not counted again once it has been read.
  for (int pass = 0; pass < 2; ++pass) {
    ScanOutputs(e, SystemClock().Now());
    EXPECT_EQ(reviewer(), 1) << pass;
  }
}

// Places one folder and no other.
class OneFolderResolver : public kesh::outputs::RepoResolver {
 public:
  explicit OneFolderResolver(std::string folder) : folder_(std::move(folder)) {}
  // The comparison is exact, so a folder below the given one is not placed either.
  std::optional<kesh::outputs::RepoRef> Resolve(const std::string& f) override {
    if (f != folder_) return std::nullopt;
    return kesh::outputs::RepoRef{.id = "repo_ghost", .name = "ghost", .owner = "acme", .path = f};
  }
  // Not placing a folder is thus no sign of a git failure here; it only means that there is no
  // repository to name.
  bool Unplaced(const std::string&) override { return false; }

 private:
  std::string folder_;
};

// A session with no transcript file to read is not counted, so a capped
// pass may end without the cap sentence; its folder still names its
// repository.
TEST_F(ScanOutputsTest, ASessionThatCannotBeLoadedKeepsItsFolderEvidenceAndIsNotCounted) {
  const Time t0 = SystemClock().Now() - kHour;
  for (int i = 0; i < 30; ++i) {
    const std::string sid = "c-" + std::to_string(i);
    WriteFile(claude_ + "/-w/" + sid + ".jsonl", Deliverables(sid, t0 + i * kMinute));
  }
  engine::Engine& e = Make();
  e.ScanAt(SystemClock().Now());
  const std::string ghost = IDOf("ghost");
  ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& s) {
    registry::Session g;
    g.ID = ghost;
    g.Runtime = "claude_code";
    g.NativeID = "ghost";
    g.Cwd = "/ghost";
    g.CwdAt = SystemClock().Now() - kMinute;
    g.StartedAt = g.CwdAt;
    // Later than the last event of the thirty written sessions, so the ghost is the newest and
    // takes a place under the cap.
    g.LastEventAt = SystemClock().Now();
    s.PutSession(std::move(g));
    s.dirty[ghost] = std::nullopt;
  }));
  e_->Reg()->Model().Invalidate();
  OneFolderResolver resolver("/ghost");
  {
    // The inner block gives the mutex back before the pass starts, since the pass works with this
    // same state.
    ScanState& st = StateOf(e);
    std::lock_guard lock(st.mu);
    // A plain pointer, so the resolver must live through each pass that uses it.
    st.resolver = &resolver;
  }
  const wire::OutputScan r = ScanOutputs(e, SystemClock().Now());
  // The cap of 25 picks the ghost and the 24 newest others. The ghost has no transcript to load,
  // so 24 are counted, which is below the cap, and the closing sentence about it stays out.
  EXPECT_EQ(r.sessions, 24);
  EXPECT_EQ(r.files, 24);
  EXPECT_EQ(r.detail.find("per-pass session cap"), std::string::npos) << r.detail;
  std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
  ASSERT_TRUE(s->WorkingRepositories && s->WorkingRepositories->contains(ghost));
  std::vector<std::string> ids;
  for (const kesh::outputs::RepositoryEntry& en : s->WorkingRepositories->at(ghost)->Entries)
    ids.push_back(en.Repository.id);
  EXPECT_EQ(ids, std::vector<std::string>{"repo_ghost"});
  // Not complete: it is read again for its evidence next time.
  EXPECT_FALSE(s->RepositoryCounted && s->RepositoryCounted->contains(ghost));
  EXPECT_FALSE(s->Scanned->contains(ghost));
  EXPECT_EQ(s->Scanned->size(), 24u);
}

// The index's files go to the owners asked for, in one walk; a session's
// references name its main file.
TEST_F(ScanOutputsTest, FilesByOwnerGivesOnlyTheWantedOwnersFiles) {
  engine::Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  for (const char* sid : {"o-1", "o-2"}) WriteFile(claude_ + "/-w/" + sid + ".jsonl", Deliverables(sid, t0));
  e.ScanAt(SystemClock().Now());
  const std::string id = IDOf("o-1");
  // The methods ending in Locked expect the engine's lock to be held, so the calls are made inside
  // WithLock.
  e.WithLock([&] {
    // Owners are named by runtime and native id together. The codex entry with the same native id
    // matches no file and gets no key in the result.
    const std::set<std::string> wanted{"claude_code|o-1", "codex|o-1"};
    std::map<std::string, std::vector<std::string>> files = e.Needs().FilesByOwnerLocked(&wanted);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files["claude_code|o-1"].size(), 1u);
    EXPECT_TRUE(files["claude_code|o-1"][0].ends_with("/-w/o-1.jsonl"));
    // A null set means no filter and gives both owners, while an empty set asks for nobody and
    // gives nothing.
    EXPECT_EQ(e.Needs().FilesByOwnerLocked(nullptr).size(), 2u);
    const std::set<std::string> none;
    EXPECT_TRUE(e.Needs().FilesByOwnerLocked(&none).empty());
    std::shared_ptr<const registry::State> rs = e.Reg()->Model().Snapshot();
    const registry::Session& ses = *rs->Sessions.at(id);
    std::vector<txread::FileRef> refs = e.Needs().SessionRefsLocked(ses, files["claude_code|o-1"]);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].Runtime, "claude_code");
    // An empty thread marks the session's main file, as opposed to a sub-agent's.
    EXPECT_TRUE(refs[0].Thread.empty());
    // A path the index does not know is left out; with none left, the
    // session's recorded path stands in.
    refs = e.Needs().SessionRefsLocked(ses, {"/nowhere.jsonl"});
    ASSERT_EQ(refs.size(), ses.TranscriptPath.empty() ? 0u : 1u);
  });
}

// The tick's fold and telling slots run in their order; an empty one is
// skipped.
TEST_F(ScanOutputsTest, TellSlotsRunInTheirOrderAndEmptyOnesAreSkipped) {
  engine::Engine& e = Make();
  std::vector<std::string> ran;
  {
    ScanState& st = StateOf(e);
    std::lock_guard lock(st.mu);
    st.foldAnnounced = [&ran](engine::Engine&, Time) { ran.push_back("fold"); };
    for (const char* name : kTellSlots) {
      // This slot is left unset on purpose, to show that the gap neither stops the others nor
      // changes their order.
      if (std::string_view(name) == "TellMirelQueue") continue;
      st.tells[name] = [&ran, name](engine::Engine&, Time) { ran.push_back(name); };
    }
  }
  FoldAnnouncedPRs(e, SystemClock().Now());
  std::vector<std::function<void(Time)>> tells = TellSlots(e);
  // The unset slot still gets a function in the list, so the caller may run through all of them
  // without checking.
  ASSERT_EQ(tells.size(), std::size(kTellSlots));
  for (const auto& t : tells) t(SystemClock().Now());
  EXPECT_EQ(ran, (std::vector<std::string>{"fold", "TellPRTransitions", "TellPRMergeConflicts",
                                           "TellPlanStepEnds", "DeliverHeldNotices"}));
}

TEST_F(ScanOutputsTest, TheSessionCapReadsTheNewestAndSaysSo) {
  const Time t0 = SystemClock().Now() - kHour;
  for (int i = 0; i < 30; ++i) {
    const std::string sid = "c-" + std::to_string(i);
    // The starts lie a minute apart, which makes c-29 the newest and c-0 the oldest.
    WriteFile(claude_ + "/-w/" + sid + ".jsonl", Deliverables(sid, t0 + i * kMinute));
  }
  const std::string cap =
      " — this pass hit its per-pass session cap, so older sessions inside the horizon wait for "
      "the next one";
  struct Case {
    int64_t limit;
    int64_t sessions;
    bool capped;
  };
  // Limits of 0 and -1 both mean no cap. At 30 the sentence appears although nothing waits,
  // because the count has reached the limit; at 31 it has not.
  for (const Case& c : {Case{25, 25, true}, Case{0, 30, false}, Case{-1, 30, false},
                        Case{30, 30, true}, Case{31, 30, false}}) {
    SCOPED_TRACE(c.limit);
    // Make builds the new engine before the old one is let go, so the old one is closed here
    // first. Its outputs database is then removed, and each limit starts with nothing read.
    if (e_) {
      ASSERT_TRUE(e_->Close());
    }
    std::filesystem::remove(tmp_.Sub("state/outputs.db"));
    config::Config cfg = Cfg();
    cfg.OutputsSessions = c.limit;
    engine::Engine& e = Make(cfg);
    e.ScanAt(SystemClock().Now());
    const wire::OutputScan r = ScanOutputs(e, SystemClock().Now());
    EXPECT_EQ(r.sessions, c.sessions);
    EXPECT_EQ(r.detail.ends_with(cap), c.capped) << r.detail;
    // The newest were read: the oldest five wait when capped at 25.
    std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
    ASSERT_TRUE(s->Scanned);
    EXPECT_EQ(static_cast<int64_t>(s->Scanned->size()), c.sessions);
    EXPECT_TRUE(s->Scanned->contains(IDOf("c-29")));
    // The oldest session is read only when all thirty are.
    EXPECT_EQ(s->Scanned->contains(IDOf("c-0")), c.sessions == 30);
  }
}

TEST_F(ScanOutputsTest, AnUnreadableStoreScansNothingAndRunsNoFollowUp) {
  engine::Engine& e = Make();
  WriteFile(claude_ + "/-w/s-3.jsonl", Deliverables("s-3", SystemClock().Now() - kHour));
  e.ScanAt(SystemClock().Now());
  std::vector<std::string> ran;
  {
    ScanState& st = StateOf(e);
    std::lock_guard lock(st.mu);
    for (const char* name : kFollowUpSlots) {
      // Each follow-up notes its name, and one of them fails, so the later check also shows that a
      // failure does not stop those after it.
      st.followUps[name] = [&ran, name](const FollowUpRun&) -> Status {
        ran.push_back(name);
        if (std::string_view(name) == "backfillPRs") return std::unexpected(Error(Code::kInternal, "boom"));
        return {};
      };
    }
  }
  // Not cleared anywhere in this test: the second pass reads normally, so the fault does not last
  // beyond the failed one.
  Out().InjectReadFault(Error(Code::kInternal, "disk on fire"));
  const Time now = SystemClock().Now();
  const wire::OutputScan r = ScanOutputs(e, now);
  EXPECT_TRUE(r.detail.starts_with(
      "the outputs store could not be read this pass, so nothing was scanned: "))
      << r.detail;
  EXPECT_NE(r.detail.find("disk on fire"), std::string::npos) << r.detail;
  EXPECT_EQ(r.sessions, 0);
  // The record of a failed pass still states the horizon it would have used, so the topic can show
  // it next to the reason.
  EXPECT_EQ(r.horizon_s, 24 * 3600);
  EXPECT_EQ(r.since, now - 24 * kHour);
  // No follow-up may run after a failed read, since there would be no stored state for it to work
  // on.
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(Out().Snapshot()->Scanned && !Out().Snapshot()->Scanned->empty());

  const wire::OutputScan ok = ScanOutputs(e, SystemClock().Now());
  EXPECT_EQ(ok.sessions, 1);
  // Compares the whole list, so both the order of the slots and their number have to match.
  EXPECT_EQ(ran, std::vector<std::string>(std::begin(kFollowUpSlots), std::end(kFollowUpSlots)));
}


// After a first pass, the stored record of the pull request is changed and
// the session's markers set as the row says; the next pass keeps or
// replaces it.
TEST_F(ScanOutputsTest, EarliestSightingWinsAndUncountedSessionsAreReadAgain) {
  engine::Engine& e = Make();
  WriteFile(claude_ + "/-w/s-4.jsonl", Deliverables("s-4", SystemClock().Now() - kHour));
  e.ScanAt(SystemClock().Now());
  const std::string id = IDOf("s-4");
  ScanOutputs(e, SystemClock().Now());
  std::string pr;
  Time first;
  // Finds the record by its kind and keeps its key, which spares the test from knowing how keys
  // are built.
  for (const auto& [key, d] : *Out().Snapshot()->Detected) {
    if (d->Kind == "pull_request") {
      pr = key;
      first = d->At;
    }
  }
  ASSERT_FALSE(pr.empty());
  struct Case {
    const char* name;
    Duration stored_shift;  // the stored sighting against the transcript's
    bool claim_counted;
    bool kept;
  };
  const Case cases[] = {
      {"an earlier stored sighting stays", -kHour, false, true},
      {"an equal stored sighting is replaced", Duration::zero(), false, false},
      {"a later stored sighting is replaced", kHour, false, false},
      {"a counted session is not read again", Duration::zero(), true, true},
  };
  // The rows run on one store, one after another. Each sets the time, the detail and the counted
  // mark anew, so nothing left by the row before can decide its outcome.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Out().Update([&](kesh::outputs::State& s) {
      // Changes a copy and then swaps it in, because the stored object is shared with snapshots
      // that readers may still hold.
      auto d = std::make_shared<kesh::outputs::Detected>(*s.Detected->at(pr));
      d->At = first + c.stored_shift;
      // A word the pass would not write itself: if it is still there afterwards, the stored record
      // was kept.
      d->Detail = "stored";
      (*s.Detected)[pr] = d;
      s.Mark("detected", pr);
      (*s.ClaimCounted)[id] = c.claim_counted;
      s.Mark("claim_counted", id);
    }));
    ScanOutputs(e, SystemClock().Now());
    std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
    // The stored sighting has to be strictly earlier to stay; an equal time lets the fresh one in.
    // In the last row the time is equal too, and it stays only because the session is not read
    // again.
    EXPECT_EQ(s->Detected->at(pr)->Detail == "stored", c.kept);
    // For the rows that cleared the mark, the pass has set it again.
    EXPECT_TRUE(s->ClaimCounted->at(id));
    EXPECT_EQ(s->Scanned->at(id)->Seq, 6);
    // Reading it again does not count its helper again.
    EXPECT_EQ(s->SubagentRuns->at("reviewer"), 1);
  }
}

// Places no folder and reports every one as unplaced, as if git had failed everywhere.
class BlockedEverywhere : public kesh::outputs::RepoResolver {
 public:
  std::optional<kesh::outputs::RepoRef> Resolve(const std::string&) override { return std::nullopt; }
  bool Unplaced(const std::string&) override { return true; }
};

// With the keep-out switch on, a session in a checkout git failed to place
// for the whole machine writes nothing.
TEST_F(ScanOutputsTest, KeptOutSessionsInACheckoutGitFailedForTheMachineWriteNothing) {
  const std::string repo = tmp_.Sub("repo");
  std::filesystem::create_directories(repo + "/.git");
  // The folder is changed only while the lines are built and put back right after. The session
  // then points at a real folder that has a .git entry.
  Cwd() = repo;
  WriteFile(claude_ + "/-w/s-5.jsonl", Deliverables("s-5", SystemClock().Now() - kHour));
  Cwd() = "/w";
  engine::Engine& e = Make();
  e.ScanAt(SystemClock().Now());
  BlockedEverywhere resolver;
  std::vector<std::string> asked;
  {
    ScanState& st = StateOf(e);
    std::lock_guard lock(st.mu);
    st.resolver = &resolver;
    // Notes which roots were asked about and blames the whole machine each time. The list later
    // proves that the pass did consult this answer.
    st.failedForTheMachine = [&](const std::string& root) {
      asked.push_back(root);
      return true;
    };
  }
  (void)Out().Snapshot();
  Result<int64_t> before = Out().LastJournalSeq();
  ASSERT_TRUE(before);
  // The switch holds for the whole process, so it is turned off straight after the pass and before
  // any check.
  kesh::outputs::SetStayOut(true);
  const wire::OutputScan r = ScanOutputs(e, SystemClock().Now());
  kesh::outputs::SetStayOut(false);
  // The session still counts as looked at, although nothing about it is stored.
  EXPECT_EQ(r.sessions, 1);
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(*Out().LastJournalSeq(), *before);
  EXPECT_FALSE(Out().Snapshot()->Scanned && !Out().Snapshot()->Scanned->empty());

  // The daemon never keeps out: the same session is written.
  ScanOutputs(e, SystemClock().Now());
  // Resolver and failure answer are the same as before, so the new writes come from the switch
  // alone being off.
  EXPECT_GT(*Out().LastJournalSeq(), *before);
}


// The system's own headless sessions are never read, named by native id or
// by registry id.
TEST_F(ScanOutputsTest, TheSystemsOwnSessionsAreNeverRead) {
  engine::Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  for (const char* sid : {"own-native", "own-id", "theirs"})
    WriteFile(claude_ + "/-w/" + sid + ".jsonl", Deliverables(sid, t0));
  e.ScanAt(SystemClock().Now());
  const std::string by_id = IDOf("own-id");
  // The first mark uses a native id and the second a registry id, and both have to keep their
  // session out. Of three equal transcripts only the unmarked one is read.
  ASSERT_TRUE(e.Reg()->Model().Update([&](registry::State& s) {
    s.MarkOurs("own-native");
    s.MarkOurs(by_id);
  }));
  e.Reg()->Model().Invalidate();
  EXPECT_EQ(ScanOutputs(e, SystemClock().Now()).sessions, 1);
  std::shared_ptr<const kesh::outputs::State> s = Out().Snapshot();
  ASSERT_TRUE(s->Scanned);
  EXPECT_EQ(s->Scanned->size(), 1u);
  EXPECT_TRUE(s->Scanned->contains(IDOf("theirs")));
}

}  // namespace
}  // namespace kesh::topics::outputs
