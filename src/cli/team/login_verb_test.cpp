// `kesh login` end to end: the real binary on a pseudo-terminal (and
// piped) against the real `kesh team serve` over SQLite with the fake
// forge, or a stand-in service for the addresses a service must not make us
// open; fake `xdg-open` and `wl-copy` on PATH record what they were given.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "http/testing/served.h"
#include "sqldb/testing/test_database.h"
#include "team/state.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

// A bound on each wait for the child, so a fault fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(60);

// `kesh login` with all three standard streams on a pseudo-terminal it
// controls; the test reads what it wrote and types into it.
class onTerminal {
 public:
  onTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int slave = -1;
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    std::vector<std::string> argv = {KESH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    // These pointers lead into the strings of argv and e, so both vectors must stay unchanged
    // until execve. Building them before the fork leaves the child with plain system calls to make
    // and no memory to allocate.
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& v : e) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    // setsid has to come first: only a session leader without a controlling terminal can take one
    // with TIOCSCTTY. An exit code of 127 means the binary could not be run. The parent then
    // closes its own copy of the slave, or the master would not report the end once the child has
    // gone.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master_);
      ::close(slave);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~onTerminal() {
    // A failed ASSERT leaves the test before finish, with the child still running. After finish
    // the process id may belong to someone else, so a reaped child is not signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until the output holds text (true) or the terminal closes.
  bool waitFor(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    // The search covers all output so far, so a text that was printed before the call matches at
    // once. A quiet child still lets the deadline be checked about once a second, because readSome
    // gives up its poll after 1000 ms.
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !readSome()) return false;
    }
    return true;
  }
  void type(std::string_view s) { (void)!::write(master_, s.data(), s.size()); }
  void signal(int sig) { ::kill(pid_, sig); }
  // Reads to the end and reaps: the exit code, -1 when killed.
  int finish() {
    // Output is drained before the wait, since a child blocked on a full terminal buffer would not
    // reach its exit.
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // Telling the two endings apart lets the signal tests expect 1: that code shows the verb
    // caught the signal and returned, where the default action would give -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Carriage returns dropped.
  const std::string& out() const { return out_; }

 private:
  bool readSome() {
    pollfd p{master_, POLLIN, 0};
    // A second without output counts as success with nothing added, which hands control back to
    // the caller's loop.
    if (::poll(&p, 1, 1000) == 0) return true;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child's side is closed
    // The terminal turns each "\n" the child writes into "\r\n". Dropping the "\r" lets the tests
    // compare with the strings as the verb wrote them.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') out_.push_back(buf[i]);
    }
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_;
};

// Counts matches that do not overlap: "aa" is found once in "aaa". The part must not be empty, as
// the search would then stay at the same place.
size_t count(const std::string& s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

bool waitForFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Holds the fake desktop tools, the service and the environment for the child. A test first calls
// serve or sets url_ itself, and calls env afterwards, because env copies the address at that
// moment.
class LoginVerb : public ::testing::Test, protected teamsvc::testing::ServeParts {
 protected:
  void SetUp() override {
    // The fakes write what they got into files named after them.
    for (const std::string tool : {"xdg-open", "wl-copy"}) {
      const std::string path = dir_.Sub("bin/" + tool);
      std::filesystem::create_directories(dir_.Sub("bin"));
      // The script writes one argument per line to a .tmp file, copies its standard input to the
      // .in file, and then renames the .tmp file to .args. A call without arguments leaves an
      // empty .args file.
      kesh::testing::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                         dir_.Sub(tool + ".args") + ".tmp\ncat > " + dir_.Sub(tool + ".in") +
                                         "\nmv " + dir_.Sub(tool + ".args") + ".tmp " + dir_.Sub(tool + ".args") +
                                         "\n");
      ::chmod(path.c_str(), 0755);
    }
  }
  void serve() {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase(sqldb::Dialect::kSqlite));
    // Octo is an admin of the one repository the app is installed on, which is the repository the
    // team tests name when they create a team.
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app"};
    data_.permissions["github.com/Octo-Org/app"] = {{"Octo", "admin"}};
    // With no name in the forge file nobody has confirmed the code, so a sign-in keeps waiting
    // until a test writes "Octo".
    WriteForge("");
    ASSERT_NO_FATAL_FAILURE(Start());
    url_ = child_->url();
  }
  void TearDown() override { StopService(); }
  // On the pseudo-terminal these entries are the child's whole environment. The fakes' folder
  // leads PATH and so hides any real xdg-open or wl-copy. The order matters too:
  // FailuresBeforeTheFlowAreOneLine replaces the service address by its index, 3.
  std::vector<std::string> env(const std::string& state = "") const {
    return {"PATH=" + dir_.Sub("bin") + ":/usr/bin:/bin",
            "HOME=" + dir_.Sub("home"),
            "KESH_STATE_DIR=" + (state.empty() ? dir_.Sub("state") : state),
            "KESH_TEAM_SERVICE_URL=" + url_,
            "WAYLAND_DISPLAY=wayland-test",
            "TZ=UTC"};
  }
  std::string state() const { return dir_.Sub("state"); }

  std::string url_;
};

TEST_F(LoginVerb, OnATerminalCopiesTheCodeOpensThePageAndKeepsTheKey) {
  serve();
  onTerminal t({"login"}, env());
  // This prompt is printed just before the reader thread starts. A return typed in between is not
  // lost, as the terminal queues it until the read.
  ASSERT_TRUE(t.waitFor("or type the code by hand\n")) << t.out();
  // Nobody confirms until the browser was opened, so the open is seen.
  t.type("\n");
  ASSERT_TRUE(waitForFile(dir_.Sub("xdg-open.args")));
  WriteForge("Octo");
  EXPECT_EQ(t.finish(), 0) << t.out();
  const std::string out = t.out();
  // One match each, although the waiting step can be reported again and again while the test holds
  // back the confirmation.
  EXPECT_EQ(count(out, "  code: FAKE-0001\n"), 1u) << out;
  EXPECT_EQ(count(out, "  open: https://github.com/login/device\n"), 1u) << out;
  EXPECT_NE(out.find("  copied — the code is on your clipboard\n"
                     "  press return to open github.com in your browser, or type the code by hand\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n\n  Octo is now this machine's verified identity (\"verified · github\").\n"
                            "  You are on no team yet: `kesh team create <name>`, or join with an invitation.\n"))
      << out;
  // The code reaches wl-copy on standard input, with no newline after it and no argument beside
  // it.
  EXPECT_EQ(kesh::testing::ReadFile(dir_.Sub("wl-copy.in")), "FAKE-0001");
  EXPECT_EQ(kesh::testing::ReadFile(dir_.Sub("wl-copy.args")), "");
  EXPECT_EQ(kesh::testing::ReadFile(dir_.Sub("xdg-open.args")), "https://github.com/login/device\n");

  struct stat st{};
  ASSERT_EQ(::stat((state() + "/team.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A second process with the same state directory sees the sign-in, so it was read back from
  // disk.
  const kesh::testing::ProgramResult status = kesh::testing::RunProgram({KESH_BINARY, "team", "status"}, env());
  EXPECT_TRUE(status.out.starts_with("  signed in as Octo · verified · github · service ")) << status.out;
}

TEST_F(LoginVerb, PipedPrintsTheCodeWithoutCopyOrPrompt) {
  serve();
  // Confirmed ahead of time, because RunProgram gives back its result after the verb has ended and
  // the test cannot step in while it waits.
  WriteForge("Octo");
  // The newline on standard input would count as the return key on a terminal. On a pipe it must
  // open nothing, which the missing xdg-open.args file shows below.
  const kesh::testing::ProgramResult r = kesh::testing::RunProgram({KESH_BINARY, "login"}, env(), "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n  code: FAKE-0001\n  open: https://github.com/login/device\n\n  ")) << r.out;
  EXPECT_EQ(r.out.find("copied"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("press return"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("wl-copy.in")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("xdg-open.args")));
  Result<team::State> st = team::Load(state());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->login, "Octo");
  EXPECT_TRUE(st->SignedIn());

  // Signed in again on a machine with a team: no line about having none.
  const kesh::testing::ProgramResult made =
      kesh::testing::RunProgram({KESH_BINARY, "team", "create", "acme", "--repo", "github.com/Octo-Org/app"}, env());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Uses the same state directory as the first sign-in, so the new login is written over a state
  // that already lists acme. The last check shows that the team survives it.
  const kesh::testing::ProgramResult again = kesh::testing::RunProgram({KESH_BINARY, "login"}, env());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("\n\n  Octo is now this machine's verified identity (\"verified · github\").\n"))
      << again.out;
  ASSERT_TRUE(team::Load(state()));
  EXPECT_EQ(team::Load(state())->Teams().size(), 1u);
}

TEST_F(LoginVerb, AnInterruptWhileWaitingStopsTheSignIn) {
  serve();
  onTerminal t({"login"}, env());
  // RunLogin sets up its signal watch before the flow reports a step, so once this sentence is out
  // an interrupt is sure to be caught.
  ASSERT_TRUE(t.waitFor("Kesh is waiting for github.com.\n")) << t.out();
  t.signal(SIGINT);
  EXPECT_EQ(t.finish(), 1) << t.out();
  EXPECT_TRUE(t.out().ends_with("\n\n  the sign-in stopped before github.com answered; nothing changed\n")) << t.out();
  EXPECT_FALSE(std::filesystem::exists(state() + "/team.json"));
}

// The sign-in address comes from the service: one that is not https (or
// http to this machine) is never handed to the opener, only printed.
TEST_F(LoginVerb, AnAddressThatIsNotHttpsIsNotOpened) {
  // The cases take different ways to the refusal: "-x" is stopped by the check for a leading dash,
  // while the file address and the http address of another host are left to the openable rule.
  for (const std::string bad : {"file:///etc/passwd", "-x", "http://example.com/device"}) {
    SCOPED_TRACE(bad);
    kesh::testing::Served svc([&](http::Request& req, http::Response& res) {
      res.SetHeader("Content-Type", "application/json");
      if (req.path() == "/v1/login") {
        res.Write(R"({"login_id":"l1","user_code":"CODE-1","verification_uri":)" + json::Encode(bad).value() +
                  R"(,"interval":1,"expires_in":900})");
      } else {
        // Each request other than the first one gets this answer, so the flow does not finish by
        // itself and the signal below has to end it.
        res.Write(R"({"state":"waiting","sentence":"still waiting","interval":1})");
      }
    });
    url_ = svc.url();
    onTerminal t({"login"}, env());
    // The prompt is shown for a bad address as well; the address is judged after return is
    // pressed, inside openInBrowser.
    ASSERT_TRUE(t.waitFor("or type the code by hand\n")) << t.out();
    t.type("\n");
    ASSERT_TRUE(t.waitFor("is not an https address, so it was not opened")) << t.out();
    // The refusal does not end the sign-in, as the person can still type the code by hand. SIGTERM
    // goes the same way as SIGINT and gives exit code 1.
    t.signal(SIGTERM);
    EXPECT_EQ(t.finish(), 1) << t.out();
    EXPECT_NE(t.out().find("  open: " + bad + "\n"), std::string::npos) << t.out();
    EXPECT_NE(t.out().find("  \"" + bad + "\" is not an https address"), std::string::npos) << t.out();
    // The folder is shared by all rounds of the loop, so an opener started in an earlier round
    // would show here too.
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("xdg-open.args")));
  }
}

TEST_F(LoginVerb, FailuresBeforeTheFlowAreOneLine) {
  kesh::testing::WriteFile(dir_.Sub("plain-file"), "x");
  url_ = "http://127.0.0.1:9";
  struct failure {
    std::string name;
    std::vector<std::string> env;
    std::string err_start;
  } cases[] = {
      {"state folder under a file", env(dir_.Sub("plain-file") + "/state"), "kesh: "},
      {"an address without a scheme", {}, "kesh: "},
  };
  // Starts from the normal environment and swaps the entry at index 3, the service address, for
  // one that has no scheme.
  cases[1].env = env();
  cases[1].env[3] = "KESH_TEAM_SERVICE_URL=localhost";
  for (const failure& f : cases) {
    SCOPED_TRACE(f.name);
    const kesh::testing::ProgramResult r = kesh::testing::RunProgram({KESH_BINARY, "login"}, f.env);
    EXPECT_EQ(r.exit_code, 1);
    // Empty standard output shows that the verb stopped before the flow reported a step, since the
    // steps are printed there. The reason goes to standard error as exactly one line.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(f.err_start) && std::count(r.err.begin(), r.err.end(), '\n') == 1) << r.err;
  }
  // The stray "x" comes first to show that help is found at any position, and it wins before the
  // configuration is read.
  const kesh::testing::ProgramResult h = kesh::testing::RunProgram({KESH_BINARY, "login", "x", "--help"}, env());
  EXPECT_EQ(h.exit_code, 0);
  // The usage text arrives indented by eight spaces under a title line, neither of which
  // loginUsage prints itself.
  EXPECT_TRUE(h.out.starts_with("  kesh login\n")) << h.out;
  EXPECT_NE(h.out.find("\n        kesh login          sign in with GitHub"), std::string::npos) << h.out;
}

// A team name this machine already has is refused, not made twice; and a
// name two teams share (as an older build could leave) picks neither, for
// select and --team alike, naming the ids.
TEST_F(LoginVerb, ANameHeldTwiceIsRefusedAndNeverPickedSilently) {
  serve();
  WriteForge("Octo");
  ASSERT_EQ(kesh::testing::RunProgram({KESH_BINARY, "login"}, env(), "\n").exit_code, 0);
  const kesh::testing::ProgramResult made =
      kesh::testing::RunProgram({KESH_BINARY, "team", "create", "core", "--repo", "github.com/Octo-Org/app"}, env());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Result<team::State> st = team::Load(state());
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(st->Teams().size(), 1u);
  // The id is made during the run, so it is kept here to build the messages expected below.
  const std::string first = st->Teams()[0].id;

  // "Core" differs from "core" only in case and is still the same name. The message gives the
  // spelling and the id already on file.
  const kesh::testing::ProgramResult twice =
      kesh::testing::RunProgram({KESH_BINARY, "team", "create", "Core", "--repo", "github.com/Octo-Org/app"}, env());
  EXPECT_EQ(twice.exit_code, 1) << twice.out;
  EXPECT_NE(twice.err.find("this machine is already on a team named core (" + first + "), so no team was made."),
            std::string::npos)
      << twice.err;
  ASSERT_TRUE(team::Load(state()));
  EXPECT_EQ(team::Load(state())->Teams().size(), 1u);

  // Two memberships of one name, written as the file would hold them.
  team::State two = *team::Load(state());
  // The service knows nothing of t_other; it exists only in this machine's state file.
  two.teams->push_back(team::Membership{"t_other", "core", "owner", {"github.com/Octo-Org/app"}});
  // Starting from no selection makes the check after the loop meaningful: a select that picked
  // either team would leave its id here.
  two.selected.clear();
  ASSERT_TRUE(team::Save(state(), two));
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"team", "select", "core"}}, {{"team", "invite", "someone", "--team", "core"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), KESH_BINARY);
    const kesh::testing::ProgramResult r = kesh::testing::RunProgram(argv, env());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Both ids are named, in the order the file holds them, so the owner can repeat the command
    // with one of them.
    EXPECT_NE(r.err.find("more than one team here is named core (" + first + ", t_other), so Kesh will not pick "
                         "one: name it by its id"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(team::Load(state())->selected, "");
  // An id belongs to one team, so the command refused for the shared name succeeds here and the
  // choice is saved.
  const kesh::testing::ProgramResult by_id = kesh::testing::RunProgram({KESH_BINARY, "team", "select", "t_other"}, env());
  EXPECT_EQ(by_id.exit_code, 0) << by_id.err;
  EXPECT_EQ(team::Load(state())->selected, "t_other");
}

}  // namespace
}  // namespace kesh::cli
