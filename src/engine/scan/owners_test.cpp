/*
 * Checks the owner index at two levels. Plain tables drive resolveRoots and addEdge on
 * hand-written parent maps, and a fixture then plants file states in a real transcript index and
 * asks EngineTranscripts for owners. Owners depend on three planted facts: the path, which decides
 * the runtime, the session id and the thread id. The built and gen fields of the index tell a
 * patch, which keeps built, from a fresh walk, which raises it. The last two tests run threads
 * under one held main mutex, as the locked methods expect of their callers.
 */
#include "engine/scan/owners.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "engine/scan/transcript_reads.h"
#include "engine/testing/tree_home.h"
#include "txindex/store.h"

namespace kesh::engine {
namespace {

// Copies the viewed ids into owned strings in key order, so a result compares directly with a
// literal map.
std::map<std::string, std::string> Sorted(const ThreadRoots& r) { return {r.begin(), r.end()}; }

TEST(ResolveRoots, ChainsEndAtTheirTopAndLoopsOrTwoParentsAtNone) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> parent;
    std::set<std::string> two;
    std::map<std::string, std::string> want;
  };
  // An empty string as a wanted root means no single top. In the last case A and B loop, so C,
  // which reaches A, and D, which reaches C, come out empty too, although neither is part of the
  // loop.
  const std::vector<Case> cases = {
      {"a chain of two below a session", {{"T", "S"}, {"U", "T"}}, {}, {{"T", "S"}, {"U", "S"}}},
      {"two chains", {{"T", "S"}, {"V", "R"}, {"W", "V"}}, {}, {{"T", "S"}, {"V", "R"}, {"W", "R"}}},
      {"a thread with two parents and the one below it",
       {{"X", "S"}, {"Y", "X"}, {"Z", "Y"}},
       {"X"},
       {{"X", ""}, {"Y", ""}, {"Z", ""}}},
      {"two parents above: the chain below a two-parent thread in the middle",
       {{"T", "S"}, {"X", "T"}, {"Y", "X"}},
       {"X"},
       {{"T", "S"}, {"X", ""}, {"Y", ""}}},
      {"threads naming each other", {{"A", "B"}, {"B", "A"}}, {}, {{"A", ""}, {"B", ""}}},
      {"a thread naming itself", {{"A", "A"}}, {}, {{"A", ""}}},
      {"a chain below a loop", {{"A", "B"}, {"B", "A"}, {"C", "A"}, {"D", "C"}}, {},
       {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maps hold views into the strings of c, which outlive them; building them from
    // temporaries would leave the views dangling.
    ThreadParents parent(c.parent.begin(), c.parent.end());
    IDViewSet two(c.two.begin(), c.two.end());
    EXPECT_EQ(Sorted(resolveRoots(parent, two)), c.want);
  }
}

TEST(OwnerIndexEdges, AnEdgeMovesEveryThreadBelowIt) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> parent;  // before, resolved
    std::string t, p;
    // What addEdge must answer: false only when t already has a parent other than p, and then the
    // roots stay as they were.
    bool consistent;
    std::map<std::string, std::string> want;  // roots after
  };
  // In the third case U and V both start with top T. Adding T → S finds no root for S, so S itself
  // is the top, and both entries that read T are rewritten. In the loop case B has top A; adding A
  // → B looks up B's top, finds A itself, and empties both.
  const std::vector<Case> cases = {
      {"a new thread below a session", {}, "T", "S", true, {{"T", "S"}}},
      {"a new thread below a thread", {{"T", "S"}}, "U", "T", true, {{"T", "S"}, {"U", "S"}}},
      {"a parent for a thread that was a top: the threads below follow",
       {{"U", "T"}, {"V", "U"}},
       "T",
       "S",
       true,
       {{"T", "S"}, {"U", "S"}, {"V", "S"}}},
      {"the same edge again", {{"T", "S"}}, "T", "S", true, {{"T", "S"}}},
      {"another parent for a recorded thread", {{"T", "S"}}, "T", "R", false, {{"T", "S"}}},
      {"an edge that closes a loop", {{"B", "A"}}, "A", "B", true, {{"A", ""}, {"B", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ownerIndex idx;
    idx.parent = ThreadParents(c.parent.begin(), c.parent.end());
    idx.root = resolveRoots(idx.parent, idx.twoParents);
    EXPECT_EQ(idx.addEdge(c.t, c.p), c.consistent);
    EXPECT_EQ(Sorted(idx.root), c.want);
    // Patched, the index reads as one built from the same edges.
    EXPECT_EQ(Sorted(resolveRoots(idx.parent, idx.twoParents)), c.want);
  }
}

// The transcript part alone, handed a transcript index that holds planted
// file states, the configuration of both trees and its own main mutex.
class OwnersTest : public TreeHomeTest {
 protected:
  // The transcript part is given the addresses of mu, cfg and index. It is declared last, so it is
  // destroyed before the things it points to.
  struct Part {
    Mutex mu;
    config::Config cfg;
    std::unique_ptr<txindex::Store> index;
    EngineTranscripts tx;
    // The mutex is released when this returns, so fn should return a value or a shared pointer and
    // not a reference to guarded state.
    template <class F>
    decltype(auto) WithLock(F&& fn) {
      std::lock_guard lock(mu);
      return std::forward<F>(fn)();
    }
    EngineTranscripts& Transcripts() { return tx; }
    txindex::Store& Index() { return *index; }
  };
  // Every test calls this before planting anything, since the helpers below go through p_. The
  // configuration is filled in before the store opens because the store's location comes from it.
  Part& Make() {
    p_ = std::make_unique<Part>();
    p_->cfg = Cfg();
    p_->index = txindex::Store::Open(p_->cfg.Index, nullptr).store;
    p_->tx.Open(EngineTranscripts::Needs{
        .mu = &p_->mu, .cfg = &p_->cfg, .clock = &SystemClock(), .index = p_->index.get()});
    return *p_;
  }
  // A rollout of the Codex tree: session (its parent, for a thread) and
  // thread id.
  std::string Codex(const std::string& name, const std::string& session, const std::string& thread = "") {
    const std::string p = codex_ + "/2026/03/01/rollout-" + name + ".jsonl";
    Plant(p, session, thread);
    return p;
  }
  void Plant(const std::string& p, const std::string& session, const std::string& thread) {
    txindex::FileState st;
    st.Path = p;
    st.SessionID = session;
    st.ThreadID = thread;
    p_->Index().Put(p, st);
  }
  std::string OwnerOf(const std::string& p) {
    txindex::StatePtr st = p_->Index().Get(p);
    EXPECT_TRUE(st) << p;
    // The expectation above does not stop the test, so this return avoids dereferencing a null
    // state, and the answer matches no owner a test wants.
    if (!st) return "?";
    return p_->WithLock([&] { return p_->Transcripts().FileOwner(p, *st); });
  }
  // Asking may itself walk: when the owner generation has moved past the memo, this call rebuilds
  // the index before returning it.
  std::shared_ptr<const ownerIndex> Index() {
    return p_->WithLock([&] { return p_->Transcripts().OwnerIndexLocked(); });
  }
  txindex::StatePtr Backfill(const std::string& p, const std::function<void(txindex::FileState&)>& fn) {
    return p_->WithLock([&] { return p_->Transcripts().BackfillLocked(p, fn); });
  }

  std::unique_ptr<Part> p_;
};

TEST_F(OwnersTest, EachFileCountsForTheSessionAtTheTopOfItsChain) {
  Part& e = Make();
  struct Row {
    std::string name;
    std::string path;
    std::string want;
  };
  // The list is evaluated in order and Codex plants as it goes. X ends up with parents S, T and R,
  // so X has no root, yet each of its own files still resolves through the parent that file names;
  // only Y, which goes through X, loses its owner.
  const std::vector<Row> rows = {
      {"the session's own rollout", Codex("s", "S"), "S"},
      {"T, started by S", Codex("t", "S", "T"), "S"},
      {"U, started by T", Codex("u", "T", "U"), "S"},
      {"X's file naming S", Codex("x1", "S", "X"), "S"},
      {"X's file naming T: its own parent's top", Codex("x2", "T", "X"), "S"},
      {"X's second file naming R", Codex("x3", "R", "X"), "R"},
      {"Y, below the thread with two parents", Codex("y", "X", "Y"), ""},
      {"A, naming B", Codex("a", "B", "A"), ""},
      {"B, naming A", Codex("b", "A", "B"), ""},
      {"a Claude Code helper", claude_ + "/-w/c/subagents/agent-h.jsonl", "c"},
      {"a file under neither tree", tmp_.Sub("elsewhere/rollout-o.jsonl"), "T"},
  };
  Plant(rows[9].path, "c", "");
  // A thread id is set here, but the path is not a Codex one, so the session id T is returned as
  // it stands and not resolved to S.
  Plant(rows[10].path, "T", "O");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(OwnerOf(r.path), r.want);
  }

  const auto files = e.WithLock([&] { return e.Transcripts().FilesByOwnerLocked(nullptr); });
  std::set<std::string> all;
  for (const auto& [key, paths] : files) all.insert(key);
  // The files of Y, A and B have an empty owner and are left out. The key "|T" has an empty
  // runtime because its path lies under neither tree.
  EXPECT_EQ(all, (std::set<std::string>{"codex|S", "codex|R", "claude_code|c", "|T"}));
  // Paths come back sorted, and the names s, t, u, x1 and x2 happen to sort in row order.
  EXPECT_EQ(files.at("codex|S"), (std::vector<std::string>{rows[0].path, rows[1].path, rows[2].path,
                                                           rows[3].path, rows[4].path}));
  EXPECT_EQ(files.at("|T"), std::vector<std::string>{rows[10].path});
  const std::set<std::string> want{"codex|R"};
  const auto some = e.WithLock([&] { return e.Transcripts().FilesByOwnerLocked(&want); });
  EXPECT_EQ(some.size(), 1u);
  EXPECT_EQ(some.at("codex|R"), std::vector<std::string>{rows[5].path});
}

TEST_F(OwnersTest, AFirstThreadIDIsPatchedInAndOtherChangesRebuildAtTheNextUse) {
  Make();
  Codex("s", "S");
  Codex("t", "S", "T");
  const std::string u = Codex("u", "T", "U");
  const std::string k = Codex("k", "T", "K");
  // Keeping this pointer matters: with a second holder, the patch below must copy the index before
  // changing it, which the check on W's absence relies on.
  std::shared_ptr<const ownerIndex> first = Index();
  ASSERT_EQ(first->built, 1u);
  EXPECT_EQ(Index().get(), first.get()) << "a memo hit";

  // A rollout read for the first time names its parent U.
  const std::string w = codex_ + "/2026/03/01/rollout-w.jsonl";
  // The file had no thread id before and the generation moves by one, so the single edge W → U is
  // added without a walk, and W takes U's top, S.
  Backfill(w, [](txindex::FileState& f) {
    f.SessionID = "U";
    f.ThreadID = "W";
  });
  std::shared_ptr<const ownerIndex> patched = Index();
  EXPECT_EQ(patched->built, 1u) << "no walk";
  EXPECT_EQ(patched->gen, p_->Index().OwnerGen());
  EXPECT_EQ(OwnerOf(w), "S");
  EXPECT_EQ(first->root.count("W"), 0u) << "the index handed out before is left as it was";

  // Each of these leaves the index behind: the next use walks again, and
  // the owners are right after it.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string path;
    std::string want;
  };
  // The cases run in order on the same index, each starting from what the last one left. The
  // second fails to patch because planting V has already moved the generation past the memo; the
  // third because addEdge refuses R for T, which has S recorded.
  const std::vector<Case> cases = {
      {"an existing thread id changes",
       [&] { Backfill(k, [](txindex::FileState& f) { f.ThreadID = "K2"; }); }, k, "S"},
      {"another change came first",
       [&] {
         Codex("v", "T", "V");
         Backfill(codex_ + "/2026/03/01/rollout-z.jsonl", [](txindex::FileState& f) {
           f.SessionID = "V";
           f.ThreadID = "Z";
         });
       },
       codex_ + "/2026/03/01/rollout-z.jsonl", "S"},
      {"a new edge that contradicts a recorded parent: T now has two, and U below it no top",
       [&] {
         Backfill(codex_ + "/2026/03/01/rollout-t2.jsonl", [](txindex::FileState& f) {
           f.SessionID = "R";
           f.ThreadID = "T";
         });
       },
       u, ""},
  };
  uint64_t built = patched->built;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::shared_ptr<const ownerIndex> next = Index();
    // Exactly one walk per case: the call above rebuilds, and the owner lookup after it hits the
    // memo.
    EXPECT_EQ(next->built, built + 1);
    built = next->built;
    EXPECT_EQ(OwnerOf(c.path), c.want);
  }

  // A change that moves no owner leaves the index as it is.
  Backfill(u, [](txindex::FileState& f) { f.Cwd = "/w"; });
  EXPECT_EQ(Index()->built, built);
}

// The scan's workers backfill at once under the one lock their scan holds.
TEST_F(OwnersTest, BackfillsAtOnceLeaveTheRightOwners) {
  Make();
  Codex("s", "S");
  Codex("t", "S", "T");
  // Builds an index first, since a backfill has nothing to patch until one exists.
  Index();
  constexpr int kWorkers = 8, kEach = 25;
  // The calling thread holds the mutex until every worker has joined, so the workers themselves
  // must not take it.
  p_->WithLock([&] {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id = "W" + std::to_string(w) + "-" + std::to_string(i);
          p_->Transcripts().BackfillLocked(codex_ + "/2026/03/02/rollout-" + id + ".jsonl",
                                           [&](txindex::FileState& f) {
                                             // Each worker grows its own chain: W3-0 names T, W3-1
                                             // names W3-0, and so on to W3-24, all with top S.
                                             f.SessionID = i == 0 ? "T" : "W" + std::to_string(w) + "-" +
                                                                              std::to_string(i - 1);
                                             f.ThreadID = id;
                                           });
        }
      });
    }
    for (std::thread& t : workers) t.join();
  });
  // How many walks happen is left open. If one worker moves the generation from 5 to 6 and another
  // from 6 to 7, and the second reaches the memo first, its patch is skipped and the memo stays
  // behind until the next use walks.
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kEach; i += 8) {
      const std::string id = "W" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(OwnerOf(codex_ + "/2026/03/02/rollout-" + id + ".jsonl"), "S") << id;
    }
  }
  EXPECT_EQ(Index()->gen, p_->Index().OwnerGen());
}

// A build's parallel parts ask for the owners at once under the one lock
// their build holds: one walk serves them all.
TEST_F(OwnersTest, PartsAskingAtOnceShareOneWalk) {
  Make();
  Codex("s", "S");
  const std::string t = Codex("t", "S", "T");
  const std::string u = Codex("u", "T", "U");
  const uint64_t before = Index()->built;
  Codex("v", "U", "V");  // the owners moved: the next use walks
  constexpr int kParts = 6;
  // Sized up front so each thread writes only its own element and needs no lock for it.
  std::vector<std::shared_ptr<const ownerIndex>> got(kParts);
  std::vector<std::string> owner(kParts);
  p_->WithLock([&] {
    std::vector<std::thread> parts;
    for (int i = 0; i < kParts; ++i) {
      parts.emplace_back([&, i] {
        const std::string& p = i % 2 == 0 ? t : u;
        // All parts find the memo stale. Whichever takes the build lock first walks; the others
        // then see a matching generation and take the same index.
        owner[i] = p_->Transcripts().FileOwner(p, *p_->Index().Get(p));
        got[i] = p_->Transcripts().OwnerIndexLocked();
      });
    }
    for (std::thread& th : parts) th.join();
  });
  for (int i = 0; i < kParts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(owner[i], "S");
    // Compares pointers, not contents: two walks with equal results would still fail here.
    EXPECT_EQ(got[i], got[0]);
  }
  EXPECT_EQ(got[0]->built, before + 1);
}

}  // namespace
}  // namespace kesh::engine
