/*
 * These tests run the forgetting rules on a State in memory, with fixed times on one day, and then
 * through a real store. The first two check which records, marks and bindings remain. The last
 * counts journal rows, to show that a pass which forgets nothing leaves no trace in the file.
 */
#include "registry/forget.h"

#include <gtest/gtest.h>

#include "registry/ids.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"

namespace kesh::registry {
namespace {

Time ForgetUTC(int h, int m, int s = 0) { return FromCivil(2026, 3, 4, h, m, s); }

// BoundBy follows from the agent, so a session given one starts as "hook" and the unbinding to
// "adhoc" can be seen.
void AddSession(State& st, const std::string& id, Time last, Time ended, std::string agent = "") {
  Session s;
  s.ID = id;
  s.NativeID = "n-" + id;
  s.StartedAt = ForgetUTC(1, 0);
  s.LastEventAt = last;
  s.EndedAt = ended;
  s.AgentID = std::move(agent);
  s.BoundBy = s.AgentID.empty() ? "adhoc" : "hook";
  st.PutSession(std::move(s));
}

void AddAgent(State& st, const std::string& name, bool declared, Time seen) {
  Agent a;
  a.ID = AgentIDUnscoped(name);
  a.Name = name;
  a.Declared = declared;
  a.LastSeenAt = seen;
  st.PutAgent(std::move(a));
}

TEST(Forget, SessionsAgentsAndMarksByTheirOwnRules) {
  State st = State::Fresh("m1", "");
  Time before = ForgetUTC(9, 0);
  // With the limit at 9:00, "old" goes at 8:00, while "ended-late" stays because its end at 9:30
  // outweighs its last event. "ours" is recent enough at 9:50 and goes only because its native id
  // is marked.
  AddSession(st, "old", ForgetUTC(8, 0), Time{});
  AddSession(st, "ended-late", ForgetUTC(8, 0), ForgetUTC(9, 30));
  AddSession(st, "recent", ForgetUTC(9, 1), Time{}, AgentIDUnscoped("bound"));
  AddSession(st, "ours", ForgetUTC(9, 50), Time{});
  st.MarkOursAt("n-ours", ForgetUTC(9, 59, 59));
  st.MarkOursAt("n-gone-old", ForgetUTC(8, 30));
  st.MarkOursAt("n-gone-new", ForgetUTC(10, 30));
  // Seen at 1:00, "bound" is kept only by the session "recent", and "declared" only by its flag.
  AddAgent(st, "bound", false, ForgetUTC(1, 0));
  AddAgent(st, "declared", true, ForgetUTC(1, 0));
  AddAgent(st, "idle", false, ForgetUTC(8, 0));
  AddAgent(st, "seen", false, ForgetUTC(9, 5));
  // Emptied so that the dirty checks below see only what the forgetting itself marks.
  st.dirty.clear();

  // The mark limit 10:59:59 is cut to 10:00, so the mark at 9:59:59 goes and the one at 10:30
  // stays and becomes the oldest.
  ForgetWithMarks(st, before, ForgetUTC(10, 59, 59));

  for (const char* id : {"ended-late", "recent"}) EXPECT_TRUE(st.FindSession(id)) << id;
  for (const char* id : {"old", "ours"}) {
    EXPECT_FALSE(st.FindSession(id)) << id;
    EXPECT_TRUE(st.dirty.contains(id)) << id;
  }
  for (const char* n : {"bound", "declared", "seen"})
    EXPECT_TRUE(st.FindAgent(AgentIDUnscoped(n))) << n;
  EXPECT_FALSE(st.FindAgent(AgentIDUnscoped("idle")));
  // Only marks dated before 10:00 go.
  EXPECT_FALSE(st.Ours.contains("n-ours"));
  EXPECT_FALSE(st.Ours.contains("n-gone-old"));
  EXPECT_TRUE(st.Ours.contains("n-gone-new"));
  EXPECT_EQ(st.ours_oldest, ForgetUTC(10, 30));
}

TEST(Forget, ForgetAgentUnbindsItsSessions) {
  State st = State::Fresh("m1", "");
  AddAgent(st, "ann", false, ForgetUTC(1, 0));
  AddSession(st, "s1", ForgetUTC(9, 0), Time{}, AgentIDUnscoped("ann"));
  AddSession(st, "s2", ForgetUTC(9, 0), Time{});
  auto [none, zero] = ForgetAgent(st, "", "nobody");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zero, 0);
  // The name given as the agent id itself.
  auto [rec, n] = ForgetAgent(st, "some/scope", AgentIDUnscoped("ann"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name, "ann");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(st.FindSession("s1")->AgentID, "");
  EXPECT_EQ(st.FindSession("s1")->BoundBy, "adhoc");
  EXPECT_FALSE(st.FindAgent(AgentIDUnscoped("ann")));
}

class ForgetStore : public testutil::StoreTest {
 protected:
  ForgetStore() : StoreTest("state") {}
};

TEST_F(ForgetStore, ForgettingNothingWritesNoJournalRow) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update([](State& st) {
    AddSession(st, "ses_000000000001", ForgetUTC(9, 30), Time{});
    st.Touch("ses_000000000001");
  }));
  auto seq = r->LastJournalSeq();
  ASSERT_TRUE(seq);
  // The session's 9:30 is not before 9:00, so nothing is touched and the sequence must stand
  // still; the later pass at 10:00 removes it and must advance the sequence.
  ASSERT_TRUE(r->Model().Update([](State& st) { Forget(st, ForgetUTC(9, 0)); }));
  EXPECT_EQ(*r->LastJournalSeq(), *seq);
  ASSERT_TRUE(r->Model().Update([](State& st) { Forget(st, ForgetUTC(10, 0)); }));
  EXPECT_GT(*r->LastJournalSeq(), *seq);
  EXPECT_TRUE(r->Model().Snapshot()->Sessions.empty());
}

}  // namespace
}  // namespace kesh::registry
