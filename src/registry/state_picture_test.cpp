#include "registry/state_picture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "registry/testing/store_util.h"
#include "registry/txindex_picture.h"
#include "store/db.h"
#include "testing/refused_threads.h"

namespace kesh::registry {
namespace {

using testutil::At;
using testutil::FullAgent;
using testutil::FullSession;
using testutil::Text;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Everything a load gives a handle: the model and the ours marks' dates.
std::string Whole(const State& st) {
  std::string out = Text(st) + "\n" + st.dir + "\n";
  for (const auto& [native, at] : st.ours_at) out += native + " " + FormatRFC3339Nano(at) + "\n";
  return out + FormatRFC3339Nano(st.ours_oldest);
}

statepicture::Prints PrintsOf(const State& st) {
  statepicture::Prints out;
  for (const auto& [id, a] : st.Agents) out[id] = AgentFingerprint(*a);
  for (const auto& [id, s] : st.Sessions) out[id] = SessionFingerprint(*s);
  return out;
}

class RegistryPicture : public testutil::StoreTest {
 public:
  RegistryPicture() : StoreTest("state/kesh") {}
  // The cases of the table below reach the fixture through these.
  using StoreTest::Open;
  using StoreTest::Raw;
  using StoreTest::state_;

  std::string File() const { return state_ + "/" + std::string(statepicture::kFileName); }

  // The loaded model of a new handle, and whether it read the rows.
  struct Load {
    std::string whole;
    bool read_rows = false;
  };
  Load LoadNew() {
    auto r = Open();
    Load out;
    r->SetStatementTrace([&](std::string_view sql) {
      if (sql.find("FROM sessions") != std::string_view::npos && sql.find("count(") == sql.npos)
        out.read_rows = true;
    });
    auto snap = r->Model().Snapshot();
    r->SetStatementTrace(nullptr);
    // The handle's working copy, as a mutation sees it; in verify mode the
    // update also holds it to the rows.
    EXPECT_TRUE(r->Model().Update([&](State& st) {
      out.whole = Whole(st);
      st.MarksComplete();
    }));
    out.whole += "\n" + Text(*snap);
    return out;
  }

  void Seed() {
    auto r = Open();
    ASSERT_TRUE(r->Model().Update([&](State& st) {
      st.PutAgent(FullAgent());
      st.Touch(FullAgent().ID);
      for (const char* id : {"ses_000000000001", "ses_000000000002"}) {
        st.PutSession(FullSession(id));
        st.Touch(id);
      }
      st.MarkOursAt("native-own", At(30));
      st.MarkOursAt("native-other", At(31));
    }));
  }

  // A snapshot loads the model, and the close leaves the saved copy behind.
  void Prime() {
    auto r = Open();
    (void)r->Model().Snapshot();
    ASSERT_TRUE(r->Close());
    ASSERT_TRUE(Exists(File()));
  }

  static bool Exists(const std::string& p) { return testutil::Exists(p); }
};

// What a handle loads with the saved copy present is what it loads from the
// rows alone, whatever happened to the store or to the copy meanwhile; the
// copy stands in for the rows only when nothing did.
TEST_F(RegistryPicture, KeptCopyGivesTheRowsAnswer) {
  struct Case {
    const char* name;
    std::function<void(RegistryPicture&)> change;
    bool kept;  // the copy stands in for the rows
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](RegistryPicture&) {}, true},
      {"another writer changed a session",
       [](RegistryPicture& t) {
         auto r = t.Open();
         ASSERT_TRUE(r->Model().Update([](State& st) {
           st.EditSession("ses_000000000001")->Brief = "a new brief";
           st.TouchRow("ses_000000000001");
         }));
       },
       false},
      {"another writer changed an agent",
       [](RegistryPicture& t) {
         auto r = t.Open();
         ASSERT_TRUE(r->Model().Update([](State& st) {
           st.EditAgent(FullAgent().ID)->Purpose = "reviews everything";
           st.Touch(FullAgent().ID);
         }));
       },
       false},
      {"a new session",
       [](RegistryPicture& t) {
         auto r = t.Open();
         ASSERT_TRUE(r->Model().Update([](State& st) {
           st.PutSession(FullSession("ses_000000000003"));
           st.Touch("ses_000000000003");
         }));
       },
       false},
      {"a removed session",
       [](RegistryPicture& t) {
         auto r = t.Open();
         ASSERT_TRUE(r->Model().Update([](State& st) {
           st.RemoveSession("ses_000000000002");
           st.Touch("ses_000000000002");
         }));
       },
       false},
      {"an ours mark removed",
       [](RegistryPicture& t) {
         auto r = t.Open();
         ASSERT_TRUE(r->Model().Update([](State& st) { st.UnmarkOurs("native-other"); }));
       },
       false},
      {"a row changed with the journal left as it was",
       [](RegistryPicture& t) {
         auto db = t.Raw();
         ASSERT_TRUE(db->Run("DELETE FROM sessions WHERE id = 'ses_000000000002'"));
       },
       false},
      {"the copy cut short",
       [](RegistryPicture& t) {
         const std::string b = Slurp(t.File());
         Spill(t.File(), b.substr(0, b.size() / 2));
       },
       false},
      {"the copy's last byte gone",
       [](RegistryPicture& t) {
         const std::string b = Slurp(t.File());
         Spill(t.File(), b.substr(0, b.size() - 1));
       },
       false},
      {"a byte of the copy flipped",
       [](RegistryPicture& t) {
         std::string b = Slurp(t.File());
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x20);
         Spill(t.File(), b);
       },
       false},
      {"a copy of another format",
       [](RegistryPicture& t) { Spill(t.File(), "KESHRGP0" + Slurp(t.File()).substr(8)); }, false},
      {"an empty copy", [](RegistryPicture& t) { Spill(t.File(), ""); }, false},
      {"a copy of another build",
       [](RegistryPicture& t) {
         // Well formed, stamped with the store as it is, by another program.
         std::shared_ptr<const State> snap = t.Open()->Model().Snapshot();
         auto db = t.Raw();
         auto stamp = statepicture::ReadStamp(*db, "another build");
         ASSERT_TRUE(stamp) << stamp.error().text();
         Spill(t.File(), statepicture::Encode(*stamp, *snap, PrintsOf(*snap)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = tmp_.Sub(std::string("case-") + std::to_string(&c - cases.data()) + "/kesh");
    Seed();
    if (HasFatalFailure()) return;
    Prime();
    if (HasFatalFailure()) return;
    c.change(*this);
    if (HasFatalFailure()) return;
    const Load kept = LoadNew();
    EXPECT_EQ(kept.read_rows, !c.kept);
    ASSERT_EQ(::unlink(File().c_str()), 0);
    const Load full = LoadNew();
    EXPECT_TRUE(full.read_rows);
    EXPECT_EQ(kept.whole, full.whole);
    // The rows' answer leaves a copy that the next handle takes.
    EXPECT_FALSE(LoadNew().read_rows);
  }
}

// The close makes the copy anew of the rows as the handle's own writes left
// them, so the next handle loads those writes from the copy; not when
// another writer committed since, whose rows the handle may not hold.
TEST_F(RegistryPicture, TheCloseKeepsACopyOfItsOwnWrites) {
  struct Case {
    const char* name;
    bool another_writer;
    bool refused;  // no thread starts: the close writes the copy itself
  };
  const std::vector<Case> cases = {{"only this handle wrote", false, false},
                                   {"only this handle wrote, no thread", false, true},
                                   {"another writer after it", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedThreadStarter> refuse;
    if (c.refused) refuse.emplace(kesh::testing::RefusingStarter());
    state_ = tmp_.Sub(std::string("own-") + std::to_string(&c - cases.data()) + "/kesh");
    Seed();
    if (HasFatalFailure()) return;
    Prime();
    if (HasFatalFailure()) return;
    {
      auto r = Open();
      (void)r->Model().Snapshot();
      ASSERT_TRUE(r->Model().Update([](State& st) {
        st.EditSession("ses_000000000001")->Brief = "a new brief";
        st.TouchRow("ses_000000000001");
        st.PutSession(FullSession("ses_000000000003"));
        st.Touch("ses_000000000003");
        st.RemoveSession("ses_000000000002");
        st.Touch("ses_000000000002");
        st.UnmarkOurs("native-other");
        st.MarkOursAt("native-new", At(40));
      }));
      if (c.another_writer) {
        auto other = Open();
        ASSERT_TRUE(other->Model().Update([](State& st) {
          st.EditAgent(FullAgent().ID)->Purpose = "reviews everything";
          st.Touch(FullAgent().ID);
        }));
      }
      ASSERT_TRUE(r->Close());
    }
    const Load kept = LoadNew();
    EXPECT_EQ(kept.read_rows, c.another_writer);
    EXPECT_NE(kept.whole.find("a new brief"), std::string::npos);
    ASSERT_EQ(::unlink(File().c_str()), 0);
    const Load full = LoadNew();
    EXPECT_TRUE(full.read_rows);
    EXPECT_EQ(kept.whole, full.whole);
  }
}

// A record changed without its row is written by the next whole comparison
// whichever way its handle loaded: a copy kept by the process that made the
// change, a copy or the rows loaded before it; and it is written once.
TEST_F(RegistryPicture, TheWholeComparisonWritesAnUnmarkedChangeAfterEveryLoad) {
  enum When { kInTheCopy, kSameUpdate, kEarlierUpdate };
  struct Case {
    const char* name;
    bool copy;      // this handle loads a kept copy, not the rows
    bool snapshot;  // the load is a snapshot's, which publishes the records
    When when;
  };
  const std::vector<Case> cases = {
      {"kept in the copy by the process that made it", true, true, kInTheCopy},
      {"after a copy load, in the comparing update", true, true, kSameUpdate},
      {"after a copy load, in an update before it", true, true, kEarlierUpdate},
      {"after a rows load, in the comparing update", false, true, kSameUpdate},
      {"after a rows load, in an update before it", false, true, kEarlierUpdate},
      // Nothing published: the edit would write in place but for the hold.
      {"the update's own rows load, in the comparing update", false, false, kSameUpdate},
      {"the update's own rows load, in an update before it", false, false, kEarlierUpdate},
  };
  const std::string id = "ses_000000000001";
  auto quiet = [this] {
    RegistryOptions o;
    o.clock = &clock_;
    o.verify = false;
    o.notice = [this](std::string_view line) { notices_.emplace_back(line); };
    return Registry::New(state_, std::move(o));
  };
  auto unmarked = [&id](State& st) { st.EditSession(id)->Brief = "changed without a mark"; };
  auto stored = [this, &id] {
    auto db = Raw();
    return testutil::Count(*db, "SELECT COUNT(*) FROM sessions WHERE id = '" + id +
                                    "' AND brief = 'changed without a mark'");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = tmp_.Sub(std::string("unmarked-") + std::to_string(&c - cases.data()) + "/kesh");
    Seed();
    if (HasFatalFailure()) return;
    Prime();
    if (HasFatalFailure()) return;
    if (c.when == kInTheCopy) {
      auto r = quiet();
      (void)r->Model().Snapshot();
      // A marked change beside it moves the stamp, so the close keeps a copy.
      ASSERT_TRUE(r->Model().Update([&](State& st) {
        unmarked(st);
        st.EditSession("ses_000000000002")->Brief = "marked";
        st.TouchRow("ses_000000000002");
        st.MarksComplete();
      }));
      ASSERT_TRUE(r->Close());
      ASSERT_EQ(stored(), 0);
    }
    if (!c.copy) {
      ASSERT_EQ(::unlink(File().c_str()), 0);
    }
    auto r = quiet();
    if (c.snapshot) {
      bool read_rows = false;
      r->SetStatementTrace([&](std::string_view sql) {
        if (sql.find("FROM sessions") != std::string_view::npos && sql.find("count(") == sql.npos)
          read_rows = true;
      });
      (void)r->Model().Snapshot();
      r->SetStatementTrace(nullptr);
      EXPECT_EQ(read_rows, !c.copy);
    }
    if (c.when == kEarlierUpdate) {
      ASSERT_TRUE(r->Model().Update([&](State& st) {
        unmarked(st);
        st.MarksComplete();
      }));
      ASSERT_EQ(stored(), 0);
    }
    ASSERT_TRUE(r->Model().Update([&](State& st) {
      if (c.when == kSameUpdate) unmarked(st);
      st.ReconcileAll();
    }));
    EXPECT_EQ(stored(), 1);
    EXPECT_EQ(r->Model().UnmarkedWrites(), 1u);
    ASSERT_TRUE(r->Model().Update([](State& st) { st.ReconcileAll(); }));
    EXPECT_EQ(r->Model().UnmarkedWrites(), 1u);
  }
}

// A copy carries every member the store keeps: a model saved and read back
// is the model, for records with every member set and with none.
TEST(RegistryPictureCodec, EveryMemberRoundTrips) {
  State st = State::Fresh("machine-1", "/state");
  st.PutAgent(FullAgent());
  Agent bare;
  bare.ID = "agt_bare";
  st.PutAgent(bare);
  st.PutSession(FullSession());
  Session empty;
  empty.ID = "ses_00000000000e";
  st.PutSession(empty);
  st.MarkOursAt("n1", At(5));
  st.Ours["n2"] = true;
  const statepicture::Stamp stamp{"b", 7, 2, 2, 2};
  const statepicture::Prints prints = PrintsOf(st);
  const std::string bytes = statepicture::Encode(stamp, st, prints);
  std::optional<statepicture::Kept> back = statepicture::Decode(bytes, stamp, "/state");
  ASSERT_TRUE(back);
  EXPECT_EQ(Whole(back->state), Whole(st));
  EXPECT_EQ(*back->state.Agents.at(FullAgent().ID), FullAgent());
  EXPECT_EQ(back->prints, prints);
  EXPECT_FALSE(back->state.Sessions.at("ses_00000000000e")->Rare.has_value());
  EXPECT_EQ(back->state.Sessions.at(FullSession().ID)->Rare->BoundWas, "agt_old");
  // The prints a loaded copy carries are its records' own, and say so.
  EXPECT_EQ(PrintsOf(back->state), prints);
  EXPECT_TRUE(back->prints_own);
  // A record whose print is not its own (its row was not written) makes a
  // copy whose records need comparing.
  for (const std::string& changed : {std::string(FullAgent().ID), std::string("ses_00000000000e")}) {
    SCOPED_TRACE(changed);
    statepicture::Prints stale = prints;
    stale[changed].row ^= 1;
    std::optional<statepicture::Kept> got =
        statepicture::Decode(statepicture::Encode(stamp, st, stale), stamp, "/state");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->prints_own);
    EXPECT_EQ(got->prints, stale);
  }
  // Any other stamp, and any cut, reads as no copy.
  for (statepicture::Stamp other : {statepicture::Stamp{"c", 7, 2, 2, 2},
                                    statepicture::Stamp{"b", 8, 2, 2, 2},
                                    statepicture::Stamp{"b", 7, 2, 3, 2}}) {
    EXPECT_FALSE(statepicture::Decode(bytes, other, "/state"));
  }
  for (size_t n = 0; n < bytes.size(); n += 97) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(statepicture::Decode(bytes.substr(0, n), stamp, "/state"));
  }
}

// A long-lived handle reloads from the rows after another process's commit
// and leaves the copy as it was; the next new handle finds it stale.
TEST_F(RegistryPicture, ReloadAfterAnotherWriterLeavesTheCopyAlone) {
  Seed();
  Prime();
  const std::string before = Slurp(File());
  auto longlived = Open();
  ASSERT_EQ(longlived->Model().Snapshot()->Sessions.size(), 2u);
  {
    auto other = Open();
    ASSERT_TRUE(other->Model().Update([](State& st) {
      st.RemoveSession("ses_000000000002");
      st.Touch("ses_000000000002");
    }));
  }
  EXPECT_EQ(longlived->Model().Snapshot()->Sessions.size(), 1u);
  EXPECT_EQ(Slurp(File()), before);
  const Load fresh = LoadNew();
  EXPECT_TRUE(fresh.read_rows);
  EXPECT_NE(Slurp(File()), before);
}

// A reader handle never leaves a copy in the folder it only reads.
TEST_F(RegistryPicture, ReaderLeavesNoCopy) {
  Seed();
  auto r = Open(/*reader=*/true);
  EXPECT_EQ(r->Model().Snapshot()->Sessions.size(), 2u);
  EXPECT_FALSE(Exists(File()));
}

}  // namespace
}  // namespace kesh::registry
