// The places state over a real engine: the row repositories from the real
// outputs store, the where-index over the engine's workspaces copy and the
// memo of the repositories this machine has.
#include "places/state.h"

#include <gtest/gtest.h>

#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"

namespace kesh::places {
namespace {

using kesh::testing::TempDir;

Time StateAt(int64_t s) { return Time(std::chrono::seconds(s)); }

class PlacesEngine : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use e_ without
  // checking it.
  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(dir_.path()));
    ASSERT_TRUE(e_);
  }

  // Writes straight to the outputs store and tells the places state nothing. Evidence put after
  // the rows were read shows up only once StartRowsBuildLocked has dropped them.
  void PutEvidence(const std::string& session, outputs::WorkingRepository w) {
    auto* out = engine::OutputsDb(e_->Outputs());
    ASSERT_NE(out, nullptr);
    auto rec = std::make_shared<const outputs::WorkingRepository>(std::move(w));
    Status s = out->UpdateFor(nullptr, [&](outputs::State& st) {
      // The map is optional and has to exist before it is indexed.
      if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
      (*st.WorkingRepositories)[session] = rec;
    });
    // ASSERT returns from this helper only; the calling test is marked failed but runs on.
    ASSERT_TRUE(s) << s.error().text();
  }

  // Makes a new Store on each call. The where memo compares stores by pointer, so even equal
  // workspaces lead to a new index.
  void SetWorkspaces(std::vector<workspaces::Workspace> ws) {
    auto st = std::make_shared<workspaces::Store>();
    st->Workspaces = std::move(ws);
    StateOf(*e_).workspaceStore = std::move(st);
  }

  // Declared before the engine and so destroyed after it: the state folder is still there while
  // the engine shuts down.
  TempDir dir_;
  std::unique_ptr<engine::Engine> e_;
};

// The list holds one entry even when id is empty, as for s3 below.
outputs::WorkingRepository Evidence(std::string source, std::string id, Time runtime_at, Time at) {
  outputs::WorkingRepository w;
  w.Source = std::move(source);
  w.RuntimeAt = runtime_at;
  w.At = at;
  w.Repositories = std::vector<wire::RepositoryRef>{{.id = std::move(id)}};
  return w;
}

TEST_F(PlacesEngine, RowRepositoriesComeFromTheOutputsStoreAndAreMemoised) {
  // The source text decides how the row reads. A session directory gives started_in with the first
  // time, 10; a confirmed file change gives worked_in with the second, 20; the text for no Git
  // repository gives no entry.
  PutEvidence("s1", Evidence("session directory", "remote:github.com/acme/api", StateAt(10), StateAt(20)));
  PutEvidence("s2", Evidence("confirmed file change", "remote:github.com/other/api", StateAt(10), StateAt(20)));
  PutEvidence("s3", Evidence("no Git repository found for session directory", "", StateAt(1), StateAt(1)));
  StartRowsBuildLocked(*e_, {"remote:github.com/acme/web"});
  RowsPtr rows = RowRepositoriesLocked(*e_);
  ASSERT_TRUE(rows);
  // The build's work repositories come before those found in the evidence.
  EXPECT_EQ(rows->known.front(), "remote:github.com/acme/web");
  ASSERT_TRUE(rows->bySession.contains("s1"));
  const wire::RowRepository& r1 = rows->bySession.at("s1").at(0);
  // This repository and the one of s2 are both called api; the owner in the name tells them apart.
  EXPECT_EQ(r1.name, "acme/api");
  EXPECT_EQ(r1.relation, "started_in");
  EXPECT_EQ(r1.last, StateAt(10));
  const wire::RowRepository& r2 = rows->bySession.at("s2").at(0);
  EXPECT_EQ(r2.name, "other/api");
  EXPECT_EQ(r2.relation, "worked_in");
  EXPECT_EQ(r2.last, StateAt(20));
  EXPECT_FALSE(rows->bySession.contains("s3"));

  // Until the next build starts, later evidence is not read.
  PutEvidence("s4", Evidence("session directory", "remote:github.com/acme/new", StateAt(30), {}));
  // Equal pointers: the same object came back, so s4 cannot be in it.
  EXPECT_EQ(RowRepositoriesLocked(*e_), rows);
  StartRowsBuildLocked(*e_, {});
  EXPECT_TRUE(RowRepositoriesLocked(*e_)->bySession.contains("s4"));
}

TEST_F(PlacesEngine, NoWorkspaceMeansNoIndex) {
  // Two ways to have no workspace: no store at all, then a store with an empty list. Both give no
  // index.
  EXPECT_FALSE(WhereIndexLocked(*e_));
  SetWorkspaces({});
  EXPECT_FALSE(WhereIndexLocked(*e_));
  EXPECT_TRUE(WorkspaceTeamsLocked(*e_).empty());  // no team runner: no teams
}

TEST_F(PlacesEngine, WhereOverTheWorkspacesCopy) {
  PutEvidence("s1", Evidence("session directory", "remote:github.com/acme/api", StateAt(10), {}));
  SetWorkspaces({{.Key = "ws:0000000a", .Name = "Platform",
                  .Repositories = {"remote:github.com/acme/api", "remote:github.com/acme/ui",
                                   "remote:github.com/acme/core"}}});
  // Comes after the evidence is put, so the first read of the rows below includes s1.
  StartRowsBuildLocked(*e_, {});
  std::shared_ptr<const WhereIndex> w = WhereIndexLocked(*e_);
  ASSERT_TRUE(w);
  RowsPtr rows = RowRepositoriesLocked(*e_);
  wire::RowWhere got = w->Of(rows->bySession.at("s1"));
  // The text joins the workspace's name and the repository's short name. The session has one of
  // the three repositories, which is enough to place it.
  EXPECT_EQ(got.text, "Platform · api");
  EXPECT_EQ(got.keys, std::vector<std::string>{"ws:0000000a"});
  EXPECT_TRUE(got.unplaced.empty());
  // The here set knows the repositories of this build.
  EXPECT_TRUE(w->here->contains("remote:github.com/acme/api"));
}

TEST_F(PlacesEngine, WhereIsBuiltOnceWhileItsInputsStand) {
  SetWorkspaces({{.Key = "ws:0000000a", .Name = "Platform", .Repositories = {"remote:github.com/acme/api"}}});
  StartRowsBuildLocked(*e_, {});
  std::shared_ptr<const WhereIndex> first = WhereIndexLocked(*e_);
  ASSERT_TRUE(first);
  // Compares pointers, so an equal but rebuilt index would fail.
  EXPECT_EQ(WhereIndexLocked(*e_), first) << "unchanged inputs make no new index";

  // A new workspaces file is read into a new index, never the old one.
  SetWorkspaces({{.Key = "ws:0000000b", .Name = "Web", .Repositories = {"remote:github.com/acme/api"}}});
  // No rows build in between: the replaced store alone makes the memo miss.
  std::shared_ptr<const WhereIndex> second = WhereIndexLocked(*e_);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_EQ(second->defs.size(), 1u);
  EXPECT_EQ(second->defs[0].Name, "Web");

  // A rows build makes a new index over the new rows.
  PutEvidence("s1", Evidence("session directory", "remote:github.com/acme/api", StateAt(10), {}));
  // The opposite case: the store stays as it is and only the rows are new.
  StartRowsBuildLocked(*e_, {});
  std::shared_ptr<const WhereIndex> third = WhereIndexLocked(*e_);
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);
  // The index must refer to the very rows the memo now holds; with older ones, s1 would be missing
  // from the lookup that follows.
  EXPECT_EQ(third->rows, RowRepositoriesLocked(*e_));
  EXPECT_EQ(third->Of(third->rows->bySession.at("s1")).text, "Web");

  // No workspaces: no index, however recent the last one.
  SetWorkspaces({});
  // The memo still holds the third index here, so this passes only because the empty list is
  // checked first.
  EXPECT_FALSE(WhereIndexLocked(*e_));
}

TEST_F(PlacesEngine, HereIsBuiltOnceForUnchangedInputs) {
  PlacesState& st = StateOf(*e_);
  StartRowsBuildLocked(*e_, {"remote:h.com/o/a"});
  // The same rows are passed to HereLocked until the last step, so each rebuild before that is due
  // to maps or folders.
  RowsPtr rows = RowRepositoriesLocked(*e_);
  auto first = HereLocked(*e_, rows);
  EXPECT_EQ(*first, (Keys{"remote:h.com/o/a"}));
  EXPECT_EQ(HereLocked(*e_, rows), first);

  st.mapsGen++;
  st.repositoryMaps = std::make_shared<const std::vector<MapCheckout>>(
      std::vector<MapCheckout>{{"remote:h.com/o/m", "/home/a/m"}, {"remote:h.com/o/n", ""}});
  auto second = HereLocked(*e_, rows);
  EXPECT_NE(second, first);
  // a comes from the work repositories and m from its folder; n is left out because its path is
  // empty.
  EXPECT_EQ(*second, (Keys{"remote:h.com/o/a", "remote:h.com/o/m"}));
  EXPECT_EQ(HereLocked(*e_, rows), second);

  // The map gains an entry but extraFoldersKey stays the same, so the memo still matches. Moving
  // the key to "1" below is what brings x in.
  st.extraFolders["remote:h.com/o/x"] = Checkout{"remote:h.com/o/x", "/home/a/x"};
  EXPECT_EQ(HereLocked(*e_, rows), second);  // the key has not moved
  st.extraFoldersKey = "1";
  auto third = HereLocked(*e_, rows);
  EXPECT_NE(third, second);
  EXPECT_TRUE(third->contains("remote:h.com/o/x"));

  // a was known only as a work repository of the earlier build. With an empty list the new rows
  // lack it, and so must the set made from them.
  StartRowsBuildLocked(*e_, {});
  RowsPtr fresh = RowRepositoriesLocked(*e_);
  auto fourth = HereLocked(*e_, fresh);
  EXPECT_NE(fourth, third);
  EXPECT_FALSE(fourth->contains("remote:h.com/o/a"));
}

}  // namespace
}  // namespace kesh::places
