// The scratchpad verbs over a real engine: registry.db, outputs.db and
// work.db in a temp state folder, pages built by a real pass (lines added
// through the build's seam), and the verb's writes read back from the
// registry.

#include "topics/scratchpad/verbs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "identity/identity.h"
#include "journal/receipts.h"
#include "places/state.h"
#include "registry/store.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/pass.h"
#include "topics/scratchpad/scratchpad.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "topics/scratchpad/testing/work_fixture.h"
#include "wire/topics_maps.h"
#include "wire/topics_scratchpad.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad::verbs_cases {
namespace {

using scratchtest::kRepo;
// The page is built by a pass at kT0 and the verbs run a minute later by default, so their marks
// fall after that build. Other times are offsets from these two.
const Time kT0 = FromUnix(1'798'000'020);
const Time kAt = kT0 + kMinute;  // when the verbs run

// Makes a line that Ready injects through the build seam. Its own time is an hour before kT0, and
// CheckVersion "v2" is there to be found again in the stored mark.
scratchpadEntry Line(std::string id, std::string section) {
  scratchpadEntry e;
  e.ID = std::move(id);
  e.section = std::move(section);
  e.State = "item";
  e.Headline = "headline of " + e.ID;
  e.Words = "words of " + e.ID;
  e.CheckVersion = "v2";
  e.at = kT0 - kHour;
  e.Source.Kind = "answer";
  return e;
}

// Tests usually call Ready to get a page, run verbs through Do and read the effects back with
// Marks, Logged and Held. Do calls ScratchpadVerb directly, not the socket command, so no
// republish follows by itself; tests that look at the rebuilt page ask for one.
class ScratchpadVerbs : public scratchtest::EngineFixture {
 protected:
  engine::EngineOptions Options() override {
    // Takes the addresses of clock_ and work_, so those members must live as long as the engine
    // uses the options.
    engine::EngineOptions o = scratchtest::WorkDBOptions(state_.path(), &clock_, &work_);
    Result<std::shared_ptr<const engine::Catalog>> c = engine::Catalog::Make({Declare()});
    EXPECT_TRUE(c) << c.error().text();
    if (c) o.catalog = *c;
    // Reads login_ at the time of the call, so a test can change the person after a page has been
    // built.
    o.identity = [this] { return identity::Identity{.Display = "Octo", .Login = login_}; };
    return o;
  }
  void TearDown() override {
    // The seams are shared beyond this fixture, so they are cleared to keep one test's lines off
    // the next test's pages.
    SetBuildSeamsForTesting({});
    // Waits for republish threads that still use the engine before the rest of the fixture goes
    // away.
    scratchpadStopRepublish(*e_);
    e_->Tail().Stop();
  }

  // A page held for kRepo by a pass at kT0, with these lines on it.
  void Ready(std::vector<scratchpadEntry> lines = {}) {
    // The lines are captured by value because the seam runs again on later passes and republishes,
    // after Ready has returned.
    SetBuildSeamsForTesting({.extra = [lines](scratchBuild& b) {
      b.entries.insert(b.entries.end(), lines.begin(), lines.end());
    }});
    auto maps = std::make_shared<wire::RepositoryMaps>();
    maps->maps.push_back({.repository_id = kRepo, .name = "kesh", .path = dir_});
    // The maps give the pass its repository, with the name "kesh" that an agent's answer prints.
    // They are set under the engine's lock.
    e_->WithLock([&] { places::StateOf(*e_).mapsRecord = maps; });
    Session("ses_1", "claude", kT0 - kHour);
    Built();
    // The pass must return a snapshot, or there is no held page for the verbs to work on.
    ASSERT_TRUE(ScratchpadPass(*e_, kT0));
  }

  // Covers the common shape with kRepo filled in; cases needing an end, another repository or an
  // agent set those fields themselves.
  static wire::ScratchpadRequest Req(std::string verb, std::string item = "", std::string words = "") {
    return {.verb = std::move(verb), .repository = kRepo, .item = std::move(item), .words = std::move(words)};
  }

  scratchpadVerbAnswer Do(const wire::ScratchpadRequest& r, Time at = kAt, journal::Pending* p = nullptr) {
    return ScratchpadVerb(*e_, at, p, r);
  }

  // Reads the registry rather than the engine's memory, so it shows what was really stored.
  std::vector<ScratchpadMark> Marks() {
    Result<std::vector<ScratchpadMark>> m = ScratchpadTables(Reg()).ScratchpadMarks(kRepo);
    EXPECT_TRUE(m) << m.error().text();
    return m.value_or(std::vector<ScratchpadMark>{});
  }

  // Counts the edits logged in memory. Set beside Marks, it tells a write that was both stored and
  // logged from one that did neither.
  size_t Logged() {
    ScratchpadState& st = scratchpadStateOf(*e_);
    std::lock_guard lock(st.mu);
    return st.scratchpadLast.marks.Ops().size();
  }

  // The shared pointer keeps this topic alive after the lock is released, even when a republish
  // replaces it.
  std::shared_ptr<const wire::Scratchpad> Held() {
    ScratchpadState& st = scratchpadStateOf(*e_);
    std::lock_guard lock(st.mu);
    return st.scratchpadLast.pub.topic;
  }

  // A session bound to an agent of this name.
  void Agent(const std::string& session, const std::string& agent_id, const std::string& name) {
    Status st = Reg().Model().Update([&](registry::State& s) {
      registry::Agent a;
      a.ID = agent_id;
      a.Name = name;
      s.Touch(agent_id);
      s.PutAgent(a);
      registry::Session x;
      x.ID = session;
      x.NativeID = "native-" + session;
      x.Runtime = "claude";
      // This is the binding pinnerKnown follows from the session to the agent, whose Name and id
      // it then compares with the request.
      x.AgentID = agent_id;
      x.BoundBy = "announce";
      x.Cwd = dir_;
      x.StartedAt = kT0 - kHour;
      x.LastEventAt = kT0;
      s.Touch(session);
      s.PutSession(x);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // Stays at kT0. Passes and verbs in these tests are given their time as an argument instead.
  Time clock_ = kT0;
  // Null until a pass opens the board, so a test must run Ready before filing a task through it.
  kesh::work::SQLite* work_ = nullptr;
  std::string login_ = "octo";  // set before the engine runs anything else
};

// Returns a pointer into r, so r must outlive its use; null means the page has no such section.
const wire::ScratchpadSection* SectionOf(const wire::ScratchpadRepository& r, std::string_view kind) {
  for (const wire::ScratchpadSection& s : r.sections) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// Walks the checks in about the order the verb makes them: verb, repository, words, line, offered
// action, then the pin's end.
TEST_F(ScratchpadVerbs, RefusalsWriteNothing) {
  // The section decides what a line offers: the accepted line refuses both pin and kept, which two
  // of the cases rely on.
  Ready({Line("said:open", "still_open"), Line("said:ok", "accepted")});
  // One character over the limit of 500.
  const std::string long_words(501, 'x');
  const struct {
    const char* name;
    wire::ScratchpadRequest req;
    std::string detail;
  } cases[] = {
      {"case counts", Req("Seen"), "unknown scratchpad verb Seen"},
      {"no trimming", Req("seen "), "unknown scratchpad verb seen "},
      {"bare remote", {.verb = "pin", .repository = "remote:"},
       "a pin names a repository: its id as Kesh shows it (remote:github.com/owner/name); nothing was pinned"},
      {"bare path", {.verb = "kept", .repository = " PATH: "},
       "a kept names a repository: its id as Kesh shows it (remote:github.com/owner/name); nothing was changed"},
      {"another repository", {.verb = "kept", .repository = "remote:github.com/o/other", .item = "said:open"},
       "Kesh does not know the repository remote:github.com/o/other; nothing was changed"},
      {"no words", Req("pin"), "a pin needs your words; nothing was pinned"},
      {"too long", Req("pin", "", long_words), "a pin holds at most 500 characters; nothing was pinned"},
      {"line not here", Req("pin", "said:gone"), "that line is not on this scratchpad; nothing was pinned"},
      {"line offers no pin", Req("pin", "said:ok", "my words"), "that line offers no pin; nothing was pinned"},
      {"kept of accepted", Req("kept", "said:ok"), "that line offers no kept; nothing was marked"},
      {"dismiss without item", Req("dismiss"), "a dismiss names the line it marks; nothing was marked"},
      {"kept of unknown", Req("kept", "said:gone"), "that line is not on this scratchpad; nothing was marked"},
      {"unpin unknown", Req("unpin", "pin:nope"), "that pin is not on this scratchpad; nothing was unpinned"},
      {"unpin empty", Req("unpin"), "that pin is not on this scratchpad; nothing was unpinned"},
      {"end not an end", {.verb = "pin", .repository = kRepo, .words = "w", .ends = "soon"},
       "\"soon\" is not an end: give a date (2026-10-02), a task (T-60) or a pull request (#308); nothing was "
       "pinned"},
      {"unknown task", {.verb = "pin", .repository = kRepo, .words = "w", .ends = "T-404"},
       "Kesh knows no open T-404 in this repository; nothing was pinned"},
      {"unknown pull request", {.verb = "pin", .repository = kRepo, .words = "w", .ends = "#7"},
       "Kesh knows no pull request #7 in this repository; nothing was pinned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scratchpadVerbAnswer a = Do(c.req);
    EXPECT_FALSE(a.result.ok);
    EXPECT_FALSE(a.changed);
    EXPECT_EQ(a.result.detail, c.detail);
    // A refusal still echoes the verb and item as they were sent, so the caller can match it to
    // the request.
    EXPECT_EQ(a.result.verb, c.req.verb);
    EXPECT_EQ(a.result.item, c.req.item);
  }
  // Checked once after the loop: no case may have left a row or a log entry behind.
  EXPECT_TRUE(Marks().empty());
  EXPECT_EQ(Logged(), 0u);
}

TEST_F(ScratchpadVerbs, TheRepositoryResolvesInAnotherCaseAndSeenWithoutAPageIsNoFailure) {
  {
    SCOPED_TRACE("nothing held");
    // Runs before Ready, so no inputs are held and the repository cannot be resolved.
    const scratchpadVerbAnswer seen = Do(Req("seen"));
    EXPECT_TRUE(seen.result.ok);
    EXPECT_EQ(seen.result.detail, "Kesh has not built this repository's scratchpad yet");
    // Stays empty because the field is filled from a resolved id, not from the request.
    EXPECT_EQ(seen.result.repository, "");
    const scratchpadVerbAnswer kept = Do(Req("kept", "said:open"));
    EXPECT_FALSE(kept.result.ok);
    EXPECT_EQ(kept.result.detail, "Kesh has not built this repository's scratchpad yet; nothing was changed");
  }
  Ready({Line("said:open", "still_open")});
  // Spaces surround the item and the repository below differs in case, so trimming and matching
  // are both exercised.
  wire::ScratchpadRequest r = Req("kept", " said:open ");
  r.repository = "  REMOTE:github.com/Acme/KESH ";
  const scratchpadVerbAnswer a = Do(r);
  EXPECT_TRUE(a.result.ok) << a.result.detail;
  EXPECT_EQ(a.result.repository, kRepo);
  // The answer echoes the item untrimmed, while the mark is stored under the trimmed one.
  EXPECT_EQ(a.result.item, " said:open ");
  EXPECT_EQ(a.result.detail, "Kept. It leaves the list and is named under Kept this week.");
  const std::vector<ScratchpadMark> marks = Marks();
  ASSERT_EQ(marks.size(), 1u);
  // Compares the whole mark, so the words, end, agent and session fields are also shown to be
  // empty for a kept line.
  EXPECT_EQ(marks[0], (ScratchpadMark{.Fingerprint = "said:open", .RepoKey = kRepo, .Kind = "kept",
                                                .At = kAt, .By = "you", .CheckVersion = "v2"}));
  // Republished only under the exact id: the mark waits for the next pass.
  const uint64_t gen = Held()->Gen;
  // Passes the text as sent, which is not the key the page is held under.
  EXPECT_FALSE(ScratchpadRepublish(*e_, r.repository));
  EXPECT_EQ(Held()->Gen, gen);
}

TEST_F(ScratchpadVerbs, AFreePinWithATaskEndAndItsRepeat) {
  Ready();  // the pass opened the board
  ASSERT_NE(work_, nullptr);
  // Filing goes to the board, but a pin's end is checked against the tasks of the held page, so a
  // second pass is needed before the task is known.
  const std::string task = scratchtest::FileTask(*work_, kRepo, "ses_1", "Tidy the flags");
  ASSERT_TRUE(task.starts_with("T-")) << task;
  (void)ScratchpadPass(*e_, kT0 + 30 * kSecond);

  // Extra spaces and a tab are in the words on purpose; cleaning reduces them to "call the bank".
  wire::ScratchpadRequest r = Req("pin", "", "  call\tthe  bank ");
  // The end is sent in lower case, and the mark must still hold the task's id in its own spelling.
  r.ends = ToLower(task);
  const scratchpadVerbAnswer a = Do(r);
  ASSERT_TRUE(a.result.ok) << a.result.detail;
  EXPECT_TRUE(a.changed);
  const std::string phrase = "until " + task + " closes";
  EXPECT_EQ(a.result.detail, "Pinned, " + phrase + ".");
  const std::string id = a.result.item;
  EXPECT_TRUE(id.starts_with("pin:")) << id;
  std::vector<ScratchpadMark> marks = Marks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Fingerprint, id);
  EXPECT_EQ(marks[0].Words, "call the bank");
  EXPECT_EQ(marks[0].By, "you");
  EXPECT_EQ(marks[0].EndsKind, "task");
  EXPECT_EQ(marks[0].EndsRef, task);
  // One pin gives one row and one log entry; the repeat below must leave both counts alone.
  EXPECT_EQ(Logged(), 1u);

  // Within 120 s: the same pin, nothing written; at 120 s a new one.
  const scratchpadVerbAnswer again = Do(r, kAt + 119 * kSecond);
  EXPECT_TRUE(again.result.ok);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.result.item, id);
  EXPECT_EQ(again.result.detail, "Already pinned, " + phrase + ".");
  EXPECT_EQ(Marks().size(), 1u);
  EXPECT_EQ(Logged(), 1u);
  const scratchpadVerbAnswer later = Do(r, kAt + 120 * kSecond);
  EXPECT_TRUE(later.changed);
  // The words, pinner and session are the same, so the differing time is what makes the id new.
  EXPECT_NE(later.result.item, id);
  EXPECT_EQ(Marks().size(), 2u);

  // The republished page shows the pin at once.
  std::optional<wire::Snapshot> snap = ScratchpadRepublish(*e_, kRepo);
  ASSERT_TRUE(snap);
  const wire::Scratchpad* t = snap->Get<wire::Scratchpad>();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->repositories.size(), 1u);
  const wire::ScratchpadSection* pinned = SectionOf(t->repositories[0], "pinned");
  ASSERT_NE(pinned, nullptr);
  // Both pins are shown, the one from kAt and the one 120 s later. They have the same words, so
  // the check on the first item does not depend on their order.
  ASSERT_EQ(pinned->items.size(), 2u);
  EXPECT_EQ(pinned->items[0].words, "call the bank");
  ASSERT_TRUE(pinned->items[0].pin);
  EXPECT_EQ(pinned->items[0].pin->ends, phrase);
  // Nothing moved since: a second republish publishes nothing.
  EXPECT_FALSE(ScratchpadRepublish(*e_, kRepo));
}

// With the refusal of 501 characters this fixes the limit from both sides; two-byte letters show
// that bytes are not what is counted.
TEST_F(ScratchpadVerbs, ExactlyFiveHundredCharactersArePinned) {
  Ready();
  const std::string words = ReplaceAll(std::string(500, 'x'), "x", "\u00e9");  // 500 code points, 1000 bytes
  const scratchpadVerbAnswer a = Do(Req("pin", "", words));
  ASSERT_TRUE(a.result.ok) << a.result.detail;
  EXPECT_EQ(a.result.detail, "Pinned.");
  ASSERT_EQ(Marks().size(), 1u);
  EXPECT_EQ(Marks()[0].Words, words);
}

TEST_F(ScratchpadVerbs, APinOfALineTakesItsWords) {
  Ready({Line("said:open", "still_open")});
  // No words are sent, so the verb falls back on the line's own.
  const scratchpadVerbAnswer a = Do(Req("pin", "said:open"));
  ASSERT_TRUE(a.result.ok) << a.result.detail;
  // The answer names the new pin's id, not the item that was sent, because that is what an unpin
  // must be given.
  EXPECT_EQ(a.result.item, "pin-of:said:open");
  const std::vector<ScratchpadMark> marks = Marks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Fingerprint, "pin-of:said:open");
  EXPECT_FALSE(marks[0].Words.empty());
}

TEST_F(ScratchpadVerbs, AnAgentsPinNeedsTheSessionTheRegistryBindsToIt) {
  Ready();
  // Two bound sessions are needed so that a session can be real and still belong to the wrong
  // agent.
  Agent("ses_rev", "agt_reviewer", "reviewer");
  Agent("ses_other", "agt_builder", "builder");
  const struct {
    const char* name;
    std::string session, agent, agent_id;
    bool ok;
  } cases[] = {
      {"unknown session", "ses_none", "reviewer", "", false},
      {"bound to another agent", "ses_other", "reviewer", "", false},
      {"agent id of another", "ses_rev", "reviewer", "agt_builder", false},
      {"no session", "", "reviewer", "", false},
      {"session of the owner's", "ses_1", "reviewer", "", false},
      {"bound to it", "ses_rev", "reviewer", "agt_reviewer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes the words differ, so the repeat window cannot answer one case with
    // another's pin.
    wire::ScratchpadRequest r = Req("pin", "", std::string("check the flags for ") + c.name);
    r.session = c.session;
    r.agent = c.agent;
    r.agent_id = c.agent_id;
    const scratchpadVerbAnswer a = Do(r);
    EXPECT_EQ(a.result.ok, c.ok) << a.result.detail;
    if (!c.ok) {
      // The agent's name is printed even when an id is sent too; the id stands in when no name is
      // given.
      EXPECT_EQ(a.result.detail, "Kesh does not know session " + c.session + " as reviewer; nothing was pinned");
      continue;
    }
    EXPECT_EQ(a.result.detail,
              "Pinned to the kesh Scratchpad: \u201ccheck the flags for bound to it\u201d, shown as "
              "\u201creviewer, at your word\u201d. Your owner can unpin it there.");
  }
  const std::vector<ScratchpadMark> marks = Marks();
  // Just the last case wrote, so the refused ones left no rows.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].By, "reviewer");
  EXPECT_EQ(marks[0].AgentID, "agt_reviewer");
  EXPECT_EQ(marks[0].SessionID, "ses_rev");
}

TEST_F(ScratchpadVerbs, DismissThenUnpin) {
  Ready({Line("said:open", "still_open")});
  // Dismissing and pinning before one republish shows that the rebuild applies several logged
  // marks together.
  const scratchpadVerbAnswer d = Do(Req("dismiss", "said:open"));
  ASSERT_TRUE(d.result.ok) << d.result.detail;
  EXPECT_EQ(d.result.detail, "Dismissed. It comes back only if something new happens to it.");
  const scratchpadVerbAnswer p = Do(Req("pin", "", "call the bank"));
  ASSERT_TRUE(p.result.ok) << p.result.detail;
  std::optional<wire::Snapshot> snap = ScratchpadRepublish(*e_, kRepo);
  ASSERT_TRUE(snap);
  const wire::ScratchpadRepository& r = snap->Get<wire::Scratchpad>()->repositories.at(0);
  ASSERT_EQ(r.dismissed.size(), 1u);
  EXPECT_EQ(r.dismissed[0].id, "said:open");
  // The dismissed line was the one line in its section, so the section is gone from the page.
  EXPECT_EQ(SectionOf(r, "still_open"), nullptr);
  ASSERT_NE(SectionOf(r, "pinned"), nullptr);

  // The id comes from the pin's answer, as a caller would use it.
  const scratchpadVerbAnswer u = Do(Req("unpin", p.result.item));
  ASSERT_TRUE(u.result.ok) << u.result.detail;
  EXPECT_EQ(u.result.detail, "Unpinned.");
  EXPECT_EQ(u.result.item, p.result.item);
  // The dismissal remains; unpinning removes the pin's row alone.
  EXPECT_EQ(Marks().size(), 1u);
  snap = ScratchpadRepublish(*e_, kRepo);
  ASSERT_TRUE(snap);
  EXPECT_EQ(SectionOf(snap->Get<wire::Scratchpad>()->repositories.at(0), "pinned"), nullptr);
  // Unpinned already: the logged removal counts.
  EXPECT_EQ(Do(Req("unpin", p.result.item)).result.detail, "that pin is not on this scratchpad; nothing was unpinned");
}

TEST_F(ScratchpadVerbs, SeenMovesTheMarkToTheNewestLineOnce) {
  Ready({Line("said:open", "still_open")});
  std::shared_ptr<const wire::Scratchpad> t = Held();
  ASSERT_EQ(t->repositories.size(), 1u);
  // Starts unseen, so the change after the republish is caused by the verb.
  EXPECT_TRUE(t->repositories[0].unseen);
  const scratchpadVerbAnswer a = Do(Req("seen"));
  EXPECT_TRUE(a.result.ok);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.result.detail, "");
  // The seen time is kept per person, under the login where there is one.
  Result<Time> seen = ScratchpadTables(Reg()).ScratchpadSeen(kRepo, "octo");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, kT0);  // the line was first seen by the pass at kT0

  std::optional<wire::Snapshot> snap = ScratchpadRepublish(*e_, kRepo);
  ASSERT_TRUE(snap);
  const wire::ScratchpadRepository& r = snap->Get<wire::Scratchpad>()->repositories.at(0);
  // The flag, the notice and the items' new marks follow from the same seen time, so all must
  // clear together.
  EXPECT_FALSE(r.unseen);
  EXPECT_EQ(r.notice, "");
  for (const wire::ScratchpadSection& s : r.sections) {
    for (const wire::ScratchpadItem& i : s.items) EXPECT_FALSE(i.new_) << i.id;
  }
  // The newest line is no later than the recorded time now, so the verb returns before writing.
  const scratchpadVerbAnswer again = Do(Req("seen"));
  EXPECT_TRUE(again.result.ok);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.result.detail, "");
}

TEST_F(ScratchpadVerbs, SeenOfAPageBuiltForAnotherPersonChangesNothing) {
  Ready({Line("said:open", "still_open")});
  // The held page was built for "octo", so from here the caller and the page disagree on the
  // person.
  login_ = "someone";
  const scratchpadVerbAnswer a = Do(Req("seen"));
  EXPECT_TRUE(a.result.ok);
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(a.result.detail, "Kesh has not built this repository's scratchpad yet");
  // Looks under the new person's name: a zero time shows that no row was made from the other
  // person's page.
  Result<Time> seen = ScratchpadTables(Reg()).ScratchpadSeen(kRepo, "someone");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(IsZero(*seen));
}

TEST_F(ScratchpadVerbs, AFailedWriteKeepsNoReceiptAndLogsNothing) {
  Ready({Line("said:open", "still_open")});
  // The trigger makes the insert fail inside SQLite, so the verb meets a real database error.
  RegistrySQL("CREATE TRIGGER no_marks BEFORE INSERT ON scratchpad_marks BEGIN SELECT RAISE(ABORT, 'the disk refused'); END");
  // Filled in by hand because Do goes around the command layer.
  journal::Pending p;
  p.command_id = "c1";
  p.client_id = "desk-app";
  p.verb = "scratchpad";
  p.request_hash = "h";
  LogCapture log;
  const scratchpadVerbAnswer a = Do(Req("kept", "said:open"), kAt, &p);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0], "scratchpad: kept on " + kRepo +
                                   ": registry: writing a scratchpad mark: the disk refused");
  EXPECT_FALSE(a.result.ok);
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(a.result.detail, "Kesh could not save that just now, so nothing changed. Try again in a moment.");
  // The receipt shares the mark's transaction, so it must not be held once the insert is refused.
  // A kept receipt would carry a reply claiming success.
  EXPECT_FALSE(p.Held());
  EXPECT_EQ(Logged(), 0u);

  RegistrySQL("DROP TRIGGER no_marks");
  // Uses the same receipt again, which shows that the failed attempt left it fit for another
  // write.
  const scratchpadVerbAnswer ok = Do(Req("kept", "said:open"), kAt, &p);
  ASSERT_TRUE(ok.result.ok) << ok.result.detail;
  ASSERT_TRUE(p.Held());
  // The stored line says ok true although it was arranged before the write, and it carries the
  // command's id, "c1".
  EXPECT_EQ(p.line,
            R"({"type":"scratchpad_result","ok":true,"verb":"kept","repository":")" + kRepo +
                R"(","item":"said:open","detail":"Kept. It leaves the list and is named under Kept this week.","id":"c1"})");
}

TEST_F(ScratchpadVerbs, AMarkMadeWhileAPassReadsShowsOnItsPageAndTheNextTickRuns) {
  Ready();
  ScratchpadState& st = scratchpadStateOf(*e_);
  std::string pinned;
  {
    std::lock_guard lock(st.mu);
    // The hook runs the pin once the pass has done its reads, so the pass can learn of it from the
    // log and not from the marks it read. Do takes mu, so the hook has to be called with mu free.
    st.scratchpadLast.afterReads = [&] {
      pinned = Do(Req("pin", "", "call the bank"), kT0 + 30 * kSecond).result.item;
    };
  }
  std::optional<wire::Snapshot> snap = ScratchpadPass(*e_, kT0 + 30 * kSecond);
  {
    std::lock_guard lock(st.mu);
    // The hook captures locals by reference and must not outlive this test.
    st.scratchpadLast.afterReads = nullptr;
  }
  ASSERT_TRUE(snap);
  ASSERT_FALSE(pinned.empty());
  const wire::ScratchpadSection* s = SectionOf(snap->Get<wire::Scratchpad>()->repositories.at(0), "pinned");
  ASSERT_NE(s, nullptr);
  // Exactly one item: the pin is neither lost nor applied twice.
  ASSERT_EQ(s->items.size(), 1u);
  EXPECT_EQ(s->items[0].id, pinned);
  // The mark came after the pass began: the next tick is not skipped.
  EXPECT_FALSE(scratchpadUnmoved(*e_, kT0 + 40 * kSecond));
}

TEST_F(ScratchpadVerbs, ARepublishAsideMarksTheTopicAndTheStopWaitsForIt) {
  Ready({Line("said:open", "still_open")});
  // Leaves a logged edit waiting, so the republish has a change to publish and Gen can move.
  ASSERT_TRUE(Do(Req("dismiss", "said:open")).changed);
  const uint64_t gen = Held()->Gen;
  scratchpadRepublishAside(*e_, kRepo);
  // Blocks until the thread is done, so the check on Gen below needs no polling.
  scratchpadStopRepublish(*e_);
  EXPECT_GT(Held()->Gen, gen);
  // After the stop nothing starts.
  ASSERT_TRUE(Do(Req("pin", "", "call the bank")).changed);
  // A new edit is waiting here too, so an unchanged Gen means the republish did not run, not that
  // it had nothing to do.
  const uint64_t stopped = Held()->Gen;
  scratchpadRepublishAside(*e_, kRepo);
  scratchpadStopRepublish(*e_);
  EXPECT_EQ(Held()->Gen, stopped);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::verbs_cases
