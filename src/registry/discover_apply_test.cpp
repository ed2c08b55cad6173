/*
 * Checks that applying a scan updates the right facts and leaves everything else unmarked and
 * uncopied. The first two tests call ApplyTranscripts on a State built in memory and read st.dirty
 * to see what was marked. The last one runs the full pass of applying, dropping and forgetting
 * through a real store, and uses the journal's sequence number as proof of whether anything was
 * written. In each test a first scan sets the scene and a second shows what a repeat does.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "registry/discover.h"
#include "registry/forget.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"

namespace kesh::registry {
namespace {

// One fixed day, so the times in these tests differ just by hour and minute.
Time UTC(int h, int m) { return FromCivil(2026, 3, 4, h, m); }

// Covers three sessions in one scan: one already known from a hook, one marked as the daemon's
// own, and one new to the state.
TEST(ApplyTranscripts, FactsBriefsKindsAndOwnSessions) {
  State st = State::Fresh("m1", "");
  std::string hook_id = SessionID("m1", "claude_code", "h");
  Session hs;
  hs.ID = hook_id;
  hs.Runtime = "claude_code";
  hs.NativeID = "h";
  hs.Discovery = "hook";
  hs.LastEventKind = "Stop";
  hs.LastEventAt = UTC(9, 0);
  // Bound through a hook, so the agent "other" that the scan names for the same session must not
  // take its place.
  hs.AgentID = AgentIDUnscoped("kept");
  hs.BoundBy = "hook";
  st.PutSession(hs);
  // The scan below reports this native id too, and it must not become a session.
  st.MarkOursAt("mine", UTC(9, 0));

  ApplyTranscripts(st,
                   {{.Runtime = "claude_code", .NativeID = "h", .LastWrite = UTC(9, 30),
                     .Brief = "a title", .BriefSource = "title", .Agent = "other"},
                    {.Runtime = "codex", .NativeID = "mine", .LastWrite = UTC(9, 30)},
                    {.Runtime = "codex", .NativeID = "t", .StartedAt = UTC(8, 0),
                     .LastWrite = UTC(9, 10), .LimitHitAt = UTC(9, 5), .Brief = "first",
                     .BriefSource = "first_prompt",
                     .Threads = {{.Type = "explore", .ID = "th1", .Brief = "look"}}}},
                   UTC(10, 0));

  const Session* h = st.FindSession(hook_id);
  EXPECT_EQ(h->Discovery, "hook");
  EXPECT_EQ(h->LastEventKind, "Stop");
  // The time moves from 9:00 to 9:30 with the transcript, although the event kind stays the
  // hook's.
  EXPECT_EQ(h->LastEventAt, UTC(9, 30));
  EXPECT_EQ(h->AgentID, AgentIDUnscoped("kept")) << "a transcript never rebinds";
  EXPECT_FALSE(st.FindSession(SessionID("m1", "codex", "mine")));
  const Session* t = st.FindSession(SessionID("m1", "codex", "t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Discovery, "transcript");
  EXPECT_EQ(t->LastEventKind, "transcript_write");
  EXPECT_EQ(t->Rare->LimitHitAt, UTC(9, 5));
  EXPECT_EQ(t->Threads.at("th1").BriefSource, "transcript");

  // A title is replaced only by a title; the limit clears with the transcript.
  st.dirty.clear();
  // Fields left out here are zero or empty. For the times of h and for its model that means no
  // news, but for the limit of t it means the limit is cleared.
  ApplyTranscripts(st, {{.Runtime = "claude_code", .NativeID = "h", .Brief = "later prompt",
                         .BriefSource = "first_prompt"},
                        {.Runtime = "codex", .NativeID = "t", .Brief = "newer title",
                         .BriefSource = "title"}},
                   UTC(10, 0));
  EXPECT_EQ(st.FindSession(hook_id)->Brief, "a title");
  // The prompt can't replace the title and no other fact differs, so Settled skips h before it is
  // edited.
  EXPECT_FALSE(st.dirty.contains(hook_id)) << "nothing new for h";
  t = st.FindSession(SessionID("m1", "codex", "t"));
  EXPECT_EQ(t->Brief, "newer title");
  EXPECT_TRUE(IsZero(t->Rare->LimitHitAt));
}

// After one scan has settled a session, a second scan edits the record (a
// copy of it, since a snapshot shares it) and marks it only when a fact moved.
TEST(ApplyTranscripts, ASettledSessionIsLeftUnlessAFactMoved) {
  // Nearly every fact is filled in, so each case below can move one and leave the rest equal.
  // Agent stays empty on purpose: a scan that names an agent is never treated as settled.
  const Discovered base = {.Runtime = "claude_code", .NativeID = "s", .Cwd = "/w/s",
                           .Model = "m1", .StartedAt = UTC(8, 0), .LastWrite = UTC(9, 0),
                           .LastConvAt = UTC(9, 0), .LimitHitAt = UTC(8, 30),
                           .Brief = "a title", .BriefSource = "title",
                           .Threads = {{.Type = "explore", .ID = "th1", .Brief = "look",
                                        .StartedAt = UTC(8, 10)}}};
  // One change to a copy of the base scan, whether it should mark the session, and a condition on
  // the result. The condition is checked for unmarked cases too, so a value wrongly overwritten
  // without a mark is also caught.
  struct Case {
    const char* name;
    std::function<void(Discovered&)> change;
    bool marked;
    std::function<bool(const Session&)> holds;
  };
  const Case cases[] = {
      {"nothing new", [](Discovered&) {}, false, [](const Session& s) { return s.Model == "m1"; }},
      {"an appended line", [](Discovered& d) { d.LastWrite = UTC(9, 5); }, true,
       [](const Session& s) { return s.LastEventAt == UTC(9, 5); }},
      {"a later conversation", [](Discovered& d) { d.LastConvAt = UTC(9, 5); }, true,
       [](const Session& s) { return s.LastConvAt == UTC(9, 5); }},
      {"another model", [](Discovered& d) { d.Model = "m2"; }, true,
       [](const Session& s) { return s.Model == "m2"; }},
      {"a blank model", [](Discovered& d) { d.Model.clear(); }, false,
       [](const Session& s) { return s.Model == "m1"; }},
      {"a new title", [](Discovered& d) { d.Brief = "renamed"; }, true,
       [](const Session& s) { return s.Brief == "renamed"; }},
      {"a prompt under a title", [](Discovered& d) {
         d.Brief = "prompt";
         d.BriefSource = "first_prompt";
       }, false, [](const Session& s) { return s.Brief == "a title"; }},
      {"an earlier start", [](Discovered& d) { d.StartedAt = UTC(7, 0); }, true,
       [](const Session& s) { return s.StartedAt == UTC(7, 0); }},
      {"the limit cleared", [](Discovered& d) { d.LimitHitAt = Time{}; }, true,
       [](const Session& s) { return IsZero(s.Rare->LimitHitAt); }},
      {"a new thread", [](Discovered& d) { d.Threads.push_back({.ID = "th2"}); }, true,
       [](const Session& s) { return s.Threads.contains("th2"); }},
      {"a thread's new brief", [](Discovered& d) { d.Threads[0].Brief = "dig"; }, true,
       [](const Session& s) { return s.Threads.at("th1").Brief == "dig"; }},
      {"an agent named", [](Discovered& d) {
         d.Agent = "ann";
         d.AgentSource = "identify";
       }, true, [](const Session& s) { return s.AgentID == AgentIDUnscoped("ann"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so no case sees another's changes.
    State st = State::Fresh("m1", "");
    ApplyTranscripts(st, {base}, UTC(10, 0));
    const std::string id = SessionID("m1", "claude_code", "s");
    // This second owner is what forces an edit to work on a copy instead of changing the record in
    // place.
    const std::shared_ptr<const Session> shared = st.Sessions.at(id);  // as a snapshot holds it
    // Forgets the marks of the first scan, which created the session, so that the check below sees
    // just those of the second.
    st.dirty.clear();
    Discovered d = base;
    c.change(d);
    ApplyTranscripts(st, {d}, UTC(10, 0));
    const Session* s = st.FindSession(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(st.dirty.contains(id), c.marked);
    EXPECT_TRUE(c.holds(*s));
    if (!c.marked) {
      // Compares addresses, not contents: an equal copy would still fail, because the copying is
      // the cost being avoided.
      EXPECT_EQ(s, shared.get()) << "an unchanged session is not copied";
    }
    // Holds for the edited cases too: after "an appended line" the live session says 9:05 and the
    // held record still says 9:00.
    EXPECT_EQ(shared->LastEventAt, UTC(9, 0)) << "the shared record stays as it was";
  }
}

class ScanStore : public testutil::StoreTest {
 protected:
  ScanStore() : StoreTest("state") {}
};

TEST_F(ScanStore, ARepeatedScanWritesNothing) {
  auto r = Open();
  // The scan names an agent, so Settled lets it through on both passes. The second pass therefore
  // takes the whole editing path and must still end with nothing to write.
  std::vector<Discovered> scan = {{.Runtime = "claude_code", .NativeID = "a", .Cwd = "/w/a",
                                   .StartedAt = UTC(9, 0), .LastWrite = UTC(9, 40),
                                   .Agent = "ann", .AgentSource = "identify",
                                   .Threads = {{.Type = "t", .ID = "x", .Brief = "b"}}}};
  auto pass = [&](State& st) {
    ApplyTranscripts(st, scan, UTC(10, 0));
    // Given the same scan, so the session is found and stays. With std::nullopt every source
    // counts as readable, so an unreadable source can't be what saves it.
    DropOrphans(st, scan, UTC(9, 0), std::nullopt);
    ForgetWithMarks(st, UTC(9, 0), UTC(9, 0));
  };
  ASSERT_TRUE(r->Model().Update(pass));
  auto seq = r->LastJournalSeq();
  ASSERT_TRUE(seq);
  // Shows that the first pass did write something; without it, the equality at the end could hold
  // for a store that never journals.
  EXPECT_GT(*seq, 0);
  // The id depends on the machine id the store has, so it is taken from the snapshot instead of
  // being a fixed "m1".
  const Session* s = r->Model().Snapshot()->FindSession(
      SessionID(r->Model().Snapshot()->MachineID, "claude_code", "a"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AgentID, AgentIDUnscoped("ann"));
  ASSERT_TRUE(r->Model().Update(pass));
  // An unchanged sequence number means the second update added no journal row.
  EXPECT_EQ(*r->LastJournalSeq(), *seq);
}

}  // namespace
}  // namespace kesh::registry
