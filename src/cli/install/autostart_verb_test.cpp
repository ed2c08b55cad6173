// `kesh integrate autostart`: the report of each verdict with its waits and
// the daemon log's tail, in process over the seams; and the real binary
// with a fake systemctl on PATH.

#include "cli/install/autostart_verb.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/captured_file.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/install/testing/install_setting.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using integrate::AutostartResult;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using Captured = ::kesh::testing::CapturedFile;

// Lines "line 1" … "line n", each ending in a line break.
std::string NumberedLines(int n, const std::string& pad = "") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + pad + "\n";
  return s;
}

std::string Tail12Of30(const std::string& log) {
  std::string s = log + ", last 12 lines:\n";
  for (int i = 19; i <= 30; ++i) s += "  line " + std::to_string(i) + "\n";
  return s;
}

// HOME pointed at a temp folder for one test, the daemon log beside it.
class LogHome {
 public:
  LogHome() : old_(Getenv("HOME")) { ::setenv("HOME", dir_.path().c_str(), 1); }
  ~LogHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::string home() const { return dir_.path(); }
  std::string log() const { return integrate::DaemonLogPath(dir_.path()); }

 private:
  static std::optional<std::string> Getenv(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  TempDir dir_;
  std::optional<std::string> old_;
};

struct Report {
  int code = -1;
  std::string out, err;
  std::vector<Duration> waited;
};

Report RunReport(const AutostartResult& r, Duration wait, bool answers) {
  Captured out, err;
  Report rep;
  AutostartSeams seams;
  seams.out = out.file();
  seams.err = err.file();
  seams.waitSocket = [&](const std::string&, Duration within) {
    rep.waited.push_back(within);
    return answers;
  };
  rep.code = ReportAutostart(r, "/opt/kesh/bin/kesh", wait, "/s/kesh.sock", seams);
  rep.out = out.text();
  rep.err = err.text();
  return rep;
}

TEST(AutostartReport, EachVerdictPrintsWaitsAndExitsAsItShould) {
  LogHome h;
  WriteFile(h.log(), NumberedLines(30));
  const std::string tail = Tail12Of30(h.log());
  auto result = [](std::string outcome) {
    AutostartResult r;
    r.path = "/u/ai.kesh.daemon.service";
    r.outcome = std::move(outcome);
    return r;
  };
  AutostartResult written = result("legacy");
  written.wrote = true;
  AutostartResult current = result("legacy");
  AutostartResult skipped = result("legacy");
  skipped.skipped = "no systemd user manager runs for this user, so no autostart entry was written";
  AutostartResult refused = result("refused");
  refused.said = {"a note says the app registered it"};
  refused.fix = "kesh integrate uninstall";
  AutostartResult failed = result("legacy");
  failed.err = Error(Code::kUnavailable, "systemd is not running the daemon");
  failed.fix = "systemctl --user enable --now ai.kesh.daemon.service";
  AutostartResult registered = result("A");
  registered.said = {"registered through the app"};
  AutostartResult repointed = written;
  repointed.repointed = "/old/kesh";
  repointed.named = "/new/kesh";
  repointed.path_note = "PATH left out /x";

  const std::string wrote_line = "/u/ai.kesh.daemon.service — runs at login, restarts if it stops\n";
  struct Case {
    std::string name;
    AutostartResult r;
    Duration wait;
    bool answers;
    int code;
    std::string out, err;
    std::vector<Duration> waited;
  };
  const std::vector<Case> cases = {
      {"written, no wait", written, Duration::zero(), true, 0, wrote_line, "", {}},
      {"current, answers", current, 20 * kSecond, true, 0,
       "/u/ai.kesh.daemon.service (already current)\nlistening on /s/kesh.sock\n", "",
       {20 * kSecond}},
      {"written, silent", written, 20 * kSecond, false, 1, wrote_line,
       "the daemon did not answer on /s/kesh.sock within 20s\n" + tail, {20 * kSecond}},
      // Its one job not done: said on standard error, and a failure.
      {"skipped", skipped, 20 * kSecond, true, 1, "",
       "no systemd user manager runs for this user, so no autostart entry was\n"
       "        written\n",
       {}},
      {"refused", refused, 20 * kSecond, true, 1, "",
       "a note says the app registered it\n  kesh integrate uninstall\n", {}},
      {"failed", failed, 20 * kSecond, true, 1, "",
       "FAILED: systemd is not running the daemon\n"
       "  systemctl --user enable --now ai.kesh.daemon.service\n" + tail,
       {}},
      {"registered waits longer", registered, 20 * kSecond, true, 0,
       "registered through the app\nlistening on /s/kesh.sock\n", "", {45 * kSecond}},
      {"re-pointed", repointed, Duration::zero(), true, 0,
       wrote_line +
           "re-pointed: systemd was running /old/kesh and now runs /new/kesh. The old\n"
           "        file is left where it is — nothing here deletes it.\nPATH left out /x\n",
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report rep = RunReport(c.r, c.wait, c.answers);
    EXPECT_EQ(rep.code, c.code);
    EXPECT_EQ(rep.out, c.out);
    EXPECT_EQ(rep.err, c.err);
    EXPECT_EQ(rep.waited, c.waited);
  }
}

TEST(AutostartReport, TheDaemonLogIsReadFromItsEnd) {
  LogHome h;
  auto shown = [&] {
    Captured err;
    PrintDaemonLog(h.home(), err.file());
    return err.text();
  };
  EXPECT_EQ(shown(), "no log at " + h.log() + " yet\n");
  WriteFile(h.log(), "only\n\n\n");
  EXPECT_EQ(shown(), h.log() + ", last 1 lines:\n  only\n");
  WriteFile(h.log(), "");
  EXPECT_EQ(shown(), h.log() + ", last 0 lines:\n");
  // A log far beyond what is read: still its last lines, the cut one dropped.
  WriteFile(h.log(), NumberedLines(30000, std::string(40, '.')));
  std::string want = h.log() + ", last 12 lines:\n";
  for (int i = 29989; i <= 30000; ++i)
    want += "  line " + std::to_string(i) + std::string(40, '.') + "\n";
  EXPECT_EQ(shown(), want);

  Captured none;
  PrintDaemonLog("", none.file());
  EXPECT_EQ(none.text(), "");
}

TEST(AutostartReport, TheDefaultWaitDialsTheSocket) {
  TempDir dir;
  const std::string path = dir.path() + "/k.sock";
  const AutostartSeams seams = DefaultAutostartSeams();
  EXPECT_FALSE(seams.waitSocket(path, 300 * kMillisecond));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(seams.waitSocket(path, 2 * kSecond));
  ::close(fd);
}

// A systemctl that logs its calls; `show-environment` fails when told to,
// and `is-active` answers "active" once the unit was enabled.
void WriteFakeSystemctl(const std::string& dir, bool manager) {
  WriteFile(dir + "/systemctl",
            "#!/bin/sh\n"
            "echo \"$*\" >> \"" + dir + "/calls\"\n"
            "case \"$2\" in\n"
            "  show-environment) " + std::string(manager ? "exit 0" : "exit 1") + " ;;\n"
            "  enable) touch \"" + dir + "/enabled\" ;;\n"
            "  is-active) [ -f \"" + dir + "/enabled\" ] && echo active && exit 0; exit 3 ;;\n"
            "esac\n"
            "exit 0\n");
  ::chmod((dir + "/systemctl").c_str(), 0755);
}

struct Binary {
  e2e::Home h;
  TempDir fakes;
  std::string unit() const { return h.home() + "/.config/systemd/user/ai.kesh.daemon.service"; }
  // The unit appends the daemon's output here, whatever KESH_STATE_DIR says.
  std::string log() const { return h.home() + "/.local/state/kesh/log/daemon.log"; }
  testing::ProgramResult Run(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), {KESH_BINARY, "integrate", "autostart"});
    std::vector<std::string> env = {"HOME=" + h.home(), "KESH_STATE_DIR=" + h.state(),
                                    "PATH=" + fakes.path() + ":/usr/bin:/bin",
                                    "KESH_TEST_PROGRAM=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::RunProgram(args, env, "");
  }
};

TEST(AutostartVerb, ArgumentsAndRefusalsWriteNothing) {
  Binary b;
  WriteFakeSystemctl(b.fakes.path(), true);
  WriteFile(b.fakes.path() + "/plain", "not a program\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--daemon-path"}, 2,
       "kesh integrate autostart: flag needs an argument: --daemon-path\nRun \"kesh integrate autostart --help\" for "
       "the usage.\n"},
      {{"--no-wait", "--bogus"}, 2,
       "kesh integrate autostart: flag provided but not defined: --bogus\nRun \"kesh integrate autostart --help\" for "
       "the usage.\n"},
      {{"--no-wait=1"}, 2,
       "kesh integrate autostart: --no-wait takes no value\nRun \"kesh integrate autostart --help\" for the usage.\n"},
      {{"now"}, 2, "kesh integrate autostart: unknown argument \"now\"\n"},
      {{"--daemon-path=" + b.fakes.path() + "/plain"}, 2, "kesh integrate install: "},
      {{"--daemon-path", "/nowhere/kesh"}, 2, "kesh integrate install: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testing::ProgramResult r = b.Run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const testing::ProgramResult help = b.Run({"--no-wait", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("ai.kesh.daemon.service"), std::string::npos) << help.out;
  EXPECT_FALSE(std::filesystem::exists(b.fakes.path() + "/calls"));
  EXPECT_FALSE(std::filesystem::exists(b.unit()));
}

TEST(AutostartVerb, NoUserManagerIsASkipCarriedInTheJSONLine) {
  Binary b;
  WriteFakeSystemctl(b.fakes.path(), false);
  const std::string skip =
      "no systemd user manager runs for this user, so no autostart entry was written: start the daemon yourself "
      "with `kesh daemon --at-login`, which keeps its log in ~/.local/state/kesh/log";
  const std::string wrapped =
      "no systemd user manager runs for this user, so no autostart entry was\n"
      "        written: start the daemon yourself with `kesh daemon --at-login`, which\n"
      "        keeps its log in ~/.local/state/kesh/log\n";
  // The entry, the verb's one job, was not written: a failure, said once.
  const testing::ProgramResult plain = b.Run({"--daemon-path", KESH_BINARY});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, wrapped);
  const testing::ProgramResult json = b.Run({"--json", "--daemon-path=" KESH_BINARY});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, wrapped);
  EXPECT_EQ(json.out, "{\"outcome\":\"legacy\",\"reason\":\"" + skip + "\"}\n");
  EXPECT_FALSE(std::filesystem::exists(b.unit()));
}

TEST(AutostartVerb, WritesTheUnitThenWaitsForTheSocket) {
  Binary b;
  WriteFakeSystemctl(b.fakes.path(), true);
  const std::string wrote = b.unit() + " — runs at login, restarts if it stops\n";

  const testing::ProgramResult quick = b.Run({"--no-wait", "--json", "--daemon-path", KESH_BINARY});
  EXPECT_EQ(quick.exit_code, 0) << quick.err;
  EXPECT_EQ(quick.out, wrote + "{\"outcome\":\"legacy\",\"reason\":\"\"}\n");
  ASSERT_TRUE(std::filesystem::exists(b.unit()));

  // The fake runs no daemon, so nothing ever listens.
  WriteFile(b.log(), NumberedLines(30));
  const testing::ProgramResult silent =
      b.Run({"--daemon-path", KESH_BINARY}, {"KESH_TEST_AUTOSTART_WAIT=300ms"});
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.out, b.unit() + " (already current)\n");
  EXPECT_EQ(silent.err, "the daemon did not answer on " + b.h.socket() + " within 300ms\n" +
                            Tail12Of30(b.log()));

  // A daemon that does listen: the real one, started by hand.
  auto daemon = b.h.Daemon();
  ASSERT_TRUE(e2e::Answers(b.h.socket()));
  const testing::ProgramResult heard = b.Run({"--daemon-path", KESH_BINARY});
  EXPECT_EQ(heard.exit_code, 0) << heard.err;
  EXPECT_EQ(heard.out, b.unit() + " (already current)\nlistening on " + b.h.socket() + "\n");
}

// A user manager that does start what the unit names: the installed copy
// writes its unit, the fake systemctl runs it, and the verb hears it.
TEST(AutostartVerb, TheStartedDaemonAnswers) {
  e2e::InstallSetting s;
  const testing::ProgramResult r = s.Kesh({"integrate", "autostart"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, s.unit() + " — runs at login, restarts if it stops\nlistening on " + s.socket() +
                       "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(s.DaemonPid().has_value());
  EXPECT_NE(s.Calls("systemctl").find("enable --now ai.kesh.daemon.service\n"), std::string::npos)
      << s.Calls("systemctl");
}

}  // namespace
}  // namespace kesh::cli
