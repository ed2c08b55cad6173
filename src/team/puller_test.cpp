#include "team/puller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "team/cache.h"
#include "team/pulled/admit.h"
#include "team/pulled/merge.h"
#include "team/sender.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Time kPullNow = FromCivil(2026, 5, 1, 9, 0, 0);

// A board of one person whose summary has three root tasks: T-1 with an
// empty summary, T-2 with a summary, T-3 with a summary this machine's
// guard refuses (it spans lines).
Board pullBoard(std::string title = "Fix the login race") {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = kPullNow;
  BoardPerson p;
  p.person_id = "p1";
  p.login = "bo";
  p.received_at = kPullNow;
  Summary s;
  s.team = "Core";
  s.root_tasks = {SummaryTask{.id = "T-1", .title = title, .state = "active"},
                  SummaryTask{.id = "T-2", .title = "Tidy", .summary = "A short line.", .state = "ready"},
                  SummaryTask{.id = "T-3", .title = "Log", .summary = "two\nlines", .state = "ready"}};
  p.summary.decoded = s;
  b.people = {p};
  return b;
}

const SummaryTask* pullTask(const Cached& c, std::string_view id) {
  if (!c.board || c.board->people.empty() || !c.board->people[0].summary.decoded) return nullptr;
  for (const SummaryTask& t : c.board->people[0].summary.decoded->root_tasks)
    if (t.id == id) return &t;
  return nullptr;
}

TEST(BoardPuller, DueAtOnceThenAfterTheSelectedOrTheOtherPeriod) {
  Puller p;
  EXPECT_TRUE(p.Due("t1", "t1", kPullNow));
  p.Arrived("t1", kPullNow, pullBoard());
  p.Arrived("t2", kPullNow, pullBoard());
  struct dueCase {
    std::string team;
    Duration after;
    bool due;
  };
  const dueCase cases[] = {
      {"t1", Duration::zero(), false},
      {"t1", 12499 * kMillisecond, false},
      {"t1", 12500 * kMillisecond, true},
      {"t2", 12500 * kMillisecond, false},
      {"t2", 57499 * kMillisecond, false},
      {"t2", 57500 * kMillisecond, true},
      {"t3", Duration::zero(), true},  // never pulled
  };
  for (const dueCase& c : cases) {
    SCOPED_TRACE(c.team + " after " + std::to_string(c.after.count()));
    EXPECT_EQ(p.Due(c.team, "t1", kPullNow + c.after), c.due);
  }
}

TEST(BoardPuller, EachOutcomeLeavesTheEntryAsItsRowSays) {
  struct step {
    std::string what;
    std::function<void(Puller&, Time)> run;
    bool board, frozen;
    std::string sentence, local;
  };
  const std::vector<step> steps = {
      {"unreachable with no entry", [](Puller& p, Time t) { p.Unreachable("t1", t); }, false, true, "", ""},
      {"arrived", [](Puller& p, Time t) { p.Arrived("t1", t, pullBoard()); }, true, false, "", ""},
      {"unreachable", [](Puller& p, Time t) { p.Unreachable("t1", t); }, true, true, "", ""},
      {"refused here keeps the freeze",
       [](Puller& p, Time t) { p.RefusedHere("t1", "mine", t); }, true, true, "", "mine"},
      {"refused unfreezes", [](Puller& p, Time t) { p.Refused("t1", "theirs", t); }, true, false, "theirs", ""},
      {"unreachable keeps the sentence", [](Puller& p, Time t) { p.Unreachable("t1", t); }, true, true, "theirs", ""},
      {"arrived clears all", [](Puller& p, Time t) { p.Arrived("t1", t, pullBoard()); }, true, false, "", ""},
  };
  Puller p;
  Time at = kPullNow;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    at += kSecond;
    s.run(p, at);
    auto [entry, found] = p.Board("t1");
    ASSERT_TRUE(found);
    EXPECT_EQ(entry.board != nullptr, s.board);
    EXPECT_EQ(entry.merged != nullptr, s.board);
    EXPECT_EQ(entry.frozen, s.frozen);
    EXPECT_EQ(entry.sentence, s.sentence);
    EXPECT_EQ(entry.local, s.local);
    EXPECT_EQ(entry.pulled_at, at);
    EXPECT_FALSE(p.Due("t1", "t1", at));
  }
}

TEST(BoardPuller, ABoardIsAdmittedHereAndACopyOutlivesTheNextArrival) {
  Puller p;
  p.Arrived("t1", kPullNow, pullBoard());
  auto [first, found] = p.Board("t1");
  ASSERT_TRUE(found);
  EXPECT_EQ(first.at, kPullNow);
  const SummaryTask* refused = pullTask(first, "T-3");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->summary, "");
  EXPECT_TRUE(refused->summary_withheld);
  EXPECT_GE(first.board->people[0].not_shown, 1);
  EXPECT_EQ(pullTask(first, "T-2")->summary, "A short line.");

  p.Arrived("t1", kPullNow + kMinute, pullBoard("Fix it for good"));
  EXPECT_EQ(pullTask(first, "T-1")->title, "Fix the login race");  // the copy stands
  EXPECT_EQ(pullTask(p.Board("t1").first, "T-1")->title, "Fix it for good");

  p.Forget("t1");
  EXPECT_FALSE(p.Board("t1").second);
  p.Forget("nobody");  // nothing happens
  EXPECT_FALSE(p.Board("nobody").second);
  EXPECT_EQ(pullTask(first, "T-1")->title, "Fix the login race");
}

// The texts the machines sent stay on the admitted board, which admission
// and the cache read; the merged board, which is for showing, holds none.
TEST(BoardPuller, TheMergedBoardHoldsNoMachineTextAndTheAdmittedOneKeepsEach) {
  Board b = pullBoard();
  std::map<std::string, std::string> sent;
  for (const char* id : {"m1", "m2"}) {
    BoardMachine m;
    m.id = id;
    m.name = id;
    m.received_at = kPullNow;
    m.summary = json::Raw::Trusted(fmt::format(R"({{"team":"Core","person":{{"login":"bo","machine":"{}"}}}})", id));
    sent[id] = m.summary.bytes();
    b.people[0].machines.push_back(std::move(m));
  }
  Puller p;
  p.Arrived("t1", kPullNow, std::move(b));
  auto [c, found] = p.Board("t1");
  ASSERT_TRUE(found);
  ASSERT_TRUE(c.board && c.merged);
  std::map<std::string, std::string> kept;
  for (const BoardMachine& m : c.board->people[0].machines) kept[m.id] = m.summary.bytes();
  EXPECT_EQ(kept, sent);
  ASSERT_EQ(c.merged->people[0].machines.size(), 2u);
  for (const BoardMachine& m : c.merged->people[0].machines) EXPECT_TRUE(m.summary.bytes().empty()) << m.id;
  EXPECT_TRUE(c.merged->people[0].summary.raw.empty());
}

// One decoded copy per summary: a person whose only report is their summary
// is merged to the very value admitted, and both boards (and every reader's
// copy) share it; a person the merge changes gets a summary of their own.
// A withheld mark made on one board never shows through another.
TEST(BoardPuller, TheBoardsShareEachUnchangedSummaryAndAMarkChangesOnlyItsOwn) {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = kPullNow;
  const auto machine = [](std::string id, std::string name, std::string text) {
    BoardMachine m{.id = std::move(id), .name = std::move(name), .presence = "online", .received_at = kPullNow};
    m.summary = json::Raw::Trusted(std::move(text));
    return m;
  };
  const auto person = [](std::string id, std::string login, Summary s) {
    BoardPerson p{.person_id = std::move(id), .login = std::move(login), .presence = "online",
                  .received_at = kPullNow};
    p.summary.raw = textMark::Of(json::Encode(s).value());
    p.summary.decoded = std::move(s);
    return p;
  };
  // ana: one machine, her summary its report.
  Summary ana{.team = "Core", .person = {.login = "ana", .machine = "desk"}, .capacity = "available"};
  ana.root_tasks = {SummaryTask{.id = "T-1", .title = "Fix the login race", .state = "active"},
                    SummaryTask{.id = "T-2", .title = "Tidy", .summary = "A short line.", .state = "ready"}};
  b.people.push_back(person("p1", "ana", ana));
  b.people[0].machines.push_back(machine("m1", "desk", json::Encode(ana).value()));
  // bo: a second live machine with its own report, and a listing cy wrote.
  Summary bo{.team = "Core", .person = {.login = "bo", .machine = "box"}, .capacity = "available"};
  bo.agents = {SummaryAgent{.name = "ag2", .repo = "github.com/acme/app", .goal = "g", .state = "working"}};
  bo.untaken_mirrored = {SummaryUntaken{.key = "github.com/acme/app#7", .id = "7", .title = "Crash on start",
                                        .state = "open", .repo = "github.com/acme/app", .author = "cy"}};
  b.people.push_back(person("p2", "bo", bo));
  b.people[1].machines.push_back(machine("m2", "box", json::Encode(bo).value()));
  b.people[1].machines.push_back(machine(
      "m3", "lap",
      R"({"team":"Core","person":{"login":"bo","machine":"lap"},"capacity":"available",)"
      R"("agents":[{"name":"ag3","repo":"github.com/acme/app","goal":"g","state":"working"}]})"));
  // cy: one report, but the listing is homed to her.
  Summary cy{.team = "Core", .person = {.login = "cy", .machine = "pad"}, .capacity = "available"};
  cy.root_tasks = {SummaryTask{.id = "T-9", .title = "Write it down", .state = "active"}};
  b.people.push_back(person("p3", "cy", cy));
  b.people[2].machines.push_back(machine("m4", "pad", json::Encode(cy).value()));

  Puller p;
  p.Arrived("t1", kPullNow, std::move(b));
  auto [c, found] = p.Board("t1");
  ASSERT_TRUE(found && c.board && c.merged);
  ASSERT_EQ(c.merged->people.size(), 3u);
  const auto& admitted = c.board->people;
  const auto& merged = c.merged->people;

  EXPECT_TRUE(admitted[0].summary.decoded.SameAs(merged[0].summary.decoded));
  ASSERT_EQ(merged[0].summary.decoded->root_tasks.size(), 2u);
  for (const SummaryTask& t : merged[0].summary.decoded->root_tasks) EXPECT_EQ(t.machine, "m1") << t.id;
  ASSERT_EQ(merged[0].macs.size(), 1u);
  EXPECT_EQ(merged[0].macs[0].machine, "m1");

  ASSERT_TRUE(merged[1].summary.decoded && merged[2].summary.decoded);
  EXPECT_FALSE(admitted[1].summary.decoded.SameAs(merged[1].summary.decoded));
  EXPECT_EQ(merged[1].summary.decoded->agents.size(), 2u);
  EXPECT_TRUE(merged[1].summary.decoded->untaken_mirrored.empty());
  EXPECT_EQ(admitted[1].summary.decoded->untaken_mirrored.size(), 1u);  // the admitted one as it was
  EXPECT_FALSE(admitted[2].summary.decoded.SameAs(merged[2].summary.decoded));
  ASSERT_EQ(merged[2].summary.decoded->root_tasks.size(), 2u);
  EXPECT_EQ(merged[2].summary.decoded->root_tasks[1].issue_key, "github.com/acme/app#7");
  EXPECT_EQ(admitted[2].summary.decoded->root_tasks.size(), 1u);

  // A reader's copy of the entry shares the same summaries.
  EXPECT_TRUE(p.Board("t1").first.merged->people[0].summary.decoded.SameAs(merged[0].summary.decoded));

  // Marked on a copy of the admitted board: the copy's summary is its own;
  // the entry's two boards still read T-1 unmarked; a person with nothing
  // to mark keeps sharing.
  Board marked = *c.board;
  markWithheld(&marked, {{"p1", {"T-1"}}, {"p3", {"T-404"}}});
  EXPECT_TRUE(marked.people[0].summary.decoded->root_tasks[0].summary_withheld);
  EXPECT_FALSE(merged[0].summary.decoded->root_tasks[0].summary_withheld);
  EXPECT_FALSE(admitted[0].summary.decoded->root_tasks[0].summary_withheld);
  EXPECT_FALSE(marked.people[0].summary.decoded.SameAs(merged[0].summary.decoded));
  EXPECT_TRUE(marked.people[2].summary.decoded.SameAs(admitted[2].summary.decoded));
}

TEST(BoardPuller, ARestoredEntryIsDueAtOnceAndItsWithheldRowsAreMarkedAgain) {
  Board cached = pullBoard();
  cached.people[0].summary.decoded.Edit().root_tasks[2].summary = "";  // as the cache holds it
  Puller p;
  // T-1 (empty, listed) is marked; T-2 (text present, listed) is not.
  p.restore("t1", {{"p1", {"T-1", "T-2"}}},
            boardEntry{std::make_shared<const Board>(cached), kPullNow - kHour, true, "theirs", "mine"});
  auto [entry, found] = p.Board("t1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(p.Due("t1", "other", kPullNow - kHour));
  EXPECT_TRUE(IsZero(entry.pulled_at));
  EXPECT_EQ(entry.at, kPullNow - kHour);
  EXPECT_TRUE(entry.frozen);
  EXPECT_EQ(entry.sentence, "theirs");
  EXPECT_EQ(entry.local, "mine");
  EXPECT_TRUE(pullTask(entry, "T-1")->summary_withheld);
  EXPECT_FALSE(pullTask(entry, "T-2")->summary_withheld);
  EXPECT_FALSE(pullTask(entry, "T-3")->summary_withheld);
  ASSERT_NE(entry.merged, nullptr);

  // Keyed by login when the person has no id; empty lists mark nothing.
  Board by_login = cached;
  by_login.people[0].person_id.clear();
  markWithheld(&by_login, {{"bo", {"T-3"}}});
  EXPECT_TRUE(by_login.people[0].summary.decoded->root_tasks[2].summary_withheld);
  Board none = cached;
  markWithheld(&none, {});
  EXPECT_EQ(none, cached);
  markWithheld(nullptr, {{"bo", {"T-1"}}});

  // What the cache saves of the entry.
  std::optional<boardEntry> saved = p.Entry("t1");
  ASSERT_TRUE(saved.has_value());
  ASSERT_NE(saved->board, nullptr);
  EXPECT_TRUE(saved->frozen);
  EXPECT_EQ(saved->local, "mine");
  EXPECT_FALSE(p.Entry("t2").has_value());
}

// ana's board with one online machine sending these plans.
Board planBoard(Time at, std::vector<std::string> plans) {
  Board b;
  b.team_id = "t1";
  b.at = at;
  BoardPerson p{.person_id = "p1", .login = "ana", .name = "Ana", .received_at = at};
  Summary s;
  for (const std::string& id : plans) {
    s.plans.push_back({.id = id, .title = "Ship the door", .repo = "github.com/acme/app", .state = "in_motion"});
  }
  p.summary.decoded = s;
  p.machines = {{.id = "m1", .name = "studio", .presence = "online", .received_at = at}};
  b.people = {p};
  return b;
}

TEST(BoardPuller, APlanNoLongerSentIsKeptAsGoneUntilTheEntryIsForgotten) {
  Puller p;
  p.Arrived("t1", kPullNow, planBoard(kPullNow, {"P-1", "P-2"}));
  EXPECT_TRUE(p.Board("t1").first.gone.empty());
  p.Arrived("t1", kPullNow + kMinute, planBoard(kPullNow + kMinute, {"P-1"}));
  std::vector<gonePlan> gone = p.Board("t1").first.gone;
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].row.id, "P-2");
  EXPECT_EQ(gone[0].gone_at, kPullNow + kMinute);
  p.Unreachable("t1", kPullNow + 2 * kMinute);
  EXPECT_EQ(p.Board("t1").first.gone.size(), 1u);
  p.Forget("t1");
  p.Arrived("t1", kPullNow + 3 * kMinute, planBoard(kPullNow + 3 * kMinute, {"P-1"}));
  EXPECT_TRUE(p.Board("t1").first.gone.empty());
}

// ana: one machine, her summary its report, so the merge leaves her as she
// was. bo: two live machines, so the merge makes his summary anew.
Board sharingBoard() {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = kPullNow;
  const auto add = [&](std::string id, std::string login, const std::vector<std::string>& machines) {
    Summary s{.team = "Core", .person = {.login = login, .machine = machines[0]}, .capacity = "available"};
    s.root_tasks = {SummaryTask{.id = "T-" + id, .title = "Fix the login race", .state = "active"}};
    const std::string text = json::Encode(s).value();
    BoardPerson p{.person_id = id, .login = login, .presence = "online", .received_at = kPullNow};
    for (const std::string& name : machines) {
      BoardMachine m{.id = id + "-" + name, .name = name, .presence = "online", .received_at = kPullNow};
      Summary own = s;
      own.person.machine = name;
      own.agents = {SummaryAgent{.name = "ag-" + name, .repo = "github.com/acme/app", .goal = "g", .state = "working"}};
      m.summary = json::Raw::Trusted(name == machines[0] ? text : json::Encode(own).value());
      p.machines.push_back(std::move(m));
    }
    p.summary.raw = textMark::Of(text);
    p.summary.decoded = std::move(s);
    b.people.push_back(std::move(p));
  };
  add("p1", "ana", {"desk"});
  add("p2", "bo", {"box", "lap"});
  return b;
}

// The merged board holds one record per person with the admitted board
// unless the merge changes that person; no copy's change shows in another.
TEST(BoardPuller, TheMergedBoardSharesEachPersonTheMergeLeavesAsItWas) {
  const Board sent = sharingBoard();
  Puller p;
  p.Arrived("t1", kPullNow, sent);
  auto [c, found] = p.Board("t1");
  ASSERT_TRUE(found && c.board && c.merged);
  const SharedList<BoardPerson>& admitted = c.board->people;
  const SharedList<BoardPerson>& merged = c.merged->people;
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_TRUE(admitted.SameAs(0, merged, 0));
  EXPECT_FALSE(admitted.SameAs(1, merged, 1));
  // A reader's copy of the entry shares them too.
  EXPECT_TRUE(p.Board("t1").first.merged->people.SameAs(0, merged, 0));

  // What each board reads is what the merge gives, shared or not: ana's
  // facts and rows on her one record, bo's made anew beside his admitted one.
  const Board whole = mergeBoard(*c.board);
  EXPECT_EQ(merged[0], whole.people[0]);
  ASSERT_EQ(merged[0].macs.size(), 1u);
  EXPECT_EQ(merged[0].macs[0].machine, "p1-desk");
  EXPECT_EQ(merged[0].summary.decoded->root_tasks[0].machine, "p1-desk");
  EXPECT_EQ(merged[1].summary, whole.people[1].summary);
  EXPECT_EQ(merged[1].macs, whole.people[1].macs);
  EXPECT_EQ(merged[1].on, whole.people[1].on);
  EXPECT_EQ(merged[1].summary.decoded->agents.size(), 1u);
  EXPECT_TRUE(admitted[1].summary.decoded->agents.empty());

  // The texts as received stay on the admitted board; bo's merged copy
  // holds none of them.
  for (size_t i = 0; i < sent.people.size(); ++i) {
    ASSERT_EQ(admitted[i].machines.size(), sent.people[i].machines.size());
    for (size_t k = 0; k < sent.people[i].machines.size(); ++k)
      EXPECT_EQ(admitted[i].machines[k].summary, sent.people[i].machines[k].summary) << i << " " << k;
  }
  for (const BoardMachine& m : merged[1].machines) EXPECT_TRUE(m.summary.bytes().empty()) << m.id;

  // A change made on a copy of either board stays on that copy.
  Board mine = *c.merged;
  mine.people[0].name = "Ana B.";
  mine.people[0].machines[0].presence = "away";
  EXPECT_FALSE(mine.people.SameAs(0, merged, 0));
  EXPECT_TRUE(mine.people.SameAs(1, merged, 1));
  for (const Board* b : {c.board.get(), c.merged.get(), p.Board("t1").first.merged.get()}) {
    EXPECT_EQ(b->people[0].name, "");
    EXPECT_EQ(b->people[0].machines[0].presence, "online");
  }
  EXPECT_TRUE(admitted.SameAs(0, merged, 0));

  // A withheld mark copies only the person it marks.
  Board marked = *c.board;
  markWithheld(&marked, {{"p2", {"T-p2"}}});
  EXPECT_TRUE(marked.people[1].summary.decoded->root_tasks[0].summary_withheld);
  EXPECT_FALSE(admitted[1].summary.decoded->root_tasks[0].summary_withheld);
  EXPECT_TRUE(marked.people.SameAs(0, admitted, 0));
  EXPECT_FALSE(marked.people.SameAs(1, admitted, 1));
}

class heldKeeper : public boardKeeper {
 public:
  explicit heldKeeper(Board b) : board_(std::make_shared<const Board>(std::move(b))) {}
  void restore(const std::string&, const withheldLists&, boardEntry) override {}
  std::optional<boardEntry> Entry(const std::string&) const override {
    return boardEntry{.board = board_, .at = kPullNow};
  }

 private:
  std::shared_ptr<const Board> board_;
};

// The cache holds the board as admission alone makes it, machines' texts
// as they came, byte for byte; restored and saved again it is the same.
TEST(BoardPuller, TheCacheSavesTheAdmittedBoardAsReceivedAndRestoresTheSameBoards) {
  kesh::testing::TempDir dir;
  const std::vector<Membership> teams = {{"t1", "Core", "member", {}}};
  const Board sent = sharingBoard();
  Sender sender;
  Puller p;
  p.Arrived("t1", kPullNow, sent);
  ASSERT_TRUE(saveCache(dir.Sub("a"), teams, sender, p).has_value());
  ASSERT_TRUE(saveCache(dir.Sub("b"), teams, sender, heldKeeper(admitBoard(sent))).has_value());
  const std::string text = kesh::testing::ReadFile(dir.Sub("a/team-cache.json"));
  EXPECT_EQ(text, kesh::testing::ReadFile(dir.Sub("b/team-cache.json")));
  for (const BoardPerson& person : sent.people)
    for (const BoardMachine& m : person.machines)
      EXPECT_NE(text.find(m.summary.bytes()), std::string::npos) << m.id;

  Sender again;
  Puller back;
  loadCache(dir.Sub("a"), again, back);
  auto [restored, found] = back.Board("t1");
  ASSERT_TRUE(found && restored.board && restored.merged);
  const Cached was = p.Board("t1").first;
  EXPECT_EQ(*restored.board, *was.board);
  EXPECT_EQ(*restored.merged, *was.merged);
  EXPECT_TRUE(restored.board->people.SameAs(0, restored.merged->people, 0));
  ASSERT_TRUE(saveCache(dir.Sub("a"), teams, again, back).has_value());
  EXPECT_EQ(kesh::testing::ReadFile(dir.Sub("a/team-cache.json")), text);
}

}  // namespace
}  // namespace kesh::team
