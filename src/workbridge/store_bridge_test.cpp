/*
 * Checks how the bridge finds a lane's launch or live session, when it rereads the registry, and
 * how it opens, refuses or skips a work store. The launch and pair-by-pair liveness tests run on
 * an in-memory registry built by Board, with repositories, scopes and spawn records supplied
 * through injected callbacks. Tests that depend on files work in temporary folders. Two tests swap
 * the process-wide function behind registrySnapshotRead to count reads, then put the saved one
 * back so that later tests read real files.
 */
#include "workbridge/store_bridge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "testing/temp_dir.h"

namespace kesh::workbridge {
namespace {

using registry::bookfix::kNow;
using testing::TempDir;

const std::string kRepo = "remote:github.com/acme/widgets";
const std::string kScope = "acme-widgets";

// Folders named after the repository they stand for.
std::string RepoOf(const std::string& folder) {
  // The slash in "/w/" keeps a sibling such as "/work" out: that maps to "", while "/w/sub" gives
  // kRepo.
  if (folder == "/w" || HasPrefix(folder, "/w/")) return kRepo;
  if (folder == "/g") return "remote:github.com/acme/gears";
  return "";
}

// The ID is made from scope and name, so the Board can hold two agents named alpha; lane lookups
// compare only the Name they share.
std::shared_ptr<registry::Agent> AgentNamed(const std::string& name, const std::string& scope = "") {
  auto a = std::make_shared<registry::Agent>();
  a->ID = registry::AgentID(scope, name);
  a->Name = name;
  a->Declared = !scope.empty();
  return a;
}

// Spawn records are kept beside the registry state, not in it, because startedSinceIn takes the
// state as a pointer but asks for spawns through a callback.
struct Board {
  std::shared_ptr<registry::State> st = std::make_shared<registry::State>();
  std::map<std::string, SpawnList> spawns;
  int spawn_reads = 0;

  Board() {
    for (const auto& a : {AgentNamed("alpha"), AgentNamed("kesh-coordinator"), AgentNamed("alpha", kScope)})
      st->Agents[a->ID] = a;
  }
  // The returned reference is to the session that st owns, so a case can go on to set EndedAt.
  // Adding an id twice replaces the first session.
  registry::Session& Add(const std::string& id, const std::string& agent, const std::string& cwd,
                         Time started) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->AgentID = agent;
    s->Cwd = cwd;
    s->StartedAt = started;
    st->Sessions[id] = s;
    return *s;
  }
  void Spawn(const std::string& parent, const std::string& receipt, const std::string& type, Time at,
             bool refused = false) {
    auto r = std::make_shared<outputs::SpawnRecord>();
    r->Parent = parent;
    r->Receipt = receipt;
    r->Type = type;
    r->At = at;
    r->Refused = refused;
    spawns[parent].push_back(r);
  }
  std::optional<work::LaunchSeen> Since(Time since, const std::string& lane = "alpha") {
    // Every folder gets kScope, so a spawn's type is credited within that scope. The reader omits
    // parents without spawns, as SpawnReader requires, and counts its calls to show whether the
    // search got as far as helpers.
    return startedSinceIn(
        st.get(), lane, kRepo, since, RepoOf, [](const std::string&) { return kScope; },
        [this](const std::vector<std::string>& ids) {
          ++spawn_reads;
          std::map<std::string, SpawnList> out;
          for (const std::string& id : ids)
            if (spawns.contains(id)) out[id] = spawns[id];
          return out;
        });
  }
};

const Time t0 = kNow;
// These must equal the IDs AgentNamed builds for an empty scope; a session whose AgentID finds no
// agent is dropped from every lane.
const std::string kAlpha = registry::AgentIDUnscoped("alpha");
const std::string kCoord = registry::AgentIDUnscoped("kesh-coordinator");

// Helpers are searched only when no session of the lane qualifies, so the helper at +1s loses to
// ses_early at +3s and the spawn reader is not called.
TEST(StartedSince, TheLanesOwnSessionWinsOverAnEarlierHelper) {
  Board b;
  b.Add("ses_coord", kCoord, "/w", t0 - kHour);
  b.Spawn("ses_coord", "rc_1", "alpha", t0 + kSecond);
  b.Add("ses_late", kAlpha, "/w/sub", t0 + 5 * kSecond);
  b.Add("ses_early", kAlpha, "/w", t0 + 3 * kSecond);
  b.Add("ses_old", kAlpha, "/w", t0);              // exactly at the time: not after it
  // At +1s this would be the earliest match if the repository were not compared.
  b.Add("ses_elsewhere", kAlpha, "/g", t0 + kSecond);
  auto got = b.Since(t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Session, "ses_early");
  EXPECT_EQ(got->Helper, "");
  EXPECT_EQ(got->At, t0 + 3 * kSecond);
  EXPECT_EQ(b.spawn_reads, 0);
  // A blank lane trims to nothing, and both the session and the helper search return before
  // looking at the registry.
  EXPECT_FALSE(b.Since(t0, "   "));
}

TEST(StartedSince, HelperLaunchesTable) {
  struct Case {
    std::string name;
    std::function<void(Board&)> setup;
    std::optional<std::string> want;  // the helper receipt
  };
  const std::vector<Case> cases = {
      {"the smaller receipt wins at one instant",
       [](Board& b) {
         b.Add("ses_coord", kCoord, "/w", t0 - kHour);
         b.Spawn("ses_coord", "rc_b", "alpha", t0 + kSecond);
         // Ties with rc_b on time but sorts before it, so it replaces the best found so far;
         // rc_later at +2s does not.
         b.Spawn("ses_coord", "rc_a", "alpha", t0 + kSecond);
         b.Spawn("ses_coord", "rc_later", "alpha", t0 + 2 * kSecond);
       },
       "rc_a"},
      {"a refused spawn and one exactly at the time never count",
       [](Board& b) {
         b.Add("ses_coord", kCoord, "/w", t0 - kHour);
         b.Spawn("ses_coord", "rc_refused", "alpha", t0 + kSecond, true);
         b.Spawn("ses_coord", "rc_at", "alpha", t0);
       },
       std::nullopt},
      {"another lane's helper does not count",
       [](Board& b) {
         b.Add("ses_coord", kCoord, "/w", t0 - kHour);
         // The Board has no agent named beta, so no credited agent can match the lane alpha.
         b.Spawn("ses_coord", "rc_other", "beta", t0 + kSecond);
       },
       std::nullopt},
      {"a coordinator that ended exactly at the time is not searched",
       [](Board& b) {
         // An ended coordinator is kept only if EndedAt > since. Here t0 > t0 is false, so its
         // spawn at +1s is not even read.
         b.Add("ses_coord", kCoord, "/w", t0 - kHour).EndedAt = t0;
         b.Spawn("ses_coord", "rc_1", "alpha", t0 + kSecond);
       },
       std::nullopt},
      {"one that ended a nanosecond later is",
       [](Board& b) {
         b.Add("ses_coord", kCoord, "/w", t0 - kHour).EndedAt = t0 + Duration(1);
         b.Spawn("ses_coord", "rc_1", "alpha", t0 + kSecond);
       },
       "rc_1"},
      {"a coordinator in another repository is not searched",
       [](Board& b) {
         b.Add("ses_coord", kCoord, "/g", t0 - kHour);
         b.Spawn("ses_coord", "rc_1", "alpha", t0 + kSecond);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Board b;
    c.setup(b);
    auto got = b.Since(t0);
    // Settles that both sides are present or both absent, which makes reading *c.want below valid.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Helper, *c.want) << c.name;
    EXPECT_EQ(got->Session, "ses_coord") << c.name;
  }
}

// Five questions cover three distinct pairs, since the memo key trims and lowercases the lane and
// normalises the repository.
TEST(LaneLiveness, AsksEachPairOnceAndIgnoresCase) {
  Board b;
  b.Add("ses_live", kAlpha, "/w", t0);
  b.Add("ses_gone", kAlpha, "/g", t0);
  std::map<std::string, int> asked;
  LaneLive live = laneLiveness(b.st.get(), RepoOf, [&](const std::string& id) {
    ++asked[id];
    return id == "ses_live";
  });
  EXPECT_TRUE(live(" Alpha", kRepo));
  EXPECT_TRUE(live("alpha", " " + ToUpper(kRepo)));
  EXPECT_FALSE(live("alpha", "remote:github.com/acme/gears"));
  // A false answer is remembered too, so ses_gone is not asked about again.
  EXPECT_FALSE(live("alpha", "remote:github.com/acme/gears"));
  EXPECT_FALSE(live("beta", kRepo));
  // Agent and repository are checked before liveness, so asking about one repository does not
  // touch the other's session.
  EXPECT_EQ(asked["ses_live"], 1);
  EXPECT_EQ(asked["ses_gone"], 1);
}

TEST(LaneLiveness, FromASnapshotThatFailsToLoadStaysFalse) {
  int reads = 0;
  RegistryReadFn real = registrySnapshotRead();
  registrySnapshotRead() = [&](const std::string&) {
    ++reads;
    return std::shared_ptr<const registry::State>();
  };
  int decided = 0;
  LaneLive live = LaneLiveFromSnapshot("/nowhere", [&](std::shared_ptr<const registry::State>) {
    ++decided;
    return SessionLiveFn([](const std::string&) { return true; });
  });
  ASSERT_TRUE(live);
  EXPECT_FALSE(live("alpha", kRepo));
  EXPECT_FALSE(live("alpha", kRepo));
  registrySnapshotRead() = real;
  // The load is marked done before the read, so a failed read is not retried, and decide is not
  // called without a state.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(decided, 0);
  // A blank folder or a null decide gives an empty function, which callers can test for, not one
  // that answers false.
  EXPECT_FALSE(LaneLiveFromSnapshot("  ", [](auto) { return SessionLiveFn(); }));
  EXPECT_FALSE(LaneLiveFromSnapshot("/x", nullptr));
}

TEST(RegistryFilesKey, NamesEachFileOrItsAbsence) {
  TempDir dir;
  testing::WriteFile(dir.Sub("registry.db"), "12345");
  struct stat sb{};
  ASSERT_EQ(::stat(dir.Sub("registry.db").c_str(), &sb), 0);
  const int64_t ns = int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  EXPECT_EQ(registryFilesKey(dir.path()),
            "registry.db:5:" + std::to_string(ns) + ";registry.db-wal:-;registry.json:-;");
  testing::WriteFile(dir.Sub("registry.db-wal"), "");
  EXPECT_EQ(registryFilesKey(dir.path()),
            "registry.db:5:" + std::to_string(ns) + ";registry.db-wal:-;registry.json:-;")
      << "an empty WAL holds nothing";
}

TEST(StartedSinceFromFiles, RereadsTheRegistryOnlyAfterItsFilesChange) {
  TempDir dir;
  auto writer = registry::Registry::New(dir.path());
  registry::Session s = registry::bookfix::Live("native-1");
  s.AgentID = kAlpha;
  s.Cwd = "/nowhere-in-git";
  ASSERT_TRUE(registry::bookfix::PutThrough(*writer, s));
  int reads = 0;
  RegistryReadFn real = registrySnapshotRead();
  // The function is looked up at each read, so this counter also sees reads by callbacks made
  // earlier.
  registrySnapshotRead() = [&](const std::string& d) {
    ++reads;
    return real(d);
  };
  work::SessionStartedSince since = startedSinceFromFiles(dir.path());
  EXPECT_FALSE(since("alpha", kRepo, t0 - 48 * kHour));
  EXPECT_FALSE(since("alpha", kRepo, t0 - 48 * kHour));
  // The second call finds the same file key and reuses the kept state.
  EXPECT_EQ(reads, 1);
  // A change of the file's size is noticed without relying on its time.
  testing::WriteFile(dir.Sub("registry.json"), "{}");
  EXPECT_FALSE(since("alpha", kRepo, t0 - 48 * kHour));
  EXPECT_EQ(reads, 2);
  registrySnapshotRead() = real;
  (void)writer->Close();

  // Without a folder the callback answers nothing and touches no files.
  work::SessionStartedSince none = startedSinceFromFiles("");
  EXPECT_FALSE(none("alpha", kRepo, t0));
}

TEST(OpenWorkStore, TheRetiredSettingRefusesBothOpens) {
  struct Case {
    std::string url;
    bool refused;
  };
  // The setting is trimmed first, so one of only spaces counts as unset.
  for (const Case& c : std::vector<Case>{{"", false}, {"   ", false}, {"http://w", true}}) {
    TempDir dir;
    config::Config cfg;
    cfg.StateDir = dir.Sub("state");
    cfg.RetiredWorkServiceURL = c.url;
    auto rw = OpenWorkStore(cfg, {});
    if (c.refused) {
      ASSERT_FALSE(rw) << c.url;
      const Refusal* r = AsRefusal(rw.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->sentence, SharedBoardRetired());
      EXPECT_TRUE(HasPrefix(r->sentence,
                             "shared work boards were removed in this version of Kesh. This machine "
                             "is still pointed at one (KESH_WORK_SERVICE_URL is set), so its work "
                             "board stays closed. "));
      // The refusal comes before the state folder is made.
      EXPECT_FALSE(std::filesystem::exists(cfg.StateDir)) << "something was created";
      auto ro = OpenWorkStoreReadOnly(cfg);
      ASSERT_FALSE(ro);
      ASSERT_NE(AsRefusal(ro.error()), nullptr);
      EXPECT_EQ(AsRefusal(ro.error())->sentence, SharedBoardRetired());
      continue;
    }
    ASSERT_TRUE(rw) << c.url << ": " << rw.error().text();
    ASSERT_NE(*rw, nullptr);
    EXPECT_TRUE(std::filesystem::exists(cfg.StateDir + "/work.db"));
    EXPECT_EQ(std::filesystem::status(cfg.StateDir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Closes the writable store first; the read-only open then finds the work.db it created.
    rw->reset();
    auto ro = OpenWorkStoreReadOnly(cfg);
    ASSERT_TRUE(ro) << ro.error().text();
    EXPECT_NE(*ro, nullptr);
  }
}

// Success can carry a null store, so callers must check the pointer as well as the result.
TEST(OpenWorkStore, NoStateFolderGivesNoStoreAndNoError) {
  config::Config cfg;
  auto rw = OpenWorkStore(cfg, {});
  ASSERT_TRUE(rw);
  EXPECT_EQ(*rw, nullptr);
  auto ro = OpenWorkStoreReadOnly(cfg);
  ASSERT_TRUE(ro);
  EXPECT_EQ(*ro, nullptr);
}

TEST(OpenWorkStore, AStateFolderThatCannotBeMadeIsSaid) {
  TempDir dir;
  testing::WriteFile(dir.Sub("file"), "x");
  // The parent is a regular file, so no folder can be made under it. Only the prefix is compared,
  // as the rest is the underlying error's text.
  auto got = openEmbeddedWork(dir.Sub("file/state"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().text(), "work: making the state directory " + dir.Sub("file/state") + ": "))
      << got.error().text();
}

}  // namespace
}  // namespace kesh::workbridge
