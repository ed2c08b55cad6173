// The app's map requests and the republishing of the maps, over a real
// engine that has scanned a real checkout declaring two agents; the
// generation itself is replaced, so no model is asked.
#include "places/repository_maps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agentmap/corrections.h"
#include "agentmap/folder.h"
#include "agentmap/jobs.h"
#include "agentmap/observe.h"
#include "base/clock.h"
#include "base/path.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "testing/git_repo.h"
#include "work/core/repository.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wire/snapshot.h"
#include "wire/topics_maps.h"

namespace kesh::places {
namespace {

using kesh::testing::TempDir;

// Polls a condition the code under test makes true by itself.
bool MapsEventually(const std::function<bool()>& f) {
  // The 120 seconds are only a ceiling: the condition is tried about every 5 ms, so a passing test
  // returns as soon as it holds. The steady clock keeps a change of the wall clock from shortening
  // or stretching the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The condition may have come true during the last sleep, so it gets one more try after the
  // deadline.
  return f();
}

// Member order matters here. home_dir_ stands before home_, whose constructor reads its path, and
// e_ stands after the directories, so the engine is destroyed before they are.
class MapRequests : public ::testing::Test {
 protected:
  MapRequests() : repos_("/var/tmp"), home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()));
    ASSERT_TRUE(e_);
    // This has to come before the first request, because the generator may only be set while no
    // queue exists. It notes the model asked for and fails each generation, so tests can tell from
    // models_ whether an order got that far.
    SetMapGenerator(*e_, [this](const Context&, const agentmap::Request& req) {
      std::lock_guard lock(mu_);
      models_.push_back(req.Model);
      agentmap::Generated g;
      g.status = Fail(Error(Code::kUnavailable, "no model in this test"));
      return g;
    });
    repo_ = repos_.Sub("team");
    kesh::testing::InitRepo(repo_);
    std::filesystem::create_directories(repo_ + "/.kesh");
    std::filesystem::create_directories(repo_ + "/agents");
    // Each ofstream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before the scan reads them.
    std::ofstream(repo_ + "/.kesh/agent.toml")
        << "[[agent]]\nname = \"planner\"\n[agent.charter]\npath = \"agents/planner.md\"\n"
           "[[agent]]\nname = \"reviewer\"\n[agent.charter]\npath = \"agents/reviewer.md\"\n";
    std::ofstream(repo_ + "/agents/planner.md") << "# Planner\nHands work to reviewer.\n";
    std::ofstream(repo_ + "/agents/reviewer.md") << "# Reviewer\nReviews planner's work.\n";
    // The selection must be saved before ScanRepos runs; the assertion under the lock then expects
    // exactly this one repository, whose map key becomes id_.
    onboard::Selection sel;
    sel.Confirm({repo_}, "test", SystemClock().Now());
    ASSERT_TRUE(onboard::SaveSelection(state_.path(), sel));
    ScanRepos(*e_, SystemClock().Now());
    e_->WithLock([&] {
      ASSERT_EQ(StateOf(*e_).repositoryInputs.size(), 1u);
      id_ = StateOf(*e_).repositoryInputs.begin()->first;
    });
  }

  // An empty repo_id stands for the scanned repository, so a test names only the fields it is
  // about. The background context never ends, so the busy answer needs a context of its own.
  MapAnswer Ask(MapRequest r) {
    if (r.repo_id.empty()) r.repo_id = id_;
    return RepositoryMap(*e_, Context::Background(), r);
  }
  std::string CorrectionsPath() const { return repo_ + "/.kesh/map-corrections.json"; }

  TempDir state_;
  TempDir repos_;
  TempDir home_dir_;
  testing::ScopedEnv home_;
  std::unique_ptr<engine::Engine> e_;
  std::string repo_;
  std::string id_;
  // Guards models_, which the generator fills while the queue runs it and the tests read.
  std::mutex mu_;
  std::vector<std::string> models_;
};

TEST_F(MapRequests, RefusalsByShape) {
  struct Case {
    std::string name;
    MapRequest req;
    MapAnswer want;
  } cases[] = {
      {"unknown repository", {.repo_id = "remote:h.com/o/none", .action = "generate"},
       {"unavailable", std::string(kMapUnknownRepo)}},
      {"unknown action", {.action = "explode"}, {"invalid_request", std::string(kMapActions)}},
      {"set_auto without a value", {.action = "set_auto"},
       {"invalid_request", std::string(kSetAutoNeedsValue)}},
      {"template outside", {.action = "set_template", .path = "../x.md"},
       {"invalid_request", std::string(kTemplateOutside)}},
      {"clear a template outside", {.action = "clear_template", .path = "/etc/x.md"},
       {"invalid_request", std::string(kTemplateOutside)}},
      {"blank alias", {.action = "set_alias", .alias = "  ", .agent = "reviewer"},
       {"invalid_request", std::string(kAliasBlank)}},
      {"unknown alias cleared", {.action = "clear_alias", .alias = "Nobody"}, {"ready", ""}},
      {"unknown template cleared", {.action = "clear_template", .path = "docs/x.md"},
       {"ready", ""}},
  };
  // The last two cases are not refusals: clearing an alias or template that is absent answers
  // ready with an empty reason. All cases share one checkout, so a single check afterwards covers
  // every one of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.req), c.want);
  }
  // None of them wrote a corrections file.
  EXPECT_FALSE(std::filesystem::exists(CorrectionsPath()));
  // The case above compares with the constant itself and would follow a change to it, so the
  // wording is pinned here in full.
  EXPECT_EQ(kMapActions,
            "action must be generate, retry, set_auto, set_template, clear_template, set_alias "
            "or clear_alias");
}

TEST_F(MapRequests, ARequestWhoseWaitEndedIsBusy) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the context already ended on entry, so the test needs no
  // timing.
  cancel();
  MapAnswer a = RepositoryMap(*e_, ctx, MapRequest{.repo_id = id_, .action = "generate"});
  EXPECT_EQ(a, (MapAnswer{"unavailable", std::string(kMapBusy)}));
  Result<agentmap::Stored> stored = agentmap::Load(state_.path(), id_);
  ASSERT_TRUE(stored);
  // A generate that goes through writes a policy, so its absence shows that the busy request left
  // nothing behind.
  EXPECT_FALSE(stored->policy);
}

TEST_F(MapRequests, AnAliasIsWrittenIntoTheCheckoutAndShownAfterARepublish) {
  // The spaces around the alias are deliberate: " Rev " has to be stored as "Rev".
  EXPECT_EQ(Ask({.action = "set_alias", .alias = " Rev ", .agent = "reviewer"}),
            (MapAnswer{"ready", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(CorrectionsPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string bytes = kesh::testing::ReadFile(CorrectionsPath());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  Result<std::optional<agentmap::Corrections>> doc = agentmap::LoadCorrections(repo_);
  // The Result says the load worked, the optional inside it that there was a file to load.
  ASSERT_TRUE(doc && *doc);
  ASSERT_EQ((*doc)->aliases.size(), 1u);
  EXPECT_EQ((*doc)->aliases[0].alias, "Rev");
  EXPECT_EQ((*doc)->aliases[0].agent, "reviewer");

  // Called directly rather than through RepublishSoon, so the record can be checked at once,
  // without polling.
  RepublishMaps(*e_);
  e_->WithLock([&] {
    const auto& maps = StateOf(*e_).mapsRecord;
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->maps.size(), 1u);
    ASSERT_TRUE(maps->maps[0].corrections);
  });
  // Clearing it removes it; clearing it again writes nothing.
  EXPECT_EQ(Ask({.action = "clear_alias", .alias = "rev"}), (MapAnswer{"ready", ""}));
  // The stored "Rev" was cleared as "rev", so the match ignores case. The file stays, with an
  // empty alias list.
  doc = agentmap::LoadCorrections(repo_);
  ASSERT_TRUE(doc && *doc);
  EXPECT_TRUE((*doc)->aliases.empty());
}

// The file holds schema 2, which must be refused as coming from a newer Kesh. Comparing the whole
// text catches a rewrite that would keep the alias but change the rest.
TEST_F(MapRequests, ANewerCorrectionsFileIsNeverOverwritten) {
  const std::string newer = R"({"schema":2,"aliases":[{"alias":"X","agent":"planner"}]})";
  std::ofstream(CorrectionsPath()) << newer;
  MapAnswer a = Ask({.action = "set_alias", .alias = "Rev", .agent = "reviewer"});
  EXPECT_EQ(a.status, "unavailable");
  EXPECT_NE(a.reason.find("newer Kesh"), std::string::npos) << a.reason;
  EXPECT_EQ(kesh::testing::ReadFile(CorrectionsPath()), newer);
}

TEST_F(MapRequests, GenerateWritesAnAutoPolicyAndQueues) {
  MapAnswer a = Ask({.action = "generate"});
  EXPECT_EQ(a.status, "queued") << a.reason;
  Result<agentmap::Stored> stored = agentmap::Load(state_.path(), id_);
  ASSERT_TRUE(stored);
  // There was no policy before, so all of these values come from this one generate.
  ASSERT_TRUE(stored->policy);
  EXPECT_TRUE(stored->policy->auto_refresh);
  EXPECT_EQ(stored->policy->generated_by, "click");
  EXPECT_EQ(stored->policy->schema, 2);
  EXPECT_EQ(stored->policy->path, repo_);
  // The order reached the generation with the configured model.
  ASSERT_TRUE(MapsEventually([&] {
    // The lock is held only for one look at a time; holding it across the polling would block the
    // generator that has to fill models_.
    std::lock_guard lock(mu_);
    return !models_.empty();
  }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(models_[0], e_->Config().AgentMapModel);
}

TEST_F(MapRequests, SetAutoRecordsTheOwnersChoice) {
  EXPECT_EQ(Ask({.action = "set_auto", .auto_refresh = false}), (MapAnswer{"ready", ""}));
  Result<agentmap::Stored> stored = agentmap::Load(state_.path(), id_);
  ASSERT_TRUE(stored && stored->policy);
  EXPECT_FALSE(stored->policy->auto_refresh);
  // An existing policy is left as it is by a generate.
  e_->WithLock([&] {
    // An empty Revision together with a reason in Unreadable makes the inputs unusable for a
    // generation, and the generate below answers with that reason.
    agentmap::ObservedRepo& o = StateOf(*e_).repositoryInputs.at(id_);
    o.Revision.clear();
    o.Unreadable = "the charters could not be read";
  });
  EXPECT_EQ(Ask({.action = "generate"}),
            (MapAnswer{"unavailable", "the charters could not be read"}));
  stored = agentmap::Load(state_.path(), id_);
  ASSERT_TRUE(stored && stored->policy);
  // The owner's false survives the generate; without an earlier policy the same request would have
  // written true, as the next test shows.
  EXPECT_FALSE(stored->policy->auto_refresh);
}

TEST_F(MapRequests, GenerateOfUnreadableInputsStillTurnsAutoRefreshOn) {
  e_->WithLock([&] {
    agentmap::ObservedRepo& o = StateOf(*e_).repositoryInputs.at(id_);
    o.Revision.clear();
    o.Unreadable = "the charters could not be read";
  });
  EXPECT_EQ(Ask({.action = "generate"}),
            (MapAnswer{"unavailable", "the charters could not be read"}));
  Result<agentmap::Stored> stored = agentmap::Load(state_.path(), id_);
  ASSERT_TRUE(stored && stored->policy);
  // The answer is unavailable, yet the policy is written, so the refusal does not undo the choice
  // to keep the map refreshed.
  EXPECT_TRUE(stored->policy->auto_refresh);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(models_.empty());
}

TEST(PreferredRuntime, ClaudeThenCodexThenClaudeAsItIs) {
  // Builds a resolver in which a found runtime has an Exe such as "/bin/codex" and a missing one
  // has its Name but an empty Exe.
  auto with = [](bool claude, bool codex) {
    return [=](std::string_view name) {
      runtimes::Choice c{.Name = std::string(name)};
      if ((name == "claude" && claude) || (name == "codex" && codex)) c.Exe = "/bin/" + c.Name;
      return c;
    };
  };
  EXPECT_EQ(PreferredRuntime(with(true, true)).Exe, "/bin/claude");
  EXPECT_EQ(PreferredRuntime(with(false, true)).Exe, "/bin/codex");
  // With neither found the claude choice still comes back, named but without an Exe, rather than
  // an empty choice.
  runtimes::Choice none = PreferredRuntime(with(false, false));
  EXPECT_EQ(none.Name, "claude");
  EXPECT_EQ(none.Exe, "");
}

TEST_F(MapRequests, ABurstGivesOneRepublishAndAChangeDuringOneGivesOneMore) {
  std::mutex mu;
  std::condition_variable cv;
  int published = 0;
  bool hold_publish = false, in_publish = false;
  // Counts the publishes and can hold one open. The wait releases mu while it blocks, so the test
  // can still read in_publish and reset hold_publish.
  SetOnMapsChanged(*e_, [&](const wire::Snapshot& snap) {
    EXPECT_TRUE(snap.repository_maps.present());
    std::unique_lock lock(mu);
    ++published;
    in_publish = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold_publish; });
    in_publish = false;
  });
  // The gate takes the place of the real wait, so all five calls surely arrive before the first
  // republish. Once opened it stays open, and the later rounds pass it without delay.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    PlacesState& st = StateOf(*e_);
    std::lock_guard lock(st.mapPubMu);
    st.republishWait = [opened] { opened.wait(); };
  }
  // Waits until no republish is running, reading the flag under mapPubMu; only then is the count
  // final.
  auto idle = [&] {
    PlacesState& st = StateOf(*e_);
    return MapsEventually([&] {
      std::lock_guard lock(st.mapPubMu);
      return !st.mapPubRunning;
    });
  };
  const uint64_t gen = e_->WithLock([&] { return static_cast<uint64_t>(StateOf(*e_).mapsGen); });
  for (int i = 0; i < 5; ++i) RepublishSoon(*e_);
  gate.set_value();
  ASSERT_TRUE(idle());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(published, 1);
  }
  // The same maps: the clock stays.
  EXPECT_EQ(e_->WithLock([&] { return static_cast<uint64_t>(StateOf(*e_).mapsGen); }), gen);

  {
    std::lock_guard lock(mu);
    hold_publish = true;
  }
  RepublishSoon(*e_);
  {
    std::unique_lock lock(mu);
    // The next two calls must come while a publish is in progress, so the test first waits until
    // the callback has been entered.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return in_publish; }));
  }
  RepublishSoon(*e_);
  RepublishSoon(*e_);
  {
    std::lock_guard lock(mu);
    hold_publish = false;
  }
  cv.notify_all();
  ASSERT_TRUE(idle());
  std::lock_guard lock(mu);
  // One publish for the burst, one that was held, and one for the two calls made during it: 1 + 1
  // + 1 = 3.
  EXPECT_EQ(published, 3);
}

}  // namespace
}  // namespace kesh::places
