// The engine's half of the work board bridge over real stores: the default
// open of work.db, the callbacks it hands the store, and the liveness
// picture each build's work read keeps.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "fullfeatures/testing/work_engine.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;
namespace bookfix = registry::bookfix;

// The three spans are set by hand so that the liveness answers do not hang on whatever ConfigIn
// fills in.
config::Config BridgeConfig(const std::string& dir) {
  config::Config c = ConfigIn(dir);
  c.WorkingGap = 2 * kMinute;
  c.StallAfter = 10 * kMinute;
  c.EndAfter = 4 * kHour;
  return c;
}

// Looks at the disk itself, because a null Work() alone would not show whether a database file had
// been created.
bool HasWorkFile(const std::string& dir) {
  struct stat sb{};
  return ::stat(path::Join({dir, "work.db"}).c_str(), &sb) == 0;
}

TEST(WorkBridge, TheEngineOpensWorkDbAndAnotherWritersRowReachesItsTail) {
  TempDir dir;
  auto e = Engine::New(BridgeConfig(dir.path()), WithFeatures());
  ASSERT_NE(e->Work(), nullptr);
  EXPECT_FALSE(e->WorkErr());
  // The cast tells the real store from any other implementation that could stand behind the same
  // interface.
  ASSERT_NE(dynamic_cast<WorkStore*>(e->Work()), nullptr);
  EXPECT_TRUE(HasWorkFile(dir.path())) << "the state folder's work.db";
  // Made before the child writes, so that the rows counted by the later pass can come from the
  // child.
  e->Tail().Pass({"work"});

  // The second writer is a separate process, because the row has to reach the tail without any
  // help from memory shared with this engine.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has to leave through _exit. Returning from the test body would run the destructors
  // of the inherited engine and temporary folder while the parent still uses them.
  if (pid == 0) {
    auto other = workbridge::OpenWorkStore(BridgeConfig(dir.path()), {});
    bool ok = other && *other &&
              (*other)->Capabilities().strips->SetStripSettings(Context::Background(), work::StripSettingsSet{.On = false})
                  .has_value();
    ::_exit(ok ? 0 : 1);
  }
  // The exit code is the child's only report, since a test failure recorded in its copy of memory
  // would never be seen here. Zero means that the store opened and the setting was written.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_GT(e->Tail().Pass({"work"}), 0);
  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  EXPECT_GT(in.seqs.Work, 0);
  // The store's board read answers.
  ASSERT_TRUE(in.work);
  EXPECT_FALSE(in.work->err);
  EXPECT_TRUE(in.work->topic.store);
  ASSERT_TRUE(e->Close());
}

TEST(WorkBridge, TheRetiredSharedBoardSettingKeepsTheStoreClosed) {
  struct Case {
    std::string url;
    bool opens;
  };
  // A setting of blanks alone counts as not set, so the store opens. An address keeps it closed.
  for (const Case& c : std::vector<Case>{{"   ", true}, {"http://w", false}}) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    config::Config cfg = BridgeConfig(dir.path());
    cfg.RetiredWorkServiceURL = c.url;
    auto e = Engine::New(cfg, WithFeatures());
    EXPECT_EQ(e->Work() != nullptr, c.opens);
    // With the address set, the file must not even be created; the folder is left as it was.
    EXPECT_EQ(HasWorkFile(dir.path()), c.opens);
    if (c.opens) {
      EXPECT_FALSE(e->WorkErr());
    } else {
      // The refusal is kept on the engine as an error with a fixed text, and New itself still
      // succeeds.
      ASSERT_TRUE(e->WorkErr());
      EXPECT_EQ(e->WorkErr()->text(), workbridge::SharedBoardRetired());
      // The engine goes on without a store.
      Lap lap(e->clock());
      wire::BuildTiming t;
      EXPECT_FALSE(e->Inputs().Gather(Now(), t, lap).work);
    }
    ASSERT_TRUE(e->Close());
  }
}

// Options whose opener opens the real store and keeps the hooks it was
// handed.
EngineOptions KeepingHooks(std::optional<WorkHooks>& handed) {
  EngineOptions o;
  // The lambda holds a reference to the caller's optional, so that variable has to be declared
  // before the engine and live through the open.
  o.open_work = [&handed](const config::Config& cfg, const WorkHooks& hooks) {
    // Copied before the store is opened, so the hooks reach the test even when the open fails.
    handed = hooks;
    Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, hooks);
    // A failed open becomes a null store without an error, which shows up in the test as a null
    // Work().
    if (!opened || !*opened) return WorkOpened{nullptr, std::nullopt};
    return WorkOpened{std::make_unique<WorkStore>(std::move(*opened)), std::nullopt};
  };
  return o;
}

// Every build asks for the declared capacities of every open session: the
// answer is given again until an event is added, by this handle or another
// writer, or other sessions are asked for.
TEST(WorkBridge, DeclaredCapacitiesAreReadAgainOnlyAfterANewEvent) {
  TempDir dir;
  // Two handles are opened on one database: the store under test wraps the first, and the second
  // plays the other writer.
  auto opened = work::SQLite::Open(dir.Sub("work.db"));
  ASSERT_TRUE(opened) << opened.error().text();
  auto other = work::SQLite::Open(dir.Sub("work.db"));
  ASSERT_TRUE(other) << other.error().text();
  // All events carry this one time, so the newest declaration cannot be told by its timestamp.
  const std::string at = work::stamp(FromUnix(1'800'000'000));
  // The ASSERT macros return from the lambda only. A failed insert marks the test as failed, but
  // the test body goes on.
  auto event = [&](work::SQLite& by, const char* kind, const char* actor, const char* data) {
    auto c = by.core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, 'T-1', ?, ?)",
                          at, kind, actor, data));
  };
  {
    // The events name task T-1, so its row is put in before any of them.
    auto c = (*opened)->core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                          "created_at, updated_at, repository_key) VALUES ('T-1', 't', 'ada', 'me', "
                          "'active', 's', ?, ?, 'k')",
                          at, at));
  }
  event(**opened, "claimed", "s1", R"({"attempt":1,"capacity":"draining"})");
  // Has to be taken before the move, after which *opened is null. The database object keeps its
  // address; only its owner changes.
  work::SQLite& mine = **opened;  // the handle keeps it alive
  WorkStore ws(std::move(*opened));
  // Turns the three outcomes into one comparable string: the error text in angle brackets, a dash
  // for a session without a declaration, or the capacity itself.
  auto capacity = [&](const std::vector<std::string_view>& ids, const std::string& id) {
    Result<std::map<std::string, Declaration>> got = ws.DeclaredCapacities(Context::Background(), ids);
    if (!got) return "<" + got.error().text() + ">";
    auto it = got->find(id);
    return it == got->end() ? std::string("-") : it->second.Capacity;
  };
  EXPECT_EQ(capacity({"s1", "s2"}, "s1"), "draining");
  // The same question with no event in between has to give the same answer. The remembered answer
  // must then give way to the next insert, whichever handle made it.
  EXPECT_EQ(capacity({"s1", "s2"}, "s1"), "draining");
  event(**other, "heartbeat", "s1", R"({"attempt":1,"capacity":"exhausted"})");
  EXPECT_EQ(capacity({"s1", "s2"}, "s1"), "exhausted") << "another writer's event";
  event(mine, "heartbeat", "s2", R"({"attempt":1,"capacity":"draining"})");
  EXPECT_EQ(capacity({"s1", "s2"}, "s2"), "draining") << "this handle's own event";
  event(**other, "noted", "s3", R"({"attempt":1,"capacity":"exhausted"})");
  // s2 did declare a capacity, but this call does not ask for it, so the answer remembered for the
  // pair s1 and s2 must not be given.
  EXPECT_EQ(capacity({"s1"}, "s2"), "-") << "other sessions asked";
  EXPECT_EQ(capacity({"s1", "s3"}, "s1"), "exhausted");
  // "s1" with "s3" and "s1s" with "3" both join to "s1s3". A memory keyed by the plainly joined
  // ids would give the last answer again, "exhausted" for s1.
  EXPECT_EQ(capacity({"s1s", "3"}, "s1"), "-") << "ids whose texts join as the last ones did";
}

TEST(WorkBridge, TheOpenerIsHandedTheEnginesCallbacks) {
  TempDir dir;
  std::optional<WorkHooks> handed;
  auto e = Engine::New(BridgeConfig(dir.path()), WithFeatures(KeepingHooks(handed)));
  ASSERT_TRUE(handed);
  ASSERT_NE(e->Work(), nullptr);
  const WorkHooks& h = *handed;
  EXPECT_TRUE(h.Judge);
  // The engine leaves this callback empty, so a store must be ready to find no function here.
  EXPECT_FALSE(h.RuleFor);
  ASSERT_TRUE(h.Sponsor && h.Declared && h.SessionStartedSince);
  EXPECT_TRUE(h.Declared().empty());
  ASSERT_TRUE(h.SessionVerdicts && h.HelperVerdicts);
  // Ids that nothing has judged still get an entry, with the state no_verdict, so the caller finds
  // an answer for each id it asked about.
  std::map<std::string, work::Verdict> v = h.SessionVerdicts({"ses_a", "ses_b"});
  ASSERT_EQ(v.size(), 2u);
  for (const auto& [id, verdict] : v) EXPECT_EQ(verdict.State, "no_verdict") << id;
  std::map<std::string, work::Verdict> hv = h.HelperVerdicts({work::SlotRef{.ID = "slot_1"}});
  ASSERT_EQ(hv.size(), 1u);
  EXPECT_EQ(hv["slot_1"].State, "no_verdict");

  // Before the first build: nothing is live, every id is seen and quiet for
  // no time, and nothing ended.
  ASSERT_TRUE(h.SessionLive && h.SessionSeen && h.SessionQuiet && h.SessionEnded && h.ObservedCapped);
  EXPECT_FALSE(h.SessionLive("ses_x"));
  // Before a build there is no picture to deny an id from, so unknown ids count as seen. After the
  // build below, an unknown id gives false.
  EXPECT_TRUE(h.SessionSeen("ses_x"));
  // An optional holding zero is not an empty one: zero says quiet for no time, while empty, as for
  // the unknown id further down, says that nothing is known.
  EXPECT_EQ(h.SessionQuiet("ses_x"), std::optional<Duration>(Duration{0}));
  EXPECT_FALSE(h.SessionEnded("ses_x"));
  EXPECT_FALSE(h.ObservedCapped("ses_x"));
  EXPECT_FALSE(h.SessionStartedSince("scout", "remote:github.com/acme/widgets", bookfix::kNow));

  registry::Registry* reg = e->Reg();
  ASSERT_NE(reg, nullptr);
  // The records are stored first and the build follows at the fixture's own time, because the
  // callbacks answer from the picture the build leaves behind.
  Result<std::string> live = bookfix::PutThrough(*reg, bookfix::Live("n-live"));
  Result<std::string> ended = bookfix::PutThrough(*reg, bookfix::Ended("n-ended", 5 * kMinute));
  ASSERT_TRUE(live && ended);
  Lap lap(e->clock());
  wire::BuildTiming t;
  (void)e->Inputs().Gather(bookfix::kNow, t, lap);

  EXPECT_TRUE(h.SessionLive(*live));
  EXPECT_FALSE(h.SessionLive(*ended));
  EXPECT_FALSE(h.SessionEnded(*live));
  std::optional<work::SessionEnd> end = h.SessionEnded(*ended);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Proof, "completed");
  EXPECT_TRUE(h.SessionSeen(*live));
  EXPECT_FALSE(h.SessionSeen("ses_unknown"));
  EXPECT_TRUE(h.SessionQuiet(*live));
  EXPECT_FALSE(h.SessionQuiet("ses_unknown"));
  // One decision for each of the two stored records. The count stays at 2 after the second build,
  // which shows that the earlier decisions were used again.
  EXPECT_EQ(e->Needs().LiveSetDecided(), 2);

  // A build over the same records decides nothing afresh.
  (void)e->Inputs().Gather(bookfix::kNow, t, lap);
  EXPECT_EQ(e->Needs().LiveSetDecided(), 2);
  EXPECT_TRUE(h.SessionLive(*live));
  ASSERT_TRUE(e->Close());
}

TEST(WorkBridge, CallbacksAnswerWhileBuildsReplaceThePicture) {
  TempDir dir;
  std::optional<WorkHooks> handed;
  auto e = Engine::New(BridgeConfig(dir.path()), WithFeatures(KeepingHooks(handed)));
  ASSERT_TRUE(handed);
  const WorkHooks& h = *handed;
  Result<std::string> live = bookfix::PutThrough(*e->Reg(), bookfix::Live("n-live"));
  ASSERT_TRUE(live);

  // The reader calls the hooks without pause while this thread runs twenty builds. Apart from the
  // last check, the test is about the two sides not disturbing each other.
  std::atomic<bool> stop{false};
  // The thread captures locals by reference, so it has to be joined before they go and before the
  // engine is closed.
  std::thread reader([&] {
    while (!stop.load()) {
      (void)h.SessionLive(*live);
      (void)h.SessionSeen(*live);
      (void)h.SessionQuiet(*live);
      (void)h.SessionEnded(*live);
      (void)h.ObservedCapped(*live);
      (void)h.SessionStartedSince("scout", "remote:github.com/acme/widgets", bookfix::kNow - 24 * kHour);
    }
  });
  Lap lap(e->clock());
  wire::BuildTiming t;
  for (int i = 0; i < 20; ++i) {
    // Builds 0, 5, 10 and 15 each add a live session, so the picture really changes; the builds
    // between them run over unchanged records.
    if (i % 5 == 0) {
      // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
      // and that ends the process through std::terminate.
      EXPECT_TRUE(bookfix::PutThrough(*e->Reg(), bookfix::Live("n-" + std::to_string(i))));
    }
    (void)e->Inputs().Gather(bookfix::kNow, t, lap);
  }
  stop.store(true);
  reader.join();
  EXPECT_TRUE(h.SessionLive(*live));
  ASSERT_TRUE(e->Close());
}

TEST(WorkBridge, SpawnsAreGroupedUnderTheirAskedParents) {
  TempDir dir;
  auto e = Engine::New(BridgeConfig(dir.path()), WithFeatures());
  auto* out = engine::OutputsDb(e->Outputs());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(e->Needs().SpawnsOf({"ses_p1"}).empty());
  ASSERT_TRUE(out->Update([](outputs::State& st) {
    // The map is optional and may not exist in a fresh state, so it is created before the first
    // insert.
    if (!st.Spawns) st.Spawns.emplace();
    auto put = [&st](std::string receipt, std::string parent) {
      auto r = std::make_shared<outputs::SpawnRecord>();
      // The receipt is copied because it is needed again as the map key and for the mark; the
      // parent is used once and can be moved.
      r->Receipt = receipt;
      r->Parent = std::move(parent);
      (*st.Spawns)[receipt] = r;
      st.Mark("spawns", receipt);
    };
    put("r1", "ses_p1");
    put("r2", "ses_p2");
    put("r3", "ses_p1");
  }));
  // A parent without spawns gets no entry at all, not an empty list. Of the three records, r1 and
  // r3 come back, and r2 stays out because its parent was not asked for.
  auto got = e->Needs().SpawnsOf({"ses_p1", "ses_none"});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got["ses_p1"].size(), 2u);
  for (const auto& r : got["ses_p1"]) EXPECT_EQ(r->Parent, "ses_p1");
  ASSERT_TRUE(e->Close());
}

TEST(WorkBridge, HomesComeFromTheResolverOrTheRememberedBuiltInHome) {
  TempDir dir;
  auto e = Engine::New(BridgeConfig(dir.path()), WithFeatures());
  // Knows a single tree and gives an empty string for any other folder, which stands for no home.
  auto resolve = [](const std::string& folder) {
    return folder.starts_with("/src/acme") ? std::string("remote:github.com/acme/widgets") : std::string();
  };
  EXPECT_EQ(e->Needs().HomeOf("agt_scout", "/src/acme/.kesh/agent.toml", resolve),
            "remote:github.com/acme/widgets");
  // No scan has remembered a home for any built-in yet.
  EXPECT_EQ(e->Needs().BuiltInHome("agt_kesh-coordinator"), "");
  registry::State st;
  auto a = std::make_shared<registry::Agent>();
  a->ID = "agt_scout";
  a->Name = "scout";
  a->DeclaredIn = "/src/acme/.kesh/agent.toml";
  st.Agents[a->ID] = a;
  // The id asked for ends in "@other" while the state holds plain "agt_scout", so the agent is
  // found without the suffix. Its home then comes from the DeclaredIn path through the resolver.
  EXPECT_EQ(e->Needs().AgentHomesOf(&st, "agt_scout@other", resolve),
            std::vector<std::string>{"remote:github.com/acme/widgets"});
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
