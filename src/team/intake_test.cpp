// What a service's board may cost this machine, and which name of a team a
// board may give it, both through the daemon's team pass (the runner) over
// a loopback service: a board past its intake budget is refused whole with
// a sentence on the team's card and the last good board kept; a name the
// team name rule refuses is not taken up, and no name stops a check-in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/text/team_name.h"
#include "http/testing/served.h"
#include "team/board.h"
#include "team/cache.h"
#include "team/intake.h"
#include "team/runner.h"
#include "team/words.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Time kIntakeAt = FromCivil(2026, 5, 1, 9, 0, 0);
constexpr std::string_view kIntakeAtText = "\"2026-05-01T09:00:00Z\"";

RunnerOptions intakeOptions() {
  RunnerOptions o;
  o.log = [](std::string_view) {};
  o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "none"}; };
  return o;
}

// A machine signed in to the service at url, on team t1 ("Core"), selected.
std::unique_ptr<Runner> intakeMachine(const std::string& dir, const std::string& url,
                                 std::string name = "Core") {
  State s;
  s.service = url;
  s.key = Secret("ksh_" + std::string(64, 'a'));
  s.login = "octo";
  s.mode = "team";
  s.teams = std::vector<Membership>{{"t1", std::move(name), "member", {"github.com/acme/app"}}};
  s.selected = "t1";
  EXPECT_TRUE(Save(dir, s));
  Result<std::unique_ptr<Runner>> r = NewRunner(dir, intakeOptions());
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

Gather intakeInputs() {
  return [] {
    Inputs in;
    in.person.login = "octo";
    in.person.machine = "box";
    in.capacity = "available";
    return in;
  };
}

// An honest board of team t1 named name: octo and mona, one machine each.
std::string intakeGoodBoard(std::string_view name) {
  Board b;
  b.team_id = "t1";
  b.team = std::string(name);
  b.repos.push_back({"github.com/acme/app", "private"});
  b.at = kIntakeAt;
  b.status = "fine";
  for (std::string login : {"octo", "mona"}) {
    BoardPerson p;
    p.person_id = "p_" + login;
    p.login = login;
    p.role = "member";
    p.presence = "online";
    p.access = "write";
    p.received_at = kIntakeAt;
    BoardMachine m;
    m.id = "m_" + login;
    m.name = "box";
    m.presence = "online";
    m.received_at = kIntakeAt;
    p.machines.push_back(std::move(m));
    b.people.push_back(std::move(p));
  }
  return json::Encode(b).value();
}

// ---------------------------------------------------------------------------
// The intake budget

// "{},{},…,{}" of about n bytes.
std::string intakeEmpties(size_t n) {
  std::string s;
  s.reserve(n + 3);
  while (s.size() + 3 < n) s += "{},";
  s += "{}";
  return s;
}

// The board's own members, up to its people list.
std::string intakeHead() {
  return R"({"team_id":"t1","team":"Core","repos":[{"remote":"github.com/acme/app","visibility":"private"}],)"
         R"("at":)" + std::string(kIntakeAtText) + R"(,"status":"fine","people":[)";
}

// Each shape that costs far more than it weighs, at about n bytes.
struct intakeShape {
  std::string name;
  std::string (*text)(size_t n);
};
const intakeShape kIntakeShapes[] = {
    {"people of empty elements", [](size_t n) { return intakeHead() + intakeEmpties(n) + "]}"; }},
    {"one person's machines",
     [](size_t n) {
       return intakeHead() + R"({"person_id":"p1","login":"mona","machines":[)" + intakeEmpties(n) + "]}]}";
     }},
    {"a summary's root tasks",
     [](size_t n) {
       return intakeHead() + R"({"person_id":"p1","login":"mona","machines":[],"summary":{"root_tasks":[)" +
              intakeEmpties(n) + "]}}]}";
     }},
    {"a summary's agents",
     [](size_t n) {
       return intakeHead() + R"({"person_id":"p1","login":"mona","machines":[],"summary":{"agents":[)" +
              intakeEmpties(n) + "]}}]}";
     }},
    {"a second machine's report",
     [](size_t n) {
       // The first machine supplied the person's summary; the second's own
       // report, fresh, is decoded by admission.
       const std::string at(kIntakeAtText);
       return intakeHead() + R"({"person_id":"p1","login":"mona","received_at":)" + at +
              R"(,"summary":{"team":"Core"},"machines":[{"id":"m1","name":"a","received_at":)" + at +
              R"(,"summary":{"team":"Core"}},{"id":"m2","name":"b","received_at":)" + at +
              R"(,"summary":{"agents":[)" + intakeEmpties(n) + "]}}]}]}";
     }},
};

// Serves from a process of its own until killed (so only this side's
// memory is counted): the first check-in gets first, every later one then;
// every other call an empty list. Gives its pid and address.
std::pair<pid_t, std::string> intakeServeApart(const std::string& first, const std::string& then) {
  // The child's own count of check-ins, taken by whichever thread answers.
  auto checkins = std::make_shared<std::atomic<int>>(0);
  return testing::ServeApart([&first, &then, checkins](http::Request& req, http::Response& res) {
    (void)req.ReadBody(1 << 20);
    res.SetStatus(200);
    res.SetHeader("Content-Type", "application/json");
    if (!req.target().ends_with(":checkin")) {
      res.Write("[]");
      return;
    }
    res.Write(checkins->fetch_add(1) == 0 ? first : then);
  });
}

TEST(BoardIntake, EveryHeavyShapeIsRefusedWholeWithinItsBoundAndTheLastGoodBoardKept) {
  // At 1 MiB, and at 8 MiB: the cost stays bounded as the board grows.
  for (const size_t bytes : {size_t{1} << 20, size_t{8} << 20})
  for (const intakeShape& shape : kIntakeShapes) {
    SCOPED_TRACE(shape.name + " at " + std::to_string(bytes) + " bytes");
    std::string heavy = shape.text(bytes);
    ASSERT_TRUE(json::Decode<json::Raw>(heavy)) << "the shape is valid JSON";
    const size_t heavy_bytes = heavy.size();
    auto [pid, url] = intakeServeApart(intakeGoodBoard("Core"), heavy);
    std::string().swap(heavy);
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(url.empty());

    kesh::testing::TempDir dir;
    std::unique_ptr<Runner> r = intakeMachine(dir.path(), url);
    ASSERT_TRUE(r);
    r->Tick(Context(), kIntakeAt, intakeInputs());
    const std::shared_ptr<const Board> good = r->Boards().Admitted("t1");
    ASSERT_TRUE(good);
    ASSERT_EQ(good->people.size(), 2u);

    ::malloc_trim(0);
    const int64_t idle = kesh::testing::SelfStatusKB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    r->Tick(Context(), kIntakeAt + kPullSelected, intakeInputs());
    const int64_t peak = kesh::testing::SelfStatusKB("VmHWM");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    auto [entry, found] = r->Boards().Board("t1");
    ASSERT_TRUE(found);
    EXPECT_EQ(entry.board, good) << "the last good board is kept";
    EXPECT_FALSE(entry.frozen) << "the service answered: it is not unreachable";
    EXPECT_EQ(entry.pulled_at, kIntakeAt + kPullSelected);
    EXPECT_NE(entry.local.find("would cost this machine more than any honest board can"), std::string::npos)
        << entry.local;
    EXPECT_NE(entry.local.find("refused whole and the last good board kept"), std::string::npos);
    EXPECT_TRUE(r->Reachable().reachable);
    // The cache holds the good board only.
    const uintmax_t cache = std::filesystem::file_size(std::filesystem::path(dir.path()) / kCacheFile);
    EXPECT_LT(cache, 64u << 10);
    std::fprintf(stderr, "%s: a %zu-byte board, peak %lld kB above idle\n", shape.name.c_str(), heavy_bytes,
                 static_cast<long long>(peak - idle));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Ten times the board and 100 MB: the bound every shape is held to.
    EXPECT_LT(peak - idle, static_cast<int64_t>((10 * heavy_bytes + (100 << 20)) / 1024))
        << "peak " << peak << " kB, idle " << idle << " kB";
#endif
  }
}

// An honest board of the largest kinds is taken: 20,000 teammates, and
// 230 people whose machines each send a busy summary of some 34 KB, cost
// under what their size allows with room to spare.
TEST(BoardIntake, HonestBoardsStayWellInsideTheirBudget) {
  struct intakeHonestCase {
    std::string name;
    std::string text;
  };
  std::vector<intakeHonestCase> cases;
  {
    Board b;
    b.team_id = "t1";
    b.team = "Core";
    b.at = kIntakeAt;
    for (int i = 0; i < 20000; ++i) {
      BoardPerson p;
      p.person_id = fmt::format("p_{:016x}", i);
      p.login = fmt::format("dev{}", i);
      p.name = fmt::format("Developer {}", i);
      p.role = "member";
      p.presence = "offline";
      p.access = "write";
      p.received_at = kIntakeAt;
      p.joined_at = kIntakeAt;
      b.people.push_back(std::move(p));
    }
    cases.push_back({"20,000 quiet teammates", json::Encode(b).value()});
  }
  {
    Summary s;
    s.team = "Core";
    s.capacity = "available";
    for (int i = 0; i < 60; ++i) {
      SummaryAgent a;
      a.name = fmt::format("agent-{}", i);
      a.repo = "github.com/acme/app";
      a.goal = "Keep the parser fast and the docs honest about it, one change at a time";
      a.state = "working";
      s.agents.push_back(a);
      SummaryTask t;
      t.id = fmt::format("T-{}", i);
      t.title = "Make the board smaller when it arrives at a machine";
      t.summary = "Says what the task is doing right now, briefly and plainly, in one sentence.";
      t.state = "active";
      t.repo = "github.com/acme/app";
      for (int k = 0; k < 4; ++k) t.paths.push_back(fmt::format("src/team/file{}.cpp", k));
      s.root_tasks.push_back(t);
    }
    const std::string text = json::Encode(s).value();
    Board b;
    b.team_id = "t1";
    b.team = "Core";
    b.at = kIntakeAt;
    for (int i = 0; i < 230; ++i) {
      BoardPerson p;
      p.login = fmt::format("dev{}", i);
      p.received_at = kIntakeAt;
      BoardMachine m;
      m.id = fmt::format("m_{}", i);
      m.received_at = kIntakeAt;
      m.summary = json::Raw::Trusted(text);
      p.machines.push_back(std::move(m));
      p.summary.decoded = s;
      b.people.push_back(std::move(p));
    }
    cases.push_back({"230 busy people", json::Encode(b).value()});
  }
  for (const intakeHonestCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::DecodeBudget budget = BoardBudget(c.text.size());
    json::DecodeState st;
    st.SetBudget(&budget);
    Result<Board> b = json::Decode<Board>(c.text, st);
    ASSERT_TRUE(b) << b.error().text();
    Board admitted = [&] {
      Puller p;
      EXPECT_TRUE(p.Arrived("t1", kIntakeAt, std::move(*b), budget));
      return *p.Admitted("t1");
    }();
    std::fprintf(stderr, "%s: %zu bytes, %lld charged of %lld\n", c.name.c_str(), c.text.size(),
                 static_cast<long long>(budget.used()), static_cast<long long>(budget.allowance()));
    EXPECT_LT(budget.used(), budget.allowance() / 2);
  }
}

// ---------------------------------------------------------------------------
// The team's name

// A service whose check-in answers the board its test sets, noting the
// team name of each summary it is sent.
class intakeNameService {
 public:
  intakeNameService()
      : served_([this](http::Request& req, http::Response& res) {
          Result<std::string> body = req.ReadBody(1 << 20);
          res.SetStatus(200);
          res.SetHeader("Content-Type", "application/json");
          std::lock_guard lock(mu_);
          if (!req.target().ends_with(":checkin")) {
            res.Write("[]");
            return;
          }
          Result<json::Document> doc = json::Document::Parse(body ? *body : "");
          std::string team = "(unreadable)";
          if (doc) {
            if (std::optional<std::string_view> t = doc->root().Get("summary").Get("team").String()) team = *t;
          }
          teams_.push_back(team);
          res.Write(intakeGoodBoard(name_));
        }) {}
  std::string url() const { return served_.url(); }
  void Name(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  // The team name of every summary checked in, in order.
  std::vector<std::string> teams() const {
    std::lock_guard lock(mu_);
    return teams_;
  }

 private:
  mutable std::mutex mu_;
  std::string name_ = "Core";
  std::vector<std::string> teams_;
  testing::Served served_;
};

std::string intakeHeldName(const Runner& r) {
  const State st = r.State();
  return st.Teams().empty() ? "" : st.Teams().front().name;
}

TEST(TeamName, ANameTheRuleRefusesIsNotTakenUpAndTheCheckInsGoOn) {
  const std::vector<std::string> refused = {
      "T1\x1b]0;PWNED\a\nrenamed",
      std::string(305, 'n'),
      "ghp_" + std::string(36, 'a'),
      "  ",
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE(Quote(bad));
    ASSERT_NE(TeamNameFaultOf(bad), TeamNameFault::kNone);
    intakeNameService svc;
    kesh::testing::TempDir dir;
    std::unique_ptr<Runner> r = intakeMachine(dir.path(), svc.url());
    ASSERT_TRUE(r);
    Time now = kIntakeAt;
    r->Tick(Context(), now, intakeInputs());
    ASSERT_EQ(svc.teams().size(), 1u);

    svc.Name(bad);
    for (int pass = 0; pass < 3; ++pass) {
      now += kPullSelected;
      r->Tick(Context(), now, intakeInputs());
      EXPECT_EQ(intakeHeldName(*r), "Core") << "the last good name is kept";
      const Cached c = r->Boards().Board("t1").first;
      EXPECT_EQ(c.local, NameNotAdopted("Core", bad, TeamNameWhy(TeamNameFaultOf(bad))));
      ASSERT_TRUE(c.board);
      EXPECT_EQ(c.board->team, bad) << "the board itself is taken";
    }
    // Every pass checked in, each summary under the good name.
    EXPECT_EQ(svc.teams(), std::vector<std::string>(4, "Core"));

    // A good name again is taken up, and the card's note goes.
    svc.Name("Core Two");
    now += kPullSelected;
    r->Tick(Context(), now, intakeInputs());
    EXPECT_EQ(intakeHeldName(*r), "Core Two");
    EXPECT_EQ(r->Boards().Board("t1").first.local, "");
  }
}

// A name held from before the rule (an older build adopted it) stops
// nothing: the summary goes without it, and a good name from the next
// board replaces it.
TEST(TeamName, ARefusedNameAlreadyHeldStillChecksInAndIsReplaced) {
  intakeNameService svc;
  svc.Name("T1\x1b]0;PWNED\a\nrenamed");
  kesh::testing::TempDir dir;
  std::unique_ptr<Runner> r = intakeMachine(dir.path(), svc.url(), "T1\x1b]0;PWNED\a\nrenamed");
  ASSERT_TRUE(r);
  Time now = kIntakeAt;
  r->Tick(Context(), now, intakeInputs());
  r->Tick(Context(), now += kPullSelected, intakeInputs());
  EXPECT_EQ(svc.teams(), (std::vector<std::string>{"", ""}));
  svc.Name("Core");
  r->Tick(Context(), now += kPullSelected, intakeInputs());
  r->Tick(Context(), now += kPullSelected, intakeInputs());
  EXPECT_EQ(intakeHeldName(*r), "Core");
  EXPECT_EQ(svc.teams(), (std::vector<std::string>{"", "", "", "Core"}));
}

}  // namespace
}  // namespace kesh::team
