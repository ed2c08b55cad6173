/*
 * Checks the repair walk from its pure rules up to whole passes. Tables cover which detections
 * qualify, which links match and how a batch wraps. One fixture then writes real transcripts, lets
 * the scans detect their pull requests and runs the walk over them; the other stores detections
 * directly and settles them, so that notices, tasks and the cursor can be set up exactly. Both
 * read results back from store snapshots and the notices file, and touch the cursor or the
 * revalidation hook only while holding the cursor's mutex.
 */
#include "topics/outputs/observation_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/testing/kept_work.h"
#include "engine/testing/tree_home.h"
#include "forge/notices.h"
#include "forge/pr_records.h"
#include "outputs/revalidate.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// Each rejected row departs from an accepted one in a single field, so it shows that the field
// alone is enough to refuse. "execute" is refused because a name must match whole or end in
// ".exec" or ".exec_command"; a shared prefix does not count.
TEST(PRRepairCandidates, WhichDetectionsQualify) {
  struct Case {
    std::string tool;
    std::string declared;
    std::string call;
    std::string kind;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Bash", "", "c1", "pull_request", true},
      {"bash", "", "c1", "pull_request", true},
      {"exec", "", "c1", "pull_request", true},
      {"exec_command", "", "c1", "pull_request", true},
      {"functions.exec_command", "", "c1", "pull_request", true},
      {"tools.exec", "", "c1", "pull_request", true},
      {"Write", "", "c1", "pull_request", false},
      {"execute", "", "c1", "pull_request", false},
      {"Bash", "s-2", "c1", "pull_request", false},
      {"Bash", "", "", "pull_request", false},
      {"Bash", "", "c1", "commit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + "/" + c.declared + "/" + c.call + "/" + c.kind);
    out::Detected d;
    d.Kind = c.kind;
    d.Tool = c.tool;
    d.DeclaredBy = c.declared;
    d.ToolCallID = c.call;
    EXPECT_EQ(prRepairQualifies(d), c.want);
  }
}

// The first row differs only in letter case, which the canonical form ignores for host, owner and
// repository. The fifth pairs a link that has a canonical form with one that has none. The last
// shows that an empty link does not even equal itself.
TEST(PRRepairLinks, SamePullRequest) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://github.com/acme/app/pull/7", "https://GitHub.com/Acme/App/pull/7", true},
      {"https://github.com/acme/app/pull/7", "https://github.com/acme/app/pull/8", false},
      // Two links of another forge have no canonical form: never the same
      // unless they are the same text.
      {"https://gitlab.com/acme/app/-/merge_requests/1", "https://gitlab.com/acme/app/-/merge_requests/2", false},
      {"https://gitlab.com/acme/app/-/merge_requests/1", " https://gitlab.com/acme/app/-/merge_requests/1 ", true},
      {"https://gitlab.com/acme/app/-/merge_requests/1", "https://github.com/acme/app/pull/1", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(samePRLink(c.a, c.b), c.want);
  }
}

// n candidates with keys k01..kNN (already sorted).
std::vector<prRepairCandidate> RepairKeys(int n) {
  std::vector<prRepairCandidate> v;
  // The zero padding makes byte order agree with number order; unpadded, "d:k10" would sort before
  // "d:k2" and the list would break the sorted precondition. The detection is null, so picking a
  // batch may rely on the keys alone.
  for (int i = 1; i <= n; ++i) v.push_back({std::string("d:k") + (i < 10 ? "0" : "") + std::to_string(i), nullptr, ""});
  return v;
}
// Turns zero-based indexes into the numbers used in the keys: index 10 is k11.
std::vector<int> RepairOrdinals(const std::vector<size_t>& batch) {
  std::vector<int> out;
  for (size_t i : batch) out.push_back(static_cast<int>(i) + 1);
  return out;
}

// The walk starts at the first key greater than the cursor. After "d:k20" that is index 20, so
// five keys remain before the wrap and five come from the front. "d:k10x" sorts between k10 and
// k11, and "r:zzz" sorts after every key, so it starts over.
TEST(PRRepairBatch, WalksTenAtATimeAndWraps) {
  const std::vector<prRepairCandidate> c = RepairKeys(25);
  struct Case {
    std::string cursor;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"d:k10", {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"d:k20", {21, 22, 23, 24, 25, 1, 2, 3, 4, 5}},
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // A stored key that is gone resumes at the next key in byte order.
      {"d:k10x", {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"r:zzz", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cursor);
    EXPECT_EQ(RepairOrdinals(prRepairBatch(c, k.cursor)), k.want);
  }
  // With fewer candidates than the batch size, each is taken once, not repeated to fill ten
  // places, and the cursor's own key comes last.
  EXPECT_EQ(RepairOrdinals(prRepairBatch(RepairKeys(3), "d:k02")), (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(prRepairBatch({}, "d:k01").empty());
}

// cwd is a real path and is JSON-encoded, which also supplies its quotes; sid is pasted in as it
// stands and must need no escaping.
std::string RepairLineHead(const std::string& sid, const std::string& cwd, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":)" + json::Encode(cwd).value() + R"(,"timestamp":")" +
         FormatRFC3339Nano(at) + "\"";
}
// Builds one shell call as two records, the tool_use and its tool_result a second later, tied by
// id. Encoding the command and output turns the newline in an output like "…/pull/7\n" into an
// escape, so each record stays on one physical line.
std::string RepairBash(const std::string& sid, const std::string& cwd, Time at, const std::string& id,
                       const std::string& cmd, const std::string& output) {
  return R"({"type":"assistant",)" + RepairLineHead(sid, cwd, at) + R"(,"message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":{"command":)" + json::Encode(cmd).value() + "}}]}}\n" +
         R"({"type":"user",)" + RepairLineHead(sid, cwd, at + kSecond) + R"(,"uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + json::Encode(output).value() + "}]}}\n";
}

// Runs the full path from transcript file to repair: the repository, the engine with its scan
// hooks, and the list of links handed to revalidation.
class PRRepairTest : public engine::TreeHomeTest {
 protected:
  PRRepairTest() : repos_("/var/tmp") {}
  void SetUp() override {
    TreeHomeTest::SetUp();
    // Symlinks are resolved first, so the cwd written into the transcripts is the real path of the
    // repository.
    app_ = std::filesystem::canonical(repos_.path()).string() + "/app";
    kesh::testing::InitRepo(app_);
    // The origin is the same repository that the create outputs name, acme/app.
    kesh::testing::Git(app_, {"remote", "add", "origin", "https://github.com/acme/app.git"});
    config::Config c = Cfg();
    c.EndAfter = Duration::zero();
    c.OutputsHorizon = 24 * kHour;
    c.OutputsSessions = 25;
    c.TxMax = 16384;
    e_ = engine::Engine::New(c);
    e_->Seams().SetScanWorkers(1);
    engine::ScanSeams s;
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
    ScanState& st = StateOf(*e_);
    // The hook is replaced under the scan state's own lock; the replacement drops whatever it is
    // given.
    std::lock_guard lock(st.mu);
    st.say = [](std::string_view) {};
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // Counts revalidations, answering with the real one.
  void CountReads() {
    PRRepairState& rs = PRRepairStateOf(*e_);
    // The hook belongs to the cursor's state and has to be in place before the first pass. It
    // passes the verdict through unchanged, so counting does not alter what the walk does.
    std::lock_guard lock(rs.cursor.mu);
    rs.prRepairRevalidate = [this](const out::Detected& d, const std::vector<wire::TxEvent>& page) {
      reads_.push_back(d.Ref);
      return out::RevalidatePRObservation(d, page);
    };
  }
  std::vector<std::shared_ptr<const out::Detected>> PRDetections() {
    // The returned pointers share ownership, so they stay usable after the snapshot they came from
    // is released and after later updates replace the stored records.
    std::vector<std::shared_ptr<const out::Detected>> v;
    auto s = Out().Snapshot();
    if (s && s->Detected)
      for (const auto& [id, d] : *s->Detected)
        if (d && d->Kind == "pull_request") v.push_back(d);
    return v;
  }

  kesh::testing::TempDir repos_;
  std::string app_;
  std::vector<std::string> reads_;
};

TEST_F(PRRepairTest, AWronglyCreditedLinkMovesToTheShelfAndItsUnsentNoticeGoes) {
  const Time t0 = SystemClock().Now() - kHour;
  // Two creates: the first returned pull 7; the second returned pull 8, and
  // an older build credited it with a link the session had only seen.
  kesh::testing::WriteFile(
      claude_ + "/-app/s-1.jsonl",
      RepairBash("s-1", app_, t0, "b1", "gh pr create --title One --body a", "https://github.com/acme/app/pull/7\n") +
          RepairBash("s-1", app_, t0 + 10 * kSecond, "b2", "gh pr create --title Two --body b",
                     "https://github.com/acme/app/pull/8\n"));
  e_->ScanAt(SystemClock().Now());
  e_->Reg()->Model().Invalidate();
  (void)ScanOutputs(*e_, SystemClock().Now());
  std::vector<std::shared_ptr<const out::Detected>> found = PRDetections();
  ASSERT_EQ(found.size(), 2u);
  std::shared_ptr<const out::Detected> second;
  for (auto& d : found)
    if (d->Ref.find("/pull/8") != std::string::npos) second = d;
  ASSERT_TRUE(second);
  const std::string other = "https://github.com/someone/lib/pull/3";
  // Only the link changes. The id, session and call id still lead to the second create, whose
  // transcript result is pull 8, so the complete result contradicts the credited link, pull 3.
  out::Detected legacy = *second;
  legacy.Ref = other;
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    (*s.Detected)[legacy.ID] = std::make_shared<const out::Detected>(legacy);
    s.Mark("detected", legacy.ID);
  }));
  // The wrongly credited link's unsent notice, one reserved long ago, and
  // another pull request's notice.
  ASSERT_TRUE(out::NewNotices(Cfg().StateDir).Update(SystemClock().Now(), [&](out::Notices& set) {
    out::HeldNotice n;
    n.AgentID = "agt_alpha";
    n.URL = other;
    n.To = "merged";
    // Session and time are copied from the detection, which ties the notice to that very
    // observation. The second notice is a copy that differs only in its URL, so its survival shows
    // that the link has to match too.
    n.OpenedBySession = legacy.Session;
    n.OpenedAt = legacy.At;
    n.Created = SystemClock().Now();
    set.Held.push_back(n);
    out::HeldNotice kept = n;
    kept.URL = "https://github.com/acme/app/pull/7";
    set.Held.push_back(kept);
  }));

  CountReads();
  repairPRObservations(*e_, SystemClock().Now());

  auto s = Out().Snapshot();
  ASSERT_TRUE(s->PRObservationRepairs);
  // The key is computed from the altered copy, since that is the observation the walk saw and
  // shelved.
  const std::string key = out::PRObservationKey(legacy);
  auto rec = s->PRObservationRepairs->find(key);
  ASSERT_NE(rec, s->PRObservationRepairs->end());
  EXPECT_EQ(rec->second->Original->Ref, other);
  EXPECT_EQ(rec->second->Reason, "the complete mapped create result did not return this URL");
  EXPECT_EQ(rec->second->Work, "references preserved; no ambiguous association found");
  EXPECT_EQ(rec->second->Notices, "matching unsent notices cleared; sent history retained");
  std::vector<std::shared_ptr<const out::Detected>> left = PRDetections();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Ref, "https://github.com/acme/app/pull/7");
  Result<out::Notices> notices = out::NewNotices(Cfg().StateDir).Read();
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->Held.size(), 1u);
  EXPECT_EQ(notices->Held[0].URL, "https://github.com/acme/app/pull/7");

  // The real create was found valid and is not read again; the repair
  // record comes round and is settled again with the same values.
  EXPECT_EQ(reads_.size(), 2u);
  // By now pull 7 is in the valid set and the disproved detection has left the store, so the only
  // candidate is the "r:" record. Settling that again needs no revalidation, which is why the
  // count stays at two.
  repairPRObservations(*e_, SystemClock().Now() + kMinute);
  repairPRObservations(*e_, SystemClock().Now() + 2 * kMinute);
  EXPECT_EQ(reads_.size(), 2u);
  auto again = Out().Snapshot()->PRObservationRepairs->find(key);
  EXPECT_EQ(again->second->Notices, "matching unsent notices cleared; sent history retained");
  // The cursor was written once, on the first pass.
  auto cur = Out().Snapshot()->PRObservationRepairs->find("cursor");
  ASSERT_NE(cur, Out().Snapshot()->PRObservationRepairs->end());
  // The cursor lives in the same map as the repair records, under the key "cursor". It holds no
  // detection, so it does not become an "r:" candidate itself.
  EXPECT_FALSE(cur->second->Cursor.empty());
}

// A detection may leave the store only if the shelf can take it; otherwise the evidence would be
// lost. With the shelf at its limit, the disproved one stays and is tried again.
TEST_F(PRRepairTest, AFullShelfLeavesADisprovedDetectionInPlace) {
  const Time t0 = SystemClock().Now() - kHour;
  kesh::testing::WriteFile(claude_ + "/-app/s-1.jsonl",
                           RepairBash("s-1", app_, t0, "b1", "gh pr create --title One --body a",
                                      "https://github.com/acme/app/pull/7\n"));
  e_->ScanAt(SystemClock().Now());
  e_->Reg()->Model().Invalidate();
  (void)ScanOutputs(*e_, SystemClock().Now());
  ASSERT_EQ(PRDetections().size(), 1u);
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    s.PRObservationRepairs.emplace();
    for (size_t i = 0; i < out::kMaxPRObservationRepairs; ++i) {
      auto r = std::make_shared<out::PRObservationRepair>();
      // These filler records carry no detection, so they take up room without becoming candidates.
      // The single real detection is then the whole batch in both passes.
      r->Cursor = "x";
      s.PRObservationRepairs->insert_or_assign("k" + std::to_string(i), r);
      s.Mark("pr_observation_repairs", "k" + std::to_string(i));
    }
  }));
  {
    PRRepairState& rs = PRRepairStateOf(*e_);
    std::lock_guard lock(rs.cursor.mu);
    // The verdict is fixed at "disproved", so a full shelf is the only thing that can keep the
    // detection in place.
    rs.prRepairRevalidate = [this](const out::Detected& d, const std::vector<wire::TxEvent>&) {
      reads_.push_back(d.Ref);
      return std::pair<std::string, std::string>("disproved", "why");
    };
  }
  repairPRObservations(*e_, SystemClock().Now());
  repairPRObservations(*e_, SystemClock().Now());
  EXPECT_EQ(PRDetections().size(), 1u);
  // A disproved key is not added to the valid set. The second pass wraps round to the same key and
  // asks again, giving one read per pass.
  EXPECT_EQ(reads_.size(), 2u) << "revalidated again on the next walk";
}

// Direct records for the notice and cursor cases, with a verdict seam.
class PRRepairStoreTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    engine::EngineOptions o;
    // The option has to be set before the engine is built; work_ stays null until the engine opens
    // its work store.
    o.open_work = engine::KeepingWork(&work_);
    e_ = engine::Engine::New(Cfg(), std::move(o));
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.say = [](std::string_view) {};
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // Builds a detection that qualifies for repair: a shell tool, a call id and no declarer. Equal
  // arguments give equal fields and therefore the same observation key, which lets a test rebuild
  // the detection later just to look up its record.
  static out::Detected Det(const std::string& id, const std::string& url, const std::string& session, Time at) {
    out::Detected d;
    d.ID = id;
    d.Kind = "pull_request";
    d.Ref = url;
    d.Session = session;
    d.ToolCallID = "c-" + id;
    d.Tool = "Bash";
    d.At = at;
    return d;
  }
  void Put(const out::Detected& d) {
    // A failed ASSERT here returns from Put only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(Out().Update([&](out::State& s) {
      if (!s.Detected) s.Detected.emplace();
      (*s.Detected)[d.ID] = std::make_shared<const out::Detected>(d);
      s.Mark("detected", d.ID);
    }));
  }
  // Moves d to the shelf as a disproved record, and settles it.
  std::string Disprove(const out::Detected& d, Time now) {
    Put(d);
    bool moved = false;
    // EXPECT is used because ASSERT needs a function returning void. The move happens inside the
    // update and the settling after it, once the record is in the store for
    // finishPRObservationRepair to find by key.
    EXPECT_TRUE(Out().Update([&](out::State& s) {
      moved = out::DisprovePRObservation(s, std::make_shared<const out::Detected>(d), "why", now);
    }));
    EXPECT_TRUE(moved);
    const std::string key = out::PRObservationKey(d);
    finishPRObservationRepair(*e_, key, now);
    return key;
  }
  std::string NoticesOf(const std::string& key) {
    // Needs a record under key: at() throws for a missing one instead of returning an empty
    // status.
    auto s = Out().Snapshot();
    return s->PRObservationRepairs->at(key)->Notices;
  }
  kesh::work::SQLite* work_ = nullptr;  // the engine's, once it opens it
};

// The reservation rows sit on either side of kPRRepairInFlight, five minutes: at four the notice
// may still be on its way and is kept, at six the reservation no longer protects it. The last two
// rows keep the notice because somebody else opened the pull request too.
TEST_F(PRRepairStoreTest, NoticeStatuses) {
  const Time now = FromUnix(1'900'000'000);
  const Time at = now - kHour;
  const std::string url = "https://github.com/acme/app/pull/9";
  struct Case {
    std::string name;
    Duration reservedAgo;  // zero: not reserved
    bool otherOpener;
    bool announced;
    std::string want;
    size_t left;
  };
  const std::vector<Case> cases = {
      {"unreserved", Duration::zero(), false, false, "matching unsent notices cleared; sent history retained", 0},
      {"reserved 4 min", 4 * kMinute, false, false, "notice in flight; retry pending", 1},
      {"reserved 6 min", 6 * kMinute, false, false, "matching unsent notices cleared; sent history retained", 0},
      {"other opener", Duration::zero(), true, false, "other opener retained; provenance unresolved", 1},
      {"still announced", Duration::zero(), false, true, "independent opener retained", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string session = "ses-" + std::to_string(n);
    // Each case gets its own session and link, from .../pull/91 to .../pull/95, so records and
    // announcements left by earlier cases cannot match.
    const std::string link = url + std::to_string(n);
    ASSERT_TRUE(out::NewNotices(Cfg().StateDir).Update(now, [&](out::Notices& set) {
      // The held list starts empty for each case, so the count left at the end belongs to this
      // case alone.
      set.Held.clear();
      out::HeldNotice h;
      h.AgentID = "agt_a";
      h.URL = link;
      h.To = "merged";
      h.OpenedBySession = session;
      h.OpenedAt = at;
      h.Created = now;
      if (c.reservedAgo != Duration::zero()) {
        h.ReservedBy = "ses-x";
        h.ReservedAt = now - c.reservedAgo;
      }
      // The disproved session is listed as well, so the notice survives on account of the second
      // opener, not because the session is absent.
      if (c.otherOpener) h.Openers = {{session, ""}, {"ses-other", ""}};
      set.Held.push_back(h);
    }));
    // The announcement has to be stored before Disprove, which settles the record at once and
    // looks for an independent opener while doing so.
    if (c.announced) {
      ASSERT_TRUE(Out().Update([&](out::State& s) {
        auto a = std::make_shared<out::Announced>();
        a->ID = "a-" + std::to_string(n);
        a->Kind = "pull_request";
        a->Ref = link;
        a->Session = "ses-announcer";
        a->At = at;
        if (!s.Announced) s.Announced.emplace();
        (*s.Announced)[a->ID] = a;
        s.Mark("announced", a->ID);
      }));
    }
    const std::string key = Disprove(Det("d-" + std::to_string(n), link, session, at), now);
    EXPECT_EQ(NoticesOf(key), c.want);
    Result<out::Notices> left = out::NewNotices(Cfg().StateDir).Read();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->Held.size(), c.left);
  }
}

// Session and opening time agree with the detection, so only the URL tells the two apart. Neither
// link has a canonical form; if two missing forms counted as equal, settling request 1 would
// delete the notice for request 2.
TEST_F(PRRepairStoreTest, TwoGitLabLinksNeverShareANotice) {
  const Time now = FromUnix(1'900'000'000);
  const Time at = now - kHour;
  ASSERT_TRUE(out::NewNotices(Cfg().StateDir).Update(now, [&](out::Notices& set) {
    out::HeldNotice h;
    h.AgentID = "agt_a";
    h.URL = "https://gitlab.com/acme/app/-/merge_requests/2";
    h.To = "merged";
    h.OpenedBySession = "ses-1";
    h.OpenedAt = at;
    h.Created = now;
    set.Held.push_back(h);
  }));
  (void)Disprove(Det("d-1", "https://gitlab.com/acme/app/-/merge_requests/1", "ses-1", at), now);
  Result<out::Notices> left = out::NewNotices(Cfg().StateDir).Read();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Held.size(), 1u);
}

TEST_F(PRRepairStoreTest, ATaskLinkedOnlyThroughADisprovedRecordIsLeftOutUntilItAnnouncedThePR) {
  const Time t0 = FromCivil(2025, 3, 4, 9, 0);
  const std::string url = "https://github.com/acme/shop/pull/42";
  // Asking for the work store comes first, because opening it is what fills work_, used by the
  // direct SQL below.
  ASSERT_NE(e_->Work(), nullptr);
  ASSERT_NE(work_, nullptr);
  auto exec = [&](const std::string& sql) {
    auto c = work_->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Exec(sql)) << sql;
  };
  const std::string from = kesh::work::stamp(t0);
  // The rows describe a task whose link to pull 42 came from a session: s1 holds it from t0 with
  // no end, and a scan adds the reference at t0 + 10 min. The detection at t0 + 5 min falls inside
  // that attempt.
  exec("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
       "VALUES ('T-1', 't', 'builder', 'me', 'active', 's0', '" + from + "', '" + from + "')");
  exec("INSERT INTO task_refs (task_id, kind, repo, id, source, seen_at) VALUES ('T-1', 'pull_request', "
       "'github.com/acme/shop', '42', 'session', '" + from + "')");
  exec("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1', 1, 's1', 'builder', '" + from +
       "')");
  exec("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + kesh::work::stamp(t0 + 10 * kMinute) +
       "', 'touched', 'T-1', 'the daemon''s scan', '{\"source\":\"session\",\"refs\":[{\"kind\":"
       "\"pull_request\",\"repo\":\"github.com/acme/shop\",\"id\":\"42\"}]}')");
  EXPECT_TRUE(prRepairAllowsTask(*e_, "T-1", url)) << "no repair record: allowed";

  (void)Disprove(Det("d-1", url, "s1", t0 + 5 * kMinute), t0 + kHour);
  EXPECT_FALSE(prRepairAllowsTask(*e_, "T-1", url));
  // The refusal is per pull request: the same task is still allowed for number 43, which has no
  // repair record.
  EXPECT_TRUE(prRepairAllowsTask(*e_, "T-1", "https://github.com/acme/shop/pull/43"));
  EXPECT_EQ(NoticesOf(out::PRObservationKey(Det("d-1", url, "s1", t0 + 5 * kMinute))),
            "matching unsent notices cleared; sent history retained");
  EXPECT_EQ(Out().Snapshot()->PRObservationRepairs->at(out::PRObservationKey(Det("d-1", url, "s1", t0 + 5 * kMinute)))->Work,
            "T-1: ambiguous legacy observation; reference retained");

  // The session announced the pull request while it held the task.
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    auto a = std::make_shared<out::Announced>();
    a->ID = "a-1";
    a->Kind = "pull_request";
    // The different letter case shows that the announcement is matched by canonical form, not by
    // text.
    a->Ref = "https://github.com/Acme/Shop/pull/42";
    a->Session = "s1";
    // One minute after the disproved detection and still within s1's attempt, so the announcement
    // supports the link independently. The repair record stays on the shelf; the answer changes
    // because of the new evidence.
    a->At = t0 + 6 * kMinute;
    if (!s.Announced) s.Announced.emplace();
    (*s.Announced)[a->ID] = a;
    s.Mark("announced", a->ID);
  }));
  EXPECT_TRUE(prRepairAllowsTask(*e_, "T-1", url));
}

TEST_F(PRRepairStoreTest, CursorIsSavedWhenMovedAtMostEveryTenMinutesAndResumed) {
  const Time now = FromUnix(1'900'000'000);
  // No candidates: nothing written.
  repairPRObservations(*e_, now);
  {
    auto s = Out().Snapshot();
    EXPECT_TRUE(!s->PRObservationRepairs || !s->PRObservationRepairs->contains("cursor"));
  }
  // The expected positions need all 25 to remain candidates through three steps. Were the first
  // twenty to drop out as valid, the third step would end at the last key instead of wrapping to
  // the fifth.
  for (int i = 1; i <= 25; ++i) Put(Det("d-" + std::to_string(i), "https://github.com/acme/app/pull/" + std::to_string(i), "ses-none", now));
  auto stored = [&] {
    auto s = Out().Snapshot();
    if (!s->PRObservationRepairs) return std::string();
    auto it = s->PRObservationRepairs->find("cursor");
    return it == s->PRObservationRepairs->end() ? std::string() : it->second->Cursor;
  };
  // Observation keys sort by bytes, not in the order the detections were stored, so the expected
  // keys are taken from the sorted list itself.
  std::vector<prRepairCandidate> keys = prRepairCandidates(*Out().Snapshot(), {}, nullptr);
  ASSERT_EQ(keys.size(), 25u);
  repairPRObservations(*e_, now);
  EXPECT_EQ(stored(), keys[9].key);
  repairPRObservations(*e_, now + 5 * kMinute);
  EXPECT_EQ(stored(), keys[9].key) << "not again within ten minutes";
  {
    PRRepairState& rs = PRRepairStateOf(*e_);
    std::lock_guard lock(rs.cursor.mu);
    // The cursor in memory has moved on to the twentieth key while the stored one still names the
    // tenth; the time limit delays the write, not the walk.
    EXPECT_EQ(rs.cursor.key, keys[19].key);
  }
  // Eleven minutes after the first write the limit has passed. This step takes indexes 20 to 24,
  // wraps to 0 to 4, and so stores the fifth key.
  repairPRObservations(*e_, now + 11 * kMinute);
  EXPECT_EQ(stored(), keys[4].key);

  // A restart resumes from the stored cursor.
  ASSERT_TRUE(e_->Close());
  e_ = engine::Engine::New(Cfg());
  EXPECT_EQ(prRepairCursorFrom(*e_, *Out().Snapshot()), keys[4].key);
}

}  // namespace
}  // namespace kesh::topics::outputs
