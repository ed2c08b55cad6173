#include "outputs/repository_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/time.h"
#include "gitenv/run.h"
#include "outputs/store.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// A namespace of its own: its helpers share names with the detection tests
// the unity batch puts beside it.
namespace kesh::outputs::evidence_cases {
namespace {

// Folders under /x belong to X, under /y to Y; /down is a checkout git
// cannot place; everything else is in no checkout.
class FakeResolver : public RepoResolver {
 public:
  std::optional<RepoRef> Resolve(const std::string& folder) override {
    ++asked[folder];
    if (folder.starts_with("/x")) return RepoRef{"remote:h/o/X", "X", "o", "/x"};
    if (folder.starts_with("/y")) return RepoRef{"git:/y/.git", "y", "", "/y"};
    return std::nullopt;
  }
  bool Unplaced(const std::string& folder) override {
    ++asked_unplaced[folder];
    return folder.starts_with("/down");
  }
  std::map<std::string, int> asked, asked_unplaced;
};

Time At(int s) { return FromUnix(1700000000 + s); }

wire::TxEvent Ev(int s, std::string wd = "") {
  wire::TxEvent e;
  e.at = At(s);
  e.working_directory = std::move(wd);
  return e;
}

// A call and its result, as two events of the main thread.
std::vector<wire::TxEvent> Call(int s, const std::string& name, const std::string& input,
                                const std::string& output, bool ok = true,
                                std::optional<std::string> thread = std::nullopt) {
  static int n = 0;
  const std::string id = "toolu_" + std::to_string(++n);
  wire::TxEvent call = Ev(s);
  call.thread = thread;
  call.tool = wire::TxTool{name, json::Raw{input}, false, 0, "", id};
  wire::TxEvent res = Ev(s);
  res.thread = thread;
  res.result = wire::TxResult{};
  res.result->ok = ok;
  res.result->output = output;
  res.result->tool_use_id = id;
  return {call, res};
}

std::vector<wire::TxEvent> Join(std::initializer_list<std::vector<wire::TxEvent>> parts) {
  std::vector<wire::TxEvent> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Ids(const WorkingRepository& r) {
  std::vector<std::string> ids;
  for (const RepoRef& x : r.Repositories.value_or(std::vector<RepoRef>{})) ids.push_back(x.id);
  return kesh::Join(std::span<const std::string>(ids), ",");
}

std::string Entries(const WorkingRepository& r) {
  std::string out;
  for (const RepositoryEntry& e : r.Entries)
    out += (out.empty() ? "" : ",") + e.Repository.id + " " + e.Relation;
  return out;
}

TEST(RepositoryEvidenceBlocked, Table) {
  WorkingRepository at_x;  // placed at X at time 100
  at_x.Repositories = std::vector<RepoRef>{{"remote:h/o/X", "X", "o", "/x"}};
  at_x.Source = "confirmed file change";
  at_x.At = At(100);
  at_x.Receipt = "toolu_old";
  at_x.RuntimeDir = "/x";
  at_x.RuntimeAt = At(100);

  std::vector<wire::TxEvent> many_edits;
  for (int i = 0; i < 65; ++i) {
    auto c = Call(200, "Write", R"({"file_path":"/y/f)" + std::to_string(i) + R"("})", "ok");
    many_edits.insert(many_edits.end(), c.begin(), c.end());
  }

  struct Case {
    const char* what;
    const WorkingRepository* prev;
    std::string session_dir;
    std::vector<wire::TxEvent> events;
    std::string source, repos, entries, blocked, runtime_dir;
  };
  const Case cases[] = {
      {"nothing at all", nullptr, "", {}, "", "", "", "", ""},
      {"a session folder in no repository", nullptr, "/plain", {Ev(1, "/plain")},
       "no Git repository found for session directory", "", "", "", "/plain"},
      {"a session folder git cannot place", nullptr, "/down/a", {},
       "", "", "", "", ""},
      {"a session folder in X", nullptr, "/x/sub", {Ev(5, "/x/sub"), Ev(3, "/x/sub")},
       "session directory", "remote:h/o/X", "remote:h/o/X started_in", "", "/x/sub"},
      {"a Write whose output begins with Error:", &at_x, "",
       Call(200, "Write", R"({"file_path":"/y/a.txt"})", "  Error: denied"),
       "confirmed file change", "remote:h/o/X", "", "", "/x"},
      {"a shell call naming its folder, exit code 0", &at_x, "",
       Call(200, "Bash", R"({"command":"make","workdir":"/y/w"})", R"({"exit_code":0})"),
       "explicit command working directory", "git:/y/.git", "git:/y/.git worked_in", "", "/x"},
      {"an exit code in quotes", &at_x, "",
       Call(200, "Bash", R"({"workdir":"/y/w"})", R"({"exit_code":"0"})"),
       "confirmed file change", "remote:h/o/X", "", "", "/x"},
      {"process exited with code 1 anywhere", &at_x, "",
       Call(200, "exec_command", R"({"cwd":"/y"})", "ok\nPROCESS EXITED WITH CODE 1"),
       "confirmed file change", "remote:h/o/X", "", "", "/x"},
      {"a relative file path with a relative base", nullptr, "",
       Join({{Ev(1, "rel")}, Call(2, "Edit", R"({"file_path":"a/b.txt"})", "ok")}),
       "", "", "", "", "rel"},
      {"an edit in a sub-agent thread", &at_x, "",
       Call(200, "Write", R"({"file_path":"/y/a.txt"})", "ok", true, "agent-1"),
       "confirmed file change", "remote:h/o/X", "", "", "/x"},
      {"a patch adding two files in one folder", &at_x, "",
       Call(200, "apply_patch", R"("*** Begin Patch\n*** Add File: /y/p/a\n*** Add File: /y/p/b\n")",
            "ok"),
       "confirmed file change", "git:/y/.git", "git:/y/.git worked_in", "", "/x"},
      {"65 edits at one time", &at_x, "", many_edits,
       "confirmed file change", "remote:h/o/X", "git:/y/.git worked_in", "", "/x"},
      {"evidence older than At", &at_x, "",
       Call(50, "Write", R"({"file_path":"/y/old.txt"})", "ok"),
       "confirmed file change", "remote:h/o/X", "git:/y/.git worked_in", "", "/x"},
      {"an edit git cannot place", &at_x, "",
       Call(200, "Write", R"({"file_path":"/down/r/a.txt"})", "ok"),
       "confirmed file change", "remote:h/o/X", "", "/down/r", "/x"},
      {"a folder change git cannot place is held back", &at_x, "", {Ev(200, "/down/r")},
       "confirmed file change", "remote:h/o/X", "", "", "/x"},
      {"a folder change into Y", &at_x, "", {Ev(200, "/y/q")},
       "session directory changed", "git:/y/.git", "", "", "/y/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeResolver r;
    EvidenceResult got = RepositoryEvidenceBlocked(c.prev, c.session_dir, c.events, r);
    EXPECT_EQ(got.record.Source, c.source);
    EXPECT_EQ(Ids(got.record), c.repos);
    EXPECT_EQ(Entries(got.record), c.entries);
    EXPECT_EQ(kesh::Join(std::span<const std::string>(got.blocked), ","), c.blocked);
    EXPECT_EQ(got.record.RuntimeDir, c.runtime_dir);
    for (const auto& [folder, n] : r.asked) EXPECT_EQ(n, 1) << folder << " asked twice";
    if (c.prev == &at_x && c.source == at_x.Source && c.repos == "remote:h/o/X") {
      EXPECT_EQ(got.record.At, at_x.At);
      EXPECT_EQ(got.record.Receipt, at_x.Receipt);
    }
  }
}

TEST(RepositoryEvidenceBlocked, StartedInTakesTheEarliestEventInTheSessionFolder) {
  FakeResolver r;
  std::vector<wire::TxEvent> events = {Ev(9, "/x/s"), Ev(4, "/x/s")};
  events[1].thread = "agent-2";  // sub-agent threads count here
  EvidenceResult got = RepositoryEvidenceBlocked(nullptr, "/x/s", events, r);
  ASSERT_EQ(got.record.Entries.size(), 1u);
  EXPECT_EQ(got.record.Entries[0].First, At(4));
  EXPECT_EQ(got.record.Entries[0].Last, At(4));
}

TEST(MergeRepositoryEntry, JoinsOneRepositoryInAnyCase) {
  std::vector<RepositoryEntry> entries = {
      {{"remote:h/o/X", "X", "", ""}, "worked_in", At(10), At(20)}};
  MergeRepositoryEntry(entries, {{"REMOTE:h/o/x", "x", "o", "/x"}, "started_in", At(5), At(15)});
  MergeRepositoryEntry(entries, {{"  ", "", "", ""}, "worked_in", At(1), At(1)});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Repository.id, "remote:h/o/X");
  EXPECT_EQ(entries[0].Repository.name, "X");
  EXPECT_EQ(entries[0].Repository.owner, "o");
  EXPECT_EQ(entries[0].Relation, "started_in");
  EXPECT_EQ(entries[0].First, At(5));
  EXPECT_EQ(entries[0].Last, At(20));
  MergeRepositoryEntry(entries, {{"remote:h/o/x", "x", "", ""}, "worked_in", At(30), At(30)});
  EXPECT_EQ(entries[0].Relation, "started_in") << "never turned back";
}

TEST(MergeRepositoryEvidence, NewerListWinsWholeAndEqualTimesUnite) {
  WorkingRepository cur, next;
  cur.Repositories = std::vector<RepoRef>{{"b", "b", "", ""}};
  cur.At = At(10);
  cur.RuntimeDir = "/cur";
  cur.RuntimeAt = At(30);
  cur.Entries = {{{"b", "b", "", ""}, "worked_in", At(10), At(10)}};
  next.Repositories = std::vector<RepoRef>{{"a", "a", "", ""}};
  next.At = At(20);
  next.RuntimeDir = "/next";
  next.RuntimeAt = At(25);
  std::optional<WorkingRepository> m = MergeRepositoryEvidence(cur, next);
  EXPECT_EQ(Ids(*m), "a");
  EXPECT_EQ(Entries(*m), "b worked_in");
  EXPECT_EQ(m->RuntimeDir, "/cur");
  next.At = At(10);
  m = MergeRepositoryEvidence(cur, next);
  EXPECT_EQ(Ids(*m), "a,b");
  EXPECT_EQ(MergeRepositoryEvidence(std::nullopt, next), next);
  EXPECT_EQ(MergeRepositoryEvidence(cur, std::nullopt), cur);
}

// The real resolver over real repositories, with git made to fail on cue.
class ResolverAdaptor : public RepoResolver {
 public:
  explicit ResolverAdaptor(CheckoutResolver& r) : r_(r) {}
  std::optional<RepoRef> Resolve(const std::string& folder) override {
    return r_.ResolveWorkingRepository(folder);
  }
  bool Unplaced(const std::string& folder) override { return r_.Unplaced(folder); }

 private:
  CheckoutResolver& r_;
};

TEST(RepositoryEvidenceBlocked, ThroughTheRealResolverAndTheStore) {
  testing::TempDir tmp;
  testing::ScopedEnv home("HOME", tmp.Sub("home"));
  const std::string t = std::filesystem::canonical(tmp.path()).string();
  testing::InitRepo(t + "/one");
  testing::InitRepo(t + "/two");
  testing::FakeClock clock;
  bool git_down = false;
  CheckoutResolver cr(
      [&](const std::string& folder, const GitArgs& args) -> Result<std::string> {
        if (git_down) return Fail(Error(Code::kDeadlineExceeded, "context deadline exceeded"));
        return RunGit(folder, args);
      },
      &clock, [](std::string_view) {});
  ResolverAdaptor res(cr);

  std::vector<wire::TxEvent> spine = Join({{Ev(1, t + "/one")},
                                           Call(2, "Write", R"({"file_path":"src/a.txt"})", "ok")});
  EvidenceResult first = RepositoryEvidenceBlocked(nullptr, t + "/one", spine, res);
  EXPECT_EQ(Ids(first.record), "git:" + t + "/one/.git");
  EXPECT_EQ(Entries(first.record), "git:" + t + "/one/.git started_in");
  EXPECT_TRUE(first.blocked.empty());

  // git stops answering: an edit in the other checkout is blocked and
  // waits; a move into it is held back.
  git_down = true;
  clock.Advance(std::chrono::minutes(6));
  std::vector<wire::TxEvent> later =
      Join({Call(10, "Edit", R"({"file_path":")" + t + R"(/two/b.txt"})", "ok"), {Ev(11, t + "/two")}});
  EvidenceResult during = RepositoryEvidenceBlocked(&first.record, t + "/one", later, res);
  EXPECT_EQ(during.blocked, std::vector<std::string>{t + "/two"});
  EXPECT_TRUE(cr.RetryPending(during.blocked, clock.Now()));
  EXPECT_EQ(during.record.RuntimeDir, t + "/one") << "the move is held back";
  EXPECT_EQ(Ids(during.record), "git:" + t + "/one/.git");

  git_down = false;
  clock.Advance(std::chrono::minutes(6));
  EvidenceResult after = RepositoryEvidenceBlocked(&during.record, t + "/one", later, res);
  EXPECT_TRUE(after.blocked.empty());
  EXPECT_EQ(after.record.RuntimeDir, t + "/two");
  EXPECT_EQ(Ids(after.record), "git:" + t + "/two/.git");

  // The merged record reads back equal from a second handle.
  std::optional<WorkingRepository> merged = MergeRepositoryEvidence(first.record, after.record);
  ASSERT_TRUE(merged);
  const std::string state = tmp.Sub("state");
  std::filesystem::create_directories(state);
  {
    auto store = Store::Open(state);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->Update([&](State& st) {
      if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
      (*st.WorkingRepositories)["ses_1"] = std::make_shared<WorkingRepository>(*merged);
      st.Mark("working_repositories", "ses_1");
    }));
  }
  auto other = Store::Open(state);
  ASSERT_TRUE(other);
  std::shared_ptr<const State> snap = (*other)->Snapshot();
  ASSERT_TRUE(snap->WorkingRepositories);
  ASSERT_TRUE(snap->WorkingRepositories->contains("ses_1"));
  EXPECT_EQ(*snap->WorkingRepositories->at("ses_1"), *merged);
}

}  // namespace
}  // namespace kesh::outputs::evidence_cases
