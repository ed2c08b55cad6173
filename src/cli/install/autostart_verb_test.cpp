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
#include "base/strings.h"
#include "integrate/notes.h"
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
  // The pad lengthens each line, so that a test can build a log much larger than the part that is
  // read.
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
  // The earlier HOME is saved in the initializer, before the body replaces it. dir_ is declared
  // first, so the folder exists by then.
  LogHome() : old_(Getenv("HOME")) { ::setenv("HOME", dir_.path().c_str(), 1); }
  // A HOME that was unset is unset again, not left as an empty string. This body runs before dir_
  // is destroyed, so HOME does not point at a removed folder.
  ~LogHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::string home() const { return dir_.path(); }
  std::string log() const { return integrate::DaemonLogPath(dir_.path()); }

 private:
  // Copies the value into a string, because the pointer from getenv may no longer hold after the
  // setenv that follows.
  static std::optional<std::string> Getenv(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  TempDir dir_;
  std::optional<std::string> old_;
};

struct Report {
  // ReportAutostart returns 0 or 1, so -1 cannot be mistaken for a real result.
  int code = -1;
  std::string out, err;
  // One entry for each call of the socket wait, with the bound it was given; an empty list proves
  // that nothing was waited for.
  std::vector<Duration> waited;
};

// Captures both streams and replaces the socket wait with one that notes its bound and answers at
// once, so a case with a 45 s bound takes no time. installAutostart stays unset because
// ReportAutostart does not call it.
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

// The log is written before the cases run, so that the failing ones can show its tail and the
// others prove, by what they print on err, that it is left out.
TEST(AutostartReport, EachVerdictPrintsWaitsAndExitsAsItShould) {
  LogHome h;
  WriteFile(h.log(), NumberedLines(30));
  const std::string tail = Tail12Of30(h.log());
  // Each result starts from the same path and only the fields under test are changed. A legacy
  // result left as it is reports the file as already current.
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
  // The path set by the helper must not appear in this case's output: a registration prints its
  // notes and no file line.
  AutostartResult registered = result("A");
  registered.said = {"registered through the app"};
  // Copied from written, so the file line comes first again. RunReport passes /opt/kesh/bin/kesh
  // as the daemon path, yet the text must say /new/kesh, because named takes precedence.
  AutostartResult repointed = written;
  repointed.repointed = "/old/kesh";
  repointed.named = "/new/kesh";
  repointed.path_note = "PATH left out /x";

  // Gives all three texts of the XDG case, which must come out in the order reason, file line,
  // start_now.
  AutostartResult entry = result("legacy");
  entry.path = "/u/ai.kesh.daemon.desktop";
  entry.entry = true;
  entry.wrote = true;
  entry.reason = "the entry starts it";
  entry.start_now = "start it now with this";

  const std::string wrote_line = "/u/ai.kesh.daemon.service — written\n";
  struct Case {
    std::string name;
    AutostartResult r;
    Duration wait;
    bool answers;
    int code;
    std::string out, err;
    std::vector<Duration> waited;
  };
  // The answers value matters even where no wait is expected: the XDG entry has false, so a wait
  // made by mistake would turn its code from 0 into 1 as well as fill waited.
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
      // Nothing was started, so nothing is waited for.
      {"XDG entry", entry, 20 * kSecond, false, 0,
       "the entry starts it\n/u/ai.kesh.daemon.desktop — written\nstart it now with this\n", "", {}},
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
  // Opens a new capture for each call, so each expectation sees only the text printed for the log
  // as it stands then.
  auto shown = [&] {
    Captured err;
    PrintDaemonLog(h.home(), err.file());
    return err.text();
  };
  // LogHome creates no log, so this first call has to come before the writes below.
  EXPECT_EQ(shown(), "no log at " + h.log() + " yet\n");
  // The two blank lines at the end are trimmed before counting, which leaves one line.
  WriteFile(h.log(), "only\n\n\n");
  EXPECT_EQ(shown(), h.log() + ", last 1 lines:\n  only\n");
  // An empty log differs from a missing one: it gets the heading with a count of 0, not the no-log
  // line.
  WriteFile(h.log(), "");
  EXPECT_EQ(shown(), h.log() + ", last 0 lines:\n");
  // A log far beyond what is read: still its last lines, the cut one dropped.
  WriteFile(h.log(), NumberedLines(30000, std::string(40, '.')));
  // The file is about 1.5 MB. Its last lines are 51 bytes each, so the 64 KiB read hold about 1285
  // of them, far more than the 12 expected here.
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
  // Nothing is bound to the path yet, so the wait has to run out and give false.
  EXPECT_FALSE(seams.waitSocket(path, 300 * kMillisecond));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the path needs a terminating zero. addr was zeroed, so the copy below
  // is terminated as long as one byte is left over.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The test never accepts a connection: once the socket listens, the kernel completes a connect
  // from the queue, and that is enough for the wait to succeed.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(seams.waitSocket(path, 2 * kSecond));
  ::close(fd);
}

// A systemctl that logs its calls; `show-environment` fails when told to,
// and `is-active` answers "active" once the unit was enabled.
void WriteFakeSystemctl(const std::string& dir, bool manager) {
  // The subcommand is $2 because the calls start with --user. Enabling leaves a marker file that
  // is-active looks for; until then it exits 3, as systemctl does for an inactive unit.
  // Subcommands not listed are logged and succeed.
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

// A home of its own and a folder of fakes for running the built program. The fakes come first on
// PATH, so a systemctl placed there is found before the system's.
struct Binary {
  e2e::Home h;
  TempDir fakes;
  std::string unit() const { return h.home() + "/.config/systemd/user/ai.kesh.daemon.service"; }
  // The unit appends the daemon's output here, whatever KESH_STATE_DIR says.
  std::string log() const { return h.home() + "/.local/state/kesh/log/daemon.log"; }
  // Callers pass only what follows the verb; the program and the words before it are put in front
  // here. Variables in extra are added after the fixed ones.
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
  // The last two rows get past the parsing and are refused while the daemon path is settled, so
  // their message names the install. Only the start of each message is compared, which leaves the
  // rest of that wording free.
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
  // Help after another flag still prints to standard output with code 0, and the run ends before
  // the install.
  const testing::ProgramResult help = b.Run({"--no-wait", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("ai.kesh.daemon.service"), std::string::npos) << help.out;
  // The fake creates this file on its first call, so its absence proves that none of the runs
  // above reached systemctl.
  EXPECT_FALSE(std::filesystem::exists(b.fakes.path() + "/calls"));
  EXPECT_FALSE(std::filesystem::exists(b.unit()));
}

TEST(AutostartVerb, NoUserManagerWritesTheXdgEntryAndSaysHowToStartNow) {
  Binary b;
  // With false, show-environment fails, which is how the program learns here that no user manager
  // runs.
  WriteFakeSystemctl(b.fakes.path(), false);
  const std::string entry = b.h.home() + "/.config/autostart/ai.kesh.daemon.desktop";
  const std::string reason = "no systemd user manager runs for this user, so the XDG autostart entry " + entry +
                             " starts the daemon when you log in to a desktop session";
  const std::string start_now = "It is not running now; to start it without holding this terminal, run: setsid -f " +
                                std::string(KESH_BINARY) +
                                " daemon --at-login (it keeps its log in ~/.local/state/kesh/log)";
  // Nothing was started, so nothing is waited for; the entry was the job.
  const testing::ProgramResult json = b.Run({"--json", "--daemon-path=" KESH_BINARY});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // Compared word by word, because the notes are wrapped and where they break depends on the
  // length of the temporary paths.
  EXPECT_EQ(Join(Fields(json.out), " "),
            Join(Fields(reason + "\n" + entry + " — written\n" + start_now + "\n" +
                        "{\"outcome\":\"legacy\",\"reason\":\"" + reason + "\"}"),
                 " "));
  // The JSON line is compared exactly: it must be the last line, on its own, with the reason not
  // wrapped.
  EXPECT_TRUE(json.out.ends_with("\n{\"outcome\":\"legacy\",\"reason\":\"" + reason + "\"}\n")) << json.out;
  EXPECT_NE(testing::ReadFile(entry).find("\nExec=\"" KESH_BINARY "\" daemon --at-login\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(b.unit()));
  // The foreground daemon is advised for no terminal.
  EXPECT_EQ(json.out.find("`kesh daemon --at-login`"), std::string::npos);
  // The same entry is found unchanged, so it is reported as current and still counts as success.
  // This run also covers the form of --daemon-path with a separate value.
  const testing::ProgramResult again = b.Run({"--daemon-path", KESH_BINARY});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find(entry + " (already current)\n"), std::string::npos) << again.out;
}

// The three runs share one home and depend on their order: the first writes the unit, so the later
// two must find it already current.
TEST(AutostartVerb, WritesTheUnitThenWaitsForTheSocket) {
  Binary b;
  WriteFakeSystemctl(b.fakes.path(), true);
  const std::string reason = "systemd starts the daemon at login from the user unit ai.kesh.daemon.service (" +
                             b.unit() + "), and restarts it if it stops; `systemctl --user status kesh` shows it";

  const testing::ProgramResult quick = b.Run({"--no-wait", "--json", "--daemon-path", KESH_BINARY});
  EXPECT_EQ(quick.exit_code, 0) << quick.err;
  EXPECT_TRUE(quick.out.ends_with(b.unit() + " — written\n{\"outcome\":\"legacy\",\"reason\":\"" + reason +
                                  "\"}\n"))
      << quick.out;
  // What stands before the file line is the wrapped reason. The dash is part of the search because
  // the reason itself contains the unit's path, and a search for the path alone would stop there.
  EXPECT_EQ(Join(Fields(quick.out.substr(0, quick.out.find(b.unit() + " —"))), " "), reason);
  EXPECT_NE(testing::ReadFile(b.unit()).find("\n[Install]\nWantedBy=default.target\nAlias=kesh.service\n"),
            std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(b.unit()));

  // The fake runs no daemon, so nothing ever listens.
  WriteFile(b.log(), NumberedLines(30));
  // The short bound replaces the 20 s and is the one named in the error text, so the test shows
  // both the override and the message.
  const testing::ProgramResult silent =
      b.Run({"--daemon-path", KESH_BINARY}, {"KESH_TEST_AUTOSTART_WAIT=300ms"});
  EXPECT_EQ(silent.exit_code, 1);
  const std::string said = integrate::WrapNote(reason) + "\n";
  EXPECT_EQ(silent.out, said + b.unit() + " (already current)\n");
  EXPECT_EQ(silent.err, "the daemon did not answer on " + b.h.socket() + " within 300ms\n" +
                            Tail12Of30(b.log()));

  // A daemon that does listen: the real one, started by hand.
  auto daemon = b.h.Daemon();
  // Makes sure the daemon answers before the verb is run, so that a daemon that fails to start is
  // not taken for a fault of the wait.
  ASSERT_TRUE(e2e::Answers(b.h.socket()));
  const testing::ProgramResult heard = b.Run({"--daemon-path", KESH_BINARY});
  EXPECT_EQ(heard.exit_code, 0) << heard.err;
  EXPECT_EQ(heard.out, said + b.unit() + " (already current)\nlistening on " + b.h.socket() + "\n");
}

// A user manager that does start what the unit names: the installed copy
// writes its unit, the fake systemctl runs it, and the verb hears it.
TEST(AutostartVerb, TheStartedDaemonAnswers) {
  e2e::InstallSetting s;
  // No --daemon-path is given, so the verb has to settle on a program by itself, and without
  // --no-wait it goes through the real socket wait.
  const testing::ProgramResult r = s.Kesh({"integrate", "autostart"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, integrate::WrapNote("systemd starts the daemon at login from the user unit "
                                       "ai.kesh.daemon.service (" + s.unit() +
                                       "), and restarts it if it stops; `systemctl --user status kesh` "
                                       "shows it") +
                       "\n" + s.unit() + " — written\nlistening on " + s.socket() + "\n");
  EXPECT_EQ(r.err, "");
  // The test starts no daemon itself, so a running one must come from the enable --now call
  // checked next.
  EXPECT_TRUE(s.DaemonPid().has_value());
  EXPECT_NE(s.Calls("systemctl").find("enable --now ai.kesh.daemon.service\n"), std::string::npos)
      << s.Calls("systemctl");
}

}  // namespace
}  // namespace kesh::cli
