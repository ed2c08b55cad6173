/*
 * Admits fixture, hand-built and random boards and checks what is kept, what is blanked or
 * dropped, and how much is counted into not_shown. The helpers build the inputs: a board read from
 * test data, one machine's report, or a summary drawn from a pool of fair and foul texts. adShown
 * flattens an admitted board into one string, so that planted text can be searched for and two
 * runs compared byte by byte. The last tests start this same test program as a child, which admits
 * the fixture in a fresh process and sends the result back through a pipe.
 */
#include "team/pulled/admit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "team/guard.h"
#include "team/overview_accept.h"
#include "team/pulled/admitted_texts.h"
#include "team/pulled/merge.h"

namespace kesh::team {
namespace {

// A file that cannot be opened gives an empty string; adBoard then reports the failed decode.
std::string adRead(const std::string& name) {
  std::ifstream in(std::string(KESH_TEAM_TESTDATA) + "/boards/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Board adBoard(const std::string& name) {
  Result<Board> b = json::Decode<Board>(adRead(name));
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
  // here. After a failure the caller goes on with an empty board.
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  return b ? *b : Board{};
}

// Everything admission lets through to the page, encoded: each person's
// summary and each machine's admitted report and stale plans. (The raw
// texts as received stay beside them for the next admission.)
std::string adShown(const Board& b) {
  // A report that fails to encode leaves a "?" in the string instead of vanishing from it.
  // Machines with neither an admitted report nor stale plans add nothing.
  std::string out;
  for (const BoardPerson& p : b.people) {
    if (p.summary.decoded) out += json::Encode(*p.summary.decoded).value_or("?");
    for (const BoardMachine& m : p.machines) {
      if (m.admitted) out += json::Encode(*m.admitted).value_or("?");
      if (m.off_plans) out += json::Encode(*m.off_plans).value_or("?");
    }
  }
  return out;
}

TEST(AdmitBoard, HostileTeammatesShowNoneOfWhatTheyPlanted) {
  const Board in = adBoard("hostile.json");
  ASSERT_EQ(in.people.size(), 2u);
  // A separate copy to compare with afterwards, because admitBoard must leave its caller's board
  // as it was.
  const Board before = in;
  const Board out = admitBoard(in);
  EXPECT_EQ(in, before) << "the board given changed";

  const std::string shown = adShown(out);
  for (const char* planted : {"/home/ana", "$12", "PLANTED-FENCE", "```", "file:///etc/passwd",
                              "/Users/x/y", "ludicrous", "id_rsa"}) {
    EXPECT_EQ(shown.find(planted), std::string::npos) << planted;
  }

  const BoardPerson& ana = out.people[0];
  // capacity, the fenced summary, the agent's goal, the question, the URL,
  // the deliverable, "plans": 7 — and the laptop's task with a home path.
  EXPECT_EQ(ana.not_shown, 8);
  ASSERT_TRUE(ana.summary.decoded);
  const Summary& s = *ana.summary.decoded;
  // The flag tells a capacity that admission removed from one that was empty on arrival; the field
  // itself is blank either way.
  EXPECT_TRUE(s.capacity_dropped);
  EXPECT_EQ(s.capacity, "");
  ASSERT_EQ(s.root_tasks.size(), 1u);
  // Only the fenced summary is withheld here: the task row stays, with its paths.
  EXPECT_TRUE(s.root_tasks[0].summary_withheld);
  EXPECT_EQ(s.root_tasks[0].paths, (std::vector<std::string>{"src/parse.cc"}));
  ASSERT_EQ(s.agents.size(), 1u);
  EXPECT_EQ(s.agents[0].name, "ag-ok");
  ASSERT_EQ(s.questions.size(), 1u);
  EXPECT_EQ(s.questions[0].text, "Which branch?");
  ASSERT_EQ(s.completed.size(), 1u);
  EXPECT_EQ(s.completed[0].urls, (std::vector<std::string>{"https://github.com/acme/app/pull/4"}));
  ASSERT_EQ(s.deliverables.size(), 1u);
  EXPECT_EQ(s.deliverables[0].ref, "docs/guide.md");
  EXPECT_TRUE(s.plans.empty());
  EXPECT_EQ(s.person.machine, "studio");

  ASSERT_EQ(ana.machines.size(), 3u);
  // The supplier's report is already shown as the person's summary, so it gets no admitted copy of
  // its own.
  EXPECT_TRUE(ana.machines[0].freshest);  // byte for byte the summary
  EXPECT_FALSE(ana.machines[0].admitted);
  EXPECT_FALSE(ana.machines[1].admitted);  // the literal null
  EXPECT_FALSE(ana.machines[1].freshest);
  ASSERT_TRUE(ana.machines[2].admitted);
  ASSERT_EQ(ana.machines[2].admitted->root_tasks.size(), 1u);
  EXPECT_EQ(ana.machines[2].admitted->root_tasks[0].id, "T-9");

  // A summary that did not decode stays as unreadable text and adds nothing to the count.
  const BoardPerson& bob = out.people[1];
  EXPECT_FALSE(bob.summary.decoded);
  EXPECT_FALSE(bob.summary.unreadable.empty());
  EXPECT_EQ(bob.not_shown, 0);
}

TEST(AdmitBoard, TheSameBoardGivesTheSameEncoding) {
  const Board in = adBoard("hostile.json");
  EXPECT_EQ(adShown(admitBoard(in)), adShown(admitBoard(in)));
  EXPECT_EQ(admitBoard(Board{}), Board{});
}

const Time kAdAt = FromCivil(2026, 3, 5, 10, 0, 0);

// Callers vary only the task id, so two reports differ in content exactly when their ids differ.
Summary adReport(std::string task) {
  Summary s;
  s.capacity = "available";
  s.person.machine = "studio";
  s.root_tasks = {{.id = std::move(task), .title = "Work", .state = "active",
                   .repo = "github.com/acme/app"}};
  return s;
}

// The text in spaced is appended after the encoded report. A single space changes the bytes but
// not what they decode to, which is how a test rules out a byte match and leaves the content
// match.
BoardMachine adMachine(std::string id, const Summary& s, Time at, std::string spaced = "") {
  BoardMachine m{.id = std::move(id), .name = "mac-" + id, .received_at = at};
  m.summary = json::Raw{json::Encode(s).value() + spaced};
  return m;
}

TEST(AdmitMachines, SupplierStaleMachinesAndOverview) {
  const Summary own = adReport("T-1");
  BoardPerson p{.login = "ana", .received_at = kAdAt};
  p.summary.decoded = own;
  p.summary.raw = textMark::Of(json::Encode(own).value());
  // m0: the same report written with a trailing space, received earlier:
  // no byte match, found by its content. m1: another report. m2: silent a
  // day and a second. m3: silent exactly a day.
  Summary planned = adReport("T-2");
  planned.plans = {{.id = "P-1", .title = "Ship", .repo = "r", .state = "in_motion",
                    .counts = {.total = 2}, .hash = "0123456789abcdef"}};
  p.machines = {adMachine("m0", own, kAdAt - std::chrono::minutes(5), " "),
                adMachine("m1", adReport("T-3"), kAdAt - std::chrono::minutes(1)),
                adMachine("m2", planned, kAdAt - std::chrono::hours(24) - std::chrono::seconds(1)),
                adMachine("m3", planned, kAdAt - std::chrono::hours(24))};
  Board b;
  // Silence is measured from the board's instant, not the wall clock, so m2 stays one second past
  // the day and m3 exactly on it whenever the test runs.
  b.at = kAdAt;
  b.people = {p};
  const Board out = admitBoard(b);
  const BoardPerson& a = out.people[0];
  EXPECT_TRUE(a.machines[0].freshest);
  EXPECT_FALSE(a.machines[0].admitted);
  EXPECT_FALSE(a.machines[1].freshest);
  ASSERT_TRUE(a.machines[1].admitted);
  EXPECT_FALSE(a.machines[2].admitted);
  ASSERT_TRUE(a.machines[2].off_plans);
  // Task T-2 was in m2's report too; past a day only the plans survive. m3 sent the same report
  // and keeps its task, because the limit is more than a day, not a day or more.
  EXPECT_TRUE(a.machines[2].off_plans->root_tasks.empty());
  EXPECT_EQ(a.machines[2].off_plans->plans.size(), 1u);
  ASSERT_TRUE(a.machines[3].admitted);
  EXPECT_EQ(a.machines[3].admitted->root_tasks.size(), 1u);
  EXPECT_EQ(a.not_shown, 0);

  // A byte match wins over a content match; an overview that is a list
  // item is removed and counted.
  Board ov = b;
  // m4 carries the exact encoding of own. It was received an hour before the board's instant,
  // earlier than m0, so winning here cannot be due to its time.
  ov.people[0].machines.push_back(adMachine("m4", own, kAdAt - std::chrono::hours(1)));
  // Only the decoded summary is edited. summary.raw still marks the encoding without an overview,
  // and that is what m4 matches.
  ov.people[0].summary.decoded.Edit().overview =
      SummaryOverview{.text = "- a list item.", .tier = std::string(kTierWritten)};
  const Board admittedOv = admitBoard(ov);
  const BoardPerson& o = admittedOv.people[0];
  EXPECT_FALSE(o.machines[0].freshest);
  // No longer the supplier, m0 is treated as any other machine and gets an admitted report.
  ASSERT_TRUE(o.machines[0].admitted);
  EXPECT_TRUE(o.machines[4].freshest);
  EXPECT_FALSE(o.summary.decoded->overview);
  EXPECT_EQ(o.not_shown, 1);
}

// Each step removes the deciding evidence of the one before, so the expected index shows which
// rule took over. The order of the steps matters, because they all change the same person.
TEST(SuppliedSummary, ByteMatchThenReceivedTimeThenName) {
  BoardPerson p{.received_at = kAdAt};
  p.summary.raw = textMark::Of("{\"x\":1}");
  auto mach = [](std::string id, std::string name, std::string raw, Time at) {
    BoardMachine m{.id = std::move(id), .name = std::move(name), .received_at = at};
    m.summary = json::Raw{std::move(raw)};
    return m;
  };
  const Time early = kAdAt - std::chrono::minutes(1);
  p.machines = {mach("a", "x", "{\"x\":1}", early), mach("b", "y", "{\"x\":1}", early)};
  // Both machines match by bytes and were received at the same moment, so the first in the list is
  // taken.
  EXPECT_EQ(suppliedSummary(p), 0);
  p.machines.push_back(mach("c", "z", "{\"x\":1}", kAdAt));
  // Three byte matches now; c is the one received exactly when the person's summary was, and beats
  // the earlier two.
  EXPECT_EQ(suppliedSummary(p), 2);
  p.summary.raw = textMark::Of("{\"x\":2}");
  p.summary.decoded = Summary{};
  p.summary.decoded.Edit().person.machine = "w";
  p.machines.push_back(mach("d", "w", "{}", kAdAt));
  // No machine holds these bytes any more. c and d both share the person's received time, and the
  // summary's own machine name, "w", picks d.
  EXPECT_EQ(suppliedSummary(p), 3);
  p.summary.decoded.reset();
  // With nothing decoded there is no machine name to compare, so the first machine with the right
  // received time is taken, which is c.
  EXPECT_EQ(suppliedSummary(p), 2);
  p.received_at = kAdAt + std::chrono::hours(1);
  // Neither bytes nor received time match any machine, so there is no supplier.
  EXPECT_EQ(suppliedSummary(p), -1);
  // An unreadable summary still finds its supplier by bytes.
  BoardPerson u;
  u.summary.unreadable = "{\"team\":5}";
  u.machines = {mach("a", "x", "{}", kAdAt), mach("b", "y", "{\"team\":5}", kAdAt)};
  EXPECT_EQ(suppliedSummary(u), 1);
}

TEST(AdmitTask, PathsTouchedAndWholeRowDrops) {
  SummaryTask t{.id = "T-1", .title = "Work", .state = "active", .repo = "github.com/acme/app"};
  t.paths = {"src/a.cc", "/home/ana/b.cc", "../up.cc"};
  // The home path stands in both paths and touched but is counted once. That is why the total
  // below is 4 and not 5.
  t.touched = {{.path = "/home/ana/b.cc"}, {.path = "src/a.cc"}, {.path = "/etc/x"},
               {.path = "src/c.cc", .source = "cost $4.20 so far"}};
  int64_t n = 0;
  auto [ok, kept] = admitTask(n, t);
  ASSERT_TRUE(ok);
  EXPECT_EQ(kept.paths, (std::vector<std::string>{"src/a.cc"}));
  ASSERT_EQ(kept.touched.size(), 1u);
  EXPECT_EQ(kept.touched[0].path, "src/a.cc");
  EXPECT_EQ(n, 4);  // two paths, /etc/x and the costly source

  // A title of two lines drops the whole row, and the row counts as one: the four faults in its
  // paths and touched entries are not added.
  SummaryTask two = t;
  two.title = "line one\nline two";
  n = 0;
  EXPECT_FALSE(admitTask(n, two).first);
  EXPECT_EQ(n, 1);
  SummaryTask badRef = t;
  // With the lists emptied, the ref is the only thing left to refuse. A bad ref drops the task,
  // whereas a bad path is merely trimmed from it.
  badRef.paths.clear();
  badRef.touched.clear();
  badRef.refs = {{.kind = "pr", .repo = "r", .id = "/Users/x/y"}};
  n = 0;
  EXPECT_FALSE(admitTask(n, badRef).first);
  EXPECT_EQ(n, 1);
}

TEST(AdmitSummary, WaitingCountsCapacityAndLeftOut) {
  struct Case {
    int64_t waiting;
    int tasks;
    int bad_tasks;
    // want_count leaves out the dropped tasks, which are added as bad_tasks in the check below.
    int64_t want_waiting;
    int64_t want_count;
  };
  // The waiting count is held between zero and the number of tasks kept. In the first case 5
  // becomes 3 and the change is counted. In the third, one of three tasks is dropped, so 3 becomes
  // 2, but only the dropped row is counted. In the last, -1 becomes 0 and is counted.
  for (const Case& c : std::vector<Case>{{5, 3, 0, 3, 1}, {2, 3, 0, 2, 0}, {3, 3, 1, 2, 0},
                                         {-1, 1, 0, 0, 1}}) {
    Summary in;
    in.capacity = "draining";
    in.counts.waiting_on_owner = c.waiting;
    for (int i = 0; i < c.tasks; ++i) {
      in.root_tasks.push_back({.id = "T-" + std::to_string(i),
                               .title = i < c.bad_tasks ? "a\nb" : "ok"});
    }
    Summary out;
    BoardPerson p;
    admitSummary(out, in, p);
    EXPECT_EQ(out.counts.waiting_on_owner, c.want_waiting) << c.waiting;
    EXPECT_EQ(p.not_shown, c.want_count + c.bad_tasks) << c.waiting;
    EXPECT_EQ(out.capacity, "draining");
  }
  Summary in;
  in.capacity = "available";
  in.plans_left_out = SummaryPlansLeftOut{.cap = -1};
  in.agents = {{.name = "a", .capacity = ""}, {.name = "b", .capacity = "offline", .task = "x\ny"}};
  Summary out;
  BoardPerson p;
  admitSummary(out, in, p);
  EXPECT_FALSE(out.plans_left_out);
  ASSERT_EQ(out.agents.size(), 2u);
  EXPECT_EQ(out.agents[0].capacity, "");
  EXPECT_EQ(out.agents[1].task, "");
  // One each for the negative cap, the empty agent capacity, which is not a capacity word, and the
  // two-line agent task. Both agents stay, with the failing fields blank.
  EXPECT_EQ(p.not_shown, 3);
}

TEST(AcceptOverview, RefusalsInOrder) {
  struct Case {
    std::string in;
    std::string want;  // the text kept, or the start of the refusal
    bool ok;
  };
  // Most inputs break one rule only, so the refusal names the check that caught it. The long one
  // is 598 letters plus three bytes, 601 in all, one over the cap. The version number passes
  // because a dot inside a word ends no sentence. For the money text only the start of the message
  // is pinned.
  const std::vector<Case> cases = {
      {"  Ana ships the parser. Bob reviews.  ", "Ana ships the parser. Bob reviews.", true},
      {"   ", "the runtime answered with nothing", false},
      {"One.\nTwo.", "the runtime answered with more than one line", false},
      {std::string(598, 'a') + " b.", "the runtime answered with 601 bytes, and the cap is 600",
       false},
      {"- a list item.", "the runtime answered with a list or a heading", false},
      {"\u2022 Ana ships.", "the runtime answered with a list or a heading", false},
      {"Ana ships the parser", "the runtime's answer does not end a sentence", false},
      {"A. B. C. D.", "the runtime answered with 4 sentences, and the cap is 3", false},
      {"Version 1.2.3 landed.", "Version 1.2.3 landed.", true},
      {"Ana spent $12 on it.", "the runtime's answer ", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = AcceptOverview(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    }
  }
  // The ends counted are "?!" taken together, the last dot of "e.g." and the dot after "this". The
  // dots in the web name are followed by letters and do not count.
  EXPECT_EQ(sentenceCount("Ends here?! Then e.g. this. www.x.org"), 3);
  EXPECT_EQ(sentenceCount("No end"), 0);
}

}  // namespace
}  // namespace kesh::team

namespace kesh::team {
namespace {

// Texts that a teammate's machine might send, fair and foul.
const std::vector<std::string> kAdPool = {
    "", "ok", "Fix the parser", "available", "offline", "ludicrous", "in_motion", "done",
    "draft", "P-12", "P-x", "gate", "task", "step-1", "-bad", "src/a.cc", "../a", "/home/a/b",
    "~/x", "C:\\x", "$12 spent", "3.5k tokens", "a\nb", "```", "https://x.org/1",
    "file:///etc/passwd", "http://x", std::string(301, 'a'), std::string(2000, 'b'),
    "\xff\xfe", "\u2028", "diff --git a b", "T-1"};

// A small xorshift generator, so a run repeats exactly from its seed. The seed must not be zero:
// shifting and xoring zero gives zero for ever.
struct adRand {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  const std::string& text() { return kAdPool[next() % kAdPool.size()]; }
  // Gives -2 to 4, so that negative counts turn up as well. The cast comes before the subtraction;
  // in unsigned arithmetic 0 - 2 would wrap.
  int64_t count() { return static_cast<int64_t>(next() % 7) - 2; }
  // The bound is included: n(1) is a coin toss, and n(3) is zero one time in four.
  size_t n(size_t max) { return next() % (max + 1); }
};

Summary adRandom(adRand& r) {
  Summary s;
  s.capacity = r.text();
  s.counts.waiting_on_owner = r.count();
  for (size_t i = r.n(3); i > 0; --i) {
    // The draws stand inside braces, where evaluation runs left to right, so a seed builds the
    // same summary under every compiler. Adding or moving a draw changes everything drawn after
    // it.
    SummaryTask t{.id = r.text(), .title = r.text(), .summary = r.text(), .agent = r.text(),
                  .state = r.text(), .repo = r.text(), .issue_key = r.text()};
    if (r.n(1)) t.refs = {{.kind = r.text(), .repo = r.text(), .id = r.text()}};
    t.paths = {r.text(), r.text()};
    t.touched = {{.path = r.text(), .source = r.text()}};
    t.held = r.n(1) == 1;
    s.root_tasks.push_back(t);
  }
  for (size_t i = r.n(2); i > 0; --i)
    s.untaken_mirrored.push_back({.key = r.text(), .id = r.text(), .title = r.text(),
                                  .author = r.text()});
  for (size_t i = r.n(2); i > 0; --i) {
    SummaryAgent a{.name = r.text(), .repo = r.text(), .goal = r.text(), .state = r.text(),
                   .capacity = r.text(), .task = r.text()};
    if (r.n(1)) a.last_task = SummaryLastTask{r.text(), r.text(), r.text(), r.text()};
    s.agents.push_back(a);
  }
  for (size_t i = r.n(2); i > 0; --i)
    s.questions.push_back({.task = r.text(), .agent = r.text(), .text = r.text()});
  for (size_t i = r.n(2); i > 0; --i)
    s.completed.push_back({.id = r.text(), .title = r.text(), .summary = r.text(),
                           .urls = {r.text(), r.text()}});
  for (size_t i = r.n(2); i > 0; --i)
    s.deliverables.push_back({.kind = r.text(), .title = r.text(), .ref = r.text()});
  for (size_t i = r.n(10); i > 0; --i) {
    // Half the ids are well formed, P-0 to P-20, so rows can get past the id check and ids can
    // repeat within a report.
    SummaryPlan p{.id = r.n(1) ? "P-" + std::to_string(r.n(20)) : r.text(), .title = r.text(),
                  .repo = r.text(), .state = r.text(), .hash = r.text()};
    p.counts.total = r.count();
    p.counts.done = r.count();
    p.waits = {{.step = r.text(), .kind = r.text(), .task = r.text()}};
    p.unreadable = r.n(5) == 0;
    s.plans.push_back(p);
  }
  if (r.n(1)) s.plans_left_out = SummaryPlansLeftOut{.cap = r.count(), .full = r.count()};
  if (r.n(1)) s.overview = SummaryOverview{.text = r.text(), .tier = r.text()};
  return s;
}

TEST(AdmitBoard, SeededRandomBoardsLetThroughOnlyTextsThatPass) {
  adRand r{0x9e3779b97f4a7c15ULL};
  const Time at = FromCivil(2026, 3, 5, 10, 0, 0);
  // One generator runs through all the rounds, so the round printed by a failure is reached again
  // only by replaying those before it.
  for (int round = 0; round < 2000; ++round) {
    Board b;
    // About half the boards carry no instant of their own, so admission has to cope without one.
    if (r.n(1)) b.at = at;
    for (size_t i = r.n(3); i > 0; --i) {
      BoardPerson p{.login = r.text(), .received_at = at};
      if (r.n(3)) {
        const Summary s = adRandom(r);
        p.summary.decoded = s;
        p.summary.raw = textMark::Of(json::Encode(s).value_or(""));
      }
      for (size_t k = r.n(3); k > 0; --k) {
        // Ages run from 0 to 30 whole hours. Against this instant, 25 and up are past the day, so
        // both full reports and plan-only ones occur.
        BoardMachine m{.id = "m" + std::to_string(k), .name = r.text(),
                       .received_at = at - std::chrono::hours(r.n(30))};
        switch (r.n(3)) {
          case 0: m.summary = json::Raw{"null"}; break;
          case 1: m.summary = json::Raw{r.text()}; break;  // mostly not JSON
          default: m.summary = json::Raw{json::Encode(adRandom(r)).value_or("")}; break;
        }
        p.machines.push_back(m);
      }
      b.people.push_back(p);
    }
    const Board before = b;
    const Board out = admitBoard(b);
    ASSERT_EQ(b, before) << round;
    // The merged board has to pass the same checks, so a refused text that merging brought back
    // would fail here.
    const Board merged = mergeBoard(out);
    for (const Board* x : {&out, &merged}) {
      for (const BoardPerson& p : x->people) {
        std::vector<const Summary*> all;
        if (p.summary.decoded) all.push_back(&*p.summary.decoded);
        for (const BoardMachine& m : p.machines) {
          if (m.admitted) all.push_back(&*m.admitted);
          if (m.off_plans) all.push_back(&*m.off_plans);
        }
        for (const Summary* s : all) {
          // Blanked and unset fields come through as empty texts, and those have to pass too.
          for (std::string_view t : admittedTexts(*s))
            ASSERT_EQ(inspectAt(t, kTitleLimit).fault, textFault::kNone) << round << ": " << t;
          // admittedTexts does not list the overview, so it is checked here by its own rule.
          if (s->overview) {
            ASSERT_TRUE(AcceptOverview(s->overview->text).has_value()) << round;
          }
          ASSERT_LE(s->plans.size(), kMaxPlanRows);
          ASSERT_GE(s->counts.waiting_on_owner, 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kesh::team

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace kesh::team {
namespace {

// The hostile board admitted and merged, encoded.
std::string adArrivalText() {
  const Board admitted = admitBoard(adBoard("hostile.json"));
  const Board merged = mergeBoard(admitted);
  return adShown(admitted) + "\n" + adShown(merged) + "\n" +
         json::Encode(merged.not_taken).value_or("?");
}

// Run as a child: print the encoding and stop.
TEST(AdmitDeterminism, PrintWhenAsked) {
  // Skipped in an ordinary run; adChildOutput sets the variable in its child. The markers let the
  // parent cut the encoding out of what the test framework prints to the same stream.
  if (std::getenv("KESH_TEAM_PRINT_ARRIVAL") == nullptr) GTEST_SKIP();
  std::cout << "BEGIN\n" << adArrivalText() << "\nEND\n" << std::flush;
}

// Starting the program anew, rather than only forking, gives the child its own memory layout, so
// an order that depends on addresses could show up as different bytes. Failures come back as text,
// which then fails the comparison.
std::string adChildOutput() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output becomes the pipe first; the two original descriptors are then spare and are
    // closed.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Set after the fork, so the parent's own environment stays unchanged.
    setenv("KESH_TEAM_PRINT_ARRIVAL", "1", 1);
    execl("/proc/self/exe", "kesh_team_test", "--gtest_filter=AdmitDeterminism.PrintWhenAsked",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and the buffered output copied
    // from the parent, which exit would run and write a second time.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see the end of the stream and the
  // loop would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block on writing and never exit.
  waitpid(pid, &status, 0);
  const size_t b = out.find("BEGIN\n"), e = out.find("\nEND\n");
  if (b == std::string::npos || e == std::string::npos) return "no output: " + out;
  // 6 is the length of "BEGIN\n". With the markers at 10 and 40, the text starts at 16 and is 40 -
  // 10 - 6 = 24 bytes long.
  return out.substr(b + 6, e - b - 6);
}

TEST(AdmitDeterminism, TwoProcessesGiveTheSameBytes) {
  const std::string first = adChildOutput();
  // The child is compared with this process and then with a second child.
  EXPECT_EQ(first, adArrivalText());
  EXPECT_EQ(first, adChildOutput());
}

}  // namespace
}  // namespace kesh::team
