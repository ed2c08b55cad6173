#include "cli/work/work_verb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "wire/topics_work.h"
#include "work/core/detail.h"
#include "work/core/records.h"
#include "work/core/standing.h"
#include "worktool/texts.h"

namespace kesh::cli {
namespace {

Time BoardNow() { return *ParseRFC3339("2026-08-19T12:00:00Z"); }

wire::WorkTask StoodTask(std::string id, std::string word, std::string line, Duration ago, std::string title = "") {
  wire::WorkTask t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.state = "active";
  wire::Standing s;
  s.word = std::move(word);
  s.line = std::move(line);
  s.since = BoardNow() - ago;
  t.standing = s;
  return t;
}

wire::WorkTask PlainTask(std::string id, std::string state, int64_t age_s) {
  wire::WorkTask t;
  t.id = std::move(id);
  t.state = std::move(state);
  t.age_s = age_s;
  return t;
}

wire::Work TwoAgentBoard() {
  wire::Work w;
  wire::WorkAgent ostra;
  ostra.agent = "ostra";
  ostra.tasks.push_back(StoodTask("T-1", "in hand", "building the parser", 5 * kMinute, "Parser"));
  wire::WorkTask waiting = PlainTask("T-2", "waiting_for_human", 0);
  waiting.created_at = BoardNow() - 2 * kHour;
  waiting.title = "Pick a port";
  ostra.tasks.push_back(waiting);
  wire::Question q;
  q.task = "T-2";
  q.question = "Which port should the server use?";
  ostra.questions.push_back(q);
  ostra.queue_summary = "1 in hand, 1 waiting";
  ostra.capacity = "draining";
  ostra.capacity_conflict = "declared exhausted";

  wire::WorkAgent bexa;
  bexa.agent = "bexa";
  wire::WorkTask held = PlainTask("T-3", "ready", 90);
  held.reserved_for = "ses_abc";
  bexa.tasks.push_back(held);
  bexa.tasks.push_back(StoodTask("T-4", "paused", "", 3 * 24 * kHour));
  bexa.tasks.push_back(StoodTask("T-5", "weird", "", 30 * kSecond));
  bexa.tasks.push_back(StoodTask("T-6", "not started", "", 47 * kHour));
  bexa.tasks.push_back(StoodTask("T-7", "ready again", "", 59 * kMinute));
  bexa.piling_up = true;
  bexa.capacity = "available";
  // The topic's order is not the name order.
  w.agents = {ostra, bexa};
  return w;
}

TEST(WorkBoard, RanksWordsThenAgentsAndAlignsThroughAPipe) {
  const std::string got = workBoardText(TwoAgentBoard(), {}, {}, BoardNow(), wideView());
  EXPECT_EQ(got,
            "WORK · 7 tasks open · 1 task waiting on a person\n"
            "\n"
            "T-1  in hand         building the parser                5m   Parser\n"
            "T-2  waiting on you  Which port should the server use?  2h   Pick a port\n"
            "T-4  paused                                             3d   \n"
            "T-7  ready again                                        59m  \n"
            "T-3  not started     held for ses_abc                   1m   \n"
            "T-6  not started                                        47h  \n"
            "T-5  weird                                              30s  \n"
            "\n"
            "bexa   5 tasks open — piling up\n"
            "ostra  1 in hand, 1 waiting — draining (declared exhausted)\n");
  EXPECT_EQ(workBoardText(boardread::BoardOf(TwoAgentBoard()), {}, {}, BoardNow(), wideView()), got);
}

// Rows of one word keep the agents' name order, and each agent's own; a
// row's reason is its own task's, none carried over from the row before.
TEST(WorkBoard, RowsOfOneWordKeepTheirOrderAndOnlyTheirOwnReason) {
  wire::WorkAgent zed;
  zed.agent = "zed";
  zed.tasks = {StoodTask("T-1", "paused", "z paused", kMinute), PlainTask("T-2", "ready", 60),
               StoodTask("T-3", "in hand", "", kMinute)};
  wire::WorkAgent amo;
  amo.agent = "amo";
  amo.tasks = {StoodTask("T-4", "in hand", "a1", kMinute), StoodTask("T-5", "paused", "", kMinute),
               StoodTask("T-6", "in hand", "a2", kMinute)};
  wire::Work w;
  w.agents = {zed, amo};
  const std::string want =
      "WORK · 6 tasks open\n"
      "\n"
      "T-4  in hand      a1        1m  \n"
      "T-6  in hand      a2        1m  \n"
      "T-3  in hand                1m  \n"
      "T-5  paused                 1m  \n"
      "T-1  paused       z paused  1m  \n"
      "T-2  not started            1m  \n"
      "\n"
      "amo  3 tasks open\n"
      "zed  3 tasks open\n";
  EXPECT_EQ(workBoardText(w, {}, {}, BoardNow(), wideView()), want);
  EXPECT_EQ(workBoardText(boardread::BoardOf(w), {}, {}, BoardNow(), wideView()), want);
}

TEST(WorkBoard, WidthDecidesTheReasonAndTheTitleAndColourSitsInTheCell) {
  wire::Work w;
  wire::WorkAgent a;
  a.agent = "ostra";
  const std::string long_reason(60, 'r');
  a.tasks.push_back(StoodTask("T-1", "in hand", long_reason, 5 * kMinute, "Parser"));
  a.tasks.push_back(StoodTask("T-2", "waiting on you", "asks", kMinute, "Port"));
  w.agents = {a};
  const std::string cut = std::string(52, 'r') + "…";
  struct Case {
    termView view;
    std::string lines;
  } cases[] = {
      {{79, false}, "T-1  in hand         5m\nT-2  waiting on you  1m\n"},
      {{80, false}, "T-1  in hand         " + cut + "  5m\nT-2  waiting on you  asks" + std::string(51, ' ') + "1m\n"},
      {{100, false},
       "T-1  in hand         " + cut + "  5m  Parser\nT-2  waiting on you  asks" + std::string(51, ' ') + "1m  Port\n"},
      {{79, true},
       "T-1  \x1b[34min hand\x1b[0m         5m\nT-2  \x1b[31mwaiting on you\x1b[0m  1m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view.cols);
    const std::string got = workBoardText(w, {}, {}, BoardNow(), c.view);
    EXPECT_EQ(got, "WORK · 2 tasks open\n\n" + c.lines + "\nostra  2 tasks open\n");
    // The board's own members of the topic write the same text.
    EXPECT_EQ(workBoardText(boardread::BoardOf(w), {}, {}, BoardNow(), c.view), got);
  }
}

// A column is as wide as its widest cell in characters as written: a
// control written visibly counts its escape, a character past ASCII counts
// one, and a tab or line feed in an agent's words never splits a cell.
TEST(WorkBoard, ColumnsCountCellsAsWritten) {
  wire::Work w;
  wire::WorkAgent a;
  a.agent = "ostra";
  a.tasks.push_back(StoodTask("T-\t1", "in hand", "r\u00e9sum\u00e9\nnext", 5 * kMinute, "Tab\there"));
  a.tasks.push_back(StoodTask("T-2", "\u00e9t\u00e9", "x", kMinute, "Line\nfeed"));
  w.agents = {a};
  const std::string got = workBoardText(w, {}, {}, BoardNow(), wideView());
  EXPECT_EQ(got,
            "WORK · 2 tasks open\n\n"
            "T-\\t1  in hand  r\u00e9sum\u00e9 next  5m  Tab\\there\n"
            "T-2    \u00e9t\u00e9      x            1m  Line\\nfeed\n"
            "\nostra  2 tasks open\n");
  EXPECT_EQ(workBoardText(boardread::BoardOf(w), {}, {}, BoardNow(), wideView()), got);
}

TEST(WorkBoard, HeadAndEmptyBoardCases) {
  mirelQueueView two;
  two.items.resize(2);
  two.items[0].ID = "D-1";
  two.items[0].Title = "Split the cache";
  two.items[0].Assignment = "ostra";
  two.items[0].From = "T-9";
  two.items[0].CreatedAt = BoardNow() - 3 * kHour;
  two.items[1].Kind = "folded_step";
  two.items[1].From = "P-2/build";
  two.items[1].FoldedInto = "P-2/test";
  two.items[1].Title = "Build it";
  two.items[1].FiledByAgent = "bexa";
  two.items[1].CreatedAt = BoardNow() - 90 * kSecond;
  wire::Work noted;
  noted.note = "Kesh could not read the board.";
  struct Case {
    std::string name;
    wire::Work work;
    mirelQueueView mirel;
    std::string want;
  } cases[] = {
      {"nothing at all", {}, {},
       "WORK · 0 tasks open\n\nNo agent has open work. Work appears here when an agent creates some —\n"
       "nobody creates it from a terminal, by design.\n"},
      {"a note and no agents", noted, {}, "WORK · 0 tasks open\n\nKesh could not read the board.\n\n"},
      {"no agents but mirel's items", {}, two,
       "WORK · 0 tasks open · 2 for mirel\n\n\nFor mirel to sort\n"
       "  D-1                                                            Split the cache  for ostra  filed from T-9 by "
       "an ad-hoc session  3h\n"
       "  P-2/build — folded into P-2/test, waits on Mirel to settle it  Build it         1m\n"},
      {"mirel unread", {}, mirelQueueView{{}, "database is locked"},
       "WORK · 0 tasks open\n\nNo agent has open work. Work appears here when an agent creates some —\n"
       "nobody creates it from a terminal, by design.\n"
       "\nThe items waiting for mirel to sort could not be read: database is locked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workBoardText(c.work, c.mirel, {}, BoardNow(), wideView()), c.want);
    EXPECT_EQ(workBoardText(boardread::BoardOf(c.work), c.mirel, {}, BoardNow(), wideView()), c.want);
  }
}

TEST(WorkBoard, StandingWithoutTheDaemonsLine) {
  wire::WorkAgent a;
  wire::Question other;
  other.task = "T-8";
  other.question = "not this one";
  wire::Question mine;
  mine.task = "T-2";
  mine.question = "Which port?";
  a.questions = {other, mine};
  struct Case {
    std::string name;
    wire::WorkTask task;
    standingWords want;
  } cases[] = {
      {"waiting shows the question", PlainTask("T-2", "waiting_for_human", 10), {"waiting on you", "Which port?", "10s"}},
      {"reserved shows whom it is held for",
       [] {
         wire::WorkTask t = PlainTask("T-3", "ready", 7200);
         t.reserved_for = "ses_9";
         return t;
       }(),
       {"not started", "held for ses_9", "2h"}},
      {"a question beats the reservation",
       [] {
         wire::WorkTask t = PlainTask("T-2", "ready", 0);
         t.reserved_for = "ses_9";
         return t;
       }(),
       {"not started", "Which port?", "0s"}},
      {"a zero creation time falls back on the age",
       [] {
         wire::WorkTask t = PlainTask("T-4", "blocked", 3 * 86400);
         t.created_at = Time{};
         return t;
       }(),
       {"blocked", "", "3d"}},
      {"a future standing counts as now", StoodTask("T-5", "in hand", "x", -kHour), {"in hand", "x", "0s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const standingWords got = taskStanding(c.task, a, BoardNow());
    EXPECT_EQ(got.word, c.want.word);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.age, c.want.age);
  }
}

// A board built without the daemon's standings (the topic made in this
// process when no daemon answers) says each task's state in the daemon's
// words, never the stored name: the row without a standing and the row the
// daemon judged show the same word.
TEST(WorkBoard, ARowWithoutItsStandingSaysTheDaemonsWord) {
  auto attempt = [](std::string outcome, std::string checkpoint) {
    wire::WorkAttempt a;
    a.n = 1;
    a.session = "ses_1";
    a.opened = BoardNow() - kHour;
    a.closed = BoardNow() - kMinute;
    a.closing = std::move(outcome);
    a.checkpoint = std::move(checkpoint);
    return a;
  };
  wire::WorkAttempt open;
  open.n = 2;
  open.session = "ses_2";
  open.opened = BoardNow() - kMinute;
  struct Case {
    std::string state;
    std::vector<wire::WorkAttempt> attempts;
    std::string want;
  };
  const Case cases[] = {
      {"active", {open}, "in hand"},
      {"active", {}, "in hand"},
      {"ready", {}, "not started"},
      {"ready", {attempt("expired", "")}, "ready again"},
      {"ready", {attempt("handed_off", "notes/next.md")}, "paused"},
      {"waiting_for_human", {attempt("asked_human", "")}, "waiting on you"},
      {"blocked", {}, "blocked"},
  };
  const wire::WorkAgent none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " after " + std::to_string(c.attempts.size()) + " attempt(s)");
    wire::WorkTask plain = PlainTask("T-1", c.state, 60);
    plain.attempts = c.attempts;
    // The daemon's row: the same task with the standing its judgement gave.
    wire::WorkTask judged = plain;
    work::StandingFacts facts;
    facts.State = c.state;
    for (const wire::WorkAttempt& a : c.attempts) {
      work::Attempt at;
      at.N = a.n;
      at.Session = a.session;
      at.StartedAt = a.opened;
      at.EndedAt = a.closed;
      at.Outcome = a.closing;
      at.CheckpointPath = a.checkpoint;
      facts.Attempts.push_back(at);
    }
    judged.standing = work::TaskStanding(std::nullopt, facts);
    EXPECT_EQ(taskStanding(plain, none, BoardNow()).word, c.want);
    EXPECT_EQ(taskStanding(judged, none, BoardNow()).word, c.want);
    wire::Work w;
    wire::WorkAgent a;
    a.agent = "ostra";
    a.tasks = {plain};
    w.agents = {a};
    const std::string board = workBoardText(w, {}, {}, BoardNow(), wideView());
    EXPECT_NE(board.find("T-1  " + c.want + " "), std::string::npos) << board;
    if (c.attempts.empty()) {
      EXPECT_EQ(workBoardText(boardread::BoardOf(w), {}, {}, BoardNow(), wideView()), board);
    }
  }
}

TEST(WorkBoard, AgentLines) {
  wire::WorkAgent idle;
  wire::WorkAgent one;
  one.tasks.resize(1);
  wire::WorkAgent busy = one;
  busy.tasks.resize(3);
  busy.piling_up = true;
  busy.capacity = "exhausted";
  wire::WorkAgent available = one;
  available.capacity = "available";
  available.capacity_conflict = "ignored";
  struct Case {
    std::string name;
    wire::WorkAgent agent;
    std::string want;
  } cases[] = {
      {"no tasks", idle, "no open work"},
      {"one task", one, "1 task open"},
      {"piling and out of capacity", busy, "3 tasks open — piling up — exhausted"},
      {"available says nothing", available, "1 task open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agentWorkLine(c.agent), c.want);
  }
}

TEST(WorkBoard, SlotsBlockNamesHelpersAndTheRepositoryNote) {
  boardSlotsView v;
  EXPECT_EQ(slotsBlock(v, BoardNow()), "");
  v.view.Limit = 4;
  work::Slot a;
  a.ID = "S-1";
  a.Agent = "kesh-coordinator";
  a.Session = "ses_one";
  a.Repository = "github.com/octo/app";
  a.Helper = "thr_1";
  a.ReservedAt = BoardNow() - kHour;
  work::Slot b = a;
  b.ID = "S-2";
  b.Agent = " ";
  b.Helper = "";
  b.Repository = "";
  v.view.Held = {a, b};
  v.types["S-1"] = "reviewer";
  v.note = "The .kesh/workers.toml does not read.";
  const std::string got = slotsBlock(v, BoardNow());
  EXPECT_TRUE(got.starts_with("\nWorker slots: 2 of 4 slots held\n")) << got;
  EXPECT_NE(got.find("  S-1  kesh-coordinator · ses_one"), std::string::npos) << got;
  EXPECT_NE(got.find("thr_1 (reviewer)  since " + work::ClockWordsOn(a.ReservedAt, BoardNow()) + "\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("  S-2  an unnamed session · ses_one"), std::string::npos) << got;
  EXPECT_NE(got.find("no recorded repository  not named yet     since "), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n  The .kesh/workers.toml does not read.\n")) << got;
}

TEST(WorkBoard, PreparedByLabel) {
  work::HumanRequest q;
  EXPECT_EQ(preparedByLabel(q), "prepared by Mirel");
  q.PreparedBy = "ostra";
  EXPECT_EQ(preparedByLabel(q), "prepared by ostra");
  q.PreparedReading = 7;
  EXPECT_EQ(preparedByLabel(q), "prepared by ostra (reading R-7)");
}

TEST(WorkBoard, ErrorTextAndCounts) {
  EXPECT_EQ(worktool::workErrorText(MakeRefusal("No slot is free.")), "No slot is free.");
  EXPECT_EQ(worktool::workErrorText(Wrap(Error(work::kErrNotFound), "work: T-9")),
            "there is no such task — check the id with `kesh work list`.");
  const std::string other = worktool::workErrorText(Error(Code::kIoError, "disk gone"));
  EXPECT_TRUE(other.starts_with("the work service is unreachable: disk gone\nNothing was recorded.")) << other;
  EXPECT_EQ(worktool::workCount(0, "task"), "0 tasks");
  EXPECT_EQ(worktool::workCount(1, "task"), "1 task");
  EXPECT_EQ(worktool::workCount(2, "task"), "2 tasks");
}

}  // namespace
}  // namespace kesh::cli
