/*
 * Checks the team page at its two outputs: the JSON that is sent and the steady key that tells
 * whether the page changed. PageJSON and Key turn a page into those texts, and several tests build
 * SmallTeamPage twice, edit one or both, and compare. An edit that only ages the page must alter
 * the JSON and leave the key alone, while an edit to what the page says moves both. BlankedByHand
 * spells out the key's rule on a plain copy, and the hash that ends the key is held against it.
 * The last test covers PlanStepsWaitingOnYou, which gathers plan steps from the teams' waiting
 * rows.
 */
#include "wire/topics_team.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_read.h"
#include "wire/snapshot.h"
#include "wire/testing/team_page.h"

namespace kesh::wire {
namespace topics_team_tests {
namespace {

using testing::SmallTeamPage;

// Encodes through TopicValue, the same way the publisher's value is read. A failure is recorded
// with EXPECT, as ASSERT cannot be used in a function that returns a value, and the caller then
// goes on with an empty string.
std::string PageJSON(const TeamTopic& t) {
  Result<std::string> s = TopicValue::Of(t).JSON();
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

std::string Key(const TeamTopic& t) {
  Result<std::string> s = t.SteadyKey();
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

std::string Indented(std::string_view compact) {
  std::string out;
  EXPECT_TRUE(json::Indent(out, compact, "", "  "));
  return out;
}

TEST(TeamTopic, SmallPageMatchesTheGoldenJSON) {
  Result<std::string> golden =
      ReadFileBounded(std::string(KESH_WIRE_TESTDATA) + "/team_page.json", 1 << 20);
  ASSERT_TRUE(golden) << golden.error().text();
  std::string want;
  // The golden file is kept indented for reading, so its whitespace is taken out before the
  // comparison; member order and values still have to match exactly.
  ASSERT_TRUE(json::Compact(want, *golden));
  const std::string got = PageJSON(SmallTeamPage());
  EXPECT_EQ(got, want);
  // Reached only after a mismatch: the indented texts are compared so that the failure shows the
  // lines that differ instead of two long single lines. The golden file ends with a newline, which
  // Indented does not add.
  if (got != want) {
    EXPECT_EQ(Indented(got) + "\n", *golden);
  }
}

TEST(TeamTopic, InMemoryMembersNeverReachTheJSON) {
  TeamTopic t = SmallTeamPage();
  TeamPerson& bob = t.teams[0].people[1];
  // Each planted value is unlike the others, so a hit in the loop below names the member that
  // leaked.
  bob.root_tasks[0].from = "from-mac-zz";
  bob.agents[0].machine = "agent-mac-zz";
  bob.questions[0].machine = "question-mac-zz";
  bob.completed[0].mac = "completed-name-zz";
  bob.completed[0].machine = "completed-mac-zz";
  const std::string got = PageJSON(t);
  // The last entry is a member name in its quotes: it catches a from that is written with an empty
  // value, which the planted values would miss.
  for (const char* s : {"from-mac-zz", "agent-mac-zz", "question-mac-zz", "completed-name-zz",
                        "completed-mac-zz", "\"from\""}) {
    EXPECT_EQ(got.find(s), std::string::npos) << s;
  }
  // Nor do they move the key.
  EXPECT_EQ(Key(t), Key(SmallTeamPage()));
}

TEST(TeamTopic, ReadsBackWhatItWrites) {
  TeamTopic t = SmallTeamPage();
  Result<TeamTopic> back = json::Decode<TeamTopic>(PageJSON(t));
  ASSERT_TRUE(back) << back.error().text();
  // What stays in memory is not read back.
  TeamPerson& bob = t.teams[0].people[1];
  // The expected page is cleared by hand, since the decoded one has these members empty. The work
  // listed under a workspace view holds the same kind of rows and needs it too.
  bob.root_tasks[0].from.clear();
  bob.agents[0].machine.clear();
  bob.questions[0].machine.clear();
  bob.completed[0].mac.clear();
  bob.completed[0].machine.clear();
  t.teams[0].by_workspace["ws_parser"].their_work["bob"][0].from.clear();
  // Compared as values and again as text, so a member that reads back equal but is written
  // differently is caught as well.
  EXPECT_TRUE(*back == t);
  EXPECT_EQ(PageJSON(*back), PageJSON(t));
}

// A row's overview and plan fold are held apart from it but written and
// read as the optionals they stand for: left out when absent, read back
// present or absent.
TEST(TeamTopic, APersonsOverviewAndPlanFoldAreOptionalOnTheWire) {
  struct Case {
    const char* name;
    bool overview;
    bool fold;
  };
  // All four combinations are run, so neither member can depend on the other being there.
  for (const Case& c : {Case{"neither", false, false}, Case{"an overview", true, false},
                        Case{"a plan fold", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    TeamPerson p;
    p.login = "bob";
    if (c.overview) p.overview = TeamOverview{"Bob lexes.", "written", 2, 60};
    if (c.fold) p.plans_more = PlanFold{3, "3 more of Bob's plans", "", "fold"};
    Result<std::string> got = json::Encode(p);
    ASSERT_TRUE(got) << got.error().text();
    // The quotes in the pattern match the member name and not the word inside a sentence.
    // Comparing with the flag checks both directions: written when set, left out when not.
    EXPECT_EQ(got->find("\"overview\"") != std::string::npos, c.overview);
    EXPECT_EQ(got->find("\"plans_more\"") != std::string::npos, c.fold);
    Result<TeamPerson> back = json::Decode<TeamPerson>(*got);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == p);
    EXPECT_EQ(back->overview.has_value(), c.overview);
    EXPECT_EQ(back->plans_more.has_value(), c.fold);
  }
  // An explicit null reads as absent.
  Result<TeamPerson> nulls = json::Decode<TeamPerson>(R"({"login":"bob","overview":null,"plans_more":null})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_FALSE(nulls->overview.has_value());
  EXPECT_FALSE(nulls->plans_more.has_value());
}

// The whole text is compared, which fixes the member order too. Unset times are written as null
// and the two lists as [], while the unset candidates and login leave no member at all.
TEST(TeamTopic, EmptyPageWritesEmptyListsForTeamsAndInvites) {
  TeamTopic t;
  t.mode = "signed_out";
  t.service.sentence = "sign in with GitHub to see your team";
  EXPECT_EQ(PageJSON(t),
            R"({"at":null,"mode":"signed_out","me":{"login":"","name":"","provenance":""},)"
            R"("service":{"host":"","reachable":false,"since":null,)"
            R"("sentence":"sign in with GitHub to see your team"},"selected":"",)"
            R"("teams":[],"invites":[]})");
}

TEST(TeamTopic, IsSteadyAndTakesHeartbeats) {
  TopicValue v = TopicValue::Of(SmallTeamPage());
  EXPECT_EQ(v.topic(), "team");
  EXPECT_TRUE(v.Steady());
  EXPECT_TRUE(v.TakesHeartbeats());
  Result<std::string> key = v.ChangeKey();
  ASSERT_TRUE(key);
  // The two keys come from pages built separately, so the key has to depend on what a page holds
  // and not on which object holds it.
  EXPECT_EQ(*key, Key(SmallTeamPage()));
  Snapshot snap;
  EXPECT_TRUE(snap.Set(std::make_shared<const TeamTopic>(SmallTeamPage())));
  EXPECT_NE(snap.Get<TeamTopic>(), nullptr);
}

TEST(TeamKey, BuildsAMinuteApartDifferingOnlyByTheClockGiveEqualKeys) {
  const TeamTopic now = SmallTeamPage(0);
  const TeamTopic later = SmallTeamPage(60);
  // The JSON has to differ first; if the argument moved nothing in the page, equal keys would
  // prove nothing.
  EXPECT_NE(PageJSON(now), PageJSON(later));
  EXPECT_EQ(Key(now), Key(later));
  // The ages and age words really moved: the footer, the status line, the
  // strip and the workspace view among them.
  EXPECT_NE(now.teams[0].footer, later.teams[0].footer);
  EXPECT_NE(now.teams[0].status, later.teams[0].status);
  EXPECT_NE(now.teams[0].strip[1].reachability_word, later.teams[0].strip[1].reachability_word);
  EXPECT_NE(now.teams[0].by_workspace.at("ws_parser").landed[0].meta,
            later.teams[0].by_workspace.at("ws_parser").landed[0].meta);
}

using Edit = std::function<void(Team&)>;

// These three return references into the team they are given, so an edit through them lands in the
// page under test. They count on the page having a second person, a first plan row and the
// ws_parser view.
TeamPerson& Bob(Team& t) { return t.people[1]; }
TeamPlanRow& PlanRowOf(Team& t) { return t.teammate_plans->groups[0].rows[0]; }
TeamWorkspaceView& View(Team& t) { return t.by_workspace.at("ws_parser"); }

// Each case edits two fresh pages, before on one and after on the other. The edits are not
// stacked: after never sees what before did, so a case that needs a common starting state has to
// set it in both.
TEST(TeamKey, WhatMovesTheKey) {
  struct Case {
    const char* name;
    Edit before;
    Edit after;
    // True when the two keys must be equal. The JSON must differ either way.
    bool same;
  };
  auto none = [](Team&) {};
  const Case cases[] = {
      // Machines: going out of sight or coming back counts, the age does not.
      {"a machine goes out of sight", none, [](Team& t) { Bob(t).macs[0].not_seen_s = 60; }, false},
      {"a machine comes back", none, [](Team& t) { Bob(t).macs[1].not_seen_s.reset(); }, false},
      {"an out-of-sight age grows", none, [](Team& t) { Bob(t).macs[1].not_seen_s = 90000; }, true},
      {"just out of sight", none, [](Team& t) { Bob(t).macs[0].not_seen_s = 0; }, false},
      // Plan rows.
      {"a row in motion says something new", none,
       [](Team& t) { PlanRowOf(t).plan.state_line = "step 3 of 4 in hand"; }, false},
      {"a done row's line ages",
       [](Team& t) {
         // Outside in_motion the key takes the state word in place of the line, so "done 1h ago"
         // and "done 2h ago" both read "done". The state is set on both sides, or the change of
         // state itself would move the key.
         PlanRowOf(t).plan.state = "done";
         PlanRowOf(t).plan.state_line = "done 1h ago";
       },
       [](Team& t) {
         PlanRowOf(t).plan.state = "done";
         PlanRowOf(t).plan.state_line = "done 2h ago";
       },
       true},
      {"a row changes its state word", [](Team& t) { PlanRowOf(t).plan.state = "done"; },
       [](Team& t) { PlanRowOf(t).plan.state = "stopped"; }, false},
      {"a copy grows older", [](Team& t) { PlanRowOf(t).as_of = "as of 3m"; },
       [](Team& t) { PlanRowOf(t).as_of = "as of 9m"; }, true},
      {"a copy becomes old", none, [](Team& t) { PlanRowOf(t).as_of = "as of 3m"; }, false},
      {"a plan row's title", none, [](Team& t) { PlanRowOf(t).plan.title = "Raw bytes"; }, false},
      // The workspace view: blanked as the team is, the rest kept.
      {"the view's lanes age", none,
       [](Team& t) {
         // Six values that follow the clock are moved at once, and one equal key answers for all
         // of them. merged_age_s and since_s are dropped from the key, so for them even going from
         // absent to present would not count, unlike a machine's not_seen_s.
         TeamWorkspaceView& v = View(t);
         v.landed[0].age_s += 60;
         v.landed[0].meta = "completed 2h";
         v.landed[0].merged_age_s = 1;
         v.in_motion[0].since_s = 1;
         v.in_motion[0].question->age_s = 1;
         v.their_work["bob"][0].age_s = 1;
       },
       true},
      {"the view's lead", none, [](Team& t) { View(t).lead = "Nothing from the team needs you."; },
       false},
      {"the view's idle folds", none, [](Team& t) { View(t).idle_folds["bob"] = "2 idle"; }, false},
      {"the view's work of a teammate", none,
       [](Team& t) { View(t).their_work["bob"][0].title = "Lex runes"; }, false},
      {"the view's in-motion question", none,
       [](Team& t) { View(t).in_motion[0].question->note = "asked of someone else"; }, false},
      // The team and its people.
      {"a frozen board's sentence ages",
       [](Team& t) { t.frozen = TeamFrozen{FromUnix(1699990000), "This is Parsers as it was, 1m ago."}; },
       [](Team& t) { t.frozen = TeamFrozen{FromUnix(1699990000), "This is Parsers as it was, 2m ago."}; },
       true},
      {"a board freezes", none, [](Team& t) { t.frozen = TeamFrozen{FromUnix(1699990000), ""}; },
       false},
      {"a root task's title", none, [](Team& t) { Bob(t).root_tasks[0].title = "Lex runes"; }, false},
      {"an agent's state", none, [](Team& t) { Bob(t).agents[0].state = "idle"; }, false},
      {"an agent's idle time goes away", none,
       [](Team& t) { Bob(t).agents[0].last_active_s.reset(); }, true},
      {"the people's order", none, [](Team& t) { std::swap(t.people[0], t.people[1]); }, false},
      {"a person's summary arrives again", none, [](Team& t) { Bob(t).age_s = 0; }, true},
      {"a reachability", none, [](Team& t) { t.strip[1].reachability = "away"; }, false},
      {"an overlap's evidence", none,
       [](Team& t) {
         // Only the sentence of an overlap counts towards the key; the evidence and the detail are
         // blanked.
         t.overlaps[0].evidence = "both edited lexer.go in the last 20m";
         t.overlaps[0].detail = "";
       },
       true},
      {"an overlap's sentence", none, [](Team& t) { t.overlaps[0].sentence = "Bob"; }, false},
      {"what was sent, told again", none,
       [](Team& t) {
         t.sent.blocks[0].note = "sent just now";
         t.sent.overview->tier_label = "composed 3m ago";
       },
       true},
      {"what was sent, counted again", none, [](Team& t) { t.sent.blocks[0].count = 2; }, false},
      {"an untaken issue ages", none, [](Team& t) { t.not_taken[0].age_s = 1; }, true},
      {"an untaken issue is retitled", none, [](Team& t) { t.not_taken[0].title = "Unicode"; },
       false},
      {"the filtered overview's age", none,
       [](Team& t) {
         // The overview is changed through Edit(), as in BlankedByHand. Its age and its tier label
         // are both blanked in the key.
         t.filtered["bob"].overview.Edit().age_s = 0;
         t.filtered["bob"].overview.Edit().tier_label = "";
       },
       true},
      {"the filtered sentence", none,
       [](Team& t) { t.filtered["bob"].sentence = "Filtered to Bob Ray. Nothing of theirs needs you."; },
       false},
      {"a queued conflict's path", none, [](Team& t) { t.queued_conflicts[0].path = "parser.go"; },
       false},
      {"the last board's time", none, [](Team& t) { t.last_board_at = FromUnix(1700000000); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both pages are built anew for each case, so no edit carries over to the next.
    TeamTopic a = SmallTeamPage();
    TeamTopic b = SmallTeamPage();
    tc.before(a.teams[0]);
    tc.after(b.teams[0]);
    // Guards the table itself: an edit that changed nothing in the JSON would make a case that
    // expects equal keys pass for no reason.
    EXPECT_NE(PageJSON(a), PageJSON(b));
    if (tc.same) {
      EXPECT_EQ(Key(a), Key(b));
    } else {
      EXPECT_NE(Key(a), Key(b));
    }
  }
}

TEST(TeamKey, TheServiceKeepsItsSinceAndLosesItsSentence) {
  TeamTopic a = SmallTeamPage();
  TeamTopic b = SmallTeamPage();
  b.service.sentence = "team service unreachable since 22:00";
  EXPECT_EQ(Key(a), Key(b));
  // Set on top of the changed sentence, which was just shown not to count, so the difference in
  // the keys comes from since alone.
  b.service.since = FromUnix(1699999000);
  EXPECT_NE(Key(a), Key(b));
}

TEST(TeamKey, LeavesThePageAsItWas) {
  const TeamTopic page = SmallTeamPage();
  TeamTopic copy = page;
  const std::string before = PageJSON(page);
  EXPECT_FALSE(Key(page).empty());
  // The JSON taken before the key was made must still come out the same, so making a key may not
  // blank the page in place.
  EXPECT_EQ(PageJSON(page), before);
  EXPECT_TRUE(copy == page);
  // Shows that the page holds an age and a footer that the key blanks. With neither in it,
  // blanking in place could go unnoticed above.
  EXPECT_NE(before.find(R"("age_s":30,)"), std::string::npos);
  EXPECT_NE(before.find(R"("footer":"One place overlaps your work. Updated 1m ago.")"),
            std::string::npos);
}

TEST(TeamKey, AnAbsentPageGivesAnEmptyKey) {
  // No page is not an error: the result succeeds with an empty string, which no real page gives,
  // as the test above asks for a key that is not empty.
  Result<std::string> key = TeamSteadyKey(nullptr);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, "");
}

// The key written straight from the page must be the JSON of a copy blanked
// step by step; the page here fills every lane of the team and of the view.
TeamTopic BlankedByHand(TeamTopic t) {
  // Generic because a team and a workspace view are different types with lanes of the same names,
  // and one rule has to hold for both.
  auto lanes = [](auto& v) {
    for (TeamWaiting& r : v.waiting_on_you) r.age_s = 0;
    for (TeamLanded& r : v.landed) {
      r.age_s = 0;
      r.meta.clear();
      r.merged_age_s.reset();
    }
    // The list holds pointers: a braced list of the vectors themselves would hold copies, and the
    // blanking would be lost.
    for (auto* list : {&v.in_motion, &v.asked_elsewhere}) {
      for (TeamMotion& r : *list) {
        r.since_s.reset();
        // Only the age goes to 0; whether there is a question, and what it says, still counts.
        if (r.question) r.question->age_s = 0;
      }
    }
    for (TeamIdle& r : v.idle) r.idle_s.reset();
    for (TeamQueuedConflict& c : v.queued_conflicts) {
      c.yours.age_s = c.theirs.age_s = 0;
      c.yours.meta.clear();
      c.theirs.meta.clear();
    }
    for (auto& [login, f] : v.filtered) {
      f.overview.Edit().tier_label.clear();
      f.overview.Edit().age_s = 0;
    }
    for (TeamNotTaken& n : v.not_taken) n.age_s = 0;
    if (v.teammate_plans) {
      for (TeamPlanGroup& g : v.teammate_plans->groups) {
        for (TeamPlanRow& r : g.rows) {
          // Keeps whether a row is an old copy and drops how old: "as of 3m" and "as of 9m" both
          // become "stale", while an empty as_of stays empty and so differs from them.
          if (!r.as_of.empty()) r.as_of = "stale";
          // A row in motion keeps its line, since "step 3 of 4 in hand" tells progress and not
          // age.
          if (r.plan.state != "in_motion") r.plan.state_line = r.plan.state;
        }
      }
    }
  };
  t.at = Time{};
  t.service.sentence.clear();
  for (Team& team : t.teams) {
    team.status.clear();
    team.summary_line.clear();
    team.footer.clear();
    // The time of freezing is kept, so a board that freezes moves the key while its sentence may
    // age freely.
    if (team.frozen) team.frozen->sentence.clear();
    lanes(team);
    for (TeamStripCell& c : team.strip) {
      c.reachability_word.clear();
      c.state_phrase.clear();
    }
    for (TeamOverlap& o : team.overlaps) {
      o.evidence.clear();
      o.detail.clear();
    }
    if (team.sent.overview) team.sent.overview->tier_label.clear();
    for (TeamSentBlock& b : team.sent.blocks) b.note.clear();
    for (TeamPerson& p : team.people) {
      p.age_s = 0;
      for (TeamRootTask& r : p.root_tasks) r.age_s = 0;
      for (TeamAgent& a : p.agents) {
        a.last_active_s.reset();
        a.state_since_s.reset();
      }
      for (TeamQuestion& q : p.questions) q.age_s = 0;
      for (TeamCompleted& c : p.completed) c.age_s = 0;
      for (TeamDeliverable& d : p.deliverables) d.age_s = 0;
      // Only the age of a person's overview is blanked; its tier label stays, unlike that of the
      // filtered overviews.
      if (p.overview) p.overview.Edit().age_s = 0;
      for (TeamMac& m : p.macs) {
        // Set to 0 and not reset, because a reset would make a machine out of sight look like one
        // in sight.
        if (m.not_seen_s) m.not_seen_s = 0;
      }
    }
    // A view has the team's lanes and, beside them, the teammates' work by login, which is blanked
    // here.
    for (auto& [key, v] : team.by_workspace) {
      lanes(v);
      for (auto& [login, tasks] : v.their_work) {
        for (TeamRootTask& r : tasks) r.age_s = 0;
      }
    }
  }
  return t;
}

TEST(TeamKey, IsTheHashOfTheJSONOfTheBlankedPage) {
  TeamTopic page = SmallTeamPage(37);
  Team& team = page.teams[0];
  team.frozen = TeamFrozen{FromUnix(1699990000), "This is Parsers as it was at 19:26, 2h ago."};
  team.asked_elsewhere = team.in_motion;
  team.asked_elsewhere_label = "asked of someone else";
  TeamPlanGroup& group = team.teammate_plans->groups[0];
  // Gives the hash both kinds of plan row: the first stays in motion and keeps its line, the
  // second is a done copy whose line and as_of are rewritten.
  group.rows.push_back(group.rows[0]);
  group.rows[1].plan.state = "done";
  group.rows[1].plan.state_line = "done 2h ago";
  group.rows[1].as_of = "as of 2h";
  TeamWorkspaceView& view = team.by_workspace.at("ws_parser");
  view.waiting_on_you = team.waiting_on_you;
  view.asked_elsewhere = team.asked_elsewhere;
  view.idle = team.idle;
  view.queued_conflicts = team.queued_conflicts;
  view.filtered = team.filtered;
  view.not_taken = team.not_taken;
  view.teammate_plans = team.teammate_plans;
  view.idle_folds = {{"bob", "1 idle"}};
  // Must come after the edits above. It copies the finished team, and growing the list can move
  // teams[0], which would leave team, group and view dangling; from here on the page is indexed
  // afresh.
  page.teams.push_back(team);
  page.teams[1].id = "tm_2";
  // The candidates, the login and the invites belong to the page and not to a team, so they are
  // filled here to be part of the hashed text.
  page.candidates = TeamCandidates{FromUnix(1699999000), {{"github.com/acme/cli", true, "admin", false,
                                                            "install the Skeld App on acme/cli to add this one"}}};
  page.login = TeamLogin{"waiting", "ABCD-1234", "https://github.com/login/device", "type ABCD-1234"};
  page.invites = {{"Tools", "carol", {"github.com/acme/cli"}, "write", "Carol invites you.", "inv_1"}};

  Result<std::string> want = json::Encode(BlankedByHand(page));
  ASSERT_TRUE(want) << want.error().text();
  const std::string key = Key(page);
  // The hash is the last member of the key and covers the whole blanked JSON, the waiting rows
  // included.
  EXPECT_TRUE(key.ends_with(",\"sha256\":\"" + Sha256Hex(*want) + "\"}")) << key;
  // The waiting rows' plans stay readable in the key, the rest is hashed.
  Result<json::Document> doc = json::Document::Parse(key);
  ASSERT_TRUE(doc) << key;
  EXPECT_EQ(doc->root().Get("teams").size(), 2u);
  EXPECT_EQ(doc->root().Get("teams").At(0).Get("waiting_on_you").size(), page.teams[0].waiting_on_you.size());
  // A page past the hash's chunk (many people and views) hashes the same
  // bytes as its whole JSON.
  Team big = page.teams[0];
  // Taken as copies, since the loop below grows the containers they come from.
  const TeamPerson mate = big.people[0];
  const TeamWorkspaceView shown = big.by_workspace.at("ws_parser");
  for (int i = 0; i < 400; ++i) {
    big.people.push_back(mate);
    // The logins and the workspace ids are numbered, so each view gets its own entry instead of
    // replacing the one before.
    big.people.back().login = "mate" + std::to_string(i);
    big.by_workspace["ws_" + std::to_string(i)] = shown;
  }
  page.teams = {big};
  want = json::Encode(BlankedByHand(page));
  ASSERT_TRUE(want) << want.error().text();
  // 196608 bytes at least. A page that shrank to fit one chunk would still pass the check below
  // without testing what it is for.
  ASSERT_GT(want->size(), 3u * 64 * 1024);
  EXPECT_TRUE(Key(page).ends_with(",\"sha256\":\"" + Sha256Hex(*want) + "\"}"));
}

}  // namespace
}  // namespace topics_team_tests
}  // namespace kesh::wire

namespace kesh::wire {
namespace {

// A step is known by its row and step together. Six waiting rows give three entries: the row
// without a plan is passed over, and two repeat a step already seen.
TEST(PlanStepsWaitingOnYou, OnePerStepSortedFirstRowsRepository) {
  auto waiting = [](std::string row, std::string step, std::string repo) {
    TeamWaiting w;
    w.task = "T-1";
    w.plan = TeamWaitingPlan{.row = std::move(row), .step = std::move(step), .title = "Ship",
                             .repository = std::move(repo)};
    return w;
  };
  TeamTopic page;
  Team a;
  a.waiting_on_you = {waiting("cleo/m2/P-2", "s1", "acme/web"), TeamWaiting{.task = "T-9"},
                      waiting("ana/m1/P-1", "s3", "acme/api")};
  Team b;
  // The same step waited on from a second row and from a second team.
  b.waiting_on_you = {waiting("ana/m1/P-1", "s3", "acme/other"), waiting("ana/m1/P-1", "s2", "acme/api")};
  // Comes after the row with the same step in acme/web, so that repository is kept and acme/later
  // is not. In the same way acme/api from the first team wins over acme/other from the second.
  a.waiting_on_you.push_back(waiting("cleo/m2/P-2", "s1", "acme/later"));
  page.teams = {a, b};
  const std::vector<PlanStepWaiting> got = PlanStepsWaitingOnYou(page);
  using namespace std::string_literals;
  // The s suffix is needed: a plain literal would end at the zero byte between row and step. The
  // order wanted is by this joined text, so s2 comes before s3 although its team is second.
  const std::vector<PlanStepWaiting> want = {
      {"ana/m1/P-1\0s2"s, "acme/api"},
      {"ana/m1/P-1\0s3"s, "acme/api"},
      {"cleo/m2/P-2\0s1"s, "acme/web"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(PlanStepsWaitingOnYou(TeamTopic{}).empty());
}

}  // namespace
}  // namespace kesh::wire
