#include "onboard/candidates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "onboard/canonical.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::onboard {
namespace {

using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr char kTwoAgents[] = "[[agent]]\nname = \"Reviewer\"\n\n[[agent]]\nname = \"builder\"\n";

// Replaces the package settings for one test and puts them back.
class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hidden_ = HiddenDataRoots();
    saved_temp_ = IsTemporary();
    const std::string hidden = Root() + "/home/.local/state";
    const std::string temp = Root() + "/scratch-root";
    HiddenDataRoots() = [hidden] { return std::vector<std::string>{hidden}; };
    IsTemporary() = [temp](std::string_view p) {
      return p == temp || std::string(p).starts_with(temp + "/");
    };
  }
  void TearDown() override {
    HiddenDataRoots() = saved_hidden_;
    IsTemporary() = saved_temp_;
  }
  std::string Root() const { return Canonical(tmp_.path()); }

  struct Seen {
    std::string native;
    std::string cwd;
    Time started;
    bool ours = false;
  };
  std::shared_ptr<const registry::State> Registry(const std::vector<Seen>& seen) {
    auto reg = registry::Registry::New(state_.path());
    Status st = reg->Model().Update([&](registry::State& s) {
      for (const Seen& x : seen) {
        registry::Session ses;
        ses.Runtime = "claude_code";
        ses.NativeID = x.native;
        ses.ID = registry::SessionID(s.MachineID, ses.Runtime, x.native);
        ses.Cwd = x.cwd;
        ses.StartedAt = x.started;
        s.PutSession(ses);
        s.Touch(ses.ID);
        if (x.ours) s.MarkOursAt(x.native, x.started);
      }
    });
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return registry::Registry::ReadSnapshotOf(state_.path());
  }

  TempDir tmp_;
  TempDir state_;
  std::function<std::vector<std::string>()> saved_hidden_;
  std::function<bool(std::string_view)> saved_temp_;
};

TEST_F(CandidatesTest, RowsFromTheRegistrysSessions) {
  const std::string r = Root();
  const Time t0 = FromCivil(2026, 4, 1, 9, 0, 0);
  for (const char* repo : {"alpha", "beta", "gamma", "declares", "parent/child", "hidden-home",
                           "elsewhere", "own-only", "own-and-mine"})
    testing::InitRepo(r + "/" + repo);
  testing::InitRepo(r + "/home/.local/state/kesh/repo");
  fs::create_directories(r + "/alpha/src/deep");
  fs::create_directories(r + "/plain");
  fs::create_directories(r + "/scratch-root");
  ASSERT_EQ(::symlink((r + "/elsewhere").c_str(), (r + "/scratch-root/link").c_str()), 0);
  WriteFile(r + "/declares/.kesh/agent.toml", kTwoAgents);
  WriteFile(r + "/declares/.claude/agents/reviewer.md", "# reviewer\n");
  WriteFile(r + "/parent/.kesh/agent.toml", kTwoAgents);

  auto snap = Registry({
      {"a1", r + "/alpha", t0},
      {"a2", r + "/alpha/src/deep", t0 + kHour},  // folds into alpha
      {"b1", r + "/beta", t0 + 2 * kHour},
      {"g1", r + "/gamma", t0 + 2 * kHour},       // ties with beta: by path
      {"d1", r + "/declares", t0},
      {"c1", r + "/parent/child", t0 + 3 * kHour},
      {"h1", r + "/home/.local/state/kesh/repo", t0},
      {"t1", r + "/scratch-root/link", t0},       // temporary by its spelling alone
      {"gone", r + "/deleted", t0},
      {"p1", r + "/plain", t0},
      {"o1", r + "/own-only", t0, true},
      {"o2", r + "/own-and-mine", t0 + 5 * kHour, true},
      {"m1", r + "/own-and-mine", t0 + kMinute},
  });
  ASSERT_NE(snap, nullptr);
  std::vector<Candidate> got = Candidates(snap.get(), "", t0);

  struct Want {
    std::string path;
    int64_t sessions;
    Time last;
    int64_t declared;
    int64_t charters;
    std::string excluded;
  };
  const std::vector<Want> want = {
      {r + "/declares", 1, t0, 2, 1, ""},
      {r + "/parent/child", 1, t0 + 3 * kHour, 0, 0, ""},
      {r + "/beta", 1, t0 + 2 * kHour, 0, 0, ""},
      {r + "/gamma", 1, t0 + 2 * kHour, 0, 0, ""},
      {r + "/alpha", 2, t0 + kHour, 0, 0, ""},
      {r + "/own-and-mine", 1, t0 + kMinute, 0, 0, ""},
      {r + "/deleted", 1, t0, 0, 0, "no longer on disk"},
      {r + "/elsewhere", 1, t0, 0, 0, "temporary directory"},
      {r + "/home/.local/state/kesh/repo", 1, t0, 0, 0, "hidden data directory"},
      {r + "/own-only", 0, Time{}, 0, 0, "Kesh's own usage-cache sessions"},
      {r + "/plain", 1, t0, 0, 0, "not a repository"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].Path, want[i].path);
    EXPECT_EQ(got[i].Sessions, want[i].sessions);
    EXPECT_EQ(got[i].LastActivity, want[i].last);
    EXPECT_EQ(got[i].Declared, want[i].declared);
    EXPECT_EQ(got[i].Charters, want[i].charters);
    EXPECT_EQ(got[i].Preselected, want[i].declared > 0);
    EXPECT_EQ(got[i].Excluded, want[i].excluded);
    EXPECT_FALSE(got[i].Added);
  }
}

TEST_F(CandidatesTest, TheWorkingFolderIsAlwaysConsidered) {
  const std::string r = Root();
  EXPECT_TRUE(Candidates(nullptr, "", Now()).empty());
  testing::InitRepo(r + "/here");
  std::vector<Candidate> got = Candidates(nullptr, r + "/here", Now());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, r + "/here");
  EXPECT_EQ(got[0].Sessions, 0);
  EXPECT_TRUE(IsZero(got[0].LastActivity));
  EXPECT_EQ(got[0].Excluded, "");
  fs::create_directories(r + "/not-here");
  got = Candidates(nullptr, r + "/not-here", Now());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Excluded, "not a repository");

  Candidate added = CandidateFor(r + "/scratch-root/../here");
  EXPECT_EQ(added.Path, r + "/here");
  EXPECT_TRUE(added.Added);
  EXPECT_EQ(added.Excluded, "");
  EXPECT_EQ(CandidateFor(r + "/nowhere").Excluded, "no longer on disk");

  PickedEvidence e = PickEvidence(r + "/here");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.path, r + "/here");
  EXPECT_FALSE(PickEvidence(r + "/not-here").ok);
}

TEST_F(CandidatesTest, PreTickFollowsTheSelection) {
  const std::string r = Root();
  std::vector<Candidate> rows = {{.Path = r + "/a"}, {.Path = r + "/b", .Declared = 1, .Preselected = true},
                                 {.Path = r + "/c", .Declared = 1, .Preselected = true},
                                 {.Path = r + "/d"}};
  Selection s;
  s.selected = {Confirmed{.path = r + "/a"}};
  s.declined = {DeclinedRepo{.path = r + "/b"}};
  EXPECT_EQ(PreTick(rows, s), (Ticks{true, false, true, false}));
}

TEST(CandidateSettings, TheDefaultTemporaryTest) {
  testing::ScopedEnv env("TMPDIR", "/work/tmproot/");
  struct Case {
    std::string path;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {"/tmp/x", true},         {"/work/tmproot", true},     {"/work/tmproot/a", true},
      {"/work/tmprootx", false}, {"/home/me/a/node_modules", true}, {"/home/me/src", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsTemporary()(c.path), c.temporary);
  }
  env.Set("TMPDIR", "/");
  EXPECT_FALSE(IsTemporary()("/home/me/src"));
  EXPECT_EQ(ExcludedOrder().size(), 5u);
  EXPECT_EQ(ExcludedPhrase("hidden data directory"),
            "in hidden data directories (~/.local/share, ~/.cache, ~/.local/state)");
}

}  // namespace
}  // namespace kesh::onboard
