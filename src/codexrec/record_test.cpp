/*
 * Runs the sign-in check against small shell scripts that take the place of Codex, so real
 * processes, exit codes, merged output and deadlines are exercised. The fixture writes a script
 * into a temporary folder and wraps it in a runtime choice; Check then runs it through a runner
 * whose environment allows the start, and the tests compare the record it returns. Where history
 * matters, the record of one run is passed to the next as the previous one. The wording functions
 * and the account parser are tested last, on hand-made values and without a process.
 */
#include "codexrec/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "supervise/errors.h"
#include "testing/temp_dir.h"

namespace kesh::codexrec {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Handed to Check instead of being read from a clock, so CheckedAt can be compared for equality.
const Time kNow = FromUnix(1772400000);

// A runner that may start the fakes these tests write.
Runner Live() { return DefaultRunner(platform::MapEnv({{"KESH_LIVE_RUNTIMES", "1"}})); }

// Fake writes to the same bin/codex path on each call, so within one test a choice made earlier
// would run the newest script. Run a choice before making the next one.
class CodexRecordTest : public ::testing::Test {
 protected:
  // A fake codex: a shell script with the given body.
  runtimes::Choice Fake(const std::string& body) {
    const std::string p = dir_.Sub("bin/codex");
    WriteFile(p, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit Check would report StateMissing and the script's answer would not be
    // seen.
    EXPECT_EQ(::chmod(p.c_str(), 0700), 0);
    runtimes::Choice c;
    c.Name = "codex";
    c.Exe = p;
    // This text is quoted when the path is refused, as in "<path> (--runtime-path) is not an
    // executable file".
    c.How = "--runtime-path";
    c.Env = {"CODEX_HOME=" + dir_.Sub("codex-home")};
    return c;
  }
  // The five seconds are half of kStatusDeadline, so a stuck script fails its test sooner; the
  // hang test passes a still shorter deadline.
  Record Run(const runtimes::Choice& c, const Record* prev = nullptr, Duration deadline = 5 * kSecond) {
    return Check(Context::Background(), c, prev, Live(), kNow, CheckOptions{deadline});
  }
  TempDir dir_;
};

TEST_F(CodexRecordTest, TheAnswerDecidesTheState) {
  struct Case {
    std::string name, body;
    State state;
    std::string account, login, failure;
  };
  // Longer than the 65536 bytes kept of the output, so the line echoed after it falls past the
  // cut. The exit code is still 0, which leaves the state signed in with no account kind.
  const std::string big(70000, 'x');
  // The exit code comes first: 0 means signed in whatever is printed, and 1 means signed out only
  // when a line says so. That line is found in any letter case, after warnings and blank lines,
  // and its inner spaces are folded: "NOT Logged In  yet" is kept as "NOT Logged In yet". With
  // exit 3 the same words give StateUnknown, and an end by signal is reported as exit -1.
  const std::vector<Case> cases = {
      {"signed in with ChatGPT", "echo 'Logged in using ChatGPT'", StateSignedIn, "chatgpt", "", ""},
      {"signed in with an API key",
       "echo 'WARNING: proceeding, even though we could not update PATH' >&2\n"
       "echo 'Logged in using an API key - sk-proj-***ABCD'",
       StateSignedIn, "api_key", "", ""},
      {"signed in, kind not named", "echo 'Logged in'", StateSignedIn, "", "", ""},
      {"the kind past the output's cut is not read", "echo " + big + "\necho 'Logged in using ChatGPT'",
       StateSignedIn, "", "", ""},
      {"signed out", "echo 'Not logged in'\nexit 1", StateSignedOut, "", "Not logged in", ""},
      {"signed out, after warnings on standard error",
       "echo 'WARNING: one' >&2\necho '  ' \necho 'WARNING: two' >&2\necho 'NOT Logged In  yet' >&2\nexit 1",
       StateSignedOut, "", "NOT Logged In yet", ""},
      {"another line", "echo 'error: config.toml is broken'\nexit 1", StateUnknown, "", "",
       "codex login status: exit 1: error: config.toml is broken"},
      {"no output", "exit 1", StateUnknown, "", "", "codex login status: exit 1"},
      {"not logged in, but not exit 1", "echo 'Not logged in'\nexit 3", StateUnknown, "", "",
       "codex login status: exit 3: Not logged in"},
      {"ended by a signal", "kill -9 $$", StateUnknown, "", "", "codex login status: exit -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No previous record is passed, so LastFailure can hold nothing but this run's own failure.
    const Record r = Run(Fake(c.body));
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.Account, c.account);
    EXPECT_EQ(r.Login, c.login);
    EXPECT_EQ(r.LastFailure, c.failure);
    EXPECT_EQ(r.Absent, "");
    EXPECT_EQ(r.CheckedAt, kNow);
  }
}

TEST_F(CodexRecordTest, TheChildGetsTheChoicesEnvironmentAndTheStatusArguments) {
  const std::string seen = dir_.Sub("seen");
  const Record r = Run(Fake("echo \"$@\" > " + seen + "\nenv >> " + seen +
                            "\necho 'Logged in using ChatGPT'"));
  ASSERT_EQ(r.State, StateSignedIn);
  const std::vector<std::string> lines = Split(ReadFile(seen), "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "login status");
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("CODEX_HOME=" + dir_.Sub("codex-home")));
  // The fake choice does not set this name, so it has to be added on the way from the choice to
  // the child.
  EXPECT_TRUE(has("KESH_SPAWNED_BY=daemon"));
}

TEST_F(CodexRecordTest, AHangIsCutAtTheDeadline) {
  // With exec, sleep takes over the shell's process, so ending that one process at 200 ms ends the
  // sleep too.
  const Record r = Run(Fake("exec sleep 30"), nullptr, 200 * kMillisecond);
  EXPECT_EQ(r.State, StateUnknown);
  EXPECT_EQ(r.LastFailure, "codex login status: no answer within 10s");
}

TEST_F(CodexRecordTest, AnEndedCallerIsNotADeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before Check is called keeps the result independent of how fast the script is. The
  // script would have answered "signed in", yet the record must say that the check was stopped, in
  // words that differ from those of a deadline.
  cancel();
  const Record r = Check(ctx, Fake("echo 'Logged in using ChatGPT'"), nullptr, Live(), kNow);
  EXPECT_EQ(r.State, StateUnknown);
  EXPECT_EQ(r.LastFailure, "codex login status: stopped before it answered (context canceled)");
}

TEST_F(CodexRecordTest, NoExecutableIsMissing) {
  // A choice with no Exe and a list of searched places is a lookup that found nothing.
  runtimes::Choice none;
  none.Name = "codex";
  none.Searched = {"PATH (/usr/bin)", "~/.local/bin"};
  Record prev;
  prev.LastFailure = "codex login status: exit 1";
  const Record r = Run(none, &prev);
  EXPECT_EQ(r.State, StateMissing);
  EXPECT_EQ(r.Absent, runtimes::Absent(none));
  EXPECT_TRUE(HasPrefix(r.Absent, "no codex found: searched PATH (/usr/bin), ~/.local/bin"));
  EXPECT_EQ(r.LastFailure, "codex login status: exit 1");  // carried over
  EXPECT_EQ(Line(&r), "Codex: not found on this machine");
  EXPECT_TRUE(NotFound(&r));

  // A folder normally has execute bits of its own, so this case shows that those bits alone are
  // not enough.
  runtimes::Choice folder = Fake("exit 0");
  folder.Exe = dir_.Sub("bin");
  const Record f = Run(folder);
  EXPECT_EQ(f.State, StateMissing);
  EXPECT_EQ(f.Absent, dir_.Sub("bin") + " (--runtime-path) is not an executable file");

  // The reverse case: a regular file whose execute bit is taken away after Fake has set it.
  runtimes::Choice plain = Fake("exit 0");
  ASSERT_EQ(::chmod(plain.Exe.c_str(), 0600), 0);
  EXPECT_EQ(Run(plain).State, StateMissing);
}

TEST_F(CodexRecordTest, AFailureStaysShownThroughALaterSuccess) {
  const Record failed = Run(Fake("echo 'error: boom'\nexit 2"));
  ASSERT_EQ(failed.State, StateUnknown);
  // This Fake replaces the failing script, so the old failure can reach the new record only
  // through the previous one passed here.
  const Record ok = Run(Fake("echo 'Logged in using ChatGPT'"), &failed);
  EXPECT_EQ(ok.State, StateSignedIn);
  EXPECT_EQ(ok.LastFailure, "codex login status: exit 2: error: boom");
  EXPECT_EQ(Notes(&ok), (std::vector<std::string>{
                            "Codex: found, signed in",
                            "Codex: last failure: codex login status: exit 2: error: boom"}));
  // A later failure replaces it.
  const Record again = Run(Fake("exit 1"), &ok);
  // The script prints nothing, so the text ends at the exit code; no part of "error: boom" may
  // linger.
  EXPECT_EQ(again.LastFailure, "codex login status: exit 1");
}

TEST_F(CodexRecordTest, TheDefaultRunnerRefusesInATestProgram) {
  // The script leaves a file behind when it runs. Its absence at the end proves that no process
  // was started, which the error text alone would not.
  const runtimes::Choice c = Fake("echo started > " + dir_.Sub("started") +
                                  "\necho 'Logged in using ChatGPT'");
  // The value must be exactly "1"; "true" does not allow a start.
  const Runner refusing = DefaultRunner(platform::MapEnv({{"KESH_LIVE_RUNTIMES", "true"}}));
  // Calling the runner directly shows its bare error; through Check the same text comes back
  // behind "codex login status: ".
  const supervise::RunResult res =
      refusing(Context::Background(), c.Exe, {}, {"login", "status"});
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().text(),
            "not started — a test program never starts a real codex; set KESH_LIVE_RUNTIMES=1 to "
            "allow it");
  EXPECT_TRUE(Is(res.status.error(), supervise::kErrNotStarted));

  const Record r = Check(Context::Background(), c, nullptr, refusing, kNow);
  EXPECT_EQ(r.State, StateUnknown);
  EXPECT_EQ(r.LastFailure,
            "codex login status: not started — a test program never starts a real codex; set "
            "KESH_LIVE_RUNTIMES=1 to allow it");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("started")));
}

TEST(CodexRecordWords, LinesNotesAndAccounts) {
  struct Case {
    Record rec;
    std::string line;
  };
  Record out;
  out.State = StateSignedOut;
  // The same state with a line from Codex added, to show that the wording grows only when Login is
  // set.
  Record out_said = out;
  out_said.Login = "Not logged in";
  Record unknown;
  unknown.State = StateUnknown;
  // Record{} relies on StateMissing being the default, and Record{StateSignedIn} fills the first
  // member, so State has to stay first in Record.
  const std::vector<Case> cases = {
      {Record{}, "Codex: not found on this machine"},
      {Record{StateSignedIn}, "Codex: found, signed in"},
      {out, "Codex: found, not signed in"},
      {out_said, "Codex: found, not signed in — codex login status says: Not logged in"},
      {unknown, "Codex: found, sign-in not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Line(&c.rec), c.line);
    // No row sets LastFailure, so Notes holds the line alone.
    EXPECT_EQ(Notes(&c.rec), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(Line(nullptr), "");
  EXPECT_TRUE(Notes(nullptr).empty());
  EXPECT_FALSE(NotFound(nullptr));
  // Index 1 is the signed-in row; reordering the table changes what this checks.
  EXPECT_FALSE(NotFound(&cases[1].rec));

  // Lines are passed over until one holds the phrase, in any letter case, and the kind is looked
  // for in that line alone. "hello" is therefore skipped, while kind names without the phrase give
  // nothing.
  EXPECT_EQ(accountOf("Logged in using ChatGPT\nLogged in using an API key"), "chatgpt");
  EXPECT_EQ(accountOf("hello\nLOGGED IN USING AN API KEY - sk-***"), "api_key");
  EXPECT_EQ(accountOf("Logged in using a token\nLogged in using ChatGPT"), "");  // the first decides
  EXPECT_EQ(accountOf("chatgpt api key"), "");
}

}  // namespace
}  // namespace kesh::codexrec
