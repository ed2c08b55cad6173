/*
 * Exercises the change marks a State collects, the copies Republish makes from it, the session
 * reads, and the JSON form. The publishing tests follow one path: change the working State, name
 * the changed ids in the call to Republish, then compare records by address as well as by value,
 * because an equal address is what proves that a record is shared. The ids given to Republish are
 * written out in each test, so a new edit there also needs its id added to that call. Each copy is
 * held while the model changes further, to show that earlier copies stay as they were.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "registry/model.h"

namespace kesh::registry {
namespace {

// The export test spells this instant out as 2026-05-01T09:00:00Z, so a change here must be made
// in its expected text too.
const Time kT = FromCivil(2026, 5, 1, 9, 0, 0);

// The native id differs from the registry id ("ses_7" gets "n-ses_7"), which lets a test mark one
// as ours without also matching the other.
Session MakeSession(std::string id, Time started) {
  Session s;
  s.ID = std::move(id);
  s.Runtime = "claude_code";
  s.NativeID = "n-" + s.ID;
  s.StartedAt = started;
  return s;
}

// Reading an entry with at() throws when the id has no mark, so each check that has_value() is
// false proves two things: the entry exists, and it is a whole-record mark.
TEST(MarksTest, MarkOperations) {
  State st;
  st.TouchInflight("ses_a", "k1");
  st.Touch("ses_a");
  EXPECT_FALSE(st.dirty.at("ses_a").has_value()) << "Touch after child marks is whole";

  st.Touch("ses_b");
  st.TouchInflight("ses_b", "k1");
  st.TouchBriefs("ses_b");
  EXPECT_FALSE(st.dirty.at("ses_b").has_value()) << "a whole mark takes no child marks";
  EXPECT_EQ(st.Marks("ses_b"), nullptr);

  st.TouchThread("ses_c", "");
  EXPECT_FALSE(st.dirty.at("ses_c").has_value()) << "an empty key marks the record whole";

  st.TouchInflight("ses_d", "k1");
  st.TouchClosed("ses_d", "k2");
  st.TouchRow("ses_d");
  ASSERT_TRUE(st.dirty.at("ses_d").has_value());
  EXPECT_EQ(st.dirty.at("ses_d")->inflight, std::set<std::string>{"k1"});
  // The flags stand for threads, inflight, closed, briefs and tasks, in that order. Key k1 sets
  // the second and k2 the third; the row mark that follows adds none and leaves both in place.
  EXPECT_EQ(st.dirty.at("ses_d")->moved(), (ChildMarks::Moved{false, true, true, false, false}));

  st.TouchRow("ses_e");
  st.TouchTasks("ses_e");
  st.TouchInflightAll("ses_e");
  // Replacing the whole in-flight set raises the same flag as a single key does, although no key
  // is listed.
  EXPECT_EQ(st.dirty.at("ses_e")->moved(), (ChildMarks::Moved{false, true, false, false, true}));

  // Five entries exist by now, ses_a to ses_e. An empty id must add no sixth.
  const size_t before = st.dirty.size();
  st.Touch("");
  st.TouchRow("");
  st.TouchInflight("", "k");
  st.TouchOurs("");
  EXPECT_EQ(st.dirty.size(), before) << "an empty id marks nothing";
  EXPECT_TRUE(st.dirty_ours.empty());

  // Both flags and an ours mark are set first, so that the checks after ClearDirty cannot pass on
  // values that were never changed.
  st.MarksComplete();
  st.ReconcileAll();
  st.TouchOurs("n1");
  st.ClearDirty();
  EXPECT_TRUE(st.dirty.empty());
  EXPECT_TRUE(st.dirty_ours.empty());
  EXPECT_FALSE(st.marks_complete);
  EXPECT_FALSE(st.reconcile_all);
}

TEST(MarksTest, TouchAllMarksEveryRecordAndOursMark) {
  State st;
  st.PutAgent(Agent{.ID = "agt_x"});
  st.PutSession(MakeSession("ses_1", kT));
  // Written straight into the map, which leaves no mark, so n9 can reach dirty_ours only through
  // TouchAll.
  st.Ours["n9"] = true;
  st.TouchInflight("ses_1", "k");
  st.TouchAll();
  // Agents and sessions share the one map of marks: agt_x and ses_1 make two. The child mark that
  // ses_1 already had gives way to a whole one.
  EXPECT_EQ(st.dirty.size(), 2u);
  EXPECT_FALSE(st.dirty.at("ses_1").has_value());
  EXPECT_EQ(st.dirty_ours, std::set<std::string>{"n9"});
}

TEST(OursTest, MarkKeepsTheFirstDateAndMarksEachTime) {
  State st;
  st.MarkOursAt("n1", kT + kMinute);
  // Emptied between the two markings, so that the n1 found in dirty_ours below must come from the
  // second one.
  st.ClearDirty();
  st.MarkOursAt("n1", kT + kHour);
  // The second marking came 59 minutes later, yet the first date stays.
  EXPECT_EQ(st.ours_at.at("n1"), kT + kMinute);
  EXPECT_EQ(st.dirty_ours, std::set<std::string>{"n1"});
  // An earlier date on another id pulls ours_oldest back by a minute, from kT + kMinute to kT.
  st.MarkOursAt("n0", kT);
  EXPECT_EQ(st.ours_oldest, kT);
  st.MarkOursAt("", kT);
  EXPECT_FALSE(st.Ours.contains(""));

  Session s = MakeSession("ses_7", kT);
  EXPECT_FALSE(st.IsOurs(&s));
  st.MarkOursAt(s.ID, kT);  // a registry id counts as well as the native one
  EXPECT_TRUE(st.IsOurs(&s));
  EXPECT_FALSE(st.IsOurs(nullptr));

  // Removing a mark is a change as well: n1 must be listed in dirty_ours after it has left both
  // maps, or a later copy would not learn that it is gone.
  st.ClearDirty();
  st.UnmarkOurs("n1");
  EXPECT_FALSE(st.Ours.contains("n1"));
  EXPECT_FALSE(st.ours_at.contains("n1"));
  EXPECT_EQ(st.dirty_ours, std::set<std::string>{"n1"});
}

TEST(SessionReadsTest, OldestAndNewestOwn) {
  Session s = MakeSession("ses_1", kT);
  s.InFlight["b"] = ToolCall{.ID = "b", .Tool = "Bash", .StartedAt = kT};
  s.InFlight["a"] = ToolCall{.ID = "a", .Tool = "Read", .StartedAt = kT};
  s.InFlight["z"] = ToolCall{.ID = "z", .Tool = "Bash", .StartedAt = kT + kSecond};
  s.InFlight["t"] = ToolCall{.ID = "t", .Tool = "Bash", .StartedAt = kT + kHour, .ThreadID = "th"};
  // Calls a and b both start at kT. Although b was inserted first, the smaller key wins.
  EXPECT_EQ(s.Oldest()->ID, "a");
  EXPECT_EQ(s.NewestOwn()->ID, "z");  // the thread's later call does not count
  // Now y and z start together, one second after kT, and the tie goes the other way from Oldest.
  s.InFlight["y"] = ToolCall{.ID = "y", .Tool = "Bash", .StartedAt = kT + kSecond};
  EXPECT_EQ(s.NewestOwn()->ID, "z");  // equal starts: the larger key
  EXPECT_EQ(Session{}.Oldest(), nullptr);
  EXPECT_EQ(Session{}.NewestOwn(), nullptr);
  // The assignment yields a reference to the stored call, so the address passed on is that of the
  // entry in InFlight. With no ThreadID set, the call counts as the session's own.
  EXPECT_TRUE(IsOwnAsk(&(s.InFlight["q"] = ToolCall{.ID = "q", .Tool = "AskUserQuestion"})));
  EXPECT_FALSE(IsOwnAsk(nullptr));
}

TEST(SessionReadsTest, SessionsSortedNewestFirstThenById) {
  State st;
  st.PutSession(MakeSession("ses_b", kT));
  st.PutSession(MakeSession("ses_a", kT));
  st.PutSession(MakeSession("ses_c", kT + kSecond));
  std::vector<std::string> ids;
  for (const auto& s : st.SessionsSorted()) ids.push_back(s->ID);
  // ses_c starts a second later and leads. The other two tie at kT and come out by id, although
  // ses_b was put first.
  EXPECT_EQ(ids, (std::vector<std::string>{"ses_c", "ses_a", "ses_b"}));
}

// A working model of two agents and three sessions, published once.
struct Published : ::testing::Test {
  State work;
  // Taken at the end of SetUp. Tests pass it on as the previous copy and also check that it stays
  // as it was.
  std::shared_ptr<const State> first;

  void SetUp() override {
    work = State::Fresh("mac_000001", "/state");
    work.PutAgent(Agent{.ID = "agt_a", .Name = "a"});
    work.PutAgent(Agent{.ID = "agt_b", .Name = "b", .AlsoDeclaredIn = {"/x"}});
    for (const char* id : {"ses_1", "ses_2", "ses_3"}) {
      Session s = MakeSession(id, kT);
      s.Threads["t1"] = Thread{.ID = "t1", .StartedAt = kT};
      s.InFlight["k"] = ToolCall{.ID = "k",
                                 .Tool = "AskUserQuestion",
                                 .Questions = {hooks::AskQuestion{.question = "Go?"}}};
      // An open wait on every session forces the first copy to duplicate all three of them, while
      // the agents can be shared by pointer.
      s.waits.Edit()["t1"] = ThreadWait{.ids = {"bg"}, .since = kT};
      work.PutSession(s);
    }
    work.Ours["n-x"] = true;
    first = Republish(nullptr, work, {}, {});
  }
};

TEST_F(Published, FirstCopySharesTheRecordsButNoWaits) {
  EXPECT_EQ(first->MachineID, "mac_000001");
  EXPECT_EQ(first->Dir(), "/state");
  for (const auto& [id, s] : first->Sessions) {
    EXPECT_NE(s.get(), work.FindSession(id)) << id << " had waits";
    EXPECT_TRUE(s->waits->empty()) << id;
    // The duplicate leaves the waits behind but carries the calls, down to their nested questions.
    EXPECT_EQ(s->InFlight.at("k").Questions.at(0).question, "Go?");
  }
  EXPECT_FALSE(work.FindSession("ses_1")->waits->empty());
  EXPECT_EQ(first->FindAgent("agt_a"), work.FindAgent("agt_a"));
  EXPECT_TRUE(first->ours_at.empty());
  EXPECT_TRUE(first->dirty.empty());
}

// The working model's edits and replacements never reach the copy, and
// each shared record is copied once.
TEST_F(Published, EditsAfterTheFirstCopyNeverReachIt) {
  // A model of its own, because the fixture's sessions have waits and would be duplicated at once;
  // here the copy and the model must start out with the same records.
  State w = State::Fresh("mac_000001", "/state");
  w.PutAgent(Agent{.ID = "agt_a", .Name = "a"});
  w.PutSession(MakeSession("ses_1", kT));
  w.PutSession(MakeSession("ses_2", kT));
  std::shared_ptr<const State> held = Republish(nullptr, w, {}, {});
  ASSERT_EQ(held->FindSession("ses_1"), w.FindSession("ses_1"));

  const Session* shared = w.FindSession("ses_1");
  Session* edited = w.EditSession("ses_1");
  EXPECT_NE(edited, shared);
  edited->Model = "opus";
  // The first edit put the id in own_since and left the model as the new record's one holder, so
  // neither reason to copy applies again.
  EXPECT_EQ(w.EditSession("ses_1"), edited) << "copied once";
  w.EditAgent("agt_a")->Name = "renamed";
  // Putting a record swaps the pointer in the model's table and does not write to the old record,
  // which the held copy still shows.
  w.PutSession(Session{.ID = "ses_2", .Model = "sonnet"});

  EXPECT_EQ(held->FindSession("ses_1")->Model, "");
  EXPECT_EQ(held->FindAgent("agt_a")->Name, "a");
  EXPECT_EQ(held->FindSession("ses_2")->Model, "");
  EXPECT_EQ(w.FindSession("ses_1")->Model, "opus");
  EXPECT_EQ(w.EditSession("absent"), nullptr);
}

// A reader of the copy that lets go while the model is being edited: the
// edits must not write to what it read (the thread sanitizer watches).
// The first copy, and a later one marking every session after each was
// edited once.
TEST(PublishedRecords, AReaderLettingGoMeanwhileSharesNoWrite) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later copy" : "the first copy");
    State w = State::Fresh("mac_000001", "/state");
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i)
      ids.push_back(w.PutSession(MakeSession("ses_" + std::to_string(i), kT))->ID);
    std::shared_ptr<const State> copy = Republish(nullptr, w, {}, {});
    if (later) {
      // Writes an empty Model, so the reader's sum stays 0, while each session gets a record of
      // its own for the second Republish to share out.
      for (const std::string& id : ids) w.EditSession(id)->Model = "";
      copy = Republish(copy, w, std::set<std::string>(ids.begin(), ids.end()), {});
    }
    // The copy is moved into the thread, so the reader's reset drops the last reference to it
    // while the loop below may be editing the same ids.
    std::thread reader([copy = std::move(copy)]() mutable {
      size_t n = 0;
      for (const auto& [id, s] : copy->Sessions) n += s->Model.size();
      copy.reset();
      EXPECT_EQ(n, 0u);
    });
    // The first round has to copy every record whatever its use count says: the count may already
    // have dropped because the reader let go. The other 19 rounds edit in place.
    for (int round = 0; round < 20; ++round) {
      for (const std::string& id : ids) w.EditSession(id)->Model = "m" + std::to_string(round);
    }
    reader.join();
    EXPECT_EQ(w.FindSession("ses_0")->Model, "m19");
  }
}

TEST_F(Published, MarkingOneSessionSharesEveryOtherRecord) {
  Session* s = work.EditSession("ses_2");
  s->Model = "opus";
  work.Touch("ses_2");
  auto next = Republish(first, work, {"ses_2"}, {});

  for (const char* id : {"ses_1", "ses_3"}) {
    EXPECT_EQ(next->Sessions.at(id).get(), first->Sessions.at(id).get()) << id;
  }
  for (const char* id : {"agt_a", "agt_b"}) {
    EXPECT_EQ(next->Agents.at(id).get(), first->Agents.at(id).get()) << id;
  }
  EXPECT_NE(next->Sessions.at("ses_2").get(), first->Sessions.at("ses_2").get());
  EXPECT_EQ(next->FindSession("ses_2")->Model, "opus");
  EXPECT_EQ(first->FindSession("ses_2")->Model, "") << "the old copy never changes";
  // The working ses_2 still has its wait, so what was published is a duplicate without it, not the
  // working record itself.
  EXPECT_TRUE(next->FindSession("ses_2")->waits->empty());
  EXPECT_EQ(next->Ours, first->Ours);
}

// Publications over a flood of new ids landing between the held ones,
// with removals and edits marked beside them: each copy holds exactly the
// working model's sessions in id order, shares every unmarked one with the
// copy before, and never sees an unmarked change.
TEST(PublishedFlood, EachCopyFollowsTheMarkedIdsAndSharesTheRest) {
  State w = State::Fresh("mac_000001", "/state");
  // Puts 200 sessions, on every third number, so that new ids fall between existing ones. Padding
  // to four digits makes text order agree with number order.
  for (int i = 0; i < 600; i += 3) w.PutSession(MakeSession(fmt::format("ses_{:04}", i), kT));
  std::shared_ptr<const State> copy = Republish(nullptr, w, {}, {});
  // The fixed seed repeats the same sequence of operations on every run, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> marked;
    // With 300 draws from 600 ids, one id can be put, edited and removed within a round. It is
    // marked once, and the copy must match its final state.
    for (int k = 0; k < 300; ++k) {
      const std::string id = fmt::format("ses_{:04}", rng() % 600);
      switch (rng() % 3) {
        case 0: w.PutSession(MakeSession(id, kT)); break;
        case 1: w.RemoveSession(id); break;
        case 2:
          if (Session* s = w.EditSession(id)) s->Model = fmt::format("m{}", round);
          break;
      }
      // Marked even when the removal or edit found no record, so Republish also meets marked
      // sessions that neither the model nor the previous copy has.
      marked.insert(id);
    }
    marked.insert("agt_absent");  // an id of neither kind
    std::shared_ptr<const State> next = Republish(copy, w, marked, {});
    std::vector<std::string> got, want;
    for (const auto& [id, s] : next->Sessions) {
      got.push_back(id);
      EXPECT_EQ(s->ID, id);
      if (marked.contains(id)) {
        EXPECT_EQ(s.get(), w.FindSession(id)) << id << ": the model's own record";
      } else {
        EXPECT_EQ(s.get(), copy->FindSession(id)) << id << ": shared with the copy before";
      }
    }
    for (const auto& [id, s] : w.Sessions) want.push_back(id);
    // Both lists keep the order of their table, so one comparison covers membership and ascending
    // ids together.
    EXPECT_EQ(got, want);
    // The next round builds on this copy, so a mistake in sharing would carry forward through the
    // rounds.
    copy = std::move(next);
  }
}

TEST_F(Published, RemovedAndOursMarksFollowTheWorkingModel) {
  work.RemoveSession("ses_3");
  work.RemoveAgent("agt_b");
  work.Ours.erase("n-x");
  work.MarkOursAt("n-y", kT);
  // n-x is named but no longer in Ours, so it is dropped; n-y is named and present, so it is
  // added. The same rule removes ses_3 and agt_b.
  auto next = Republish(first, work, {"ses_3", "agt_b"}, {"n-x", "n-y"});
  EXPECT_EQ(next->FindSession("ses_3"), nullptr);
  EXPECT_EQ(next->FindAgent("agt_b"), nullptr);
  EXPECT_NE(first->FindSession("ses_3"), nullptr);
  EXPECT_EQ(next->Ours, (std::map<std::string, bool>{{"n-y", true}}));
}

// A marked record is the working model's own, shared as the first copy's
// are: the model copies it before its next edit even once no copy holds it
// (a reader letting go may be reading it still), and a session with waits
// is copied without them.
TEST_F(Published, AMarkedRecordIsSharedAndCopiedBeforeItsNextEdit) {
  Session* s = work.EditSession("ses_2");
  // Without its wait, ses_2 can be published as the working record itself. ses_1 keeps its wait
  // and so takes the other path.
  s->waits.reset();
  s->Model = "opus";
  work.EditAgent("agt_b")->Name = "bee";
  auto next = Republish(first, work, {"ses_1", "ses_2", "agt_a", "agt_b"}, {});

  const Session* session = next->FindSession("ses_2");
  const Agent* agent = next->FindAgent("agt_b");
  EXPECT_EQ(session, work.FindSession("ses_2"));
  EXPECT_EQ(session->Model, "opus");
  EXPECT_EQ(agent, work.FindAgent("agt_b"));
  EXPECT_EQ(agent->Name, "bee");
  EXPECT_EQ(next->FindAgent("agt_a"), first->FindAgent("agt_a")) << "marked but unchanged";
  EXPECT_NE(next->FindSession("ses_1"), work.FindSession("ses_1"));
  EXPECT_TRUE(next->FindSession("ses_1")->waits->empty());
  EXPECT_FALSE(work.FindSession("ses_1")->waits->empty());
  EXPECT_EQ(first->FindSession("ses_2")->Model, "") << "the old copy never changes";

  work.EditSession("ses_2")->Model = "haiku";
  EXPECT_EQ(next->FindSession("ses_2")->Model, "opus");
  EXPECT_EQ(work.FindSession("ses_2")->Model, "haiku");

  // After this the model alone holds the "bee" record, since the first copy has the one before the
  // rename. A copy on the next edit can therefore come only from the record of what was published,
  // not from the use count.
  next.reset();
  Agent* renamed = work.EditAgent("agt_b");
  // The new record is made before the old one is released, so the two addresses must differ. From
  // here on, agent may be compared but not read through.
  EXPECT_NE(renamed, agent) << "copied on its first edit since it was published";
  EXPECT_EQ(renamed->Name, "bee");
  EXPECT_EQ(work.EditAgent("agt_b"), renamed) << "and then edited in place";
}

TEST(EditTest, SharedRecordIsCopiedBeforeItChanges) {
  // Never published, so here the use count alone decides whether an edit copies.
  State work;
  work.PutSession(MakeSession("ses_1", kT));
  State shallow = work;  // shares the record by pointer
  const Session* before = shallow.FindSession("ses_1");
  work.EditSession("ses_1")->Model = "opus";
  EXPECT_EQ(shallow.FindSession("ses_1"), before);
  EXPECT_EQ(before->Model, "");
  EXPECT_EQ(work.FindSession("ses_1")->Model, "opus");
  // Once alone, the record is edited in place.
  const Session* mine = work.FindSession("ses_1");
  shallow.Sessions.clear();
  work.EditSession("ses_1")->Cwd = "/w";
  EXPECT_EQ(work.FindSession("ses_1"), mine);
  EXPECT_EQ(work.EditSession("ses_none"), nullptr);
}

TEST(ExportTest, JSONFormOfTheModel) {
  State st = State::Fresh("mac_1", "/d");
  Session s = MakeSession("ses_1", kT);
  s.BoundBy = "adhoc";
  s.Provenance = "observed";
  s.Discovery = "hook";
  // One and a half seconds, so the expected text ends in "01.5Z" and shows that fractions of a
  // second survive.
  s.ClosedCalls["k"] = kT + 1500 * kMillisecond;
  st.PutSession(s);
  Result<std::string> got = json::Encode(st);
  ASSERT_TRUE(got) << got.error().text();
  // Unset times are written in this form rather than left out, which is why it recurs in the
  // expected text.
  const std::string zero = "\"0001-01-01T00:00:00Z\"";
  // Keys come in the order of the record's field list. Empty fields marked to be omitted, such as
  // model and ours, are absent, and the folder "/d" does not appear because dir is not part of the
  // JSON form.
  EXPECT_EQ(*got,
            R"({"version":2,"machine_id":"mac_1","agents":{},"sessions":{"ses_1":{"id":"ses_1",)"
            R"("bound_by":"adhoc","bound_at":)" +
                zero +
                R"(,"runtime":"claude_code","native_id":"n-ses_1","provenance":"observed",)"
                R"("cwd_at":)" +
                zero + R"(,"started_at":"2026-05-01T09:00:00Z","ended_at":)" + zero +
                R"(,"last_event_at":)" + zero + R"(,"last_conv_at":)" + zero +
                R"(,"limit_hit_at":)" + zero + R"(,"question_since":)" + zero +
                R"(,"closed_calls":{"k":"2026-05-01T09:00:01.5Z"},"discovery":"hook"}}})");
  Result<State> back = json::Decode<State>(*got);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->FindSession("ses_1")->ClosedCalls, s.ClosedCalls);
  EXPECT_EQ(back->FindSession("ses_1")->StartedAt, kT);
}

}  // namespace
}  // namespace kesh::registry
