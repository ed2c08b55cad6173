/*
 * Tests the ledger scan against real git repositories and a ledger written to a scratch folder.
 * The fixture builds an engine with a 24-hour horizon, registers sessions whose folders the scan
 * follows, and replaces the plan summary with a counter that shows how often a file was read. The
 * first two tests run several passes over one store and check what stays and what is renewed. The
 * last two call the authors line and the decision check directly, without an engine.
 */
#include "topics/outputs/ledger_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "outputs/titles.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/outputs/pr_backfill.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {
namespace {

namespace lst = kesh::outputs;
using kesh::testing::Git;
using kesh::testing::WriteFile;

constexpr const char* kLsHandoffTail = ") — a HANDOFF is addressed, by its name, to whoever picks up the work";

class LedgerScanTest : public engine::TreeHomeTest {
 protected:
  // Repositories outside the scratch folders the scan leaves out.
  LedgerScanTest() : repos_("/var/tmp") {}
  void SetUp() override {
    TreeHomeTest::SetUp();
    env_.Set("KESH_MO_LEDGERS", tmp_.Sub("ledgers"));
    // Symbolic links are resolved here because the tests compare whole paths, and ids hashed from
    // paths, with what the scan stores.
    root_ = std::filesystem::canonical(repos_.path()).string();
    config::Config c = Cfg();
    // With a day as the horizon, a plan one hour old is listed and those aged five to seven days
    // are skipped.
    c.OutputsHorizon = 24 * kHour;
    e_ = engine::Engine::New(c);
    InstallLedgerAndBackfill(*e_);
    LedgerScanState& ls = LedgerScanStateOf(*e_);
    std::lock_guard lock(ls.mu);
    // The returned text carries the number of calls for that path: "summary 2" means the plan was
    // summarized a second time. The map is read directly by the tests as well.
    ls.planSummary = [this](const std::string& path) {
      ++summaries_[path];
      return "summary " + std::to_string(summaries_[path]);
    };
  }
  lst::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  std::shared_ptr<const lst::State> Snap() { return Out().Snapshot(); }
  void Session(const std::string& native, const std::string& cwd) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.ID = "ses_" + native;
      ses.NativeID = native;
      ses.Runtime = "claude_code";
      ses.Cwd = cwd;
      ses.StartedAt = Now() - kHour;
      ses.LastEventAt = Now() - kHour;
      s.Touch(ses.ID);
      s.PutSession(ses);
    });
    ASSERT_TRUE(st) << st.error().text();
    e_->Reg()->Model().Invalidate();
  }
  // A repository with doc committed; the commit's sha.
  std::string Commit(const std::string& repo, const std::string& doc, const std::string& text,
                     const std::string& subject) {
    WriteFile(repo + "/" + doc, text);
    Git(repo, {"add", doc});
    Git(repo, {"commit", "-q", "-m", subject});
    return std::string(TrimSpace(Git(repo, {"rev-parse", "HEAD"})));
  }
  // The returned pointer belongs to the snapshot held in snap_. The next call of Stored or Reports
  // replaces that snapshot, so fetch the pointer again after a scan, or copy the record if it must
  // outlive one.
  const lst::Detected* Stored(const std::string& id) {
    snap_ = Snap();
    if (!snap_->Detected) return nullptr;
    auto it = snap_->Detected->find(id);
    return it == snap_->Detected->end() ? nullptr : it->second.get();
  }
  size_t Reports() {
    snap_ = Snap();
    size_t n = 0;
    if (snap_->Detected)
      for (const auto& [id, d] : *snap_->Detected) n += d->Kind == "report";
    return n;
  }
  std::string PlanDir(const std::string& name) { return tmp_.Sub("ledgers/repo_app/data/plans/" + name); }
  // The age comes from created_at in meta.json, not from file times, so a plan of any age can be
  // made. The extra text is spliced in before the closing brace and must begin with a comma.
  void Plan(const std::string& name, Time created, const std::string& extra = "") {
    WriteFile(PlanDir(name) + "/meta.json", R"({"topic":"Topic )" + name + R"(","slug":")" + name +
                                                R"(","created_at":")" + FormatRFC3339(created) + "\"" +
                                                extra + "}");
    WriteFile(PlanDir(name) + "/plan.md", "# " + name + "\n\nThe plan.\n");
    WriteFile(PlanDir(name) + "/plan.html", "<p>The plan.</p>");
  }
  int64_t Skipped() {
    // Reads the count under the same mutex the scan holds when it writes it.
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    return st.moSkipped;
  }

  kesh::testing::TempDir repos_;
  kesh::testing::ScopedEnv env_;
  std::string root_;
  std::map<std::string, int> summaries_;
  // Keeps the records alive that Stored hands out as raw pointers.
  std::shared_ptr<const lst::State> snap_;
};

TEST_F(LedgerScanTest, HandoffDocumentsAreListedOncePerRepositoryAndNeverChanged) {
  const std::string app = root_ + "/app", lib = root_ + "/lib";
  kesh::testing::InitRepo(app);
  kesh::testing::InitRepo(lib);
  const std::string first = Commit(app, "HANDOFF.md", "# Next\n", "Hand the cache over");
  const std::string libSha = Commit(lib, "docs/handoff-notes.html", "<p>next</p>", "Notes for next");
  std::filesystem::create_directories(app + "/sub");
  // The worktree is a second checkout of app in a folder of its own; it must not produce a second
  // output.
  Git(app, {"worktree", "add", "-q", "-b", "side", root_ + "/app-side"});
  // A scratch checkout is left out.
  kesh::testing::TempDir scratchDir("/tmp");
  const std::string scratch = scratchDir.Sub("scratch");
  kesh::testing::InitRepo(scratch);
  Commit(scratch, "HANDOFF.md", "x", "scratch");
  Session("a1", app);
  Session("a2", app + "/sub");
  Session("a3", root_ + "/app-side");
  Session("l1", lib);
  Session("s1", scratch);
  // A session without a folder must be passed over.
  Session("none", "");

  scanMoLocked(*e_, Now());
  // Six sessions come down to two outputs: a1, a2 and a3 share app's repository, l1 adds lib, s1's
  // folder is left out and the last has no folder.
  EXPECT_EQ(Reports(), 2u);
  const std::string id = HandoffOutputID(app, "HANDOFF.md");
  // The id is built here by hand, which pins the hashed text: a change to it would give stored
  // outputs new ids.
  EXPECT_EQ(id, "out_" + ShortHash("handoff|" + app + "/HANDOFF.md", 12));
  const lst::Detected* d = Stored(id);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Kind, "report");
  EXPECT_EQ(d->Ref, "HANDOFF.md");
  EXPECT_EQ(d->Cwd, app);
  EXPECT_EQ(d->Title, "Hand the cache over");
  // The author is asked of git, so the test does not depend on which identity made the commit.
  EXPECT_EQ(d->Authors, TrimSpace(Git(app, {"log", "-1", "--format=%an"})));
  EXPECT_EQ(d->Detail, "committed to the repo (" + first.substr(0, 8) + kLsHandoffTail);
  EXPECT_NE(d->At, Time{});
  const lst::Detected* l = Stored(HandoffOutputID(lib, "docs/handoff-notes.html"));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Detail, "committed to the repo (" + libSha.substr(0, 8) + kLsHandoffTail);

  // Committed again: the first stored output stays.
  const lst::Detected before = *Stored(id);
  const std::string second = Commit(app, "HANDOFF.md", "# Next, again\n", "Hand it over again");
  // Makes sure there really is a newer commit; otherwise the unchanged output below would prove
  // nothing.
  ASSERT_NE(second, first);
  scanMoLocked(*e_, Now());
  EXPECT_EQ(Reports(), 2u);
  EXPECT_EQ(*Stored(id), before);
}

TEST_F(LedgerScanTest, LedgerPlansOverPasses) {
  const std::string app = root_ + "/app";
  kesh::testing::InitRepo(app);
  // The file shares the name repo_app with the ledger folder that PlanDir writes to; the plan's
  // Cwd is expected to be this repository.
  WriteFile(app + "/.morvik/.repo_app", "");
  Session("a1", app);
  // One fixed time serves every pass, so the horizon does not move during the test.
  const Time now = Now();
  Plan("fresh", now - kHour,
       R"(,"authors":["ana","bo"],"provenance":{"agent_id":"agt_1","agent_type":"planner"})");
  Plan("old-1", now - 5 * 24 * kHour);
  Plan("old-2", now - 6 * 24 * kHour);
  WriteFile(PlanDir("fresh") + "/annotations.json",
            R"([{"kind":"judgment","type":"conflicts","ref":"notes/readme.md","why":"style"}])");
  const std::string md = PlanDir("fresh") + "/plan.md";
  const std::string id = lst::ID(md);

  // The whole pass: the detail names the two plans before the horizon.
  const wire::OutputScan rec = ScanOutputs(*e_, now);
  // Three plans are found and one is kept: 3 - 1 = 2.
  EXPECT_EQ(Skipped(), 2);
  EXPECT_TRUE(HasSuffix(rec.detail,
                        " — and 2 plan(s) published through mo before the horizon are history rather "
                        "than new work, so they are not listed here; `mo plan list` has them all"))
      << rec.detail;
  EXPECT_EQ(Reports(), 1u);
  const lst::Detected* d = Stored(id);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Kind, "report");
  EXPECT_EQ(d->Ref, md);
  EXPECT_EQ(d->Cwd, app);
  EXPECT_EQ(d->Title, "Topic fresh");
  EXPECT_EQ(d->DeclaredBy, "tool");
  EXPECT_EQ(d->DeclaredByDetail, "published with `mo plan save`");
  EXPECT_EQ(d->Detail,
            "read from the mo ledger, not from a tool call Kesh watched — the agent published it "
            "with `mo plan save`");
  EXPECT_EQ(d->Authors, "ana, bo · planner");
  ASSERT_TRUE(d->Check);
  // The one conflict is with a note, not a decision, so it lands in other and the state stays
  // "checked".
  EXPECT_EQ(d->Check->state, "checked");
  EXPECT_EQ(d->Check->other, 1);
  EXPECT_TRUE(d->Check->conflicts.empty());
  EXPECT_EQ(d->Check->by, "ana, bo · planner");
  EXPECT_EQ(d->Summary, "summary 1");
  EXPECT_EQ(d->SummaryRead, lst::PlanStamp(md));

  // Untouched: the summary is not read again; a changed check still lands.
  WriteFile(PlanDir("fresh") + "/annotations.json",
            R"([{"kind":"judgment","type":"conflicts","ref":"docs/adr/0007-cache.md","why":"cache",)"
            R"("section":"Storage"}])");
  scanMoLocked(*e_, now);
  d = Stored(id);
  // Rewriting annotations.json leaves the plan's stamp as it was, so the count stays at 1 while
  // the check is still renewed.
  EXPECT_EQ(summaries_[md], 1);
  EXPECT_EQ(d->Summary, "summary 1");
  ASSERT_TRUE(d->Check);
  EXPECT_EQ(d->Check->state, "conflicts");
  ASSERT_EQ(d->Check->conflicts.size(), 1u);
  EXPECT_EQ(d->Check->conflicts[0],
            (lst::DecisionConflict{.with = "docs/adr/0007-cache.md", .why = "cache", .section = "Storage"}));

  // plan.html rewritten: its summary is read again.
  SetMod(PlanDir("fresh") + "/plan.html", now - 10 * kMinute);
  scanMoLocked(*e_, now);
  d = Stored(id);
  // A new modification time on plan.html alone is enough to change the stamp, although the summary
  // is asked for by the path of plan.md.
  EXPECT_EQ(summaries_[md], 2);
  EXPECT_EQ(d->Summary, "summary 2");
  EXPECT_EQ(d->SummaryRead, lst::PlanStamp(md));
  EXPECT_EQ(d->Title, "Topic fresh") << "the other fields keep their first values";

  // The ledger empties: the count stays.
  std::filesystem::remove_all(tmp_.Sub("ledgers/repo_app/data/plans"));
  const wire::OutputScan later = ScanOutputs(*e_, now);
  // A scan without plans returns before it writes the count, so 2 survives from the earlier pass.
  EXPECT_EQ(Skipped(), 2);
  EXPECT_NE(later.detail.find(" — and 2 plan(s) published through mo before the horizon"), std::string::npos);

  // Only old plans: every one found is counted.
  Plan("old-3", now - 7 * 24 * kHour);
  scanMoLocked(*e_, now);
  // One plan is found and none kept, so the count becomes 1 - 0 = 1, replacing the 2 and not
  // adding to it.
  EXPECT_EQ(Skipped(), 1);
}

// Covers the separators and the rule that a type without authors gives an empty line.
TEST(LedgerPlanLines, Authors) {
  struct Case {
    std::vector<std::string> authors;
    const char* type;
    const char* line;
  };
  const Case cases[] = {
      {{"a", "b"}, "planner", "a, b · planner"},
      {{}, "planner", ""},
      {{"a"}, "", "a"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    mobridge::Plan p;
    p.Authors = c.authors;
    p.AgentType = c.type;
    EXPECT_EQ(planAuthors(p), c.line);
  }
}

// The wanted values are compared whole, so a field left out of a case must have its default. In
// the unread case by stays empty although the plan has an author. An aligned note is counted
// nowhere, whereas a conflicting note counts in other.
TEST(LedgerPlanLines, DecisionChecks) {
  kesh::testing::TempDir tmp;
  struct Case {
    const char* what;
    const char* annotations;  // null: no file
    lst::DecisionCheck want;
  };
  const Case cases[] = {
      {"no annotations", nullptr, {.state = "unread"}},
      {"read, nothing judged", R"([{"kind":"note"}])", {.state = "none", .by = "a"}},
      {"one aligned decision and one aligned note",
       R"([{"kind":"judgment","type":"aligns","ref":"docs/adr/1.md"},)"
       R"({"kind":"judgment","type":"aligns","ref":"notes/x.md"}])",
       {.state = "checked", .by = "a", .aligned = 1}},
      {"a decision conflict and a note conflict",
       R"([{"kind":"judgment","type":"conflicts","ref":"notes/x.md"},)"
       R"({"kind":"judgment","type":"conflicts","source_url":"https://h/o/r/blob/m/docs/adr/2.md","why":"w"}])",
       {.state = "conflicts",
        .by = "a",
        .conflicts = {{.with = "https://h/o/r/blob/m/docs/adr/2.md", .why = "w"}},
        .other = 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case keeps the annotations of one case from reaching the next.
    const std::string dir = tmp.Sub("p" + std::to_string(n++));
    WriteFile(dir + "/plan.md", "# p\n");
    // A null leaves the file out altogether, which differs from a file that holds no judgment:
    // "unread" against "none".
    if (c.annotations) WriteFile(dir + "/annotations.json", c.annotations);
    mobridge::Plan p;
    p.Path = dir + "/plan.md";
    p.Authors = {"a"};
    EXPECT_EQ(decisionCheck(p), c.want);
  }
}

}  // namespace
}  // namespace kesh::topics::outputs
