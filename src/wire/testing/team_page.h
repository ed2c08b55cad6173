/*
 * Builds one TeamTopic by hand: child records are filled as locals, copied into the team, and the
 * finished team is copied into the topic at the end. Time enters only through the aged argument:
 * number fields add it to a base in seconds, the ago helper puts the same sum into words, and the
 * page's own time moves forward by it. The same facts, such as Bob's task T-4 and his open
 * question, appear in several places, so a change to one has to be carried to the others.
 */
#pragma once
// A small team page for tests: one team of two people (the owner and Bob)
// with one row in every lane, one overlap, one workspace view (with what
// landed, what is in motion and Bob's work), one teammate plan row, one untaken issue and a sent account. `aged` builds the same
// board that many seconds later: every age, age word, the footer and the
// status line move; nothing else does. Test code only.

#include <cstdint>
#include <string>

#include "base/time.h"
#include "wire/steady.h"
#include "wire/topics_team.h"

namespace kesh::wire::testing {

inline TeamTopic SmallTeamPage(int64_t aged = 0) {
  // At aged 0 the page is built at 1700000000. last_sent_at and last_board_at below stay fixed at
  // 60 and 30 seconds before that, so with aged 40 they lie 100 and 70 seconds back, in step with
  // the ages that add aged.
  const Time built = FromUnix(1700000000 + aged);
  // Words an age given in seconds: ago(60) with aged 30 is a span of 90 seconds. The base passed
  // in must equal the base of the matching number field, or the word and the number would
  // disagree.
  auto ago = [&](int64_t base) { return ShortSpan((base + aged) * kSecond); };

  TeamTopic t;
  t.at = built;
  t.mode = "team";
  t.me = {"ann", "Ann Lee", "verified \u00b7 github"};
  t.service = {"team.example.com", true, FromUnix(1699990000),
               "connected \u00b7 checked " + ago(20) + " ago"};
  t.selected = "tm_1";

  Team team;
  team.id = "tm_1";
  team.name = "Parsers";
  team.role = "owner";
  team.repos = {{"github.com/acme/parser", true, "private"}};
  team.members_total = 2;
  team.status = "connected \u00b7 teammates see your work summaries for this team \u00b7 updated " +
                ago(60) + " ago";
  team.summary_line = "2 people in 3 machines, 2 reporting. One place your work overlaps someone else's.";
  team.last_sent_at = FromUnix(1699999940);
  team.last_board_at = FromUnix(1699999970);

  // Ann is the person viewing the page: me is set on her record and t.me carries the same login.
  // No age is set on her, so nothing in this record moves with aged.
  TeamPerson ann;
  ann.login = "ann";
  ann.name = "Ann Lee";
  ann.role = "owner";
  ann.me = true;
  ann.presence = "online";
  ann.access = "write";
  ann.work = "1 active";
  ann.agents_line = "1 agent";
  ann.capacity = "available";
  ann.strip_rank = 0;

  TeamPerson bob;
  bob.login = "bob";
  bob.name = "Bob Ray";
  bob.role = "member";
  bob.presence = "online";
  bob.age_s = 30 + aged;
  bob.access = "write";
  bob.work = "1 active";
  bob.agents_line = "1 agent";
  bob.capacity = "available";
  bob.attention = "1 waiting";
  // Filled completely before it is copied, because it goes to two places: Bob's root_tasks here
  // and their_work in the workspace view further down.
  TeamRootTask task;
  task.id = "T-4";
  task.title = "Lex raw strings";
  task.agent = "fixer";
  task.state = "active";
  task.age_s = 600 + aged;
  task.repo = "github.com/acme/parser";
  task.refs = {{"pull_request", "github.com/acme/parser", "31", "https://github.com/acme/parser/pull/31"}};
  task.overlap = "same files";
  task.paths = {"lexer.go"};
  task.mac = "bob-mbp";
  task.machine = "mac_b1";
  task.from = "mac_b1";
  task.issue = 12;
  bob.root_tasks = {task};
  TeamAgent fixer;
  fixer.name = "fixer";
  fixer.repo = "github.com/acme/parser";
  fixer.goal = "Raw strings lex";
  fixer.state = "working";
  fixer.capacity = "available";
  fixer.last_active_s = 10 + aged;
  // The agent was active 10 seconds ago but has been in this state for 300. The motion row's
  // since_s and the oldest word in Bob's strip entry use the same 300.
  fixer.state_since_s = 300 + aged;
  fixer.task = "T-4";
  fixer.last_task = TeamLastTask{"T-3", "Lex numbers", "", "completed"};
  fixer.mac = "bob-mbp";
  fixer.machine = "mac_b1";
  bob.agents = {fixer};
  // This one question is shown three times: here, in waiting_on_you and inside the motion row. The
  // text, the addressee ann and the 90 second age have to agree in all three.
  bob.questions = {{"T-4", "fixer", "Keep the old escape rules?", "github.com/acme/parser", 90 + aged,
                    "ann", "bob-mbp", "mac_b1"}};
  bob.completed = {{"T-3", "Lex numbers", "", "fixer", "github.com/acme/parser", 3600 + aged,
                    {"https://github.com/acme/parser/pull/30"}, "bob-mbp", "mac_b1"}};
  bob.deliverables = {{"pull_request", "Lex numbers", "#30", "fixer", "github.com/acme/parser",
                       3500 + aged, "ann"}};
  bob.overview = TeamOverview{"Bob is lexing raw strings.", "composed", 2, 120 + aged};
  bob.strip_rank = 1;
  bob.actions = {"remove", "promote"};
  bob.macs = {{"bob-mbp", std::nullopt}, {"bob-mini", 7200 + aged}};
  bob.mac_line = "on bob-mbp and bob-mini, not seen for 2h";
  bob.plans = {"bob/mac_b1/P-2"};
  bob.plans_line = "1 in motion";
  // Copies both people as they stand, so a field set on ann or bob after this line would not reach
  // the page.
  team.people = {ann, bob};

  TeamOverlap o;
  o.with = "bob";
  o.kind = "same_files";
  o.strength = "likely";
  o.source = "session";
  o.sentence = "Bob \u00b7 fixer \u2014 same files as your builder's T-9";
  o.evidence = "both edited lexer.go in the last " + ago(600);
  o.detail = "theirs T-4 \u00b7 yours T-9 \u00b7 also none";
  o.yours = {{"builder", "T-9", "lexer.go"}, "overlaps Bob's work \u2014 lexer.go"};
  o.theirs = {"fixer", "T-4", "lexer.go"};
  team.overlaps = {o};

  team.lead_sentence = "Something from the team needs you. One agent is working. Nothing landed today.";
  // Has to equal the number of entries in waiting_on_you, here one. The workspace view repeats it.
  team.needs_you = 1;
  TeamWaiting waiting;
  waiting.task = "T-4";
  waiting.agent = "fixer";
  waiting.login = "bob";
  waiting.name = "Bob Ray";
  waiting.repo = "github.com/acme/parser";
  waiting.text = "Keep the old escape rules?";
  waiting.age_s = 90 + aged;
  waiting.addressee = "ann";
  waiting.mac = "bob-mbp";
  team.waiting_on_you = {waiting};
  TeamLanded landed;
  landed.task = "T-3";
  landed.agent = "fixer";
  landed.login = "bob";
  landed.name = "Bob Ray";
  landed.repo = "github.com/acme/parser";
  landed.summary = "Numbers lex";
  landed.age_s = 3600 + aged;
  // Two separate ages: completed 3600 seconds ago and merged 3000 seconds ago, ten minutes later.
  // Each is given here as a word and in its own field as a number, from the same base.
  landed.meta = "completed " + ago(3600) + " \u00b7 merged " + ago(3000);
  landed.ref = "https://github.com/acme/parser/pull/30";
  landed.ref_label = "#30";
  landed.merged_age_s = 3000 + aged;
  team.landed = {landed};
  TeamMotion motion;
  motion.agent = "fixer";
  motion.login = "bob";
  motion.name = "Bob Ray";
  motion.repo = "github.com/acme/parser";
  motion.doing = "Lex raw strings";
  motion.since_s = 300 + aged;
  motion.question = TeamMotionQuestion{"Keep the old escape rules?", "ann", 90 + aged, "asked of you"};
  motion.mac = "bob-mbp";
  team.in_motion = {motion};
  TeamIdle idle;
  idle.agent = "scout";
  idle.login = "bob";
  idle.name = "Bob Ray";
  idle.repo = "github.com/acme/parser";
  idle.idle_s = 1800 + aged;
  idle.last = "last: T-2";
  team.idle = {idle};
  TeamQueuedConflict conflict;
  conflict.yours = {"T-9", "", "Lexer cleanup", 400 + aged, "ready \u00b7 " + ago(400)};
  conflict.theirs = {"T-5", "bob", "Raw string tests", 500 + aged, "ready \u00b7 " + ago(500)};
  conflict.path = "lexer.go";
  team.queued_conflicts = {conflict};
  team.queued_conflicts_line = "your queue overlaps theirs in one place";
  // The entries follow strip_rank, ann at 0 and bob at 1. Bob's words reuse the 30 of his age_s
  // and the fixer's 300.
  team.strip = {{"ann", "Ann Lee", true, "live", "live", "nothing running", 0, false},
                {"bob", "Bob Ray", false, "live", "live \u00b7 " + ago(30),
                 "1 working, oldest " + ago(300), 1, true}};
  TeamFiltered filtered{"Filtered to Bob Ray. One thing of theirs needs you.",
                        TeamFilteredOverview{"Bob is lexing raw strings.", "composed " + ago(120) + " ago",
                                             120 + aged, ""}};
  team.filtered = {{"bob", filtered}};

  TeamNotTaken nt;
  nt.key = "github.com/acme/parser#14";
  nt.issue = TeamIssue{14, "https://github.com/acme/parser/issues/14", "github.com/acme/parser"};
  nt.title = "Unicode identifiers";
  nt.author = {"", "", ""};
  // 86400 seconds is one day. Taken from 1700000000, which falls on 14 November in UTC, it lands
  // on the 13 Nov written in filed.
  nt.age_s = 86400 + aged;
  nt.repo = "github.com/acme/parser";
  nt.byline = {{"written on GitHub", false}};
  // The pieces read as one sentence when joined, so the spaces at their edges belong to the text.
  // The flag is true on the repository name alone.
  nt.filed = {{"Written on GitHub", false}, {" in ", false}, {"github.com/acme/parser", true},
              {" on 13 Nov, 1 day ago.", false}};
  team.not_taken = {nt};

  TeamPlanRow pr;
  pr.plan.id = "P-2";
  pr.plan.title = "Raw strings";
  pr.plan.state = "in_motion";
  pr.plan.state_line = "step 2 of 4 in hand";
  pr.plan.repository = "github.com/acme/parser";
  pr.plan.total = 4;
  pr.plan.hash = "h2";
  // The key is login, machine and plan id joined by slashes. bob.plans and the two key lists in
  // the group below repeat it and must match.
  pr.row = "bob/mac_b1/P-2";
  pr.mac = "bob-mbp";
  pr.machine = "mac_b1";
  pr.mark = "now";
  pr.who = "Bob's";
  TeammatePlans plans;
  plans.label = "Teammates' plans";
  plans.note = "Read only. Sent from your teammates' Macs; only a plan's owner can answer or change it.";
  plans.count = 1;
  plans.groups = {{"bob", "Bob Ray", "1 in motion", {pr}, {}, {"bob/mac_b1/P-2"}, {"bob/mac_b1/P-2"},
                   std::nullopt, "", "", false}};
  team.teammate_plans = plans;

  TeamWorkspaceView view;
  view.repositories = {"github.com/acme/parser"};
  view.scope_label = "showing parser \u2014 people's counts are across all of Parsers";
  view.lead = "Something from the team needs you.";
  view.needs_you = 1;
  // Copied from the team, so team.landed and team.in_motion must be filled before this point.
  view.landed = team.landed;
  view.in_motion = team.in_motion;
  view.their_work = {{"bob", {task}}};
  view.work = {{"bob", "1 active"}};
  team.by_workspace = {{"ws_parser", view}};

  TeamSent sent;
  sent.agents = {"builder"};
  // The count of one, its split by state and the single entry in sent.rows all describe the same
  // task, T-9.
  sent.root_tasks = {1, {{"active", 1}}};
  sent.refs = {{"github.com/acme/parser", "31"}};
  sent.closing = "That is all that left this Mac for Parsers.";
  sent.blocks = {{"root_tasks", "your open root tasks with their titles", 1, 0, {}, "", "",
                  "sent " + ago(60) + " ago", ""}};
  sent.rows = {{"root_tasks", "T-9", "Lexer cleanup", "builder", "active"}};
  sent.cadence = "every 5 s while something changes";
  sent.never_sent = "file contents, diffs, transcripts and answers";
  sent.overview = TeamSentOverview{"Ann is cleaning the lexer.", "composed " + ago(120) + " ago", 1, 20};
  team.sent = sent;
  team.footer = "One place overlaps your work. Updated " + ago(60) + " ago.";

  t.teams = {team};
  return t;
}

}  // namespace kesh::wire::testing
