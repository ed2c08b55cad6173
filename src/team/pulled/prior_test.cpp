#include "team/pulled/prior.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "team/cache.h"
#include "team/puller.h"
#include "team/sender.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Time kPriorAt = FromCivil(2026, 5, 1, 9, 0, 0);
constexpr Duration kPriorDay = std::chrono::hours(24);

std::string priorText(const Summary& s) { return json::Encode(s).value(); }

Summary priorReport(std::string login, std::string machine) {
  return Summary{.team = "Core", .person = {.login = std::move(login), .machine = std::move(machine)},
                 .capacity = "available"};
}

BoardMachine priorMachine(std::string id, std::string text, Time at) {
  return BoardMachine{.id = id, .name = id, .presence = "online", .received_at = at,
                      .summary = json::Raw{std::move(text)}};
}

// The person's summary as the service sends it: the text of the machine
// that supplied it.
void priorSupplied(BoardPerson& p, const Summary& s, size_t machine) {
  p.summary = {};
  p.summary.decoded = s;
  p.machines[machine].summary = json::Raw{priorText(s)};
}

// The board as the service sends it. ana: one machine, an overview, T-1
// with no summary (a withheld mark can fall on it). bo: two live machines,
// his summary box's, with a row the guard withholds. cy: a machine silent
// for two days, reduced to its plans. di: no person id, known by login.
// ed: a summary that does not read as one.
Board priorSent() {
  Board b{.team_id = "t1", .team = "Core", .at = kPriorAt, .status = "fine"};

  BoardPerson ana{.person_id = "p1", .login = "ana", .presence = "online", .received_at = kPriorAt};
  Summary a = priorReport("ana", "p1-desk");
  a.overview = SummaryOverview{.text = "Ana fixes the login race.", .tier = std::string(kTierWritten)};
  a.root_tasks = {SummaryTask{.id = "T-1", .title = "Fix the login race", .state = "active"},
                  SummaryTask{.id = "T-2", .title = "Tidy", .summary = "A short line.", .state = "ready"}};
  ana.machines = {priorMachine("p1-desk", "", kPriorAt)};
  priorSupplied(ana, a, 0);

  BoardPerson bo{.person_id = "p2", .login = "bo", .presence = "online", .received_at = kPriorAt};
  Summary box = priorReport("bo", "p2-box");
  box.root_tasks = {SummaryTask{.id = "T-3", .title = "Log", .summary = "two\nlines", .state = "ready"}};
  Summary lap = priorReport("bo", "p2-lap");
  lap.agents = {SummaryAgent{.name = "ag-lap", .repo = "github.com/acme/app", .goal = "g", .state = "working",
                             .capacity = "full of beans"}};
  bo.machines = {priorMachine("p2-box", "", kPriorAt), priorMachine("p2-lap", priorText(lap), kPriorAt)};
  priorSupplied(bo, box, 0);

  BoardPerson cy{.person_id = "p3", .login = "cy", .presence = "online", .received_at = kPriorAt};
  Summary old = priorReport("cy", "p3-old");
  old.plans = {SummaryPlan{.id = "P-1", .title = "Ship the door", .repo = "github.com/acme/app",
                           .state = "in_motion"},
               SummaryPlan{.id = "P-1", .title = "Again", .repo = "github.com/acme/app", .state = "in_motion"}};
  old.root_tasks = {SummaryTask{.id = "T-4", .title = "Old work", .state = "active"}};
  cy.machines = {priorMachine("p3-desk", "", kPriorAt), priorMachine("p3-old", priorText(old), kPriorAt - 2 * kPriorDay)};
  priorSupplied(cy, priorReport("cy", "p3-desk"), 0);

  BoardPerson di{.login = "di", .presence = "away", .received_at = kPriorAt};
  Summary d = priorReport("di", "di-box");
  d.root_tasks = {SummaryTask{.id = "T-5", .title = "Read the docs", .state = "active"}};
  di.machines = {priorMachine("di-box", "", kPriorAt)};
  priorSupplied(di, d, 0);

  BoardPerson ed{.person_id = "p5", .login = "ed", .presence = "online", .received_at = kPriorAt};
  ed.machines = {priorMachine("p5-box", R"({"capacity":5})", kPriorAt)};
  ed.summary.unreadable = R"({"capacity":5})";

  b.people = {ana, bo, cy, di, ed};
  return b;
}

BoardPerson& priorPerson(Board& b, std::string_view login) {
  for (BoardPerson& p : b.people)
    if (p.login == login) return p;
  ADD_FAILURE() << "no " << login;
  return b.people[0];
}

// A check-in's reply read as the runner reads it: beside the team's
// current admitted board when reusing, else on its own.
Board priorReply(const Board& sent, const Puller* beside) {
  const std::string text = json::Encode(sent).value();
  if (beside == nullptr) return json::DecodeOwned<Board>(text).value();
  const priorBoard prior(beside->Admitted("t1"));
  json::DecodeState st;
  st.SetContext(&prior);
  return json::DecodeOwned<Board>(text, st).value();
}

std::vector<int64_t> priorNotShown(const Board& b) {
  std::vector<int64_t> out;
  for (const BoardPerson& p : b.people) out.push_back(p.not_shown);
  return out;
}

// What the cache file holds for the puller's entry.
std::string priorCache(const Puller& p, const std::string& dir) {
  Sender sender;
  EXPECT_TRUE(saveCache(dir, {{"t1", "Core", "member", {}}}, sender, p).has_value());
  return kesh::testing::ReadFile(dir + "/team-cache.json");
}

struct priorWithRaw {
  json::Raw summary;
};
KESH_JSON_RECORD(priorWithRaw, KESH_F(summary, "summary", json::kOmitEmpty));
struct priorWithText {
  reportText summary;
};
KESH_JSON_RECORD(priorWithText, KESH_F(summary, "summary", json::kOmitEmpty));

// A machine's report text goes out and comes back exactly as raw JSON did,
// so neither the cache file nor the page changes by one byte.
TEST(ReportText, EncodesAndDecodesAsRawJSON) {
  struct priorRawCase {
    std::string name;
    std::string text;
    bool trusted = false;
  };
  const priorRawCase cases[] = {
      {"spaced", R"({ "a" : [1, 2],  "b":"x" })"},
      {"spaced, trusted", R"({ "a" : [1, 2] })", true},
      {"html", R"({"t":"<b>&</b>"})"},
      {"null", "null"},
      {"empty", ""},
      {"not JSON", "{oops"},
  };
  for (const priorRawCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Raw raw{c.text, c.trusted};
    for (const json::Options& o : {json::Options{}, json::Options::NoHtmlEscape(),
                                   json::Options::Indented("", "  ")}) {
      const Result<std::string> want = json::Encode(priorWithRaw{raw}, o);
      const Result<std::string> got = json::Encode(priorWithText{raw}, o);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().text(), want.error().text());
      }
    }
    if (c.text.empty() || c.text == "{oops") continue;
    const std::string doc = R"({"summary": )" + c.text + "}";
    const priorWithRaw r = json::Decode<priorWithRaw>(doc).value();
    const priorWithText t = json::Decode<priorWithText>(doc).value();
    EXPECT_EQ(t.summary.bytes(), r.summary.bytes);
    EXPECT_FALSE(t.summary.trusted());
  }
  EXPECT_TRUE(json::Decode<priorWithText>("{}").value().summary.empty());
}

// The ids a decode notes for the look-ups read as plain strings do, with
// and without the previous board: null leaves them, another kind fails.
TEST(PriorBoard, TheNotedIdsReadAsPlainStrings) {
  const priorBoard none(nullptr);
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside);
    const auto read = [&](std::string_view text) {
      json::DecodeState st;
      if (beside) st.SetContext(&none);
      return json::DecodeOwned<Board>(std::string(text), st);
    };
    const Result<Board> b = read(R"({"people":[{"person_id":null,"login":"ana","machines":[{"id":"m1"}]}]})");
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ(b->people[0].person_id, "");
    EXPECT_EQ(b->people[0].login, "ana");
    EXPECT_EQ(b->people[0].machines[0].id, "m1");
    struct wrongCase {
      std::string text, error;
    };
    const wrongCase wrong[] = {
        {R"({"people":[{"person_id":5}]})",
         "json: cannot unmarshal number into Go struct field BoardPerson.people.person_id of type string"},
        {R"({"people":[{"login":[]}]})",
         "json: cannot unmarshal array into Go struct field BoardPerson.people.login of type string"},
        {R"({"people":[{"machines":[{"id":true}]}]})",
         "json: cannot unmarshal bool into Go struct field BoardMachine.people.machines.id of type string"},
    };
    for (const wrongCase& w : wrong) {
      const Result<Board> r = read(w.text);
      ASSERT_FALSE(r.has_value()) << w.text;
      EXPECT_EQ(r.error().text(), w.error);
    }
  }
}

TEST(PriorBoard, AnUnchangedTextIsThePreviousPullsAndAChangedOneIsFresh) {
  Puller p;
  p.Arrived("t1", kPriorAt, priorReply(priorSent(), &p));
  const std::shared_ptr<const Board> first = p.Admitted("t1");
  ASSERT_NE(first, nullptr);

  Board next = priorSent();
  next.at = kPriorAt + std::chrono::seconds(15);
  Summary changed = *priorPerson(next, "ana").summary.decoded;
  changed.root_tasks[0].title = "Fix the login race for good";
  priorSupplied(priorPerson(next, "ana"), changed, 0);
  p.Arrived("t1", next.at, priorReply(next, &p));
  const std::shared_ptr<const Board> second = p.Admitted("t1");
  ASSERT_NE(second, first);

  // ana changed: her summary and her machine's text are made anew.
  const BoardPerson& ana0 = first->people[0];
  const BoardPerson& ana1 = second->people[0];
  EXPECT_FALSE(ana1.summary.decoded.SameAs(ana0.summary.decoded));
  EXPECT_EQ(ana1.summary.decoded->root_tasks[0].title, "Fix the login race for good");
  EXPECT_FALSE(ana1.machines[0].summary.SameAs(ana0.machines[0].summary));

  // bo, cy and di are as they were: their admitted summaries, each
  // machine's text and what admission made of it are the very values held.
  for (size_t i : {1u, 2u, 3u}) {
    const BoardPerson& was = first->people[i];
    const BoardPerson& now = second->people[i];
    SCOPED_TRACE(now.login);
    EXPECT_TRUE(now.summary.decoded.SameAs(was.summary.decoded));
    EXPECT_EQ(now.not_shown, was.not_shown);
    ASSERT_EQ(now.machines.size(), was.machines.size());
    for (size_t k = 0; k < now.machines.size(); ++k) {
      EXPECT_TRUE(now.machines[k].summary.SameAs(was.machines[k].summary)) << now.machines[k].id;
    }
  }
  const BoardMachine& lap = second->people[1].machines[1];
  ASSERT_TRUE(lap.admitted);
  EXPECT_TRUE(lap.admitted.SameAs(first->people[1].machines[1].admitted));
  const BoardMachine& old = second->people[2].machines[1];
  ASSERT_TRUE(old.off_plans);
  EXPECT_TRUE(old.off_plans.SameAs(first->people[2].machines[1].off_plans));
  // What counted as withheld is counted again: bo's row and lap's capacity.
  EXPECT_EQ(second->people[1].not_shown, 2);
  // ed's text does not read as a summary: kept as it came, every pull.
  EXPECT_EQ(second->people[4].summary.unreadable, R"({"capacity":5})");
}

// Whatever changes between two pulls, taking what the previous pull made
// gives the boards and the cache file that making everything anew gives.
TEST(PriorBoard, EveryChangeBetweenPullsGivesTheBoardsAMadeAnewPullGives) {
  struct change {
    std::string name;
    std::function<void(Board&)> apply;
    bool restored = false;  // the first board comes from the cache, T-1 marked withheld
  };
  const change cases[] = {
      {"nothing changed", [](Board&) {}},
      {"a summary changed",
       [](Board& b) {
         Summary s = *priorPerson(b, "ana").summary.decoded;
         s.root_tasks[1].title = "Tidy the imports";
         priorSupplied(priorPerson(b, "ana"), s, 0);
       }},
      {"a row that must now be withheld",
       [](Board& b) {
         Summary s = *priorPerson(b, "ana").summary.decoded;
         s.root_tasks[1].summary = "Ran cat /home/ana/.ssh/id_rsa\nand more";
         priorSupplied(priorPerson(b, "ana"), s, 0);
       }},
      {"a machine gone stale", [](Board& b) { b.at = kPriorAt + 2 * kPriorDay; }},
      {"an unreadable summary",
       [](Board& b) {
         BoardPerson& ana = priorPerson(b, "ana");
         ana.summary = {};
         ana.summary.unreadable = R"({"root_tasks":"none"})";
         ana.machines[0].summary = json::Raw{R"({"root_tasks":"none"})"};
       }},
      {"an unreadable summary reads again",
       [](Board& b) {
         BoardPerson& ed = priorPerson(b, "ed");
         priorSupplied(ed, priorReport("ed", "p5-box"), 0);
       }},
      {"a person gone",
       [](Board& b) {
         SharedList<BoardPerson> kept;
         for (const BoardPerson& p : b.people)
           if (p.login != "cy") kept.push_back(p);
         b.people = kept;
       }},
      {"a person whose text moved to another person",
       [](Board& b) {
         const Summary anas = *priorPerson(b, "ana").summary.decoded;
         priorSupplied(priorPerson(b, "di"), anas, 0);
         priorSupplied(priorPerson(b, "ana"), priorReport("ana", "p1-desk"), 0);
       }},
      {"the summary now another machine's",
       [](Board& b) {
         BoardPerson& bo = priorPerson(b, "bo");
         const Summary lap = json::Decode<Summary>(bo.machines[1].summary.bytes()).value();
         const Summary box = *bo.summary.decoded;
         priorSupplied(bo, lap, 1);
         bo.machines[0].summary = json::Raw{priorText(box)};
       }},
      {"a restored board with a withheld mark", [](Board&) {}, true},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    Board next = priorSent();
    next.at = kPriorAt + std::chrono::seconds(15);
    c.apply(next);
    const Time now = next.at;

    Puller reusing, anew;
    for (Puller* p : {&reusing, &anew}) {
      if (c.restored) {
        p->restore("t1", {{"p1", {"T-1"}}},
                   boardEntry{.board = std::make_shared<const Board>(priorReply(priorSent(), nullptr)), .at = kPriorAt});
      } else {
        p->Arrived("t1", kPriorAt, priorReply(priorSent(), nullptr));
      }
    }
    reusing.Arrived("t1", now, priorReply(next, &reusing));
    anew.Arrived("t1", now, priorReply(next, nullptr));

    const auto [r, r_found] = reusing.Board("t1");
    const auto [a, a_found] = anew.Board("t1");
    ASSERT_TRUE(r_found && a_found && r.board && a.board && r.merged && a.merged);
    EXPECT_EQ(priorNotShown(*r.board), priorNotShown(*a.board));
    EXPECT_EQ(priorNotShown(*r.merged), priorNotShown(*a.merged));
    EXPECT_EQ(json::Encode(*r.board).value(), json::Encode(*a.board).value());
    EXPECT_EQ(json::Encode(*r.merged).value(), json::Encode(*a.merged).value());
    // Working fields too: suppliers, the machines' admitted values, facts.
    EXPECT_TRUE(*r.board == *a.board);
    EXPECT_TRUE(*r.merged == *a.merged);
    EXPECT_EQ(r.gone.size(), a.gone.size());
    kesh::testing::TempDir dir;
    EXPECT_EQ(priorCache(reusing, dir.Sub("reusing")), priorCache(anew, dir.Sub("anew")));
  }
}

// The withheld mark a restore makes is this machine's, not the text's: the
// next pull bringing the same text shows the row as the text says.
TEST(PriorBoard, ARestoredWithheldMarkIsNotTakenByTheNextPull) {
  Puller p;
  p.restore("t1", {{"p1", {"T-1"}}},
            boardEntry{.board = std::make_shared<const Board>(priorReply(priorSent(), nullptr)), .at = kPriorAt});
  ASSERT_TRUE(p.Admitted("t1")->people[0].summary.decoded->root_tasks[0].summary_withheld);
  const std::shared_ptr<const Board> restored = p.Admitted("t1");
  p.Arrived("t1", kPriorAt, priorReply(priorSent(), &p));
  const BoardPerson& ana = p.Admitted("t1")->people[0];
  EXPECT_FALSE(ana.summary.decoded->root_tasks[0].summary_withheld);
  EXPECT_FALSE(ana.summary.decoded.SameAs(restored->people[0].summary.decoded));
  // A person the mark did not touch is still taken.
  EXPECT_TRUE(p.Admitted("t1")->people[1].summary.decoded.SameAs(restored->people[1].summary.decoded));
}

}  // namespace
}  // namespace kesh::team
