// `kesh team` end to end: the real binary against the real `kesh team
// serve` (the fake forge's file, each database), behind a recording proxy.
// The machines sign in through the sign-in flow in this process (on the
// test's clock), then every verb runs as its own `kesh team` process over
// their state folders, as the owner runs it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sqldb/testing/test_database.h"
#include "team/client.h"
#include "team/login.h"
#include "team/runner.h"
#include "team/state.h"
#include "team/summary.h"
#include "team/words.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/drop_proxy.h"
#include "teamsvc/testing/proxy.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using teamsvc::testing::DropProxy;
using teamsvc::testing::Proxy;

// The capitals matter: create and repos print the address in this spelling, while the join
// sentence is expected to name github.com/octo-org/app in lower case.
constexpr std::string_view kApp = "github.com/Octo-Org/app";
constexpr std::string_view kLib = "github.com/Octo-Org/lib";

// The exit code and the two output streams of one finished `kesh team` process. The code starts at
// -1 so that a value nobody filled in cannot pass for the 0, 1 or 2 the tests expect.
struct ran {
  int code = -1;
  std::string out, err;
};

// One machine: a home with its state folder, behind a proxy of its own.
struct machine {
  std::string home;
  std::string state;
  std::unique_ptr<Proxy> proxy;
  // Whole NAME=value entries that go after the fixed ones, such as COLUMNS=80 for the width
  // checks.
  std::vector<std::string> extra_env;
  std::string url;  // the service's address when not the proxy's

  // Built afresh for each run, so a change to url or extra_env counts from the next process on.
  // While url is empty the address comes from the proxy, which must then be set. TZ=UTC lets the
  // tests work out the clock times they expect in the output.
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "KESH_STATE_DIR=" + state,
                                  "KESH_TEAM_SERVICE_URL=" + (url.empty() ? proxy->url() : url), "TZ=UTC"};
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }
  // Puts the binary and "team" in front of the words given, so {"create", "acme"} runs `kesh team
  // create acme` and an empty list runs the bare `kesh team`. The input is what the process reads
  // on standard input, which the picker needs.
  ran run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {KESH_BINARY, "team"});
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(args, env(), input);
    return {r.exit_code, r.out, r.err};
  }
  std::string teamJSON() const { return kesh::testing::ReadFile(state + "/team.json"); }
  // Reads the state folder in the test's own process, so what is checked is what the verbs left on
  // disk. A folder that does not load marks the test as failed and gives an empty state, so the
  // caller can go on to its own checks.
  team::State loaded() const {
    Result<team::State> st = team::Load(state);
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : team::State{};
  }
};

// Each test gets a service with two people and two repositories. Octo can at least write to both,
// so the picker lists both for him; mona can write to the first and only read the second.
class TeamVerb : public teamsvc::testing::ServeFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function returns from that function alone. The macro ends
    // this SetUp as well, so nothing is built on a fixture that did not come up.
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    // The empty address has to stay: because of it `kesh team invite mona` prints the invitation's
    // code, and the tests cut that code out of the output to join with it.
    data_.people["mona"] = teamsvc::FakePerson{"2", "", "Mona"};
    data_.installations["Octo-Org"] = {std::string(kApp), std::string(kLib)};
    data_.permissions[std::string(kApp)] = {{"Octo", "admin"}, {"mona", "write"}};
    data_.permissions[std::string(kLib)] = {{"Octo", "write"}, {"mona", "read"}};
    WriteForge("Octo");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // A machine whose state folder is signed in as who.
  machine signedIn(const std::string& name, const std::string& who) {
    machine m;
    m.home = dir_.Sub(name);
    m.state = m.home + "/state";
    m.proxy = ProxyToService();
    // The forge's file has to name this person before the login below runs. A test that signs in
    // two machines rewrites it in between, so the order of the signedIn calls decides who the file
    // names afterwards.
    WriteForge(who);
    Result<team::Client> open = team::Client::Dial(m.proxy->url(), "");
    EXPECT_TRUE(open);
    team::LoginOptions o;
    // The login and SignInOnClock must share one clock, or time moved on by the helper would not
    // be the time the login waits on.
    o.clock = &clock_;
    team::Login login(o);
    const Status signed_in =
        teamsvc::testing::SignInOnClock(clock_, [&] { return login.Run(Context(), *open, m.state); });
    EXPECT_TRUE(signed_in) << signed_in.error().text();
    // Forgets the sign-in's own requests, so the counts in the tests cover what the verbs send and
    // a count of 0 can mean that a verb sent nothing.
    m.proxy->ResetCounts();
    return m;
  }
  testing::FakeClock clock_;
};

const std::string kInvite = "  Invite somebody: `kesh team invite <their github login>`.\n";

TEST_P(TeamVerb, EveryVerbAgainstTheService) {
  machine a = signedIn("a", "Octo");
  machine c = signedIn("c", "mona");

  // One row is one process. The error text and the exit code are compared exactly in each row, so
  // a verb that succeeds must also leave standard error empty.
  struct step {
    std::string name;
    const machine* m;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;  // exact, unless out_has
    std::string err;
    // When set, this replaces the exact comparison with a search. The invite row needs it, because
    // its output also carries a code the table cannot know beforehand.
    std::string out_has = {};
  };
  // The prompt ends without a line break, as the answer is typed after it. That is why the texts
  // that follow it on the same stream begin with one.
  const std::string picker =
      "\n  Pick the repositories this team is about:\n"
      "   1. github.com/Octo-Org/app  (admin)\n"
      "   2. github.com/Octo-Org/lib  (write)\n"
      "  A repository you can only read is not listed, and neither is one whose\n"
      "  account has no Skeld App — install it there and run this again.\n"
      "\n  numbers, separated by spaces: ";
  // The rows run in order and lean on each other. acme starts with lib, since "2," picks the
  // second entry; repos add makes it app and lib, and repos rm takes it back to lib. `--team ACME`
  // finds acme, so case does not count in a team's name. The "1" without a line break is refused
  // although 1 is a valid number. The last two rows go to solo and back to team, which is the mode
  // checked after the loop.
  const std::vector<step> steps = {
      {"picker, a number with a comma", &a, {"create", "acme"}, "2,\n", 0,
       picker + "\n  acme is yours, with github.com/Octo-Org/lib.\n" + kInvite, ""},
      {"picker, a number out of range", &a, {"create", "zero"}, "0\n", 2, picker,
       "  \"0\" is not one of the numbers above.\n"},
      {"picker, nothing picked", &a, {"create", "none"}, "\n", 2, picker,
       "  a team with no repository sees nothing. Pick at least one.\n"},
      {"picker, input ends", &a, {"create", "eof"}, "1", 2, picker,
       "\n  standard input ended before a line of numbers was read. Name the repositories instead: "
       "`kesh team create <name> --repo <remote>`, once per repository.\n"},
      {"create with --repo", &a, {"create", "Beta", "--repo", std::string(kApp)}, "", 0,
       "\n  Beta is yours, with github.com/Octo-Org/app.\n" + kInvite, ""},
      {"repos add", &a, {"repos", "add", std::string(kApp), "--team", "ACME"}, "", 0,
       "  acme is now about github.com/Octo-Org/app, github.com/Octo-Org/lib.\n", ""},
      {"repos rm", &a, {"repos", "rm", std::string(kApp), "--team", "acme"}, "", 0,
       "  acme is now about github.com/Octo-Org/lib.\n", ""},
      {"repos, another sub-verb", &a, {"repos", "move", std::string(kApp), "--team", "acme"}, "", 2, "",
       "  `kesh team repos move` is not a verb; it is add or remove.\n"},
      {"invite", &a, {"invite", "mona", "--team", "beta"}, "", 0, "", "", "  mona can write to github.com/Octo-Org/app."},
      {"select", &a, {"select", "beta"}, "", 0,
       "  Beta is selected now: `kesh team` marks it with *, and its board is the one refreshed every 15 "
       "seconds.\n",
       ""},
      {"select, no such team", &a, {"select", "gamma"}, "", 1, "",
       "  this machine is not on a team called \"gamma\". It is on: acme, Beta\n"},
      {"solo, further words ignored", &a, {"solo", "now", "please"}, "", 0,
       "  Solo: nothing leaves this machine. `kesh team` shows the last board, with its time.\n", ""},
      {"team", &a, {"team"}, "", 0,
       "  Team: a summary is sent every 30 seconds, or when something changed. `kesh team status --sent` prints "
       "exactly what that is.\n",
       ""},
  };
  std::string invited;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    const ran r = s.m->run(s.args, s.input);
    // Kept for later: the invitation's code appears in this output, and C needs it to join.
    if (s.name == "invite") invited = r.out;
    EXPECT_EQ(r.code, s.code) << r.err;
    if (s.out_has.empty()) {
      EXPECT_EQ(r.out, s.out);
    } else {
      EXPECT_NE(r.out.find(s.out_has), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, s.err);
  }
  // The refused picks made nothing on the service: two teams were created.
  EXPECT_EQ(a.proxy->Count("POST /v1/teams"), 3);  // two creates and one add
  team::State st = a.loaded();
  // Fatal on purpose, because the checks below index the first and second team.
  ASSERT_EQ(st.Teams().size(), 2u);
  EXPECT_EQ(st.Teams()[0].name, "acme");
  EXPECT_EQ(st.Teams()[0].repos, std::vector<std::string>{std::string(kLib)});
  EXPECT_EQ(st.mode, "team");
  // The selection is held as the team's id, not as the name typed. Beta was created second, so it
  // is at index 1.
  EXPECT_EQ(st.selected, st.Teams()[1].id);

  // C redeems the invitation (mona has no public address: the sentence
  // gives the code), then leaves.
  const size_t at = invited.find("pass them the code ");
  ASSERT_NE(at, std::string::npos) << invited;
  // The phrase searched for is 19 characters long, with its closing space, and the code runs from
  // there to the last full stop before a line break. With the phrase at 40 and that stop at 67,
  // the code starts at 59 and is 67 - 40 - 19 = 8 characters long. The check above must come
  // first, as the sum means nothing when the phrase was not found.
  const std::string code = invited.substr(at + 19, invited.rfind(".\n") - at - 19);
  ran r = c.run({"join", code});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  You are on Beta, as member.\n"
            "  This machine will send that team a summary of its work in github.com/octo-org/app every 30 seconds.\n");
  ASSERT_EQ(c.loaded().Teams().size(), 1u);
  // No team is named here: C is on exactly one, and that is enough for the verb to know which.
  r = c.run({"leave"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  You have left Beta. Nothing on this machine changed; an owner can invite you back.\n");
  EXPECT_TRUE(c.loaded().Teams().empty());
  EXPECT_EQ(c.proxy->Count("POST /v1/leave"), 1);

  // A refusal of the service: two spaces and its sentence, team.json as it was.
  const std::string before = a.teamJSON();
  // The words are well formed and the service says no, so the exit code is 1. The picks refused in
  // the table above ended with 2.
  r = a.run({"repos", "add", "github.com/Elsewhere/x", "--team", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The sentence is the service's, so its shape is checked and not its wording: indented by two
  // spaces and no more, and a single line.
  EXPECT_TRUE(r.err.starts_with("  ") && !r.err.starts_with("   ") && r.err.ends_with("\n") &&
              std::count(r.err.begin(), r.err.end(), '\n') == 1)
      << r.err;
  // Compared as text, so even a rewrite of the file with the same teams in another layout would
  // fail here.
  EXPECT_EQ(a.teamJSON(), before);

  // A service that cannot be reached: the unreachable text, nothing written.
  a.proxy->Dark(true);
  r = a.run({"invite", "mona", "--team", "acme"});
  EXPECT_EQ(r.code, 1);
  // Just the start is compared: what follows the address is the connection error, whose wording
  // depends on the system.
  EXPECT_TRUE(r.err.starts_with("  POST " + a.proxy->url() + "/v1/invites: ")) << r.err;
  r = c.run({"leave", "Beta"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "  this machine is on no team, so there is no \"Beta\" to act on. `kesh team create <name>` makes one, or join with an invitation\n");
  EXPECT_EQ(a.teamJSON(), before);
}

// The usage errors come before anything is read: a state folder that
// cannot be read changes nothing about them.
TEST_P(TeamVerb, UsageErrorsExitTwoBeforeAnyFileIsRead) {
  machine m = signedIn("u", "Octo");
  kesh::testing::WriteFile(dir_.Sub("plain-file"), "x");
  // A path beneath a plain file cannot be opened by anybody. Taking away a folder's permissions
  // would not do, since root could still read it and the test would then depend on who runs it.
  m.state = dir_.Sub("plain-file") + "/state";
  struct usage {
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {{"frobnicate", "--x"}, "kesh team: unknown command \"frobnicate\"\nRun \"kesh team --help\" for the usage.\n"},
      {{"create", " \t"}, "kesh team create: a team needs a name, as in kesh team create \"Skeld\"\nRun \"kesh team create --help\" for the usage.\n"},
      {{"repos", "add"}, "kesh team repos: it takes add <remote> or remove <remote>\nRun \"kesh team repos --help\" for the usage.\n"},
      {{"invite", "--team", "x"}, "kesh team invite: missing who to invite (their GitHub login)\nRun \"kesh team invite --help\" for the usage.\n"},
      {{"join"}, "kesh team join: missing the invitation's code\nRun \"kesh team join --help\" for the usage.\n"},
      {{"select"}, "kesh team select: missing the team\nRun \"kesh team select --help\" for the usage.\n"},
  };
  // These cases also fix what counts as missing: a name made of blanks is no name, and in `invite
  // --team x` the x belongs to the flag and is not taken for the login.
  for (const usage& u : cases) {
    SCOPED_TRACE(u.args[0]);
    const ran r = m.run(u.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(u.err_start)) << r.err;
  }
  // Past the usage checks the unreadable folder is the failure.
  const ran r = m.run({"solo"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh: ")) << r.err;
  // The empty text matches any request, so this says that nothing at all reached the proxy since
  // the sign-in, neither from the usage errors nor from solo.
  EXPECT_EQ(m.proxy->Count(""), 0);
  // The help words print the usage to standard output.
  for (const auto& [args, starts] :
       {std::pair<std::vector<std::string>, std::string>{{"--help"}, "  kesh team [--json]\n"},
        {{"status", "-h"}, "  kesh team status "},
        {{"create", "help"}, "  kesh team create <name>"}}) {
    // The state folder is still the unreadable one, so the help has to come out without it,
    // whether asked for as --help, -h or help.
    const ran h = m.run(args);
    EXPECT_EQ(h.code, 0);
    EXPECT_TRUE(h.out.starts_with(starts)) << h.out;
  }
}

// The tasks made here differ in id and title but share the repository and src/login.go. That
// shared path is what puts an overlap between two people on the board, so changing it for one of
// them would empty the overlap checks.
team::InputTask rootTask(std::string id, std::string title) {
  team::InputTask t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.agent = "builder";
  t.state = "active";
  t.repo = std::string(kApp);
  t.since = FromUnix(1700000000);
  t.paths = {"src/login.go"};
  return t;
}

// A runner of the test's own over a machine's state folder, ticking as the
// daemon does and so writing team-cache.json.
struct daemonLike {
  std::unique_ptr<team::Runner> runner;
  team::Inputs in;
  explicit daemonLike(const machine& m, std::string login, team::InputTask task) {
    team::RunnerOptions o;
    // Reports nothing as present, so what happens to be installed on the computer running the test
    // does not change the result.
    o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "no mo here"}; };
    o.log = [](std::string_view) {};
    auto r = team::NewRunner(m.state, o);
    EXPECT_TRUE(r) << r.error().text();
    runner = std::move(*r);
    in.person = {login, login, "m-" + login, "b1"};
    in.tasks = {std::move(task)};
  }
  // The time is passed in, so a test can move the runner 20 seconds on without waiting. The inputs
  // are handed over as a copy made when the runner asks for them.
  void tick(Time at) {
    runner->Tick(Context::Background(), at, [this] { return in; });
  }
};

// `kesh team --json` (and `status --json`): one document, checked as JSON
// and against the words of the text the same call prints.
json::Document statusJSON(const machine& m, std::vector<std::string> args = {"--json"}) {
  const ran r = m.run(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  Result<json::Document> doc = json::Document::Parse(r.out);
  EXPECT_TRUE(doc) << r.out;
  // After a failed parse the caller gets an empty object, so its own lookups find nothing and the
  // test ends with failures instead of reading a document that is not there.
  return doc ? std::move(*doc) : *json::Document::Parse("{}");
}

// What status prints comes from the daemon's cache: here runners of the
// test's own check in for A and C and write team-cache.json.
TEST_P(TeamVerb, StatusAndSentFromTheCache) {
  machine a = signedIn("a", "Octo");
  machine c = signedIn("c", "mona");
  ran r = a.run({"create", "acme", "--repo", std::string(kApp)});
  ASSERT_EQ(r.code, 0) << r.err;
  r = a.run({"status"});
  EXPECT_EQ(r.code, 0);
  const std::string head =
      "  signed in as Octo · verified · github · service " + team::hostOf(a.proxy->url()) + "\n";
  const std::string never = "* acme (owner) · github.com/Octo-Org/app\n"
                            "    never checked in from this machine\n"
                            "    no board yet — the daemon fetches one at its next tick\n";
  // The start and the end of the text are pinned down; whatever stands between them is left open.
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n" + never)) << r.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json"}, {"status", "--json"}, {"--json=true", "status"}}) {
    SCOPED_TRACE(args[0]);
    const json::Document doc = statusJSON(a, args);
    const json::Value v = doc.root();
    EXPECT_EQ(v.Get("signed_in").Bool(), true);
    EXPECT_EQ(v.Get("login").String(), "Octo");
    EXPECT_EQ(v.Get("identity").String(), "verified · github");
    EXPECT_EQ(v.Get("service").String(), team::hostOf(a.proxy->url()));
    EXPECT_TRUE(v.Get("signed_in_at").IsString());
    ASSERT_EQ(v.Get("teams").size(), 1u);
    const json::Value t = v.Get("teams").At(0);
    EXPECT_EQ(t.Get("name").String(), "acme");
    EXPECT_EQ(t.Get("role").String(), "owner");
    EXPECT_EQ(t.Get("selected").Bool(), true);
    ASSERT_EQ(t.Get("repos").size(), 1u);
    EXPECT_EQ(t.Get("repos").At(0).String(), kApp);
    // A team that has not checked in lacks the key altogether. The overlaps, in contrast, are
    // there as an empty array, so a reader can loop over them without asking first.
    EXPECT_FALSE(t.Get("last_sent_at").valid());  // never checked in
    EXPECT_EQ(t.Get("board").Get("state").String(), "none");
    EXPECT_EQ(t.Get("strong_overlaps").Int(), 0);
    EXPECT_TRUE(t.Get("overlaps").IsArray());
    EXPECT_EQ(t.Get("overlaps").size(), 0u);
  }
  {
    const json::Document doc = statusJSON(a, {"status", "--sent", "--json"});
    ASSERT_EQ(doc.root().Get("teams").size(), 1u);
    EXPECT_EQ(doc.root().Get("teams").At(0).Get("name").String(), "acme");
    EXPECT_FALSE(doc.root().Get("teams").At(0).Get("summary").valid());  // nothing sent yet
  }
  r = a.run({"status", "--sent"});
  EXPECT_TRUE(r.out.ends_with("\n\n  acme — nothing has been sent from this machine yet.\n")) << r.out;
  r = a.run({"invite", "mona"});
  const size_t at = r.out.find("pass them the code ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  ASSERT_EQ(c.run({"join", r.out.substr(at + 19, r.out.rfind(".\n") - at - 19)}).code, 0);

  // C checks in first, so A's board carries C's work on the same file.
  daemonLike cd(c, "mona", rootTask("T-7", "Tidy the login form"));
  daemonLike ad(a, "Octo", rootTask("T-1", "Fix the login race"));
  // The real time and not clock_, because the status processes cannot see the test's clock and
  // print the ages against their own.
  const Time t0 = Now();
  cd.tick(t0);
  // From here the proxy holds A's check-in and no earlier traffic, which lets the body of the
  // request be picked out further down.
  a.proxy->ResetCounts();
  ad.tick(t0);
  ASSERT_EQ(a.proxy->Count(":checkin"), 1);

  r = a.run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The ages between these pieces depend on how fast the test runs, so the fixed text around them
  // is searched for and the numbers are left out.
  EXPECT_NE(r.out.find("\n    last sent "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ago\n    board "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" old · 2 people\n    overlaps with your work: 1\n      "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   likely\n         "), std::string::npos) << r.out;
  {
    const json::Document doc = statusJSON(a);
    const json::Value t = doc.root().Get("teams").At(0);
    EXPECT_TRUE(t.Get("last_sent_at").IsString());
    EXPECT_EQ(t.Get("board").Get("state").String(), "current");
    EXPECT_EQ(t.Get("board").Get("people").Int(), 2);
    EXPECT_TRUE(t.Get("board").Get("at").IsString());
    EXPECT_EQ(t.Get("strong_overlaps").Int(), 1);
    ASSERT_EQ(t.Get("overlaps").size(), 1u);
    const json::Value o = t.Get("overlaps").At(0);
    EXPECT_EQ(o.Get("strength").String(), "likely");
    const std::string sentence(o.Get("sentence").String().value_or(""));
    EXPECT_FALSE(sentence.empty());
    // Here r is still the text output from before this block, so the sentence in the JSON must be
    // the very one the text shows.
    EXPECT_NE(r.out.find("\n      " + sentence + "   likely\n"), std::string::npos) << r.out << sentence;
  }

  // --sent: the whole summary, value for value what the service was sent.
  r = a.run({"status", "--sent", "--team", "ACME"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The summary as --sent prints it.
  const auto printedOf = [](const std::string& out) {
    const std::string lead = "This is the whole of it:\n\n  ";
    const size_t from = out.find(lead);
    const size_t to = from == std::string::npos ? from : out.find("\n  }\n", from);
    if (to == std::string::npos) return std::string();
    // The lead is 28 characters with its closing two spaces, so the result begins at the opening
    // brace. The 4 takes in the line break, two spaces and closing brace. With the lead at 100 and
    // the end found at 500, this returns 500 + 4 - 100 - 28 = 376 characters from 128 on. Inner
    // braces are indented further, so they do not end the search early.
    return out.substr(from + lead.size(), to + 4 - from - lead.size());
  };
  const std::string printed = printedOf(r.out);
  ASSERT_FALSE(printed.empty()) << r.out;
  EXPECT_NE(printed.find("\n    \"team\": "), std::string::npos) << printed;  // two spaces, then a level
  std::string body;
  for (const Proxy::Recorded& q : a.proxy->Requests()) {
    if (q.target.find(":checkin") != std::string::npos) body = q.body;
  }
  Result<json::Document> doc = json::Document::Parse(body);
  ASSERT_TRUE(doc);
  // Both sides are decoded before they are compared, because the printed summary is indented and
  // the sent one need not be. The request wraps the summary in a larger object, hence the raw text
  // of that one member.
  Result<team::Summary> sent = json::Decode<team::Summary>(doc->root().Get("summary").RawText());
  Result<team::Summary> shown = json::Decode<team::Summary>(printed);
  ASSERT_TRUE(sent && shown);
  EXPECT_EQ(*shown, *sent);
  EXPECT_EQ(shown->root_tasks.size(), 1u);
  // Laid out for the width, --sent and the status alike: every line fits,
  // and the summary still reads back as what was sent.
  for (const size_t columns : {size_t{80}, size_t{120}}) {
    SCOPED_TRACE(columns);
    // The output goes to the test and not to a terminal, so the width has to come from the
    // environment. Assigning the whole list keeps a single COLUMNS entry when the loop comes round
    // again.
    a.extra_env = {"COLUMNS=" + std::to_string(columns)};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--sent"}, {"status"}}) {
      const ran w = a.run(args);
      EXPECT_EQ(w.code, 0) << w.err;
      // Counts characters and not bytes: the middle dot takes two bytes in UTF-8 and the long dash
      // three, so a byte count would call fitting lines too long.
      for (const std::string& line : Split(w.out, "\n")) EXPECT_LE(RuneCount(line), columns) << line;
      if (args.size() == 1) continue;
      Result<team::Summary> fitted = json::Decode<team::Summary>(printedOf(w.out));
      ASSERT_TRUE(fitted.has_value()) << w.out;
      EXPECT_EQ(*fitted, *sent);
    }
  }
  // Later checks search for long sentences in one piece, and a width left set could break them
  // over two lines.
  a.extra_env.clear();
  {
    const json::Document doc = statusJSON(a, {"status", "--sent", "--team", "ACME", "--json"});
    ASSERT_EQ(doc.root().Get("teams").size(), 1u);
    // The status's own object: --sent adds what was sent to each team.
    EXPECT_EQ(doc.root().Get("signed_in").Bool(), true);
    const json::Value t = doc.root().Get("teams").At(0);
    EXPECT_TRUE(t.Get("last_sent_at").IsString());
    EXPECT_EQ(t.Get("board").Get("state").String(), "current");
    Result<team::Summary> in_json = json::Decode<team::Summary>(t.Get("summary").RawText());
    ASSERT_TRUE(in_json) << in_json.error().text();
    EXPECT_EQ(*in_json, *sent);
  }
  EXPECT_TRUE(r.out.ends_with("  nothing else leaves this machine — no transcripts, no diffs, no costs\n"
                              "  never: transcripts · diffs · costs · acceptance text · home-directory paths · task "
                              "description text\n"))
      << r.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--sent", "--team", "nosuch"},
                                               {"status", "--sent", "--team", "nosuch", "--json"}}) {
    r = a.run(args);
    EXPECT_EQ(r.code, 1);
    if (args.back() == "--json") {
      EXPECT_EQ(r.out, "");  // no half of a document
    }
    // Even with --json the failure is a plain sentence on standard error, the same one as without
    // it.
    EXPECT_EQ(r.err, "  this machine is not on a team called \"nosuch\". It is on: acme\n");
  }
  // A trailing --team names no team: a usage error, not every team.
  r = a.run({"status", "--sent", "--team"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kesh team status: flag needs an argument: --team\nRun \"kesh team status --help\" for the usage.\n");

  // The service stops answering: the next due pull freezes the board.
  a.proxy->Dark(true);
  // 20 seconds lies past the 15 after which the selected team's board is refreshed and short of
  // the 30 between summaries, so a pull is due while the interval for a new summary has not run
  // out.
  ad.tick(t0 + 20 * kSecond);
  const team::Cached cached = ad.runner->Boards().Board(ad.runner->State().Teams()[0].id).first;
  ASSERT_TRUE(cached.frozen);
  r = a.run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The offset of 0 matches the TZ=UTC each process is given, so both sides write the same clock
  // time.
  EXPECT_NE(r.out.find("\n    frozen: This is acme as it was at " + team::clock(cached.at, 0) + ", "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" ago. The team service has been unreachable since then; nothing here updates until it "
                       "answers.\n    overlaps with your work: 1\n"),
            std::string::npos)
      << r.out;
  const json::Document frozen = statusJSON(a);
  const json::Value board = frozen.root().Get("teams").At(0).Get("board");
  EXPECT_EQ(board.Get("state").String(), "frozen");
  const std::string said(board.Get("sentence").String().value_or(""));
  EXPECT_TRUE(said.starts_with("This is acme as it was at " + team::clock(cached.at, 0) + ", ")) << said;
  // The frozen board still counts its overlap: losing the service stops the updates but does not
  // take away what was known.
  EXPECT_EQ(frozen.root().Get("teams").At(0).Get("strong_overlaps").Int(), 1);
}

// With no team, and with no sign-in, the JSON says as much as the text.
TEST_P(TeamVerb, JsonWithNoTeamAndWithNoSignIn) {
  machine a = signedIn("a", "Octo");
  ran r = a.run({});
  EXPECT_TRUE(r.out.ends_with("\n  On no team yet: `kesh team create <name>`, or join with an invitation.\n")) << r.out;
  json::Document doc = statusJSON(a);
  EXPECT_EQ(doc.root().Get("signed_in").Bool(), true);
  EXPECT_EQ(doc.root().Get("login").String(), "Octo");
  EXPECT_TRUE(doc.root().Get("teams").IsArray());
  EXPECT_EQ(doc.root().Get("teams").size(), 0u);

  // Set up by hand and not through signedIn, so there is no sign-in in its state folder. The proxy
  // is there to show that no request is made.
  machine none;
  none.home = dir_.Sub("none");
  none.state = none.home + "/state";
  none.proxy = ProxyToService();
  r = none.run({});
  EXPECT_EQ(r.out, "  not signed in. `kesh login` shows a code you type into github.com.\n");
  r = none.run({"--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared to the last byte: the teams are an empty list even without a sign-in, and no login or
  // service is given.
  EXPECT_EQ(r.out, "{\"signed_in\":false,\"teams\":[]}\n");
  EXPECT_EQ(none.proxy->Count(""), 0);  // status asks the service nothing
}

// A teammate's words (a task title that reaches the board and the overlap
// it makes) are printed with their control characters shown: none can
// retitle or clear the owner's terminal.
TEST_P(TeamVerb, ATeammatesControlCharactersAreShownNotObeyed) {
  machine a = signedIn("a", "Octo");
  machine c = signedIn("c", "mona");
  ASSERT_EQ(a.run({"create", "acme", "--repo", std::string(kApp)}).code, 0);
  ran r = a.run({"invite", "mona"});
  const size_t at = r.out.find("pass them the code ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  ASSERT_EQ(c.run({"join", r.out.substr(at + 19, r.out.rfind(".\n") - at - 19)}).code, 0);
  team::InputTask hostile = rootTask("T-7", "Tidy \x1b]0;owned\x07the form\x1b[2J");
  // The first sequence sets a terminal's title and ends with the bell character, the second clears
  // the screen. A \x escape swallows all hex digits after it, so the letter that follows \x07 must
  // not be one of a to f; here it is the i of "ilder".
  hostile.agent = "bu\x1b]0;owned\x07ilder\x1b[2J";
  daemonLike cd(c, "mona", hostile);
  daemonLike ad(a, "Octo", rootTask("T-1", "Fix the login race"));
  const Time t0 = Now();
  cd.tick(t0);
  ad.tick(t0);
  r = a.run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Shows that the teammate's work did reach the output. Without it the two checks for missing
  // control characters would also pass on an empty board.
  EXPECT_NE(r.out.find("overlaps with your work: 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  // The escape character is printed as \x1b and the bell as \a, so "\ailder" is the shown bell
  // followed by "ilder".
  EXPECT_NE(r.out.find("bu\\x1b]0;owned\\ailder\\x1b[2J"), std::string::npos) << r.out;
}

// A reply lost on the way, before the service answered or after: the
// command still ends with the one write it made, exit 0, and the code of
// an invitation works.
TEST_P(TeamVerb, ALostReplyStillEndsWithTheOneTeamAndAUsableCode) {
  machine a = signedIn("a", "Octo");
  machine c = signedIn("c", "mona");
  Result<std::unique_ptr<DropProxy>> drop = DropProxy::Start(a.proxy->url());
  ASSERT_TRUE(drop) << drop.error().text();
  // The verbs now go through the dropping proxy, then A's recording proxy, then the service. The
  // sign-in is already done by this point and was not exposed to the drops.
  a.url = (*drop)->url();
  using When = DropProxy::When;
  // The two rounds swap the moments, so create and invite each lose a reply once before the
  // service answered and once after. In the second case the write has already been made, and
  // trying again must not make another.
  const struct {
    const char* team;
    When create, invite;
  } rounds[] = {{"Core", When::kBeforeReply, When::kAfterReply}, {"Edge", When::kAfterReply, When::kBeforeReply}};
  int dropped = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.team);
    (*drop)->DropNext("POST /v1/teams", round.create);
    ran r = a.run({"create", round.team, "--repo", std::string(kApp)});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(round.team) + " is yours"), std::string::npos) << r.out;
    // A running total that grows by one per write. It proves that the reply really was lost, as
    // the command would also exit 0 if nothing had been dropped.
    EXPECT_EQ((*drop)->Dropped(), ++dropped);
    (*drop)->DropNext("POST /v1/invites", round.invite);
    r = a.run({"invite", "mona", "--team", round.team});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ((*drop)->Dropped(), ++dropped);
    const size_t at = r.out.find("pass them the code ");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    r = c.run({"join", r.out.substr(at + 19, r.out.rfind(".\n") - at - 19)});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("You are on ") + round.team), std::string::npos) << r.out;
  }
  // The machine keeps both teams, and the service holds one of each.
  std::vector<std::string> kept;
  for (const auto& m : a.loaded().Teams()) kept.push_back(m.name);
  // Sorted so that the comparison does not depend on the order in which the machine keeps its
  // teams.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"Core", "Edge"}));
  // Looks into the service's own database, since the machine's state alone could not reveal a
  // second team or invitation made by a repeated request.
  auto db = db_->Open();
  ASSERT_TRUE(db);
  static const sqldb::Sql kCounts[] = {"SELECT COUNT(*) FROM teams", "SELECT COUNT(*) FROM invites",
                                       "SELECT COUNT(*) FROM events WHERE kind = 'team_created'"};
  for (const sqldb::Sql& q : kCounts) {
    SCOPED_TRACE(std::string(q.text()));
    Result<sqldb::Row> n = (*db)->QueryRow(Context(), q);
    ASSERT_TRUE(n);
    // Two rounds with one team and one invitation each make 2 in all three counts. A write carried
    // out twice would give 3 or more, and the events are counted too, so that the record of a
    // creation is not doubled either.
    EXPECT_EQ(n->Int64(0), 2);
  }
  (void)(*db)->Close();
}

// Runs all the tests above once per database, with the database's name at the end of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Dialects, TeamVerb, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::cli
