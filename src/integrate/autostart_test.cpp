/*
 * Runs the install, dry run and removal of the daemon's login start against a temporary home
 * folder, with a shell script in the place of systemctl. The fixture points the environment at
 * that home, and the script reaches the code through AutostartOptions. Tests then compare three
 * things: the returned result, the files on disk and the script's log of calls. Home and log carry
 * over from call to call within a test, so exact log comparisons depend on what ran before; a new
 * FakeSystemctl starts with an empty log and a stopped unit but shares the home. The tests without
 * the fixture check the building and parsing of text, the verdict table and the registration note.
 */
#include "integrate/autostart.h"
#include "platform/words.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/daemon_env.h"
#include "testing/scoped_env.h"
#include "integrate/testing/files.h"
#include "testing/temp_dir.h"

namespace kesh::integrate::autostart_test {
namespace {

using testing::ReadFile;
using testing::TempDir;
using integrate::fixture::Exists;
using integrate::fixture::ModeOf;
using integrate::fixture::ErrText;
using Calls = std::vector<std::string>;

// A std::string, so that it can be joined with the bracketed literals into whole log lines.
const std::string kUnitName(kAutostartUnit);

// A stand-in for systemctl: logs each call as one line of bracketed words
// and keeps the unit's running state in a file: enable and start make it
// run (unless never-active exists), stop and disable end it, is-active
// answers from it. <command>.out is printed first and <command>.rc, when
// present, is the exit status instead.
class FakeSystemctl {
 public:
  FakeSystemctl() {
    opts_.systemctl = dir_.Sub("systemctl");
    opts_.pause = Duration::zero();
    // The call is logged before "shift" drops "--user", so the log holds every word while $1
    // becomes the command. An .rc file ends the script before the case statement: a command given
    // a status leaves the running state untouched. With an .out file alone, the command still has
    // its usual effect and exits as usual.
    testing::WriteFile(opts_.systemctl,
                       "#!/bin/sh\n"
                       "d='" + dir_.path() + "'\n"
                       "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$d/log\"\n"
                       "shift\n"
                       "[ -f \"$d/$1.out\" ] && cat \"$d/$1.out\"\n"
                       "[ -f \"$d/$1.rc\" ] && exit $(cat \"$d/$1.rc\")\n"
                       "case \"$1\" in\n"
                       "  enable|start) [ -f \"$d/never-active\" ] || touch \"$d/running\";;\n"
                       "  stop|disable) rm -f \"$d/running\";;\n"
                       "  is-active) if [ -f \"$d/running\" ]; then echo active; exit 0; fi\n"
                       "    echo inactive; exit 3;;\n"
                       "esac\n"
                       "exit 0\n");
    ::chmod(opts_.systemctl.c_str(), 0755);
  }

  // Sets what a command prints and, with rc, its exit status. Answer("enable", "", 1) therefore
  // makes enable fail without starting the unit, while Answer("enable", "text") prints the text
  // and still starts it. The files stay, so the answer holds for each later call of that command.
  void Answer(const std::string& cmd, const std::string& out, std::optional<int> rc = {}) {
    testing::WriteFile(dir_.Sub(cmd + ".out"), out);
    if (rc) testing::WriteFile(dir_.Sub(cmd + ".rc"), std::to_string(*rc) + "\n");
  }
  // Enable and start still exit 0 but no longer create the running file, so is-active goes on
  // printing "inactive" with status 3.
  void NeverActive() { testing::WriteFile(dir_.Sub("never-active"), ""); }
  // Puts the unit in the running state without a call, so nothing appears in the log.
  void Running() { testing::WriteFile(dir_.Sub("running"), ""); }

  // Every call so far without the leading "[--user]".
  Calls Log() const {
    Calls out;
    // A line without "[--user]" fails the test but is still returned, so a call meant for the
    // system manager shows up in the comparisons as well.
    for (const std::string& line : Split(ReadFile(dir_.Sub("log")), "\n")) {
      if (line.empty()) continue;
      EXPECT_TRUE(HasPrefix(line, "[--user]")) << line;
      out.emplace_back(TrimPrefix(line, "[--user]"));
    }
    return out;
  }
  const AutostartOptions& opts() const { return opts_; }

 private:
  // Holds the script, its log, the state files and the canned answers, so two fakes in one test
  // share nothing.
  TempDir dir_;
  AutostartOptions opts_;
};

// Compares whole log lines: "[stop]" alone does not match a call that also names the unit.
bool Has(const Calls& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Whether want appears in calls in this order (other calls between).
bool InOrder(const Calls& calls, const Calls& want) {
  // The index of the next wanted call. For calls a, b, a, c and want a, c, it goes to 1 at the
  // first a, stays there for b and the second a, and reaches 2 at c, which is the size of want.
  // The bound check stops reads past the end once everything is matched; an empty want is found in
  // any log.
  size_t at = 0;
  for (const std::string& c : calls)
    if (at < want.size() && c == want[at]) ++at;
  return at == want.size();
}

class AutostartTest : public ::testing::Test {
 protected:
  // Replaces the settings the code reads, so the developer's own folders do not leak in. The empty
  // XDG values give the defaults below HOME, and the relative "bin" in PATH is there to be left
  // out of the unit.
  AutostartTest() {
    env_.Set("HOME", home_.path());
    env_.Set("XDG_STATE_HOME", "");
    env_.Set("XDG_CONFIG_HOME", "");
    env_.Set("PATH", "/usr/local/bin:bin:/usr/bin");
    testing::WriteFile(program_, "#!/bin/sh\n");
    ::chmod(program_.c_str(), 0755);
  }

  // Spelled out instead of asked of UnitPath, so a wrong folder there shows as a mismatch.
  std::string Unit() const { return home_.Sub(".config/systemd/user/ai.kesh.daemon.service"); }
  std::string State() const { return home_.Sub(".local/state/kesh"); }
  std::string Log() const { return State() + "/log/daemon.log"; }
  // The PATH an install is expected to write: the constructor's PATH after DaemonPathNote, without
  // the relative entry.
  std::string DaemonPath() const {
    return DaemonPathNote(GetenvOr("PATH", ""), home_.path(), GetenvOr("TMPDIR", "")).path;
  }
  // The exact text an install should leave for program. If UnitText fails, the check is recorded
  // and an empty string returned, so the error is not dereferenced.
  std::string UnitFor(const std::string& program) const {
    Result<std::string> text = UnitText(program, Log(), DaemonPath());
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  TempDir home_;
  testing::ScopedEnv env_;
  // Initialised from home_, so it must stay declared after it; members are set up in the order of
  // declaration.
  const std::string program_ = home_.Sub("bin/kesh");
  FakeSystemctl systemctl_;
};

// The path holds each character that needs care in ExecStart: a space, "%", "$", a double quote
// and a backslash. The log and PATH values carry a "%" too, since each directive is quoted on its
// own.
TEST(UnitFile, QuotesEachValueBySystemdsRules) {
  const std::string program = "/opt/my kesh/50%$x\"q\\z/kesh";
  Result<std::string> text = UnitText(program, "/home/u/50%/daemon.log", "/opt/a%b:/usr/bin");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, ReadFile(path::Join(KESH_INTEGRATE_TESTDATA, "autostart.service")));

  // The way back: "%%" gives "%", "$$" gives "$", and a backslash before a quote or another
  // backslash is dropped. The outer quotes keep the space inside the first word, so two words come
  // out, not three.
  const std::string line = R"("/opt/my kesh/50%%$$x\"q\\z/kesh" daemon)";
  EXPECT_EQ(ExecStartWords(line), (std::vector<std::string>{program, "daemon"}));
  EXPECT_EQ(ProgramArgument0(*text), program);
}

// Each case spoils one value, with a newline, a carriage return or a tab, and the error must name
// that value.
TEST(UnitFile, ControlCharactersAreRefused) {
  struct Case {
    std::string program, log, path, what;
  } cases[] = {
      {"/opt/a\nb", "/l", "/usr/bin", "program path"},
      {"/opt/kesh", "/l\r", "/usr/bin", "log path"},
      {"/opt/kesh", "/l", "/usr/bin\t:/bin", "PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> text = UnitText(c.program, c.log, c.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code(), Code::kInvalidArgument);
    EXPECT_TRUE(HasPrefix(text.error().text(), "the " + c.what + " ")) << text.error().text();
  }
}

// Sameness needs the same set of keys and values both ways: one key more on disk is already a
// difference, and so is a line that cannot be parsed, even when all the wanted keys are there.
TEST(UnitFile, UnitsThatSayTheSame) {
  const std::string want = *UnitText("/k", "/l", "/usr/bin");
  struct Case {
    std::string name;
    std::string disk;
    bool same;
  } cases[] = {
      {"white space, comments and key order",
       "# mine\n[Unit]\nDescription = kesh daemon\n\n\n[Service]\nRestart= always\n"
       "ExecStart =\"/k\" daemon\nEnvironment=\"PATH=/usr/bin\"\n; note\n"
       "StandardOutput=append:/l\nStandardError=append:/l\n[Install]\nAlias=kesh.service\n"
       "WantedBy=default.target\n",
       true},
      {"another value", ReplaceAll(want, "Restart=always", "Restart=on-failure"), false},
      {"a key more", want + "Nice=5\n", false},
      {"a line that does not parse", want + "garbage\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnitSame(c.disk, want), c.same);
  }
  // The program is still found in a unit that does not parse.
  EXPECT_EQ(ProgramArgument0("garbage\n[Service]\nExecStart=/x/kesh daemon\n"), "/x/kesh");
  EXPECT_EQ(ProgramArgument0("[Service]\nRestart=always\n"), "");
}

TEST_F(AutostartTest, NewUnitIsWrittenEnabledAndSeenRunning) {
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.path, Unit());
  EXPECT_TRUE(r.wrote);
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.outcome, "legacy");
  EXPECT_EQ(r.named, program_);
  EXPECT_EQ(r.GetVerdict(), Verdict::kLoaded);
  EXPECT_TRUE(r.Started());
  const Calls calls = systemctl_.Log();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "[show-environment]");
  // systemd must reload before enable, or it would not know the new file. The is-active that
  // follows is what shows that the daemon runs.
  EXPECT_TRUE(InOrder(calls, {"[daemon-reload]", "[enable][--now][" + kUnitName + "]",
                              "[is-active][" + kUnitName + "]"}));

  const std::string text = ReadFile(Unit());
  EXPECT_EQ(text, UnitFor(program_));
  // The daemon's PATH is the captured one, the relative entry left out.
  EXPECT_TRUE(Contains(text, "Environment=\"PATH=/usr/local/bin:/usr/bin:")) << text;
  EXPECT_TRUE(Contains(r.path_note, "the relative entry bin")) << r.path_note;
  // The unit is readable by everyone, while the log folder is open to its owner alone.
  EXPECT_EQ(ModeOf(Unit()), 0644u);
  EXPECT_EQ(ModeOf(State() + "/log"), 0700u);
}

TEST_F(AutostartTest, ProgramPathWithANewlineWritesAndRunsNothing) {
  AutostartResult r = InstallAutostart(home_.path(), "/opt/a\nb/kesh", systemctl_.opts());
  EXPECT_TRUE(HasPrefix(ErrText(r.err), "the program path \"/opt/a\\nb/kesh\" holds a control "
                                        "character"))
      << ErrText(r.err);
  EXPECT_FALSE(Exists(Unit()));
  // The unit text is built before systemctl is first used, so a bad path ends the install ahead of
  // even the show-environment question. The message shows the newline escaped and stays on one
  // line.
  EXPECT_TRUE(systemctl_.Log().empty());
  EXPECT_EQ(r.GetVerdict(), Verdict::kFailed);
}

TEST_F(AutostartTest, CurrentUnitIsLeftAsItIs) {
  TempDir links;
  const std::string link = links.Sub("kesh");
  ASSERT_EQ(::symlink(program_.c_str(), link.c_str()), 0);
  // The unit on disk names the symlink while the install is given its target. Both lead to the
  // same file, so the existing spelling is kept and r.named is the link, not program_.
  const std::string want = UnitFor(link);
  // The second case takes Restart out of its place and adds it in another [Service] section at the
  // end, so sections of the same name must be merged before they are compared.
  struct Case {
    std::string name;
    std::string disk;
  } cases[] = {
      {"the same program through a link", want},
      {"only white space and order differ",
       ReplaceAll(ReplaceAll(want, "Restart=always\n", ""), "[Install]\n",
                  "[Install]\n\n# again\n") +
           "[Service]\nRestart = always\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl systemctl;
    systemctl.Running();
    testing::WriteFile(Unit(), c.disk);
    AutostartResult r = InstallAutostart(home_.path(), program_, systemctl.opts());
    ASSERT_FALSE(r.err) << ErrText(r.err);
    EXPECT_FALSE(r.wrote);
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.named, link);
    EXPECT_EQ(r.repointed, "");
    EXPECT_EQ(ReadFile(Unit()), c.disk);
    // A current unit must not be stopped, or each repeated install would interrupt a running
    // daemon.
    EXPECT_FALSE(Has(systemctl.Log(), "[stop][" + kUnitName + "]"));
    EXPECT_EQ(AutostartBinary(home_.path(), program_), link);
    EXPECT_TRUE(HasPrefix(DescribeAutostart(home_.path(), program_, systemctl_.opts()).would,
                          "would leave " + Unit() + " as it is (already current"));
  }
}

TEST_F(AutostartTest, UnitOfAnotherProgramIsRepointed) {
  testing::WriteFile(Unit(), UnitFor("/old/kesh"));
  AutostartResult dry = DescribeAutostart(home_.path(), program_, systemctl_.opts());
  EXPECT_TRUE(HasPrefix(dry.would, "would write " + Unit() +
                                       " and load it with systemctl --user — runs at login, "
                                       "restarts if it stops, re-pointing it from /old/kesh · "))
      << dry.would;
  EXPECT_EQ(dry.repointed, "/old/kesh");
  // The dry run only asks whether a user manager runs.
  EXPECT_EQ(systemctl_.Log(), Calls{"[show-environment]"});

  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_TRUE(r.wrote);
  EXPECT_EQ(r.repointed, "/old/kesh");
  EXPECT_EQ(ReadFile(Unit()), UnitFor(program_));
  // The old daemon is stopped and looked at again before enable. Starting an active unit does
  // nothing in systemd, so without the stop the old program would go on running under the new
  // unit.
  EXPECT_TRUE(InOrder(systemctl_.Log(), {"[stop][" + kUnitName + "]", "[is-active][" + kUnitName + "]",
                                         "[enable][--now][" + kUnitName + "]"}));
  // The unit now names program_, a different program, so its spelling is not taken over. An empty
  // program stays empty even though a unit exists.
  EXPECT_EQ(AutostartBinary(home_.path(), "/elsewhere/kesh"), "/elsewhere/kesh");
  EXPECT_EQ(AutostartBinary(home_.path(), ""), "");
}

TEST_F(AutostartTest, UnitThatNeverRunsLeavesItWrittenAndNamesTheCommand) {
  systemctl_.NeverActive();
  // Enable prints this and exits 0, yet the install reports an error: is-active decides, not the
  // status of enable. The printed text, without its newline, becomes the part of the error in
  // brackets.
  systemctl_.Answer("enable", "Created symlink default.target.wants/ai.kesh.daemon.service.\n");
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  EXPECT_EQ(ErrText(r.err),
            "the autostart entry was written, but systemd is not running the daemon (Created "
            "symlink default.target.wants/ai.kesh.daemon.service.) — start it with: systemctl "
            "--user enable --now ai.kesh.daemon.service");
  EXPECT_TRUE(r.wrote);
  EXPECT_FALSE(r.loaded);
  // The unit stays on disk after the error, because the command in the message needs it.
  EXPECT_TRUE(Exists(Unit()));
  EXPECT_EQ(AutostartCommand(r.path), "systemctl --user enable --now ai.kesh.daemon.service");
}

TEST_F(AutostartTest, FailingEnableFallsBackToStartOnce) {
  // Status 1 ends the fake before it marks the unit as running, so no number of enables can start
  // it; the single start afterwards does, and the install ends without an error.
  systemctl_.Answer("enable", "", 1);
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_TRUE(r.loaded);
  const Calls calls = systemctl_.Log();
  // Fixes the number of attempts: a change to the install's retry limit has to change this count
  // too.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "[enable][--now][" + kUnitName + "]"), 100);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "[start][" + kUnitName + "]"), 1);
}

TEST_F(AutostartTest, WithoutAUserManagerTheXdgEntryStartsTheDaemonAtLogin) {
  // The failing status of this first question is what sends the install to the XDG entry.
  systemctl_.Answer("show-environment", "Failed to connect to bus\n", 1);
  const std::string entry = home_.Sub(".config/autostart/ai.kesh.daemon.desktop");
  // The dry run looks for the manager too, and names the entry it would write.
  AutostartResult dry = DescribeAutostart(home_.path(), program_, systemctl_.opts());
  EXPECT_EQ(dry.would, "no systemd user manager runs for this user, so would write the XDG autostart entry " +
                           entry + ", which starts the daemon when you log in to a desktop session");
  EXPECT_FALSE(Exists(entry));
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  EXPECT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.outcome, "legacy");
  // The outcome word is "legacy" here as well, which alone gives kLoaded, so code that needs to
  // know whether the daemon runs now must ask the verdict or Started, not the word.
  EXPECT_EQ(r.GetVerdict(), Verdict::kAtNextLogin);
  EXPECT_FALSE(r.Started());
  EXPECT_TRUE(r.wrote);
  EXPECT_EQ(r.path, entry);
  EXPECT_EQ(r.Answer().reason, "no systemd user manager runs for this user, so the XDG autostart entry " + entry +
                                   " starts the daemon when you log in to a desktop session");
  // The setsid puts the daemon in a session of its own, so it does not end with the terminal it
  // was started from.
  EXPECT_NE(r.start_now.find("setsid -f " + program_ + " daemon --at-login"), std::string::npos) << r.start_now;
  EXPECT_EQ(ReadFile(entry), *EntryText(program_));
  EXPECT_NE(ReadFile(entry).find("\nExec=\"" + program_ + "\" daemon --at-login\n"), std::string::npos);
  EXPECT_FALSE(Exists(Unit()));
  // The dry run's question and the run's: nothing was enabled or started.
  EXPECT_EQ(systemctl_.Log(), (Calls{"[show-environment]", "[show-environment]"}));
  // A second run finds it current and writes nothing.
  AutostartResult again = InstallAutostart(home_.path(), program_, systemctl_.opts());
  EXPECT_FALSE(again.wrote);
  EXPECT_EQ(again.GetVerdict(), Verdict::kAtNextLogin);
  EXPECT_NE(DescribeAutostart(home_.path(), program_, systemctl_.opts()).would.find("as it is (already current)"),
            std::string::npos);
  // Uninstall takes it away.
  AutostartResult gone = UninstallAutostart(home_.path(), systemctl_.opts());
  EXPECT_FALSE(gone.err) << ErrText(gone.err);
  EXPECT_EQ(gone.removed_entry, entry);
  EXPECT_FALSE(Exists(entry));
}

TEST_F(AutostartTest, TheEntryFollowsXdgConfigHomeAndStopsOnceSystemdStartsTheDaemon) {
  const std::string config = home_.Sub("conf");
  env_.Set("XDG_CONFIG_HOME", config);
  EXPECT_EQ(AutostartEntryPath(home_.path()), config + "/autostart/ai.kesh.daemon.desktop");
  // An entry left from a time without a user manager. Its text is not what EntryText writes, so
  // the removal goes by the path and not by the content.
  testing::WriteFile(AutostartEntryPath(home_.path()), "[Desktop Entry]\n");
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(Exists(AutostartEntryPath(home_.path()))) << "two routes would start two daemons";
  EXPECT_EQ(r.Answer().reason, "systemd starts the daemon at login from the user unit ai.kesh.daemon.service (" +
                                   r.path + "), and restarts it if it stops; `systemctl --user status kesh` shows it");
}

TEST(EntryFile, QuotesTheProgramByTheDesktopEntryRules) {
  // Inside the quotes '"', '`', '$' and the backslash take a backslash, which
  // the file's strings then double; "%" is doubled.
  Result<std::string> text = EntryText("/opt/my kesh/50%$x\"q\\z`/kesh");
  ASSERT_TRUE(text.has_value());
  // The two steps multiply: the path's one backslash becomes two by quoting and four by the string
  // rule, written as eight in this literal. "$" gets one backslash, doubled to two, which are four
  // here.
  EXPECT_NE(text->find("\nExec=\"/opt/my kesh/50%%\\\\$x\\\\\"q\\\\\\\\z\\\\`/kesh\" daemon --at-login\n"),
            std::string::npos)
      << *text;
  EXPECT_FALSE(EntryText("/opt/k\nesh").has_value());
}

TEST_F(AutostartTest, UninstallDisablesDeletesAndReloads) {
  ASSERT_FALSE(InstallAutostart(home_.path(), program_, systemctl_.opts()).err);
  FakeSystemctl systemctl;
  // This fake's unit is not running, so the canned show answer is what makes the job look active
  // and enabled.
  systemctl.Answer("show", "ActiveState=active\nUnitFileState=enabled\n");
  AutostartResult r = UninstallAutostart(home_.path(), systemctl.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_TRUE(r.wrote);
  EXPECT_TRUE(r.said.empty());
  EXPECT_FALSE(Exists(Unit()));
  // The reload comes after the disable, so that the manager drops the unit it had loaded.
  EXPECT_TRUE(InOrder(systemctl.Log(), {"[disable][--now][" + kUnitName + "]", "[daemon-reload]"}));

  // Nothing left: nothing runs but the look at the job.
  FakeSystemctl again;
  // The new fake prints nothing for show, which parses as a job that is not loaded. With no unit
  // file either, there is nothing to disable or reload.
  AutostartResult none = UninstallAutostart(home_.path(), again.opts());
  EXPECT_FALSE(none.wrote);
  EXPECT_EQ(again.Log(), Calls{"[show][" + kUnitName + "]"});
}

TEST_F(AutostartTest, UninstallTakesAStrayRegistrationAway) {
  // Sets up both files a registration leaves, the note and the PATH file, next to an ordinary
  // unit. One uninstall must clear all three and give the owner one message.
  ASSERT_TRUE(WriteRegisteredNote(State(), {"1.2 (45)", "abc", "2025-01-02T03:04:05Z"}).has_value());
  ASSERT_TRUE(WriteDaemonEnv(State(), "/usr/bin").has_value());
  testing::WriteFile(Unit(), UnitFor(program_));
  AutostartResult r = UninstallAutostart(home_.path(), systemctl_.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.said,
            (std::vector<std::string>{
                "the Kesh.app that registered the background program, /Applications/Kesh.app, is "
                "not there any more, so Kesh stopped the background program itself (systemctl "
                "--user stop) and removed its note and its PATH file."}));
  EXPECT_FALSE(Exists(State() + "/registered-helper"));
  EXPECT_FALSE(Exists(State() + "/daemon-env.json"));
  EXPECT_FALSE(Exists(Unit()));
  // The registered job is stopped first and the unit's own removal follows, so both calls appear
  // although they name the same unit.
  EXPECT_TRUE(InOrder(systemctl_.Log(), {"[stop][" + kUnitName + "]",
                                         "[disable][--now][" + kUnitName + "]"}));
}

TEST_F(AutostartTest, NoteWithoutARunningUnitMakesTheInstallRefuse) {
  ASSERT_TRUE(WriteRegisteredNote(State(), {}).has_value());
  // Inactive and disabled together count as not loaded, so nothing contradicts the note and the
  // install gives way to it.
  systemctl_.Answer("show", "ActiveState=inactive\nUnitFileState=disabled\n");
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  // A refusal is an answer, not an error: err stays empty, and the caller learns of it from the
  // verdict, the reason and the command in fix.
  EXPECT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.outcome, "refused");
  EXPECT_EQ(r.fix, "kesh integrate uninstall");
  EXPECT_EQ(r.GetVerdict(), Verdict::kRefused);
  EXPECT_EQ(r.said, std::vector<std::string>{r.reason});
  EXPECT_TRUE(HasPrefix(r.reason, "This machine's Kesh background program was registered by "
                                  "/Applications/Kesh.app, which is not there any more."))
      << r.reason;
  EXPECT_FALSE(Exists(Unit()));
  // The note is handled before the user manager is looked for, so show-environment is missing from
  // the log.
  EXPECT_EQ(systemctl_.Log(), Calls{"[show][" + kUnitName + "]"});

  AutostartResult dry = DescribeAutostart(home_.path(), program_, systemctl_.opts());
  EXPECT_TRUE(HasPrefix(dry.would, "a note says Kesh.app registered the background program "
                                   "here, so a run first asks systemd;"))
      << dry.would;
}

TEST_F(AutostartTest, NoteWhileTheUnitRunsWritesItAsBefore) {
  ASSERT_TRUE(WriteRegisteredNote(State(), {}).has_value());
  // The same note as in the refusal, but the job is active, so the install goes ahead and the note
  // becomes a message to the owner, the first in said.
  systemctl_.Answer("show", "ActiveState=active\nUnitFileState=enabled\n");
  AutostartResult r = InstallAutostart(home_.path(), program_, systemctl_.opts());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.outcome, "legacy");
  EXPECT_TRUE(r.loaded);
  ASSERT_FALSE(r.said.empty());
  EXPECT_EQ(r.said.front(), r.reason);
  EXPECT_TRUE(HasPrefix(r.reason, "a note in Kesh's state folder says Kesh.app registered"));
}

TEST_F(AutostartTest, EmptyProgramPathIsSkipped) {
  // An unknown program path gives skipped instead of err. The path is filled in all the same, and
  // systemctl is not asked anything.
  AutostartResult r = InstallAutostart(home_.path(), "", systemctl_.opts());
  EXPECT_EQ(r.skipped, "Kesh could not work out its own path, so it did not write an autostart "
                       "entry");
  EXPECT_EQ(r.path, Unit());
  EXPECT_TRUE(systemctl_.Log().empty());
  AutostartResult dry = DescribeAutostart(home_.path(), "", systemctl_.opts());
  EXPECT_EQ(dry.would, "would skip the background daemon: Kesh cannot work out its own path");
}

TEST_F(AutostartTest, UnitFolderFollowsXdgConfigHome) {
  testing::ScopedEnv env("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(UnitPath(home_.path()), "/cfg/systemd/user/ai.kesh.daemon.service");
  // A relative value is ignored, not joined to the home folder, so the path falls back to .config.
  env.Set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(UnitPath(home_.path()), Unit());
}

// The text is picked in the order reason, err, skipped, but an error still decides the verdict:
// "reason wins" answers "r" and is kFailed. The designated initialisers must follow the order of
// the fields in AutostartResult, so moving a field there can stop this table from compiling.
TEST(AutostartAnswers, AnswerAndVerdictByResult) {
  struct Case {
    std::string name;
    AutostartResult r;
    std::string reason;
    Verdict verdict;
  } cases[] = {
      {"error", {.err = Error(Code::kUnavailable, "boom"), .outcome = "legacy"}, "boom",
       Verdict::kFailed},
      {"skipped", {.skipped = "why", .outcome = "legacy"}, "why", Verdict::kSkipped},
      {"reason wins", {.err = Error(Code::kUnavailable, "boom"), .outcome = "C", .reason = "r"},
       "r", Verdict::kFailed},
      {"A", {.outcome = "A"}, "", Verdict::kRegistered},
      {"B", {.outcome = "B"}, "", Verdict::kNotStarted},
      {"N", {.outcome = "N"}, "", Verdict::kNotStarted},
      {"C", {.outcome = "C"}, "", Verdict::kLoaded},
      {"refused", {.outcome = "refused", .reason = "no"}, "no", Verdict::kRefused},
      {"legacy_in_use", {.outcome = "legacy_in_use"}, "", Verdict::kLoaded},
      {"legacy", {.outcome = "legacy"}, "", Verdict::kLoaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.Answer().outcome, c.r.outcome);
    EXPECT_EQ(c.r.Answer().reason, c.reason);
    EXPECT_EQ(c.r.GetVerdict(), c.verdict);
    EXPECT_EQ(c.r.Started(), c.verdict == Verdict::kLoaded || c.verdict == Verdict::kRegistered);
  }
  Result<std::string> line = json::Encode(AutostartAnswer{"legacy", "a <b>"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"outcome":"legacy","reason":"a \u003cb\u003e"})");
}

TEST(Registration, NoteIsWrittenAndReadLeniently) {
  TempDir state;
  NoteRead none = ReadRegisteredNote(state.path());
  // A missing file is not an error; present tells it apart from a note with empty fields.
  EXPECT_FALSE(none.present);
  ASSERT_TRUE(
      WriteRegisteredNote(state.path(), {"1.2 (45)", "abc", "2025-01-02T03:04:05Z"}).has_value());
  EXPECT_EQ(ReadFile(state.Sub("registered-helper")),
            "{\"app_version\":\"1.2 (45)\",\"path_sha256\":\"abc\",\"at\":\"2025-01-02T03:04:05Z\"}\n");
  NoteRead read = ReadRegisteredNote(state.path());
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.note.app_version, "1.2 (45)");

  // Keys match whatever their case, and an unknown key such as "more" is passed over.
  testing::WriteFile(state.Sub("registered-helper"), R"({"PATH_SHA256":"x","more":1})");
  read = ReadRegisteredNote(state.path());
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.note.path_sha256, "x");

  testing::WriteFile(state.Sub("registered-helper"), "{broken");
  read = ReadRegisteredNote(state.path());
  // A note that cannot be parsed still counts as present, with its fields empty: the file's
  // existence carries the claim, so damage to it does not lift it.
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.note.path_sha256, "");
}

// The job counts as loaded when it is active or its unit file is enabled: inactive with enabled is
// loaded, and so is active with disabled, but inactive with disabled is not, nor is empty output.
// The program comes from "path=" inside the braces of ExecStart, and line ends with a carriage
// return are accepted.
TEST(Registration, JobFromSystemctlShow) {
  struct Case {
    std::string show;
    bool loaded;
    std::string state, program;
  } cases[] = {
      {"Id=ai.kesh.daemon.service\nActiveState=active\nUnitFileState=enabled\n"
       "ExecStart={ path=/x/kesh ; argv[]=/x/kesh daemon ; ignore_errors=no }\n",
       true, "active", "/x/kesh"},
      {"ActiveState=inactive\nUnitFileState=enabled\n", true, "inactive", ""},
      {"ActiveState=active\r\nUnitFileState=disabled\r\n", true, "active", ""},
      {"ActiveState=inactive\nUnitFileState=disabled\nLoadState=not-found\n", false, "inactive",
       ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    LaunchdJob job = ParseLaunchdJob(c.show);
    EXPECT_EQ(job.loaded, c.loaded);
    EXPECT_EQ(job.state, c.state);
    EXPECT_EQ(job.program, c.program);
    EXPECT_FALSE(job.managed);
  }
  // Whole seconds have a space before the unit, fractions have none.
  EXPECT_EQ(DurationWords(20 * kSecond), "20 s");
  EXPECT_EQ(DurationWords(1500 * kMillisecond), "1.5s");
  EXPECT_EQ(QualifyingApp("/home/u", "/Applications/Kesh.app/Contents/MacOS/kesh-daemon"), "");
}

}  // namespace
}  // namespace kesh::integrate::autostart_test
