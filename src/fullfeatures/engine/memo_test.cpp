/*
 * Checks how the engine decides which topics need rebuilding: inputs are reduced to 64-bit stamps,
 * a stamp that differs from the recorded base marks topics, and marks spread to the topics derived
 * from them. The early tests call the stamp functions directly on temporary folders; the later
 * ones build an Engine and drive it through Needs(), Marks(), Journal() and Tail(). Order matters
 * there, because a difference counts only once a base exists, set by AdoptMemo or by a first
 * MemoMarks call.
 */
#include "engine/memo.h"

#include <gtest/gtest.h>

#include "daemon/testing/engine_features.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/tables.h"
#include "engine/family_needs.h"
#include "hooks/liveness.h"
#include "registry/model.h"
#include "testing/temp_dir.h"
#include "wire/topics_outputs.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using MemoNames = std::set<std::string, std::less<>>;

// Sets access and modification time alike, in whole seconds. A failed ASSERT returns from this
// helper only, so the calling test carries on.
void SetMtime(const std::string& p, int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(HashOf, ErrorsByTextAndValuesByJSON) {
  // With no arguments nothing is mixed in, so the result is the bare starting value of the hash.
  EXPECT_EQ(HashOf(), kFnv64Offset);
  // The unsettled marker is the plain hash of this text, so the two must change together.
  EXPECT_EQ(HashOf(std::string("file:spool unsettled")), SpoolUnsettled());
  EXPECT_EQ(HashOf(Error("boom")), HashOf(std::optional<Error>(Error(Code::kInternal, "boom"))));
  EXPECT_NE(HashOf(std::optional<Error>()), HashOf(std::optional<Error>(Error("null2"))));
  EXPECT_EQ(HashOf(int64_t{1}, int64_t{2}), HashOf(int64_t{1}, int64_t{2}));
  // As JSON both sides supply the digits 1 and 2, which would hash alike if simply joined.
  EXPECT_NE(HashOf(int64_t{12}), HashOf(int64_t{1}, int64_t{2}));  // the zero byte parts them
}

TEST(FileStamps, MissingIsZeroAndAnEmptyFileMovesWithItsTime) {
  TempDir d;
  std::string f = d.Sub("rules.json");
  EXPECT_EQ(FileStamp(f), 0u);
  WriteFile(f, "");
  // Fixed times a full second apart show up even where the file system keeps coarse timestamps.
  // The file stays empty, so its time is the only thing that moves.
  SetMtime(f, 1'700'000'000);
  uint64_t a = FileStamp(f);
  EXPECT_NE(a, 0u);
  SetMtime(f, 1'700'000'001);
  EXPECT_NE(FileStamp(f), a);
}

TEST(FileStamps, ADrawingWhoseProcessDiesMovesTheStamp) {
  TempDir d;
  EXPECT_EQ(DrawingStamp(d.path()), 0u);
  WriteFile(
      d.Sub("drawing.json"),
      R"({"pid":4242,"started":"2026-12-01T10:00:00Z","updated":"2026-12-01T10:01:00Z","total":3,"done":1})");
  // The liveness hook is shared state and the lambda below captures locals by reference, so it
  // must not stay installed after this test.
  hooks::ScopedLiveness restore;
  bool alive = true;
  int64_t asked_pid = 0;
  Time asked_at{};
  hooks::Liveness().alive_at = [&](int64_t pid, Time anchor) {
    asked_pid = pid;
    asked_at = anchor;
    return alive;
  };
  uint64_t running = DrawingStamp(d.path());
  EXPECT_NE(running, 0u);
  EXPECT_EQ(asked_pid, 4242);
  // The process is checked against the start time, 10:00, not the update time, 10:01.
  EXPECT_EQ(asked_at, *ParseRFC3339("2026-12-01T10:00:00Z"));
  EXPECT_TRUE(DrawingRead(d.path()).second);
  alive = false;
  // The file has not been touched, so only the changed liveness answer can account for the new
  // stamp.
  EXPECT_NE(DrawingStamp(d.path()), running);
  EXPECT_EQ(DrawingStamp(d.path()), DrawingStamp(d.path()));

  // A finished drawing is not alive whatever its pid does.
  alive = true;
  WriteFile(d.Sub("drawing.json"),
            R"({"pid":4242,"started":"2026-12-01T10:00:00Z","finished":"2026-12-01T10:05:00Z"})");
  auto [p, live] = DrawingRead(d.path());
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Finished.has_value());
  EXPECT_FALSE(live);
  // Unparsable content gives no record, yet the stamp stays nonzero: zero is kept for a file that
  // is missing.
  WriteFile(d.Sub("drawing.json"), "not json");
  EXPECT_FALSE(DrawingRead(d.path()).first.has_value());
  EXPECT_NE(DrawingStamp(d.path()), 0u);
}

TEST(FileStamps, AFifoInPlaceOfTheDrawingRecordIsNotRead) {
  TempDir d;
  // Opening a FIFO for reading normally blocks until a writer appears, so reading it here would
  // hang the caller.
  ASSERT_EQ(::mkfifo(d.Sub("drawing.json").c_str(), 0600), 0);
  // Returns at once: the record is read only when it is a regular file.
  EXPECT_FALSE(DrawingRead(d.path()).first.has_value());
  EXPECT_NE(DrawingStamp(d.path()), 0u);
}

TEST(CheckoutRoots, TheNearestGitWithinSevenParents) {
  TempDir d;
  ASSERT_EQ(::mkdir(d.Sub(".git").c_str(), 0700), 0);
  // From g the top folder is exactly seven parents up (f, e, d, c, b, a, top); from h it is eight,
  // one beyond the limit.
  std::string seven = d.Sub("a/b/c/d/e/f/g");
  std::string eight = seven + "/h";
  std::filesystem::create_directories(eight);
  EXPECT_EQ(ResolveCheckoutRoot(seven).root, d.path());
  EXPECT_EQ(ResolveCheckoutRoot(eight).root, "");
  WriteFile(d.Sub("a/b/.git"), "gitdir: elsewhere\n");  // a worktree's file
  // From h the folder a/b is six parents up, so it is within reach and nearer than the top folder.
  EXPECT_EQ(ResolveCheckoutRoot(eight).root, d.Sub("a/b"));
  EXPECT_TRUE(ResolveCheckoutRoot("/tmp/x").scratch);

  CheckoutRoots roots;
  // This first lookup gives roots an answer to remember, which the removal below then makes stale.
  EXPECT_EQ(roots.RootOf(seven), d.Sub("a/b"));
  std::filesystem::remove(d.Sub("a/b/.git"));
  EXPECT_EQ(roots.RootOf(seven), d.path());  // the vanished root is resolved again
}

// A folder outside the temporary prefixes, which would make it scratch.
class PlainFolder {
 public:
  PlainFolder() {
    // Not under /tmp, which counts as scratch: the build folder itself may be.
    std::string tmpl = "/var/tmp/kesh-checkouts-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // string and holds the real path only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~PlainFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Identifiers come from the position in the list (ses_0, ses_1), so repeated folders still give
// separate sessions.
std::shared_ptr<registry::State> StateWith(const std::vector<std::string>& cwds) {
  auto st = std::make_shared<registry::State>();
  int i = 0;
  for (const std::string& cwd : cwds) {
    auto s = std::make_shared<registry::Session>();
    s->ID = "ses_" + std::to_string(i++);
    s->Cwd = cwd;
    st->Sessions[s->ID] = s;
  }
  return st;
}

TEST(CheckoutsStamp, ReadsDeclarationsAndAgentDefinitionsButNotScratch) {
  PlainFolder repo;
  TempDir home;
  ASSERT_EQ(::mkdir((repo.path() + "/.git").c_str(), 0700), 0);
  std::string work = repo.path() + "/src";
  std::filesystem::create_directories(work);
  CheckoutRoots roots;
  EXPECT_EQ(CheckoutsStamp(nullptr, roots, home.path()), 0u);

  auto none = StateWith({});
  auto scratch = StateWith({"/tmp/scratch-session"});
  EXPECT_EQ(CheckoutsStamp(scratch.get(), roots, ""), CheckoutsStamp(none.get(), roots, ""));

  // Two sessions share one folder and a third has none; neither case may upset the stamp.
  auto st = StateWith({work, work, ""});
  uint64_t a = CheckoutsStamp(st.get(), roots, home.path());
  EXPECT_NE(a, CheckoutsStamp(none.get(), roots, home.path()));
  EXPECT_EQ(CheckoutsStamp(st.get(), roots, home.path()), a);
  // The declaration sits at the repository root while the sessions work in src, so it is found
  // only by resolving the root first.
  WriteFile(repo.path() + "/.kesh/agent.toml", "[[agent]]\nname = \"x\"\n");
  uint64_t b = CheckoutsStamp(st.get(), roots, home.path());
  EXPECT_NE(b, a);
  WriteFile(repo.path() + "/.claude/agents/reviewer.md", "---\n");
  uint64_t c = CheckoutsStamp(st.get(), roots, home.path());
  EXPECT_NE(c, b);
  // Definitions in the home folder count too, not just those of the checkout.
  WriteFile(home.Sub(".claude/agents/mine.md"), "---\n");
  EXPECT_NE(CheckoutsStamp(st.get(), roots, home.path()), c);
}

TEST(OutScanKey, IgnoresSince) {
  wire::OutputScan a{.sessions = 3, .files = 9, .since = FromUnixNano(5)};
  wire::OutputScan b = a;
  b.since = FromUnixNano(9);
  EXPECT_EQ(OutScanKey(a), OutScanKey(b));
  b.files = 10;
  EXPECT_NE(OutScanKey(a), OutScanKey(b));
}

// An empty dir gives an engine with no state folder or index, for which FileStamps() has no value.
// The price path does not exist, so no real price file can affect a test.
config::Config MemoConfigIn(const std::string& dir) {
  config::Config c;
  c.StateDir = dir;
  c.Index = dir.empty() ? "" : dir + "/index.gob";
  c.Prices = "/nonexistent/prices.toml";
  return c;
}

TEST(MemoBase, TheFirstComparisonOnlySetsTheBase) {
  auto e = Engine::New(MemoConfigIn(""), WithFeatures());
  EXPECT_FALSE(e->Marks().FileStamps().has_value());
  std::atomic<uint64_t> gen{1};
  e->Needs().SetMemoKey("scan", [&] { return gen.load(); });
  e->Needs().SetMemoKey("maps", [] { return uint64_t{7}; });
  EXPECT_TRUE(e->Needs().MemoMarks({}).empty());
  EXPECT_TRUE(e->Needs().MemoMarks({}).empty());
  gen = 2;
  // Only scan moved, from 1 to 2, so maps adds nothing. The comparison also takes 2 as the new
  // base, which is why the next call is empty.
  EXPECT_EQ(e->Needs().MemoMarks({}),
            (std::vector<std::string>{"flowcharts", "health", "definitions", "onboard", "scopes"}));
  EXPECT_TRUE(e->Needs().MemoMarks({}).empty());
  // A stamp handed in counts as one input.
  EXPECT_EQ(e->Needs().MemoMarks({{"file:notices", 3}}), (std::vector<std::string>{"health"}));
}

TEST(MemoBase, AnUnsettledSpoolStampMarksHealthOnce) {
  struct Case {
    const char* name;
    uint64_t recorded, read_before;
    bool marks;
  };
  for (const Case& c : std::vector<Case>{{"moved", 1, 2, true}, {"agrees", 5, 5, false}}) {
    SCOPED_TRACE(c.name);
    auto e = Engine::New(MemoConfigIn(""), WithFeatures());
    e->Needs().AdoptMemo({{"file:spool", c.recorded}});  // what the health topic recorded
    // Adopting 2 over a recorded 1 leaves the input unsettled, so the next comparison marks health
    // although it is handed the same 2. Adopting 5 over 5 leaves nothing to report.
    e->Needs().AdoptMemo({{"file:spool", c.read_before}});
    std::vector<std::string> want;
    if (c.marks) want = {"health"};
    EXPECT_EQ(e->Needs().MemoMarks({{"file:spool", c.read_before}}), want);
    EXPECT_TRUE(e->Needs().MemoMarks({{"file:spool", c.read_before}}).empty());
  }
}

// File inputs are stamped only as their features declare them; a moved
// stamp of one that settles later is kept unsettled when adopted.
TEST(FileStamps, DeclaredStampsAndOneThatSettlesLater) {
  std::atomic<uint64_t> pings{1};
  Feature f;
  f.name = "pings";
  f.units = {{.topics = {"pings"}}};
  // The closing true declares an input that settles later; file:pongs leaves it out and serves as
  // the contrast.
  f.memo = {{"file:pings", {"pings"}, MemoKind::kFile,
             [&](Engine&, const std::string&) { return pings.load(); }, true},
            {"file:pongs", {"pings"}, MemoKind::kFile,
             [](Engine&, const std::string&) { return uint64_t{9}; }}};
  auto catalog = Catalog::Make({std::move(f)});
  ASSERT_TRUE(catalog) << catalog.error().text();
  TempDir d;
  EngineOptions o;
  o.catalog = *catalog;
  auto e = Engine::New(MemoConfigIn(d.path()), std::move(o));
  EXPECT_EQ(*e->Marks().FileStamps(), (Stamps{{"file:pings", 1}, {"file:pongs", 9}}));

  e->Needs().AdoptMemo(*e->Marks().FileStamps());
  pings = 2;
  // Both stamps move, 1 to 2 and 9 to 10, but only file:pings is held as unsettled. The new
  // file:pongs value is absorbed without a mark.
  e->Needs().AdoptMemo({{"file:pings", 2}, {"file:pongs", 10}});
  EXPECT_EQ(e->Needs().MemoMarks({{"file:pings", 2}, {"file:pongs", 10}}),
            (std::vector<std::string>{"pings"}));
  EXPECT_TRUE(e->Needs().MemoMarks({{"file:pings", 2}, {"file:pongs", 10}}).empty());
}

TEST(MarksSinceBuild, NothingPendingWithoutMarksOrBase) {
  TempDir d;
  auto e = Engine::New(MemoConfigIn(d.path()), WithFeatures());
  // Nothing has been adopted yet, so the file stamps have no base to differ from.
  EXPECT_FALSE(e->Marks().PendingMarks(*e->Marks().FileStamps()));
  EXPECT_TRUE(e->Marks().PaidReach().empty());
}

TEST(MarksSinceBuild, AWrittenRulesFileReachesWhatDerivesFromScopesAndWork) {
  TempDir d;
  auto e = Engine::New(MemoConfigIn(d.path()), WithFeatures());
  e->Needs().AdoptMemo(*e->Marks().FileStamps());
  EXPECT_FALSE(e->Marks().PendingMarks(*e->Marks().FileStamps()));
  EXPECT_TRUE(e->Marks().MarksSinceBuild().empty());
  WriteFile(d.Sub("rules.json"), "{}");
  // Asking does not move the base: MarksSinceBuild still finds the change afterwards.
  EXPECT_TRUE(e->Marks().PendingMarks(*e->Marks().FileStamps()));
  EXPECT_EQ(e->Marks().MarksSinceBuild(),
            (MemoNames{"scopes", "work", "workspaces", "onboard", "arrival", "flowcharts"}));
}

TEST(MarksSinceBuild, InteractiveAndOutstandingMarksArePending) {
  auto e = Engine::New(MemoConfigIn(""), WithFeatures());
  e->Needs().MarkInteractive({"repository_maps"});
  // With no file stamps passed in, only marks can make this true.
  EXPECT_TRUE(e->Marks().PendingMarks({}));
  MemoNames reach = e->Marks().MarksSinceBuild();
  EXPECT_TRUE(reach.contains("scratchpad"));
  EXPECT_TRUE(reach.contains("arrival"));
  (void)e->Needs().TakeInteractive();
  EXPECT_FALSE(e->Marks().PendingMarks({}));
  // Marks set this way are pending in their own right, apart from the interactive ones just taken.
  e->Marks().MarkTopics({"messages"});
  EXPECT_TRUE(e->Marks().PendingMarks({}));
}

TEST(MarksSinceBuild, AWholeWorkMarkReachesTheRowRepositoryReaders) {
  auto e = Engine::New(MemoConfigIn(""), WithFeatures());
  e->Journal().Record({Mark{"work", "resync", {}, 4, true, false}});
  MemoNames reach = e->Marks().MarksSinceBuild();
  EXPECT_TRUE(reach.contains(std::string(kInputWorkRepos)));
  // The readers come from the contract instead of a fixed list, so the check follows the declared
  // features.
  for (std::string_view t : Contract()->RowRepoReaders()) EXPECT_TRUE(reach.contains(t)) << t;
  // The reach has limits: topics that do not depend on work stay out.
  EXPECT_FALSE(reach.contains("runtimes"));
  EXPECT_FALSE(reach.contains("spend"));
}

TEST(PaidReach, TheMarksOfTheLastHandOver) {
  auto e = Engine::New(MemoConfigIn(""), WithFeatures());
  // The expected reach below starts at spend and does not contain registry itself.
  e->Journal().Record({Mark{"registry", "registry.upkeep", {}, 2, false, false}});
  (void)e->Journal().Take();
  // Taking the journal empties the marks since the build, while PaidReach still reports those
  // handed over.
  EXPECT_TRUE(e->Marks().MarksSinceBuild().empty());
  // spend derives into agents, flowcharts and onboard; agents into health;
  // flowcharts into scopes; scopes into workspaces.
  EXPECT_EQ(e->Marks().PaidReach(),
            (MemoNames{"spend", "agents", "flowcharts", "onboard", "health", "scopes", "workspaces"}));
  // Paying closes the hand-over, so PaidReach must be read before this call.
  EXPECT_EQ(e->Tail().PayMarksForBuild(), 0);
  EXPECT_TRUE(e->Marks().PaidReach().empty());
}

}  // namespace
}  // namespace kesh::engine
