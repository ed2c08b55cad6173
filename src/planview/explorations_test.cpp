// The explorations topic's rules on views made in the test: notes, order,
// lines, hand-off, headers, askers and the detail's events.
#include "planview/explorations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"

namespace kesh::planview {
namespace {

// Anchors the times of these tests, which build views by hand and compare the rows, headers and
// detail made from them, with no store involved. It is 10:00 UTC, and the hours added to it reach
// 16:00 at most, so lines made in UTC keep saying "3 Nov". Most tests start from ExplView, set the
// few fields their rule reads, and then call the topic, row or detail function directly.
const Time kExplDay = FromCivil(2026, 11, 3, 10, 0);

// A bare view: no rounds, document, poster, question or plans, and its opening as the only time.
// StateWord takes the state as given, while the stored state turns "planned" into "handed", as the
// two words differ only in the view.
work::ExplorationView ExplView(const std::string& id, const std::string& state, Time created = kExplDay) {
  work::ExplorationView v;
  v.Exploration.ID = id;
  v.Exploration.Title = "idea " + id;
  v.Exploration.Repository = "remote:github.com/acme/shop";
  v.Exploration.State = state == "planned" ? "handed" : state;
  v.Exploration.CreatedAt = created;
  v.StateWord = state;
  return v;
}

std::string ExplJSON(const wire::Explorations& t) {
  Result<std::string> s = json::Encode(t);
  // An encoding error comes back as its text, so it shows up in the failed comparison instead of
  // ending the test.
  return s ? *s : s.error().text();
}

TEST(ExplorationsTopic, NotesStandAlone) {
  explorationsInputs none;
  // Not read, read with a note, and read but empty must stay distinguishable. The first two write
  // the note and leave out both lists; the third writes an empty note with both lists as [].
  EXPECT_EQ(ExplJSON(explorationsTopic(none)), R"({"note":"the explorations have not been read yet."})");
  explorationRead remote{.note = "explorations live on a Mac's own work store in this version."};
  explorationsInputs in{.read = &remote};
  EXPECT_EQ(ExplJSON(explorationsTopic(in)), R"({"note":"explorations live on a Mac's own work store in this version."})");
  explorationRead empty;
  in.read = &empty;
  EXPECT_EQ(ExplJSON(explorationsTopic(in)), R"({"note":"","explorations":[],"headers":[]})");
}

TEST(ExplorationsTopic, OpenComesFirstAndEqualTimesKeepTheStoresOrder) {
  explorationRead r;
  r.views.push_back(ExplView("E-1", "handed", kExplDay));
  r.views.push_back(ExplView("E-2", "open", kExplDay - 30 * 24 * kHour));
  r.views.push_back(ExplView("E-3", "shelved", kExplDay));
  r.views.push_back(ExplView("E-4", "open", kExplDay - 40 * 24 * kHour));
  r.views.push_back(ExplView("E-5", "open", kExplDay - 40 * 24 * kHour));
  r.views.push_back(ExplView("E-6", "planned", kExplDay));
  // Touched by its last round, not its opening.
  r.views.push_back(ExplView("E-7", "open", kExplDay - 50 * 24 * kHour));
  r.views.back().LastRoundAt = kExplDay - 35 * 24 * kHour;
  explorationsInputs in{.read = &r};
  wire::Explorations t = explorationsTopic(in);
  std::vector<std::string> ids;
  for (const auto& row : *t.explorations) ids.push_back(row.id);
  // Groups come first: open, handed, planned, shelved. Among the open ones the last touch counts,
  // in days before kExplDay: E-2 at 30, E-7 at 35 by its last round although opened at 50, then
  // E-4 and E-5, tied at 40 and left in the store's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"E-2", "E-7", "E-4", "E-5", "E-1", "E-6", "E-3"}));
}

TEST(ExplorationsTopic, LiveNeedsThePredicateAndAnUnendedRoundOfThatSession) {
  work::ExplorationView v = ExplView("E-1", "open");
  v.RoundsTotal = 2;
  // Both rounds belong to ses_b, so the session alone cannot tell which one is live. Round 1 gets
  // an end below, which leaves round 2.
  v.Live = "ses_b";
  v.Rounds = {{.N = 1, .Session = "ses_b", .StartedAt = kExplDay},
              {.N = 2, .Session = "ses_b", .StartedAt = kExplDay + kHour}};
  v.Rounds[0].EndedAt = kExplDay + kMinute;
  struct Case {
    std::string name;
    SessionLiveFn live;
    bool want;
  } cases[] = {
      {"no predicate", nullptr, false},
      {"predicate false", [](const std::string&) { return false; }, false},
      {"live", [](const std::string& s) { return s == "ses_b"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ExplorationRow row = explorationRowOf(v, {.live = c.live});
    ASSERT_EQ(row.live.has_value(), c.want);
    if (!c.want) {
      // With nothing live and no document in the view there is no document entry at all; the "Not
      // written yet" line needs a round in progress.
      EXPECT_FALSE(row.document);
      EXPECT_EQ(row.poster->line, "No poster yet. Drawn at the next round.");
      EXPECT_EQ(row.idle, "Nothing waits on you.");
      continue;
    }
    EXPECT_EQ(row.live->round, 2);
    // The live time is the start of round 2, not that of the session's first round.
    EXPECT_EQ(row.live->since, kExplDay + kHour);
    EXPECT_EQ(row.document->line, "Not written yet. Round 2 is in progress.");
    EXPECT_EQ(row.poster->line, "No poster yet. Drawn when round 2 is done.");
    EXPECT_EQ(row.idle, "A round is in progress.");
  }
}

TEST(ExplorationsTopic, HandedAndPlannedLines) {
  auto mirelIn = [](std::string_view repo) {
    return repo == "remote:github.com/acme/own" ? std::string("kesh-mirel") : std::string("mirel");
  };
  wire::PlanRow p4{.id = "P-4", .title = "Team page plan", .state = "stopped"};
  wire::PlanRow p5{.id = "P-5", .title = "Shop plan", .state = "in_motion"};
  // The map holds pointers, so p4 and p5 must outlive the rows built below. P-9 is left out on
  // purpose, to show a planned exploration falling back to the bare plan id.
  const std::map<std::string, const wire::PlanRow*, std::less<>> plans{{"P-4", &p4}, {"P-5", &p5}};
  struct Case {
    std::string name, state, repo, plan;
    bool handedAt;
    std::string stateLine, handedLine;
  } cases[] = {
      {"handed, plan stopped", "handed", "remote:github.com/acme/shop", "P-4", true,
       "handed · P-4 stopped — a new plan can be made from it",
       "Handed to mirel on 3 Nov. P-4 stopped — a new plan can be made from it."},
      {"handed, own mirel", "handed", "remote:github.com/acme/own", "", true, "handed 3 Nov · next: run kesh-mirel",
       "Handed to mirel on 3 Nov. Next: run kesh-mirel and give it the plan document."},
      {"handed, no time", "handed", "remote:github.com/acme/shop", "", false, "handed · next: run mirel",
       "Handed to mirel. Next: run mirel and give it the plan document."},
      {"planned, known", "planned", "remote:github.com/acme/shop", "P-5", true, "planned · P-5 in motion",
       "Planned: P-5, in motion."},
      {"planned, not in the plans", "planned", "remote:github.com/acme/shop", "P-9", true, "planned · P-9",
       "Planned: P-9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work::ExplorationView v = ExplView("E-2", c.state);
    v.Exploration.Repository = c.repo;
    v.Exploration.HandoffRef = " docs/plan.md ";
    v.Exploration.HandWords = " go for it ";
    // Once a plan is named, the short handed line drops the day and the long one keeps it. Without
    // a time both leave the day out rather than print an empty one.
    if (c.handedAt) v.Exploration.HandedAt = kExplDay;
    if (!c.plan.empty()) v.Plans = {c.plan};
    wire::ExplorationRow row = explorationRowOf(v, {.plans = &plans, .mirelIn = mirelIn});
    EXPECT_EQ(row.state_line, c.stateLine);
    ASSERT_TRUE(row.handed);
    // "Handed to mirel" stays the same for every repository; only the name after "run" follows the
    // lookup, as in "run kesh-mirel".
    EXPECT_EQ(row.handed->line, c.handedLine);
    EXPECT_EQ(row.handed->ref, "docs/plan.md");
    EXPECT_EQ(row.hand_words, "go for it");
    // An exploration with a hand-off has no idle text of its own: it repeats the handed line.
    EXPECT_EQ(row.idle, c.handedLine);
    EXPECT_EQ(row.poster->line, "No poster yet.");
    EXPECT_EQ(row.handed_at.has_value(), c.handedAt);
  }
  // Without the mirel lookup the phrase is the plain name.
  work::ExplorationView v = ExplView("E-3", "handed");
  // The lookup above would answer "kesh-mirel" for this repository, so "mirel" here shows the
  // fallback and not a looked-up name.
  v.Exploration.Repository = "remote:github.com/acme/own";
  EXPECT_EQ(explorationRowOf(v, {}).state_line, "handed · next: run mirel");
}

TEST(ExplorationsTopic, ShelvedLines) {
  struct Case {
    std::optional<Time> at;
    std::string words, shortLine, longLine;
  } cases[] = {
      {kExplDay, " not now ", "shelved 3 Nov · 'not now'", "Shelved on 3 Nov: 'not now'."},
      {kExplDay, "", "shelved 3 Nov", "Shelved on 3 Nov."},
      {std::nullopt, "later", "shelved · 'later'", "Shelved: 'later'."},
  };
  // Each part brings its own separator, so a missing one leaves no stray dot or colon: no words
  // gives "shelved 3 Nov", no time gives "shelved · 'later'". The words are trimmed before they
  // are quoted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortLine);
    work::ExplorationView v = ExplView("E-1", "shelved");
    v.Exploration.ShelvedAt = c.at;
    v.Exploration.ShelveWords = c.words;
    wire::ExplorationRow row = explorationRowOf(v, {});
    EXPECT_EQ(row.state_line, c.shortLine);
    EXPECT_EQ(row.idle, c.longLine);
    EXPECT_EQ(row.poster->line, "No poster yet.");
    EXPECT_FALSE(row.handed);
  }
}

TEST(ExplorationsTopic, WaitingNeedsTheUnansweredQuestionItNames) {
  work::ExplorationView v = ExplView("E-3", "open");
  v.RoundsTotal = 2;
  v.LastRoundAt = kExplDay + kHour;
  // Request 7 is the tie to the stored question: the row waits only while RoundQuestion has that
  // same ID and no answer.
  v.Waiting = work::ExplorationWaiting{.Request = 7, .Round = 2, .AskedBy = "the daemon's scan"};
  work::HumanRequest q;
  q.ID = 7;
  q.StepPlan = "E-3";
  q.StepKey = "round-2";
  q.AskedBySession = "the daemon's scan";
  q.AskedAt = kExplDay + 2 * kHour;
  v.RoundQuestion = q;
  // Records what the callback was given, to check that it is the same step text the row shows.
  std::string asked_step;
  RoundQuestionFn question = [&](const work::HumanRequest& h, std::string_view step) {
    asked_step = std::string(step);
    return wire::Question{.id = "q-" + std::to_string(h.ID), .step = std::string(step)};
  };
  wire::ExplorationRow row = explorationRowOf(v, {.question = question});
  ASSERT_TRUE(row.waiting_on);
  EXPECT_EQ(row.waiting_on->step, "E-3/round-2");
  // Waiting counts from when the question was asked, 12:00, and not from the last round at 11:00.
  EXPECT_EQ(row.waiting_on->since, kExplDay + 2 * kHour);
  EXPECT_EQ(row.waiting_on->asked_by, "kesh");
  EXPECT_EQ(row.waiting_on->question->id, "q-7");
  EXPECT_EQ(asked_step, "E-3/round-2");
  EXPECT_EQ(row.lead, "Round 2 ended. Go on, shelve it, or hand it to mirel?");
  // While something waits the lead speaks for the row, so the idle text is empty.
  EXPECT_EQ(row.idle, "");
  // The view's Rounds list is empty here: the count comes from RoundsTotal and the day from
  // LastRoundAt.
  EXPECT_EQ(row.state_line, "open · 2 rounds · last round 3 Nov");
  EXPECT_EQ(row.trail, "open · 2 rounds · 3 Nov");
  EXPECT_EQ(row.trail_short, "open · 3 Nov");

  // Each copy below changes one field of the waiting view, so a failure names the condition that
  // broke. Here the question's ID 8 no longer matches Request 7.
  work::ExplorationView other = v;
  other.RoundQuestion->ID = 8;
  EXPECT_FALSE(explorationRowOf(other, {}).waiting_on);
  work::ExplorationView answered = v;
  answered.RoundQuestion->AnsweredAt = kExplDay + 3 * kHour;
  EXPECT_FALSE(explorationRowOf(answered, {}).waiting_on);
  work::ExplorationView shelved = v;
  // Only the view's word changes and the stored state stays "open", which shows that StateWord
  // decides.
  shelved.StateWord = "shelved";
  EXPECT_FALSE(explorationRowOf(shelved, {}).waiting_on);
  // Without a question maker the step still waits, with no question.
  row = explorationRowOf(v, {});
  ASSERT_TRUE(row.waiting_on);
  EXPECT_FALSE(row.waiting_on->question);
}

TEST(ExplorationsTopic, AskersAndActors) {
  struct Case {
    std::string in, asker, actor;
  } cases[] = {
      {"the daemon's scan", "kesh", "kesh"},   {"the daemon's forge poll", "kesh", "kesh"},
      {"an unbound session", "", ""},          {" ses_a ", "ses_a", "ses_a"},
      {"cli", "cli", "owner"},                 {"app", "app", "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The two functions part ways only for "cli" and "app": the asker keeps the word, the actor
    // becomes "owner". Both trim the text, turn the daemon's phrases into "kesh" and give "" for
    // an unbound session.
    EXPECT_EQ(explorationAsker(c.in), c.asker);
    EXPECT_EQ(explorationActor(c.in), c.actor);
  }
}

TEST(ExplorationsTopic, HeadersCountPerScopeInDefinitionOrder) {
  explorationRead r;
  const std::string shop = "remote:github.com/acme/shop", blog = "remote:github.com/acme/blog";
  r.views.push_back(ExplView("E-1", "open"));
  r.views.back().Waiting = work::ExplorationWaiting{.Request = 1, .Round = 1};
  // The same number as Request above; without that match the exploration would not count as
  // waiting.
  r.views.back().RoundQuestion = work::HumanRequest{.ID = 1};
  r.views.push_back(ExplView("E-2", "open"));
  r.views.push_back(ExplView("E-3", "shelved"));
  r.views.push_back(ExplView("E-4", "handed"));
  r.views.back().Exploration.Repository = blog;
  explorationsInputs in{.read = &r};
  // Five scopes but four headers: no exploration lands in "loose", and a scope with no rows gets
  // no header.
  in.places.scopes = {"machine", "ws-acme", shop, blog, "loose"};
  in.places.of = [&](std::string_view repo) {
    // The shop key is returned twice to show that a row counts once per scope: its header still
    // says "2 open", not 4.
    if (repo == shop) return std::vector<std::string>{"machine", "ws-acme", shop, shop};
    return std::vector<std::string>{"machine", blog};
  };
  wire::Explorations t = explorationsTopic(in);
  // Stops the test on a wrong count, since the checks below index into the list.
  ASSERT_EQ(t.headers.size(), 4u);
  EXPECT_EQ(t.headers[0].scope, "machine");
  // "machine" receives all four explorations; zero counts are left out of a line, which is why the
  // shop's below has no "handed" part.
  EXPECT_EQ(t.headers[0].line, "2 open · 1 handed · 1 shelved");
  EXPECT_EQ(t.headers[0].lead, "1 waits on you.");
  EXPECT_EQ(t.headers[2].scope, shop);
  EXPECT_EQ(t.headers[2].line, "2 open · 1 shelved");
  EXPECT_EQ(t.headers[2].lead, "1 waits on you.");
  EXPECT_EQ(t.headers[3].scope, blog);
  EXPECT_EQ(t.headers[3].line, "1 handed");
  EXPECT_EQ(t.headers[3].lead, "Nothing waits on you.");
  EXPECT_EQ(explorationsLead(3), "3 wait on you.");
  // With every count at zero no part is left, and the line is empty.
  EXPECT_EQ(explorationCountsLine({}), "");
  // No places: no headers.
  in.places = {};
  EXPECT_TRUE(explorationsTopic(in).headers.empty());
}

TEST(ExplorationsTopic, RowsCarryTheirHashLastAndEmptySessions) {
  work::ExplorationView v = ExplView("E-1", "open");
  v.Exploration.Question = "  Should we?  ";
  wire::ExplorationRow row = explorationRowOf(v, {});
  EXPECT_EQ(row.question, "Should we?");
  EXPECT_EQ(row.state_line, "open · no round yet");
  // No round has happened, so the day in the trail can only be that of the opening, the one time
  // this view carries.
  EXPECT_EQ(row.trail, "open · no round yet · 3 Nov");
  EXPECT_EQ(row.hash.size(), 64u);
  Result<std::string> js = json::Encode(row);
  ASSERT_TRUE(js);
  // The closing brace right after the hash proves it is the last key, and the [] proves that an
  // empty session list is written rather than dropped.
  EXPECT_NE(js->find(R"("sessions":[],"hash":")" + row.hash + "\"}"), std::string::npos) << *js;
  wire::ExplorationRow moved = explorationRowOf(v, {.loc = TimeZone::UTC()});
  // Equal content gives an equal hash: naming UTC outright changes nothing, as it is the default
  // zone. A new title below must change it.
  EXPECT_EQ(moved.hash, row.hash);
  v.Exploration.Title = "another";
  EXPECT_NE(explorationRowOf(v, {}).hash, row.hash);
}

TEST(ExplorationDetail, EventsReadTheirDataNewestFirst) {
  // Makes an event whose data is decoded from JSON text, so the values keep their JSON types; the
  // cases below depend on number and string being told apart.
  auto ev = [](std::string kind, std::string actor, std::string data) {
    work::ExplorationEvent e;
    e.Kind = std::move(kind);
    e.Actor = std::move(actor);
    e.At = kExplDay;
    Result<std::map<std::string, json::Raw>> m = json::Decode<std::map<std::string, json::Raw>>(data);
    EXPECT_TRUE(m) << data;
    if (m) e.Data = *m;
    return e;
  };
  std::vector<work::ExplorationEvent> events = {
      ev("answered", "the daemon's forge poll", R"({"via":" event ","key":"round-2-pr","words":"merged it","round":2})"),
      ev("answered", "ses_a", R"({"via":"event","key":"round-2","words":"","answer":"go on","round":2.9})"),
      ev("answered", "cli", R"({"via":"cli","key":"round-2","answer":" go on ","round":"2"})"),
      ev("shelved", "app", R"({"words":"  ","answer":"not now"})"),
      ev("round_started", "an unbound session", R"({"round":3})"),
  };
  // All five events carry the same time, so it is their position in the list that gets reversed:
  // got[0] is the last one made above and got[4] the first.
  std::vector<wire::ExplorationEvent> got = explorationEvents(events);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, "round_started");
  EXPECT_EQ(got[0].actor, "");
  EXPECT_EQ(got[0].round, 3);
  EXPECT_EQ(got[1].actor, "owner");
  // The words are blank once trimmed, so the answer takes their place.
  EXPECT_EQ(got[1].words, "not now");
  EXPECT_EQ(got[2].actor, "owner");
  EXPECT_EQ(got[2].words, "go on");
  // The round is the string "2" here; only a JSON number counts, and anything else reads as 0.
  EXPECT_EQ(got[2].round, 0);
  EXPECT_EQ(got[3].kind, "answered");
  EXPECT_EQ(got[3].words, "");  // via "event": only its words
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(got[3].round, 2);
  // An "answered" event that came via "event" on a key ending in "-pr" is shown as a merge. The
  // via text is trimmed before it is compared, and the words "merged it" are not passed on.
  EXPECT_EQ(got[4].kind, "merged");
  EXPECT_EQ(got[4].actor, "kesh");
  EXPECT_EQ(got[4].words, "");
}

TEST(ExplorationDetail, RoundsNewestFirstWithTheirMergeAndQuestion) {
  work::ExplorationView v = ExplView("E-1", "open");
  v.Rounds = {{.N = 1, .Session = "s1", .StartedAt = kExplDay, .Stated = " first ", .PRURL = "https://x/pull/1"},
              {.N = 2, .Session = "s1", .StartedAt = kExplDay + kHour, .PRURL = " https://x/pull/2 "},
              {.N = 3, .Session = "s2", .StartedAt = kExplDay + 2 * kHour}};
  v.Rounds[0].EndedAt = kExplDay + kMinute;
  v.PullRequests = {{.Round = 1, .URL = "https://x/pull/1", .Merged = true, .MergedAt = kExplDay + 5 * kHour},
                    // Trimmed, the stored address would match; only the exact one counts.
                    {.Round = 2, .URL = "https://x/pull/2", .Merged = true, .MergedAt = kExplDay + 6 * kHour}};
  v.Research = {{.Round = 1, .Topic = "rivals", .Ref = "docs/r.md", .At = kExplDay}};
  // The step key ties the question to round 2; the plan and key joined give the step
  // "E-1/round-2".
  v.RoundQuestion = work::HumanRequest{.ID = 4, .StepPlan = "E-1", .StepKey = "round-2"};
  RoundQuestionFn question = [](const work::HumanRequest& h, std::string_view step) {
    return wire::Question{.id = "q-" + std::to_string(h.ID), .step = std::string(step)};
  };
  std::vector<wire::ExplorationRound> r = explorationRounds(v, question);
  ASSERT_EQ(r.size(), 3u);
  // Newest first turns the indexes around: r[0] is round 3, r[1] round 2 and r[2] round 1.
  EXPECT_EQ(r[0].n, 3);
  EXPECT_FALSE(r[0].pull_request);
  EXPECT_FALSE(r[0].question);
  EXPECT_FALSE(r[0].ended_at);
  EXPECT_TRUE(r[0].research.empty());
  EXPECT_EQ(r[1].pull_request->url, "https://x/pull/2");
  EXPECT_FALSE(r[1].pull_request->merged);
  ASSERT_TRUE(r[1].question);
  EXPECT_EQ(r[1].question->step, "E-1/round-2");
  EXPECT_TRUE(r[2].pull_request->merged);
  // The merge time comes from the view's pull request entry, as the round itself holds only the
  // address.
  EXPECT_EQ(r[2].pull_request->merged_at, kExplDay + 5 * kHour);
  EXPECT_EQ(r[2].stated, "first");
  // Research is handed out by round number, so the single entry shows on round 1 and not on round
  // 3.
  ASSERT_EQ(r[2].research.size(), 1u);
  EXPECT_FALSE(r[2].question);
  // A pull-request question shows on no round.
  v.RoundQuestion->StepKey = "round-2-pr";
  for (const auto& round : explorationRounds(v, question)) EXPECT_FALSE(round.question) << round.n;

  // No row and no mirel lookup are given, so the detail has to build its own row and still encode.
  wire::ExplorationDetail d = explorationDetailOf(v, nullptr, TimeZone::UTC(), nullptr, question);
  Result<std::string> js = json::Encode(d);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find(R"("research":[])"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("events":[])"), std::string::npos) << *js;
}

TEST(ExplorationsTopic, CountWordAndDay) {
  EXPECT_EQ(countWord(1, "round", "rounds"), "1 round");
  EXPECT_EQ(countWord(4, "round", "rounds"), "4 rounds");
  // Zero takes the plural; only exactly one is singular.
  EXPECT_EQ(countWord(0, "round", "rounds"), "0 rounds");
  // Late on 3 Nov in UTC is already 4 Nov further east.
  Result<TimeZone> tokyo = TimeZone::Load("Asia/Tokyo");
  // Stops here if the zone cannot be loaded, because *tokyo is read below.
  ASSERT_TRUE(tokyo) << tokyo.error().text();
  EXPECT_EQ(planDay(FromCivil(2026, 11, 3, 20, 0), TimeZone::UTC()), "3 Nov");
  // Tokyo is nine hours ahead of UTC, so 20:00 on the 3rd is 05:00 on the 4th there.
  EXPECT_EQ(planDay(FromCivil(2026, 11, 3, 20, 0), *tokyo), "4 Nov");
}

}  // namespace
}  // namespace kesh::planview
