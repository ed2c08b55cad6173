// The team runner's switch and team list over a team.json in a temp
// folder, the teammates it reads from the boards, its threads, and the
// overview writer it attaches with; no service is reached.
#include "team/runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "outputs/row_people.h"
#include "team/words.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Time kListNow = FromCivil(2026, 5, 1, 9, 0, 0);

State listState() {
  State s;
  s.service = "http://127.0.0.1:9";
  s.key = Secret("kesh0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  s.login = "octo";
  s.mode = "team";
  s.teams = std::vector<Membership>{{"t_1", "Core", "owner", {"github.com/acme/app"}},
                                    {"t_2", "Ops", "member", {"github.com/acme/ops"}}};
  return s;
}

std::vector<std::string> idsOf(const State& s) {
  std::vector<std::string> ids;
  for (const Membership& m : s.Teams()) ids.push_back(m.id + ":" + m.name);
  return ids;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

RunnerOptions quietOptions() {
  RunnerOptions o;
  o.log = [](std::string_view) {};
  o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "none"}; };
  return o;
}

TEST(TeamRunner, TheSwitchAndTheTeamListFollowTheirRules) {
  struct listCase {
    std::string name;
    std::function<void(State&)> given;  // the file before
    std::function<Status(Runner&)> act;
    std::string refusal;  // empty: accepted
    std::function<void(const State&)> check;
  };
  const std::vector<std::string> both = {"Core", "Ops"};
  const std::vector<listCase> cases = {
      {"SetMode refuses a capital", {}, [](Runner& r) { return r.SetMode("Solo"); },
       "the switch has two positions, Solo and Team; Solo is neither", {}},
      {"SetMode refuses an empty word", {}, [](Runner& r) { return r.SetMode(""); },
       "the switch has two positions, Solo and Team;  is neither", {}},
      {"SetMode team over a file saying Solo", [](State& s) { s.mode = "Solo"; },
       [](Runner& r) { return r.SetMode("team"); }, "",
       [](const State& s) { EXPECT_EQ(s.mode, "team"); }},
      {"Select empty clears", [](State& s) { s.selected = "t_2"; },
       [](Runner& r) { return r.Select(""); }, "", [](const State& s) { EXPECT_EQ(s.selected, ""); }},
      {"Select an id not on the list", {}, [](Runner& r) { return r.Select("t_9"); },
       NoSuchTeam("t_9", both), {}},
      {"Select is exact", {}, [](Runner& r) { return r.Select("T_2"); }, NoSuchTeam("T_2", both), {}},
      {"Select a team", {}, [](Runner& r) { return r.Select("t_2"); }, "",
       [](const State& s) { EXPECT_EQ(s.selected, "t_2"); }},
      {"Remember a known id replaces it in place", [](State& s) { s.selected = "t_2"; },
       [](Runner& r) {
         return r.Remember(TeamRecord{"t_1", "Core 2", "member", {{"github.com/acme/web", "private"}}});
       },
       "",
       [](const State& s) {
         EXPECT_EQ(idsOf(s), (std::vector<std::string>{"t_1:Core 2", "t_2:Ops"}));
         EXPECT_EQ(s.Teams()[0].repos, (std::vector<std::string>{"github.com/acme/web"}));
         EXPECT_EQ(s.selected, "t_2");
       }},
      {"Remember a new id with nothing selected selects it", {},
       [](Runner& r) { return r.Remember(TeamRecord{"t_3", "Web", "owner", {}}); }, "",
       [](const State& s) {
         EXPECT_EQ(idsOf(s), (std::vector<std::string>{"t_1:Core", "t_2:Ops", "t_3:Web"}));
         EXPECT_EQ(s.selected, "t_3");
       }},
      {"Remember a new id keeps a selection", [](State& s) { s.selected = "t_1"; },
       [](Runner& r) { return r.Remember(TeamRecord{"t_3", "Web", "owner", {}}); }, "",
       [](const State& s) { EXPECT_EQ(s.selected, "t_1"); }},
      {"Remember onto a file that never listed teams", [](State& s) { s.teams.reset(); },
       [](Runner& r) { return r.Remember(TeamRecord{"t_3", "Web", "owner", {}}); }, "",
       [](const State& s) { EXPECT_EQ(idsOf(s), (std::vector<std::string>{"t_3:Web"})); }},
      {"Forget the selected team selects the first left", [](State& s) { s.selected = "t_1"; },
       [](Runner& r) { return r.Forget("t_1"); }, "",
       [](const State& s) {
         EXPECT_EQ(idsOf(s), (std::vector<std::string>{"t_2:Ops"}));
         EXPECT_EQ(s.selected, "t_2");
       }},
      {"Forget the only team leaves no selection",
       [](State& s) {
         s.teams->pop_back();
         s.selected = "t_1";
       },
       [](Runner& r) { return r.Forget("t_1"); }, "",
       [](const State& s) {
         EXPECT_TRUE(s.Teams().empty());
         EXPECT_EQ(s.selected, "");
       }},
      {"Forget keeps another selection", [](State& s) { s.selected = "t_2"; },
       [](Runner& r) { return r.Forget("t_1"); }, "", [](const State& s) { EXPECT_EQ(s.selected, "t_2"); }},
  };
  for (const listCase& c : cases) {
    SCOPED_TRACE(c.name);
    kesh::testing::TempDir dir;
    State given = listState();
    if (c.given) c.given(given);
    ASSERT_TRUE(Save(dir.path(), given));
    const std::string file = dir.Sub("team.json");
    const std::string before = kesh::testing::ReadFile(file);
    Result<std::unique_ptr<Runner>> r = NewRunner(dir.path(), quietOptions());
    ASSERT_TRUE(r) << r.error().text();
    Status got = c.act(**r);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      ASSERT_NE(AsRefusal(got.error()), nullptr);
      EXPECT_EQ(got.error().text(), c.refusal);
      EXPECT_EQ(kesh::testing::ReadFile(file), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    Result<State> on_disk = Load(dir.path());
    ASSERT_TRUE(on_disk);
    c.check(*on_disk);
    EXPECT_EQ((*r)->State(), *on_disk);
  }
}

TEST(TeamRunner, ResolveNamesTheTeamACommandMeans) {
  struct resolveCase {
    std::string name;
    std::function<void(State&)> given;
    std::string want;
    std::string id;       // the team found
    std::string refusal;  // else this
  };
  const std::vector<resolveCase> cases = {
      {"by id", {}, "t_2", "t_2", ""},
      {"by name ignoring case", {}, "cORE", "t_1", ""},
      {"an id is exact", {}, "T_2", "", NoSuchTeam("T_2", {"Core", "Ops"})},
      // Nothing named: the refusal says what to name, never a team "(none named)".
      {"none named, two teams, no selection", {}, "", "",
       "this machine is on 2 teams and none is selected: name one with --team, or pick one with `kesh team "
       "select <team>`. It is on: Core, Ops"},
      {"none named, the selection", [](State& s) { s.selected = "t_2"; }, "", "t_2", ""},
      {"none named, one team, a stale selection",
       [](State& s) {
         s.teams->pop_back();
         s.selected = "t_9";
       },
       "", "t_1", ""},
      {"none named, no team", [](State& s) { s.teams.reset(); }, "", "",
       "this machine is on no team. `kesh team create <name>` makes one, or join with an invitation"},
  };
  for (const resolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    kesh::testing::TempDir dir;
    State given = listState();
    if (c.given) c.given(given);
    ASSERT_TRUE(Save(dir.path(), given));
    Result<std::unique_ptr<Runner>> r = NewRunner(dir.path(), quietOptions());
    ASSERT_TRUE(r) << r.error().text();
    Result<Membership> got = (*r)->Resolve(c.want);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->id, c.id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.refusal);
    }
  }
}

Board peopleBoard(std::string team, std::vector<std::pair<std::string, std::string>> people) {
  Board b;
  b.team_id = std::move(team);
  b.at = kListNow;
  for (auto& [login, name] : people) {
    BoardPerson p;
    p.login = login;
    p.name = name;
    b.people.push_back(std::move(p));
  }
  return b;
}

TEST(TeamRunner, PeopleAreListedOnceAcrossBoardsAndForgetDropsTheTeamsBoard) {
  kesh::testing::TempDir dir;
  ASSERT_TRUE(Save(dir.path(), listState()));
  Result<std::unique_ptr<Runner>> made = NewRunner(dir.path(), quietOptions());
  ASSERT_TRUE(made);
  Runner& r = **made;
  r.Boards().Arrived("t_1", kListNow, peopleBoard("t_1", {{"Bo", ""}, {"ana", " Ana "}, {"", "Nobody"}}));
  r.Boards().Arrived("t_2", kListNow, peopleBoard("t_2", {{"bo", "Bo Baggins"}, {"cy", "Cy"}}));
  r.Boards().Arrived("t_9", kListNow, peopleBoard("t_9", {{"dee", "Dee"}}));  // no membership
  std::vector<std::string> seen;
  for (const outputs::Person& p : r.People()) seen.push_back(p.Login + "=" + p.Name);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bo=Bo Baggins", "ana=Ana", "cy=Cy"}));

  Summary sent;
  sent.team = "Core";
  r.Sender().Sent("t_1", sent, "", kListNow);
  r.Sender().Sent("t_2", sent, "", kListNow);
  ASSERT_TRUE(r.Forget("t_1"));
  EXPECT_FALSE(r.Boards().Board("t_1").second);
  EXPECT_FALSE(r.Sender().LastSent("t_1").found);
  const std::string cache = kesh::testing::ReadFile(dir.Sub("team-cache.json"));
  EXPECT_EQ(cache.find("\"t_1\""), std::string::npos) << cache;
  EXPECT_NE(cache.find("\"t_2\""), std::string::npos) << cache;
}

TEST(TeamRunner, SignedInOnNoTeamThePassGathersNothingAndWritesNoCache) {
  kesh::testing::TempDir dir;
  State s = listState();
  s.teams.emplace();
  ASSERT_TRUE(Save(dir.path(), s));
  Result<std::unique_ptr<Runner>> made = NewRunner(dir.path(), quietOptions());
  ASSERT_TRUE(made);
  int gathered = 0;
  (*made)->Tick(Context::Background(), kListNow, [&] {
    ++gathered;
    return Inputs{};
  });
  EXPECT_EQ(gathered, 0);
  const int64_t before = mtimeOf(dir.Sub("team.json"));
  EXPECT_NE(before, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("team-cache.json")));
}

}  // namespace
}  // namespace kesh::team
