#include "cli/work/work_show.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/time.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "cli/work/work_sections.h"
#include "topics/work/detail_reads.h"
#include "wire/topics_runs.h"
#include "work/store.h"
#include "work/verbs.h"
#include "work/core/verdicts.h"

namespace kesh::cli {
namespace {

// The one "now" of the in-memory tests. Expected ages are plain differences from it: something
// stamped ShowNow() - 2 * kHour must read "2h ago".
Time ShowNow() { return *ParseRFC3339("2026-08-19T12:00:00Z"); }

// The default age of one hour is why the expected history lines read "1h ago". The payload is
// stored as raw text without being parsed here, which lets a test plant a broken one such as "not
// json".
work::Event ShowEvent(std::string kind, std::string data, Duration ago = kHour) {
  work::Event e;
  e.Kind = std::move(kind);
  e.At = ShowNow() - ago;
  e.Data = json::Raw::Trusted(std::move(data));
  return e;
}

// The baseline is an active task, filed three hours before ShowNow(), with no attempts, events,
// questions or addenda. Several tests lean on those empties to check that a section with nothing
// to say gives an empty string.
work::TaskDetail ShowTask() {
  work::TaskDetail d;
  d.Task.ID = "T-1";
  d.Task.Title = "Tidy the build";
  d.Task.State = "active";
  d.Task.Assignment = "ostra";
  d.Task.Sponsor = "mirel";
  d.Task.CreatedAt = ShowNow() - 3 * kHour;
  return d;
}

wire::Standing ShowStanding(std::string word) {
  wire::Standing s;
  s.word = std::move(word);
  s.line = "the line";
  return s;
}

// The end time follows from the number: attempt 1 ended 9 hours before now and attempt 4 ended 6
// hours before, so a higher number is a later hand-off. This order holds for n below 10.
work::Attempt HandedOff(int n, std::string note, std::string checkpoint = "") {
  work::Attempt a;
  a.N = n;
  a.Outcome = "handed_off";
  a.EndedAt = ShowNow() - (10 - n) * kHour;
  a.Note = std::move(note);
  a.CheckpointPath = std::move(checkpoint);
  return a;
}

// The terminal says a state in words; no name with an underscore is shown.
TEST(WorkShow, StatesAndOutcomesInWords) {
  // Some names have wording of their own, as "active" gives "in hand", while "ready" comes back
  // unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"waiting_for_human", "waiting on you"}, {"active", "in hand"}, {"asked_human", "asked you"},
      {"handed_off", "handed off"},            {"ready", "ready"},    {"in_motion", "in motion"},
  };
  for (const auto& [state, words] : cases) {
    SCOPED_TRACE(state);
    EXPECT_EQ(taskStateWords(state), words);
  }
}

TEST(WorkSections, StandingAndProgress) {
  work::TaskDetail four = ShowTask();
  // Attempt 2 has no note, so its progress line has to fall back to the words for its outcome,
  // "handed off".
  for (int i = 1; i <= 4; ++i) four.Attempts.push_back(HandedOff(i, i == 2 ? "" : "note " + std::to_string(i)));
  four.Attempts[3].CheckpointPath = "/w/cp";
  showStanding alone;
  alone.standing = ShowStanding("in hand");
  alone.why = "the daemon was not running";
  // Repeats the arithmetic of HandedOff to get the time that attempt n should show. The offset is
  // looked up for that very instant, so the expectation holds in whatever time zone the test
  // machine runs.
  const auto stamp = [](int n) {
    const Time t = ShowNow() - (10 - n) * kHour;
    return FormatLayout(t, "2 Jan 15:04", LocalOffset(t));
  };
  {
    const std::string got = standingLines(ShowNow(), alone, four);
    // Progress runs newest first and stops after three hand-offs. With four attempts, 4, 3 and 2
    // are printed and 4 - 3 = 1 is left for the closing count. The checkpoint sits on its own line
    // under the note it belongs to.
    EXPECT_EQ(got, "  in hand · the line\n  (standing from the store alone — the daemon was not running)\n\nProgress\n  " +
                       stamp(4) + "  note 4\n                /w/cp\n  " + stamp(3) + "  note 3\n  " + stamp(2) +
                       "  handed off\n  … 1 hand-off note earlier (--all to show)\n");
  }
  showStanding all = alone;
  all.all = true;
  // Asking for everything brings note 1 back and must also drop the "earlier" count, since nothing
  // is left out.
  EXPECT_NE(standingLines(ShowNow(), all, four).find(stamp(1) + "  note 1\n"), std::string::npos);
  EXPECT_EQ(standingLines(ShowNow(), all, four).find("earlier"), std::string::npos);

  showStanding not_started = alone;
  // The word "not started" suppresses the whole Progress block, even though this task has four
  // attempts to list.
  not_started.standing = ShowStanding("not started");
  EXPECT_EQ(standingLines(ShowNow(), not_started, four),
            "  not started · the line\n  (standing from the store alone — the daemon was not running)\n");
  // Without a standing there is nothing to print, not even the attempts.
  EXPECT_EQ(standingLines(ShowNow(), showStanding{}, four), "");

  // The store's own references when there is no daemon detail.
  work::TaskDetail refs = ShowTask();
  // The references cover three shapes: a pull request with a repository prints "octo/app #7", one
  // without prints the bare "#8", and the issue gets no progress line.
  refs.Refs = {{"pull_request", "octo/app", "7", "", {}}, {"pull_request", "", "8", "", {}}, {"issue", "x", "9", "", {}}};
  EXPECT_EQ(standingLines(ShowNow(), alone, refs),
            "  in hand · the line\n  (standing from the store alone — the daemon was not running)\n\nProgress\n"
            "  PR          octo/app #7\n  PR          #8\n");
}

TEST(WorkSections, DaemonDetailRunAndPullRequests) {
  work::Detail detail;
  work::DetailWorking w;
  w.Run = "run-1";
  w.Agent = "ostra";
  w.Line = "writing the tests";
  work::WorkingETA eta;
  eta.line = "about 20 m";
  w.ETA = eta;
  detail.Working = w;
  work::DetailPR pr;
  // The same pull request comes in twice, here and as an artifact below, with the owner and
  // repository in different letter case. They must meet in one line: the state and checks come
  // from this record, and the "2h" age from the artifact's time.
  pr.URL = "https://github.com/Octo/App/pull/12";
  pr.State = "open";
  pr.Draft = true;
  pr.Checks = "failing";
  detail.PRs = {pr};
  work::DetailArtifact art;
  art.Kind = "pr";
  art.URL = "https://github.com/octo/app/pull/12";
  art.At = ShowNow() - 2 * kHour;
  detail.Artifacts.Items = std::vector<work::DetailArtifact>{art};
  wire::Run run;
  run.id = "run-1";
  // The run supplies the mission and the plan parts, while the estimate and the "Now:" sentence
  // come from the detail's Working record.
  run.lineage.Edit().mission = "Ship the parser";
  wire::RunPlan plan;
  // The four parts cover how a mark and a label are chosen. A "done" state and "stated_not_seen"
  // both get the tick, the part flagged as now gets the filled dot, and one with neither gets the
  // open circle. The part named now has a key but no title, so its key "write" is the label.
  wire::PlanPart done, now, waiting, stated;
  done.title = "read";
  done.state = "done";
  now.key = "write";
  now.now = true;
  waiting.title = "ship";
  stated.title = "said";
  stated.state = "stated_not_seen";
  plan.parts = {done, now, waiting, stated};
  run.plan = plan;

  showStanding s;
  s.standing = ShowStanding("in hand");
  // This start time is the source of the "5m" printed after the estimate on the Build run line.
  s.standing->since = ShowNow() - 5 * kMinute;
  s.detail = detail;
  s.run = run;
  const std::string got = standingLines(ShowNow(), s, ShowTask());
  // The daemon's detail is present and no reason is set, so the line about the store alone must
  // not appear.
  EXPECT_EQ(got.find("store alone"), std::string::npos);
  EXPECT_NE(got.find("\nProgress\n  Build run   Ship the parser  about 20 m · 5m\n"
                     "              Now: writing the tests.\n"
                     "              ✓ read\n              ● write\n              ○ ship\n              ✓ said\n"
                     "  PR          Octo/App #12  draft · checks failed  2h\n"),
            std::string::npos)
      << got;
  // ASCII mode swaps the plan marks and leaves the layout as it was: tick to [x], filled dot to
  // [>], open circle to [ ].
  s.ascii = true;
  EXPECT_NE(standingLines(ShowNow(), s, ShowTask()).find("[x] read\n              [>] write\n              [ ] ship\n"),
            std::string::npos);
}

TEST(WorkSections, PullRequestWords) {
  // A pull request address is shortened to "owner/repo #number" when its host and path fit.
  // Anything else comes back whole, so the reader still has something to open.
  EXPECT_EQ(prTarget("https://github.com/octo/app/pull/3"), "octo/app #3");
  EXPECT_EQ(prTarget("https://example.com/octo/app/merge/3"), "https://example.com/octo/app/merge/3");
  // An empty owner and repository must not be shortened to a bare number.
  EXPECT_EQ(prTarget("https://github.com//pull/3"), "https://github.com//pull/3");
  // The second argument names a further host whose addresses are shortened the same way.
  EXPECT_EQ(prTarget("https://git.corp/octo/app/pull/3", "git.corp"), "octo/app #3");
  struct Case {
    std::string state, checks;
    bool draft;
    // Draft and checks count for an open pull request: a closed one with both set says just
    // "closed". A checks word that isn't known, such as "weird", is dropped rather than shown, and
    // an empty state gives an empty string.
    std::string want;
  } cases[] = {{"open", "failing", true, "draft · checks failed"},
               {"open", "weird", false, "open"},
               {"open", "passing", false, "open · checks passed"},
               {"open", "pending", false, "open · checks running"},
               {"closed", "failing", true, "closed"},
               {"", "", false, ""}};
  for (const Case& c : cases) {
    work::DetailPR pr;
    pr.State = c.state;
    pr.Checks = c.checks;
    pr.Draft = c.draft;
    EXPECT_EQ(prStateWords(pr), c.want) << c.state << " " << c.checks;
  }
}

TEST(WorkSections, HistoryFromEvents) {
  work::TaskDetail d = ShowTask();
  // One mixed list feeds all the renderers below, so each must pick out its own kinds and pass
  // over the rest. The list also carries a second task_created and a payload that is not JSON,
  // which must leave no trace in the output.
  d.Events = {
      ShowEvent("task_created", R"({"origin":"octo","origin_machine":"mac-2","sponsor_mismatch":true,"origin_provenance":"gh"})"),
      ShowEvent("task_created", R"({"origin":"second"})"),
      ShowEvent("rerouted", R"({"from":"ostra","to":"bexa","instruction":"move it","relayed_by":"ses_1","by_agent":"kesh"})"),
      ShowEvent("rerouted", R"({"from":"ostra","to":"bexa","to_repository":"github.com/octo/app","instruction":"x",)"
                            R"("hold_released_for":"ses_9"})"),
      ShowEvent("rerouted", "not json"),
      ShowEvent("amended", R"({"changed":["acceptance"],"instruction":"tighten"})"),
      ShowEvent("amended", R"({"plan":"P-2","step":"build","changed":[],"instruction":"tighten","relayed_by":" "})"),
      ShowEvent("folded", R"({"into":"T-9","via":"cli","instruction":"same","moved":[{"task":"T-4","reason":"circle"},)"
                          R"({"task":"T-5","reason":"survivor"},{"task":"T-6","to":"T-9"}],"listed_blockers":["T-7"]})"),
      ShowEvent("folded", R"({"into":"T-9","via":"agent","relayed_by":"ses_2","by_agent":"mirel","instruction":"dup"})"),
      ShowEvent("folded", R"({"into":"T-9","via":"release","sorted_by":"mirel","reason":"sorted","instruction":"no"})"),
      ShowEvent("folded", R"({"into":"T-9","via":"pager","instruction":"odd"})"),
      ShowEvent("absorbed", R"({"from":["T-3","T-4"]})"),
      ShowEvent("separated", R"({"from":["T-8"],"reason":"different"})"),
      ShowEvent("waits_added", R"({"step":"P-2/build","waits_on":["T-3","P-2/test"],"from_state":"ready",)"
                               R"("to_state":"blocked","hold_released_for":"ses_4"})"),
  };
  // The first task_created event supplies the origin, and the later one saying "second" is
  // ignored. The mismatch sentence sets the task's sponsor, mirel, against the authenticated
  // origin, octo.
  EXPECT_EQ(workOriginLines(d),
            "  authenticated as octo's token, from mac-2 (gh)\n"
            "  MISMATCH — the sponsor recorded is mirel, but the call was authenticated as octo. It was accepted and "
            "recorded; nothing was silently believed.\n");
  // The first event names no repository and gets the short form. The second names a destination
  // repository, so both sides are spelled out and the missing one reads "in no recorded
  // repository". A missing relayed_by becomes "an unnamed session", and the event that is not JSON
  // yields no line.
  EXPECT_EQ(workRerouteLines(ShowNow(), d),
            "  rerouted 1h ago: ostra → bexa, passed on by ses_1 (kesh): \"move it\"\n"
            "  rerouted 1h ago: ostra in no recorded repository → bexa in github.com/octo/app, passed on by an unnamed "
            "session: \"x\"\n"
            "    and released the hold for ses_9; the answer went with the task\n");
  // Missing plan and step give "a plan step no longer named", and an empty changed list gives "its
  // words". A relayed_by of one space counts as blank, just like a missing one.
  EXPECT_EQ(workAmendedLines(ShowNow(), d),
            "  amended 1h ago from a plan step no longer named — done-when line — passed on by an unnamed session: "
            "\"tighten\"\n"
            "  amended 1h ago from P-2/build — its words — passed on by an unnamed session: \"tighten\"\n");
  // The via value picks who is named: the terminal, a session, the release step or the pager. For
  // a release the event's reason is quoted in place of its instruction, so "sorted" appears and
  // "no" does not. In moved, a reason explains a dropped wait, while an entry with a target says
  // where the wait went. The absorbed event tells the same kind of story from the receiving task's
  // side.
  EXPECT_EQ(workFoldLines(ShowNow(), d),
            "  folded into T-9 1h ago, by you, in the terminal: \"same\"\n"
            "    T-4's wait on it was dropped: waiting on T-9 would make a circle\n"
            "    T-5 no longer waits on it\n"
            "    T-6 now waits on T-9\n"
            "    it was waiting on T-7 — listed on T-9, not imposed\n"
            "  folded into T-9 1h ago, by ses_2 (mirel): \"dup\"\n"
            "  folded into T-9 1h ago, by the release step, on mirel's words: \"sorted\"\n"
            "  folded into T-9 1h ago, by you, in the pager: \"odd\"\n"
            "  T-3, T-4 folded into this 1h ago\n");
  EXPECT_EQ(workSeparatedLines(ShowNow(), d), "  filed apart from T-8 1h ago: \"different\"\n");
  // The state the task left is shown in brackets; the to_state value is not printed.
  EXPECT_EQ(workWaitsLines(ShowNow(), d),
            "  waits on T-3, P-2/test since 1h ago, put there by the plan step P-2/build (it was ready)\n"
            "    and the hold for ses_4 was released\n");
}

TEST(WorkSections, BlockersStepsMergesAndSorting) {
  work::TaskDetail d = ShowTask();
  // Tasks and plan steps are mixed on purpose. Plain task ids are gathered on one line first,
  // giving "T-2, T-4", and then each step gets a line of its own.
  d.Task.OpenBlockers = {"T-2", "P-3/design", "T-4", "P-3/bare"};
  // A blocker's title and state are both optional in the output: a blank title drops the brackets
  // and an empty state drops the dash, which leaves just the id for P-3/bare.
  d.Blockers = {{"P-3/design", "in_hand", "step", "Design it", false}, {"P-3/bare", "", "step", " ", false}};
  EXPECT_EQ(workBlockedByLines(d),
            "  blocked by T-2, T-4\n  blocked by P-3/design (Design it) — in_hand\n  blocked by P-3/bare\n");
  work::DetailPlanStep step;
  step.Plan = "P-3";
  step.Key = "build";
  // The spaces around the title check that it is trimmed before it goes in brackets.
  step.PlanTitle = " Parser ";
  EXPECT_EQ(workPlanStepLine(step), "  step P-3/build of plan P-3 (Parser)\n");

  // When a task has been completed more than once, the last completed event in the list decides.
  // With the hand-made one last there is no merge line; after the swap the merge is last and its
  // reason is quoted.
  d.Events = {ShowEvent("completed", R"({"completed_on":"merge","reason":"merged #4"})"),
              ShowEvent("completed", R"({"reason":"done by hand"})")};
  EXPECT_EQ(workCompletedByMergeLine(d), "");
  std::swap(d.Events[0], d.Events[1]);
  EXPECT_EQ(workCompletedByMergeLine(d), "  completed by Kesh on the merge: merged #4\n");

  // A filing and a refusal have different sentences. A folded verdict gives nothing here, as the
  // fold's own line in workFoldLines already names who sorted it, and a missing verdict gives
  // nothing either.
  EXPECT_EQ(workSortedLine(work::SortedBy{"mirel", "filed", "", "fits"}), "  sorted by mirel: filed — «fits»\n");
  EXPECT_EQ(workSortedLine(work::SortedBy{"mirel", "declined", "", "dup"}), "  declined by mirel: «dup»\n");
  EXPECT_EQ(workSortedLine(work::SortedBy{"mirel", "folded", "T-2", "dup"}), "");
  EXPECT_EQ(workSortedLine(std::nullopt), "");
}

TEST(WorkSections, HoldLines) {
  work::TaskDetail held = ShowTask();
  held.Task.State = "ready";
  held.Task.ReservedFor = "ses_7";
  // The start of the hold comes from the answered event whose held_for names the reserved session;
  // that event is two hours old, hence "since 2h ago".
  held.Events = {ShowEvent("answered", R"({"held_for":"ses_7"})", 2 * kHour)};
  EXPECT_EQ(workHoldLines(ShowNow(), held), "  held for ses_7 since 2h ago · released when that session ends\n");
  work::TaskDetail released = ShowTask();
  released.Task.State = "ready";
  // A released hold is told from its event, as ReservedFor is empty by then.
  released.Events = {ShowEvent("hold_released", R"({"session":"ses_7","ended_at":"2026-08-19T11:00:00Z","reason":"it ended"})")};
  const std::string got = workHoldLines(ShowNow(), released);
  // The two ends of the line are compared and the text between them is left open.
  EXPECT_TRUE(got.starts_with("  the hold for ses_7 was released: that session ended")) << got;
  EXPECT_TRUE(got.ends_with(" (it ended)\n")) << got;
  EXPECT_EQ(workHoldLines(ShowNow(), ShowTask()), "");
}

TEST(WorkSections, AddendaAreBoundedNewestFirst) {
  work::TaskDetail d = ShowTask();
  // Twenty-five entries are one more than the renderer prints: the heading counts 25, the closing
  // line says "1 more", so 24 are shown. They share one time stamp, which leaves the id and the
  // place in the list to tell which is newest.
  for (int i = 1; i <= 25; ++i) {
    work::Addendum a;
    a.ID = i;
    a.Kind = i == 25 ? "fold" : i == 24 ? "finding" : "note";
    a.Title = "words " + std::to_string(i);
    // The last three entries cover the ways of naming a source: 25 is a fold and names nobody, 24
    // is a finding with an agent and a session, and 23 is a note whose agent is blank.
    a.ByAgent = i == 23 ? "" : (i == 25 ? "" : "ostra");
    a.BySession = i == 24 ? "ses_4" : "";
    a.DiscoveredFrom = "T-7";
    a.Description = i == 24 ? "line one\nline two" : "";
    a.At = ShowNow() - kHour;
    d.Addenda.push_back(a);
  }
  const std::string got = workAddendaLines(ShowNow(), d);
  EXPECT_TRUE(got.starts_with("\nADDED SINCE IT WAS FILED (25)\n")) << got;
  EXPECT_TRUE(got.ends_with("  1 more — kesh work show T-1\n")) << got;
  // The closing quote and line break belong to the search; without them "words 1" would also match
  // "words 10" to "words 19".
  EXPECT_EQ(got.find("\"words 1\"\n"), std::string::npos) << got;
  // The fold also has DiscoveredFrom set, yet its line must leave out "while working T-7".
  EXPECT_NE(got.find("  \"words 25\"\n        folded in, 1h ago\n"), std::string::npos) << got;
  EXPECT_NE(got.find("  \"words 24\"\n        found by ostra (ses_4), 1h ago, while working T-7\n"
                     "        line one\n        line two\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("  \"words 23\"\n        added by a session with no agent, 1h ago, while working T-7\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(workAddendaLines(ShowNow(), ShowTask()), "");
}

TEST(WorkShow, ToldLines) {
  work::HumanRequest q;
  q.ID = 4;
  q.AnsweredAt = ShowNow();
  outputs::HeldNotice held;
  held.AgentID = "ostra";
  held.Kind = "answer";
  held.QuestionID = 4;
  // The notice carries the question's own id, 4, along with the kind "answer" and the agent's
  // name, which ties it to the question built above.
  held.Created = ShowNow() - kHour;
  held.At = held.Created;
  outputs::HeldNotice old = held;
  // Fifteen days old, one day past the 14 that the expected sentence names.
  old.Created = ShowNow() - 15 * 24 * kHour;
  old.At = old.Created;
  outputs::Notices spent;
  // The same notice is put in both lists, so the row using it shows that a record of having been
  // given wins over one still held.
  spent.Spent = {{outputs::NoticeKey(held), ShowNow() - 2 * kMinute}};
  spent.Held = {held};
  outputs::Notices waiting;
  // A blank notice stands in front of the real one to check that the search goes on past an entry
  // that does not match.
  waiting.Held = {outputs::HeldNotice{}, held};
  outputs::Notices expired;
  expired.Held = {old};
  struct Case {
    std::string name, how, session, why;
    // No value and an empty value mean different things. An empty Notices was read and lacks the
    // notice, so it is "no longer recorded"; no value means the notices could not be read, and the
    // line falls back to "held" with the time stored on the question.
    std::optional<outputs::Notices> notices;
    std::string want;
  } cases[] = {
      {"nobody", "none", "", " ", std::nullopt, "told nobody: no reason was recorded"},
      {"nobody with a reason", "none", "", "ended", std::nullopt, "told nobody: ended"},
      {"socket", "socket", "1a2b3c4d", "", std::nullopt, "told 1a2b3c4d by socket, 2m ago"},
      {"given wins over held", "notice", "ostra", "", spent, "given to ostra's next session 2m ago"},
      {"held", "notice", "ostra", "asleep", waiting, "held for ostra's next session (notice), 2m ago: asleep"},
      {"expired", "notice", "ostra", "", expired, "the notice for ostra's next session has expired (14 days)"},
      {"gone", "notice", "ostra", "", outputs::Notices{},
       "the notice for ostra's next session is no longer recorded (given, or expired after 14 days)"},
      {"unreadable notices", "notice", "ostra", "", std::nullopt, "held for ostra's next session (notice), 2m ago"},
      {"unknown way", "carrier", "x", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q.ToldHow = c.how;
    q.ToldSession = c.session;
    q.ToldWhy = c.why;
    q.ToldAt = ShowNow() - 2 * kMinute;
    EXPECT_EQ(workToldLine("ostra", ShowNow(), c.notices, q), c.want);
  }
  q.ToldHow = "notice";
  q.ToldSession = "ostra";
  q.ToldWhy = "";
  // A blank agent name is replaced by "the agent" in the sentence, even though the question still
  // records ostra as the session told.
  EXPECT_EQ(workToldLine(" ", ShowNow(), outputs::Notices{}, q),
            "the notice for the agent's next session is no longer recorded (given, or expired after 14 days)");
}

TEST(WorkShow, TheWholeTextFromTheStoreAlone) {
  work::TaskDetail d = ShowTask();
  d.Task.CreatedByAgent = "ostra";
  d.Task.Summary = " Builds read quicker. ";
  d.Task.SummaryTier = "derived";
  d.Task.Description = "The whole story.";
  d.Task.Acceptance = "Builds pass.";
  d.Blocking = {"T-5", "T-6"};
  work::Attempt first = HandedOff(1, "halfway", "/w/cp");
  first.Session = "ses_a";
  first.Agent = "ostra";
  work::Attempt live;
  live.N = 2;
  live.Session = "ses_b";
  live.Agent = "ostra";
  // An attempt with no outcome reads "in flight". As its lease ran out a minute ago, a second line
  // says that it has lapsed and waits to be judged.
  live.LeaseExpiresAt = ShowNow() - kMinute;
  live.Kept = 4;
  live.KeptAt = ShowNow() - 3 * kMinute;
  d.Attempts = {first, live};
  work::HumanRequest asked;
  asked.ID = 1;
  asked.Question = "Which \"port\"?";
  asked.AskedBySession = "ses_b";
  asked.AskedAt = ShowNow() - 2 * kHour;
  // The three options cover what can stand under a label: nothing, which prints the sentence about
  // no stated consequence, a consequence, or a document path.
  asked.Options = {{"a", "8080", "", ""}, {"b", "9090", "frees 8080", ""}, {"c", "none", "", "docs/ports.md"}};
  // Naming an option twice prints its "(recommended)" mark twice.
  asked.Recommended = {"a", "a"};
  // Of the prepared fields just the first and last are filled, so "deciding" and "suggested" are
  // printed and the empty ones leave no line behind.
  asked.Prepared = work::QuestionPrepared{"the port", "", "", "8080"};
  asked.PreparedBy = "mirel";
  asked.PreparedReading = 3;
  // The second question starts as a copy and then sheds its preparation and options, so it shares
  // the asker and the asking time but shows a free-text answer.
  work::HumanRequest answered = asked;
  answered.ID = 2;
  answered.Prepared.reset();
  answered.Options = {};
  answered.Recommended = {};
  answered.Kind = "words";
  answered.Answer = "use 8080";
  answered.AnsweredAt = ShowNow() - kHour;
  answered.AnsweredVia = "cli";
  answered.ToldHow = "socket";
  answered.ToldSession = "ses_b";
  answered.ToldAt = ShowNow() - 50 * kMinute;
  d.Questions = {asked, answered};
  showStanding s;
  s.standing = ShowStanding("in hand");
  s.why = "the daemon was not running";
  // Says that the starts were read. With none found the section prints "none"; when this is false,
  // as for the bare task further down, the section is left out altogether.
  s.startsRead = true;
  const std::string got = workShowTextStanding(ShowNow(), std::nullopt, d, s);
  // Clock times are built with the same function the renderer's text is compared against, so the
  // expected string does not depend on the machine's time zone.
  const std::string kept = work::ClockWords(ShowNow() - 3 * kMinute);
  // "in hand" appears twice for different reasons: first as the words for the task's stored state,
  // "active", and then as the word of the standing.
  EXPECT_TRUE(got.starts_with("T-1  Tidy the build\n  Builds read quicker.\n  ↑ summary · derived\n"
                              "  in hand · for ostra · sponsor mirel · created 3h ago by ostra\n"
                              "  in hand · the line\n  (standing from the store alone — the daemon was not running)\n"))
      << got;
  EXPECT_NE(got.find("  blocking T-5, T-6\n\nThe whole story.\n\nDONE WHEN\n  Builds pass.\n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("\nATTEMPTS\n  1  ses_a  ostra  handed off\n        checkpoint: /w/cp\n        halfway\n"
                     "  2  ses_b  ostra  in flight\n        affirmed alive 4× — last at " + kept + "\n"
                     "        lapsed, waiting for the judge — Kesh's daemon has not judged holds on this machine yet\n"
                     "\nSTARTS\n  none\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\nQUESTIONS\n  \"Which \\\"port\\\"?\"\n        asked by ses_b, 2h ago\n"
                     "        prepared by mirel (reading R-3):\n          deciding: the port\n          suggested: 8080\n"
                     "        [a] 8080  (recommended)  (recommended)\n"
                     "              no consequence was stated for this option\n"
                     "        [b] 9090\n              frees 8080\n"
                     "        [c] none\n              docs/ports.md\n"
                     "        UNANSWERED — this task is waiting on you.\n"
                     "        kesh work answer T-1 \"…\"\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("        answered (cli): use 8080\n        told ses_b by socket, 50m ago\n")) << got;

  // Once a judging time is known, the lapsed attempt's line names it instead of saying that no
  // judging has happened yet.
  s.judgedAt = ShowNow() - kHour;
  EXPECT_NE(workShowTextStanding(ShowNow(), std::nullopt, d, s)
                .find("Kesh's daemon last judged holds at " + work::ClockWords(ShowNow() - kHour) + "\n"),
            std::string::npos);
  work::TaskDetail bare = ShowTask();
  s.startsRead = false;
  const std::string plain = workShowTextStanding(ShowNow(), std::nullopt, bare, s);
  EXPECT_EQ(plain.find("ATTEMPTS"), std::string::npos);
  EXPECT_EQ(plain.find("STARTS"), std::string::npos);
  EXPECT_EQ(plain.find("QUESTIONS"), std::string::npos);
}

TEST(WorkShow, Parse) {
  // A repeated flag is accepted and an unknown one refuses the whole command line. A lone "-T"
  // parses instead of being turned away as an unknown flag.
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {{{}, false},
               {{"T-1"}, true},
               {{"T-1", "--ascii", "--all", "--all"}, true},
               {{"T-1", "--json"}, true},
               {{"T-1", "--yaml"}, false},
               {{"-T"}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseWorkShow(c.args).has_value(), c.ok) << c.args.size();
  }
  const auto p = parseWorkShow({"T-1", "--ascii"});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->all);
  EXPECT_TRUE(p->ascii);
  EXPECT_FALSE(p->json);
  EXPECT_TRUE(parseWorkShow({"T-1", "--json"})->json);
  EXPECT_TRUE(parseWorkShow({"T-1", "-json=true"})->json);
  // When a flag is given twice the later value wins, so --json followed by --json=false is off. A
  // value that is not a boolean makes the parse fail rather than fall back to a default.
  EXPECT_FALSE(parseWorkShow({"T-1", "--json", "--json=false"})->json);
  EXPECT_FALSE(parseWorkShow({"T-1", "--json=maybe"}));
}

// Builds one reply as a single line of JSON, with the line break that ends it. Callers that want
// it accepted pass "cli-show-1", the id workDetailFromDaemon puts in its request.
std::string DetailReply(const std::string& request_id, const std::string& task, const std::string& status,
                        const std::optional<work::Detail>& detail) {
  topics::work::WorkDetailResult r;
  r.request_id = request_id;
  r.subject = task;
  r.status = status;
  r.detail = detail;
  return *json::Encode(r) + "\n";
}

TEST(WorkShow, DaemonDetailReplies) {
  using e2e::StandInDaemon;
  work::Detail mine;
  mine.Task.ID = "T-1";
  work::Detail other;
  other.Task.ID = "T-2";
  // A reply with another request id, a heartbeat and a line that is not JSON are passed over and
  // reading goes on. Once the id matches, the subject and the task inside the detail must both be
  // T-1; a mismatch in either ends in "it answered for another task". Any other reply without a
  // usable detail reports its status word, even when that word is "ok".
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool detail;
    std::string reason;
  } cases[] = {
      {"ok after lines that are passed over",
       {"not json\n", DetailReply("other-id", "T-1", "ok", mine), R"({"type":"heartbeat"})" "\n",
        DetailReply("cli-show-1", "T-1", "ok", mine)},
       true, ""},
      {"another task", {DetailReply("cli-show-1", "T-2", "ok", other)}, false,
       "the daemon could not read the task (it answered for another task)"},
      {"a detail about another task", {DetailReply("cli-show-1", "T-1", "ok", other)}, false,
       "the daemon could not read the task (it answered for another task)"},
      {"unsupported", {DetailReply("cli-show-1", "T-1", "unsupported", std::nullopt)}, false,
       "the daemon could not read the task (unsupported)"},
      {"ok without a detail", {DetailReply("cli-show-1", "T-1", "ok", std::nullopt)}, false,
       "the daemon could not read the task (ok)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, StandInDaemon::End::kHold);
    auto [detail, reason] = workDetailFromDaemon(d.path(), "T-1");
    EXPECT_EQ(detail.has_value(), c.detail);
    EXPECT_EQ(reason, c.reason);
    // The request is compared byte for byte, so the order of the keys and the closing line break
    // are part of what is pinned.
    EXPECT_EQ(d.request(), "{\"type\":\"work_detail\",\"request_id\":\"cli-show-1\",\"task\":\"T-1\"}\n");
  }
  // A fresh directory holds no socket, so connecting fails at once; this must read differently
  // from a daemon that connects but stays silent.
  kesh::testing::TempDir none;
  EXPECT_EQ(workDetailFromDaemon(none.path() + "/kesh.sock", "T-1").second, "the daemon was not running");
}

// The one test that waits out the daemon's 5s bound.
TEST(WorkShow, ASilentDaemonIsNoAnswerInTime) {
  e2e::StandInDaemon d({}, e2e::StandInDaemon::End::kHold);
  EXPECT_EQ(workDetailFromDaemon(d.path(), "T-1").second, "the daemon did not answer in time");
}

// Stands in for the store's reader and gives the same ready task whatever id is asked for. It sets
// no Standing, so a standing seen in the test was worked out from the task itself.
class FixedReader final : public detailReader {
 public:
  Result<work::Detail> ReadDetail(const Context&, std::string_view) override {
    work::Detail d;
    d.Task.ID = "T-1";
    d.Task.State = "ready";
    return d;
  }
};

TEST(WorkShow, StandingFromTheStoreCarriesTheReason) {
  work::Detail no_standing;
  no_standing.Task.ID = "T-1";
  // The runs fetch and the detail request each open a connection.
  e2e::StandInDaemonByRequest old([&](const std::string& req) {
    // Both connections reach the same handler, so the request's text tells them apart. Requests
    // other than the detail one get no lines.
    if (req.find("work_detail") != std::string::npos)
      return std::vector<std::string>{DetailReply("cli-show-1", "T-1", "ok", no_standing)};
    return std::vector<std::string>{};
  });
  FixedReader reader;
  workShowBounds quick;
  // The runs request is left unanswered here, so a short bound keeps the test from sitting out the
  // usual wait.
  quick.runs = kSecond;
  showStanding s = showStandingFor(old.path(), &reader, "T-1", quick);
  ASSERT_TRUE(s.standing);
  // The daemon's detail is dropped as a whole along with its missing standing, so that text from
  // the daemon is not mixed into an answer taken from the store.
  EXPECT_FALSE(s.detail);
  EXPECT_EQ(s.why, "this daemon is too old to say where a task stands");
  EXPECT_FALSE(s.standing->word.empty());

  kesh::testing::TempDir none;
  s = showStandingFor(none.path() + "/kesh.sock", &reader, "T-1", quick);
  EXPECT_EQ(s.why, "the daemon was not running");
  // With neither a daemon nor a reader there is no source left, and the standing stays empty
  // instead of being made up.
  s = showStandingFor(none.path() + "/kesh.sock", nullptr, "T-1", quick);
  EXPECT_FALSE(s.standing);
}

// A task filed, claimed, kept alive and handed off through the store's
// own calls.
void PlantHandedOffTask(const e2e::Home& h) {
  ::mkdir(h.state().c_str(), 0700);
  {
    auto s = work::SQLite::Open(h.state() + "/work.db");
    // The ASSERT macros return from the enclosing function, which must therefore return void. On
    // failure they leave this helper, not the test that called it.
    ASSERT_TRUE(s) << s.error().text();
    work::Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = "github.com/octo/app";
    d.BySession = "ses_filer";
    d.IdempotencyKey = "k1";
    auto t = (*s)->Create(Context::Background(), d);
    ASSERT_TRUE(t) << t.error().text();
    // The claim has to come before the heartbeat and the hand-off, and all three name the session
    // ses_worker, whose attempt they open, keep alive and end.
    work::ClaimReq c;
    c.Task = t->ID;
    c.Repository = "github.com/octo/app";
    c.Session = "ses_worker";
    c.Agent = "builder";
    c.Capacity = "available";
    auto claimed = (*s)->Claim(Context::Background(), c);
    ASSERT_TRUE(claimed) << claimed.error().text();
    auto beat = (*s)->Heartbeat(Context::Background(), work::HeartbeatReq{t->ID, "ses_worker", "", {}, {}});
    ASSERT_TRUE(beat) << beat.error().text();
    auto handed = (*s)->Handoff(Context::Background(), work::HandoffReq{t->ID, "ses_worker", "/w/cp", "", "", "halfway"});
    ASSERT_TRUE(handed) << handed.error().text();
    // The store is closed before the command, a separate process, opens the same file.
    ASSERT_TRUE((*s)->core().Close());
  }
}

TEST(WorkShowE2E, OneTaskFromTheStoreWithTheDaemonStopped) {
  e2e::Home h;
  PlantHandedOffTask(h);
  // No daemon is started and no socket is named, so the command must answer from the file and say
  // so. The handed-off task is back to "ready".
  const auto r = h.Kesh({"work", "show", "T-1", "--ascii"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("T-1  Tidy the build\n  Builds will be quicker to read.\n  ready · for builder · "))
      << r.out;
  EXPECT_NE(r.out.find("  (standing from the store alone — the daemon was not running)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nATTEMPTS\n  1  ses_worker  builder  handed off\n        checkpoint: /w/cp\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nSTARTS\n  none\n"), std::string::npos) << r.out;
  // The same task as one JSON document.
  const auto j = h.Kesh({"work", "show", "T-1", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto doc = json::Document::Parse(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ(doc->root().Get("task").Get("id").String(), "T-1");
  EXPECT_EQ(doc->root().Get("task").Get("title").String(), "Tidy the build");
  EXPECT_EQ(doc->root().Get("attempts").size(), 1u) << j.out;

  // A missing task is reported on the error stream with exit code 1, and standard output stays
  // empty so that a script reading it gets nothing.
  const auto missing = h.Kesh({"work", "show", "T-999"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kesh work show: there is no such task — check the id with `kesh work list`.\n");
}

TEST(WorkShowE2E, TheDaemonsStandingAndRunThroughTwoConnections) {
  e2e::Home h;
  PlantHandedOffTask(h);
  work::Detail detail;
  detail.Task.ID = "T-1";
  wire::Standing st;
  st.word = "in hand";
  st.line = "builder is on it";
  // The command runs as its own process on the real clock, so this is measured from Now() and not
  // ShowNow(). The extra five seconds put the age just over three minutes, which leaves room for
  // both runs before "3m" would become "4m".
  st.since = Now() - 3 * kMinute - 5 * kSecond;
  detail.Standing = st;
  work::DetailWorking w;
  w.Run = "run-7";
  w.Line = "wiring the parser";
  work::WorkingETA eta;
  eta.line = "about 10 m";
  w.ETA = eta;
  detail.Working = w;
  wire::Runs runs;
  wire::Run row;
  // The same id as the detail's Working.Run, which links this row of the snapshot to the work the
  // detail describes.
  row.id = "run-7";
  row.lineage.Edit().mission = "Parser in a day";
  wire::RunPlan plan;
  wire::PlanPart a, b, c;
  a.title = "read";
  a.state = "done";
  b.title = "wire";
  b.now = true;
  c.title = "ship";
  plan.parts = {a, b, c};
  row.plan = plan;
  runs.runs = {row};
  // The runs travel inside a snapshot message, under data.runs, and not as a bare list.
  const std::string runs_line =
      R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"runs":)" + *json::Encode(runs) + "}}\n";
  e2e::StandInDaemonByRequest d([&](const std::string& req) {
    // Each run of the command needs two answers: the detail gives the standing and the estimate,
    // and the snapshot gives the mission and the plan parts. The output below needs both.
    if (req.find("work_detail") != std::string::npos)
      return std::vector<std::string>{DetailReply("cli-show-1", "T-1", "ok", detail)};
    if (req.find("\"runs\"") != std::string::npos) return std::vector<std::string>{runs_line};
    return std::vector<std::string>{};
  });
  for (const bool ascii : {false, true}) {
    SCOPED_TRACE(ascii);
    std::vector<std::string> args = {"work", "show", "T-1"};
    if (ascii) args.push_back("--ascii");
    const auto r = h.Kesh(args, "", {"KESH_SOCKET=" + d.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  in hand · builder is on it · since "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("store alone"), std::string::npos) << r.out;
    const std::string marks = ascii ? "[x] read\n              [>] wire\n              [ ] ship\n"
                                    : "✓ read\n              ● wire\n              ○ ship\n";
    EXPECT_NE(r.out.find("\nProgress\n  Build run   Parser in a day  about 10 m · 3m\n"
                         "              Now: wiring the parser.\n              " + marks),
              std::string::npos)
        << r.out;
  }
}

TEST(WorkShowE2E, QuestionsAskedAndAnsweredThroughTheStore) {
  e2e::Home h;
  ::mkdir(h.state().c_str(), 0700);
  {
    auto s = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(s) << s.error().text();
    work::Draft d;
    d.Title = "Pick a port";
    d.Summary = "The server will listen where people expect it.";
    d.Assignment = "builder";
    d.Repository = "github.com/octo/app";
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "q1";
    auto t = (*s)->Create(Context::Background(), d);
    ASSERT_TRUE(t) << t.error().text();
    // Called once before each question, as the same session claims the task again after the first
    // answer before it asks the second.
    auto claim = [&] {
      work::ClaimReq c;
      c.Task = t->ID;
      c.Repository = "github.com/octo/app";
      c.Session = "ses_a";
      c.Agent = "builder";
      c.Capacity = "available";
      auto got = (*s)->Claim(Context::Background(), c);
      ASSERT_TRUE(got) << got.error().text();
    };
    claim();
    work::AskReq ask;
    ask.Task = t->ID;
    ask.Session = "ses_a";
    ask.Question = "Which port?";
    ask.Kind = "one_of";
    ask.Options = {{"a", "8080", "", ""}, {"b", "9090", "frees 8080", ""}};
    ask.Recommended = {"a"};
    auto q = (*s)->AskHuman(Context::Background(), ask);
    ASSERT_TRUE(q) << q.error().text();
    // The answer has both a chosen option and free words. The output joins the option's label and
    // the words, as "8080 — the usual", not the option's key.
    work::AnswerReq ans;
    ans.Task = t->ID;
    ans.Answer = "the usual";
    ans.Via = "cli";
    ans.Options = {"a"};
    auto answered = (*s)->Answer(Context::Background(), ans);
    ASSERT_TRUE(answered) << answered.error().text();
    // How the answer reached the session is recorded separately, against the question's id; the
    // "told ses_a by socket" line comes from this call.
    ASSERT_TRUE((*s)->RecordAnswerTold(Context::Background(), q->ID, work::AnswerTold{"ses_a", "socket", "", {}}));
    claim();
    work::AskReq again;
    // This question has no options and is left without an answer, so it ends with the waiting
    // sentence and the command that would answer it.
    again.Task = t->ID;
    again.Session = "ses_a";
    again.Question = "And the host?";
    auto q2 = (*s)->AskHuman(Context::Background(), again);
    ASSERT_TRUE(q2) << q2.error().text();
    ASSERT_TRUE((*s)->core().Close());
  }
  const auto r = h.Kesh({"work", "show", "T-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nQUESTIONS\n  \"Which port?\"\n        asked by ses_a, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        [a] 8080  (recommended)\n              no consequence was stated for this option\n"
                       "        [b] 9090\n              frees 8080\n        answered (cli): 8080 — the usual\n"
                       "        told ses_a by socket, "),
            std::string::npos)
      << r.out;
  // Questions print in the order they were asked, which puts the open one last, right above the
  // end of the output.
  EXPECT_TRUE(r.out.ends_with("  \"And the host?\"\n        asked by ses_a, 0s ago\n"
                              "        UNANSWERED — this task is waiting on you.\n"
                              "        kesh work answer T-1 \"…\"\n"))
      << r.out;
}

TEST(WorkShowE2E, AForeignStoreIsASentenceNotACrash) {
  e2e::Home h;
  ::mkdir(h.state().c_str(), 0700);
  // Plain words where the database should be make the store unreadable. The command has to end
  // with exit code 1 and a message under its own name; the rest of the wording is left open.
  testing::WriteFile(h.state() + "/work.db", "this is not a database, only words\n");
  const auto r = h.Kesh({"work", "show", "T-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh work show: ")) << r.err;
}

}  // namespace
}  // namespace kesh::cli
