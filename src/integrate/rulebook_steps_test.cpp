/*
 * Tests the step runner, the record file and the lock against real files and small shell scripts
 * that take the place of the runtimes. The scripts print the environment and folder they were
 * given, so the tests see what a child would see. Environment changes go through ScopedEnv, and
 * KESH_LIVE_RUNTIMES has to be set before DefaultRunner starts anything in a test program. The
 * record tests compare the saved file byte for byte, and the lock tests take the lock twice within
 * one process.
 */
#include "integrate/rulebook_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "integrate/testing/files.h"
#include "platform/dirs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Writes an executable shell script and returns its path. The mode bits are needed because the
// runner starts the file directly.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string p = dir.Sub(name);
  WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(RulebookSteps, RefusingAnswers) {
  struct Case {
    std::string out;
    std::string want;  // empty: no refusal
  };
  // The first answer has blanks around it, which are trimmed before the brace is looked for. The
  // array fails that brace test although it contains the word outcome, and "{not json" passes it
  // but does not parse; neither counts as a refusal.
  const std::vector<Case> cases = {
      {R"(  {"outcome":"denied","message":"no"} )", R"(outcome "denied": no)"},
      {R"({"outcome":"ok","message":"fine"})", ""},
      {R"({"outcome":"","message":"x"})", ""},
      {"{}", ""},
      {"installed kesh-protocol", ""},
      {R"(["outcome"])", ""},
      {"{not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::optional<Error> e = ClaudeJSONRefused(c.out);
    EXPECT_EQ(e ? e->text() : "", c.want);
  }
}

TEST(RulebookSteps, AStepThatExitsZeroButRefusesStopsTheRun) {
  runtimes::Choice c{.Name = "claude", .Exe = "/bin/claude"};
  std::vector<std::string> ran;
  Runner run = [&](const runtimes::Choice&, const std::vector<std::string>& args) {
    // args[1] is the word after "plugin", here marketplace, install or update, and is enough to
    // tell the three steps apart.
    ran.push_back(args[1]);
    // Exit status Ok with a refusing answer: only the JSON tells the run to stop.
    if (args[1] == "install") return RunOutput{R"({"outcome":"denied","message":"no"})", "", Ok()};
    return RunOutput{"ok\n", "", Ok()};
  };
  const std::vector<RulebookStep> steps = {
      {{"plugin", "marketplace", "add", "/m"}, "add"},
      {{"plugin", "install", "kesh-protocol@kesh", "--json"}, "install"},
      {{"plugin", "update", "kesh-protocol@kesh", "--json"}, "never"}};
  Status st = RunRulebookSteps(c, steps, run);
  ASSERT_FALSE(st.has_value());
  // The text names the command, the account, the refusal and then the raw output, so the JSON
  // answer appears once interpreted and once as printed.
  EXPECT_EQ(st.error().text(), "`claude plugin install kesh-protocol@kesh --json` failed [" +
                                   runtimes::Where(c) + R"(]: outcome "denied": no: )" +
                                   R"({"outcome":"denied","message":"no"})");
  const RulebookStepError* step = AsRulebookStepError(st.error());
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Step.What, "install");
  // The update step is missing from the record, which proves that nothing runs after the failure.
  // The marketplace step before it stays done.
  EXPECT_EQ(ran, (std::vector<std::string>{"marketplace", "install"}));
  EXPECT_TRUE(RunRulebookSteps(c, {}, run).has_value());
}

TEST(RulebookSteps, TheChildRunsUnderTheChoicesAccount) {
  TempDir tmp;
  // The script exits with its first argument, so each call chooses its own status.
  // ${CODEX_HOME-unset} prints "unset" only when the variable is missing altogether; an empty
  // value would print nothing.
  const std::string exe = Script(tmp, "claude",
                                 "echo \"args=$*\"\necho \"cfg=$CLAUDE_CONFIG_DIR\"\n"
                                 "echo \"codex=${CODEX_HOME-unset}\"\necho oops >&2\nexit $1\n");
  ScopedEnv env;
  env.Set("KESH_LIVE_RUNTIMES", "1");
  // Both inherited values must disappear: the first is replaced by the choice's own, and the
  // second is removed although this choice sets no CODEX_HOME.
  env.Set("CLAUDE_CONFIG_DIR", "/the/programs/own");
  env.Set("CODEX_HOME", "/also/inherited");
  runtimes::Choice c{.Name = "claude", .Exe = exe, .Env = {"CLAUDE_CONFIG_DIR=/the/account"}};
  RunOutput r = DefaultRunner(c, {"0", "plugin"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.out, "args=0 plugin\ncfg=/the/account\ncodex=unset\n");

  // A nonzero exit hands over stderr apart from stdout, and the status text names the exit code.
  r = DefaultRunner(c, {"3"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(TrimSpace(r.err_out), "oops");
  EXPECT_NE(r.status.error().text().find("exit status 3"), std::string::npos);

  // Set but empty counts as no permission, and the refusal comes before the script is started.
  env.Set("KESH_LIVE_RUNTIMES", "");
  r = DefaultRunner(c, {"0"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_NE(r.status.error().text().find("a test program never starts a real claude"),
            std::string::npos);
}

// Every Codex rulebook command names the one home the plan reads and runs
// in it, so a project's own Codex settings in the working folder never
// stand in for the account's.
TEST(RulebookSteps, CodexCommandsNameTheirHomeAndRunInIt) {
  TempDir tmp;
  const std::string exe = Script(tmp, "codex", "echo \"home=$CODEX_HOME\"\necho \"cwd=$(pwd)\"\n");
  const std::string home = tmp.Sub("h");
  // Created beforehand because the runner enters the Codex home only when it exists; otherwise the
  // cwd line would show the test's own folder.
  ASSERT_TRUE(MkdirAll(home + "/.codex", 0755).has_value());
  ScopedEnv env;
  env.Set("KESH_LIVE_RUNTIMES", "1");
  env.Set("HOME", home);
  env.Set("CODEX_HOME", "/inherited");
  // With no Env, the home has to come from HOME as <home>/.codex and not from the inherited
  // CODEX_HOME.
  runtimes::Choice c{.Name = "codex", .Exe = exe};
  RunOutput r = DefaultRunner(c, {"plugin"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.out, "home=" + home + "/.codex\ncwd=" + home + "/.codex\n");
  ASSERT_TRUE(MkdirAll(tmp.Sub("acct"), 0755).has_value());
  // Now the choice names its home, which takes precedence over the one derived from HOME, for the
  // variable and the working folder alike.
  c.Env = {"CODEX_HOME=" + tmp.Sub("acct")};
  r = DefaultRunner(c, {"plugin"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.out, "home=" + tmp.Sub("acct") + "\ncwd=" + tmp.Sub("acct") + "\n");
}

TEST(RulebookSteps, SkippedRuntimesUnderAnotherHomeStartNoChild) {
  TempDir tmp;
  // The script would create this file, so its absence shows that no child ran.
  const std::string marker = tmp.Sub("ran");
  const std::string exe = Script(tmp, "codex", "touch " + marker + "\n");
  ScopedEnv env;
  // Live calls are allowed here, so the refusal can only come from the skip guard.
  env.Set("KESH_LIVE_RUNTIMES", "1");
  env.Set("KESH_SKIP_RUNTIMES", "1");
  env.Set("HOME", tmp.path());
  ASSERT_TRUE(NotTheRealHome());
  ASSERT_TRUE(RuntimesGuarded());
  runtimes::Choice c{.Name = "codex", .Exe = exe};
  Status st = RunRulebookSteps(c, {{{"plugin", "add"}, "x"}, {{"plugin", "list"}, "y"}},
                               DefaultRunner);
  ASSERT_FALSE(st.has_value());
  // The sentinel's text is still found after RunRulebookSteps has put the command's details around
  // it.
  EXPECT_NE(st.error().text().find(kErrRulebookGuarded.text), std::string::npos)
      << st.error().text();
  EXPECT_FALSE(fixture::Exists(marker));

  // With the real home restored, the skip variable alone no longer guards. This part is left out
  // where the system gives no account home.
  if (const std::string real = platform::AccountHome(); !real.empty()) {
    env.Set("HOME", real);
    EXPECT_FALSE(RuntimesGuarded());
  }
  // The other half of the condition: a foreign home without the variable does not guard either.
  env.Set("HOME", tmp.path());
  env.Set("KESH_SKIP_RUNTIMES", "");
  EXPECT_FALSE(RuntimesGuarded());
}

// Dir is "/" because Same compares folders through SameDir, which needs one that exists on every
// machine.
RulebookRecord Rec(std::string home, Time at, std::string state = "installed") {
  return RulebookRecord{.Version = "0.1.0", .Tree = "t", .Dir = "/", .Home = std::move(home),
                        .At = at, .State = std::move(state)};
}

TEST(RulebookRecords, HomesLatestAndGet) {
  RulebookRecords r;
  EXPECT_EQ(r.Homes("codex"), std::vector<std::string>{""});
  // operator[] inserts an empty map. A runtime that is present without records must give the same
  // single empty home as an absent one.
  r["codex"];
  EXPECT_EQ(r.Homes("codex"), std::vector<std::string>{""});
  const Time t = FromCivil(2026, 3, 1, 10, 0, 0);
  // The later record goes in first and under the home that sorts last, so neither insertion order
  // nor key order alone could satisfy both the sorted list and the latest lookup.
  r["codex"]["/b"] = Rec("/b", t + kSecond);
  r["codex"]["/a"] = Rec("/a", t);
  EXPECT_EQ(r.Homes("codex"), (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(r.Latest("codex"));
  EXPECT_EQ(r.Latest("codex")->Home, "/b");
  EXPECT_FALSE(r.Latest("claude"));
  EXPECT_TRUE(r.Get("codex", "/a"));
  EXPECT_FALSE(r.Get("codex", ""));
  // The times lie an hour apart and the keys still match, since At and State are not part of a
  // key.
  EXPECT_TRUE(Rec("/a", t).Key().Same(Rec("/a", t + kHour).Key()));
  EXPECT_FALSE(Rec("/a", t).Key().Same(Rec("/b", t).Key()));
}

TEST(RulebookRecords, SavingKeepsOtherMembersAndTheFileFormat) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  // Three kinds of member: a valid record map that must survive, an array that is no record map
  // and must survive as well, and a number under "codex" that the saved record replaces.
  WriteFile(state + "/rulebook.json",
            R"({"claude":{"":{"version":"0.0.9","tree":"x","dir":"/old","home":"","at":"2026-01-01T00:00:00Z","state":"installed"}},"zeta":[1,2],"codex":7})");
  // The half second checks fractions: it is written as .5Z without trailing zeros and read back
  // below as the same time.
  const Time at = FromCivil(2026, 3, 1, 10, 0, 0) + 500 * kMillisecond;
  ASSERT_TRUE(SaveRulebookRecord(state, "codex", Rec("/h", at)).has_value());
  const std::string text = ReadFile(state + "/rulebook.json");
  // The members come out in sorted order, codex before zeta, although the input had them the other
  // way round. The untouched array is indented anew too, with its values unchanged.
  EXPECT_EQ(text,
            "{\n"
            "  \"claude\": {\n"
            "    \"\": {\n"
            "      \"version\": \"0.0.9\",\n"
            "      \"tree\": \"x\",\n"
            "      \"dir\": \"/old\",\n"
            "      \"home\": \"\",\n"
            "      \"at\": \"2026-01-01T00:00:00Z\",\n"
            "      \"state\": \"installed\"\n"
            "    }\n"
            "  },\n"
            "  \"codex\": {\n"
            "    \"/h\": {\n"
            "      \"version\": \"0.1.0\",\n"
            "      \"tree\": \"t\",\n"
            "      \"dir\": \"/\",\n"
            "      \"home\": \"/h\",\n"
            "      \"at\": \"2026-03-01T10:00:00.5Z\",\n"
            "      \"state\": \"installed\"\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(fixture::ModeOf(state + "/rulebook.json"), 0644u);
  Result<RulebookRecords> back = LoadRulebookRecords(state);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_TRUE(back->Get("codex", "/h"));
  EXPECT_EQ(back->Get("codex", "/h")->At, at);
  EXPECT_EQ(back->Get("claude", "")->Version, "0.0.9");
}

TEST(RulebookRecords, AFileThatIsNotJSONIsAnErrorToReadersAndReplacedBySaving) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  // Neither the folder nor the file exists yet, which counts as an empty record and not as an
  // error.
  Result<RulebookFile> none = LoadRulebookFile(state);  // no folder, no file
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->records.empty());
  // Only white space, which is no valid JSON, is treated like a missing file.
  WriteFile(state + "/rulebook.json", " \n\t");
  ASSERT_TRUE(LoadRulebookFile(state).has_value());

  // Cut off in the middle of a value. Readers get an error, so they cannot take a damaged record
  // for "nothing installed".
  WriteFile(state + "/rulebook.json", "{\"claude\": {tru");
  Result<RulebookFile> bad = LoadRulebookFile(state);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("cannot read rulebook.json: ")) << bad.error().text();

  ASSERT_TRUE(SaveRulebookRecord(state, "claude", Rec("", FromCivil(2026, 1, 1, 0, 0, 0), "removed"))
                  .has_value());
  nlohmann::json doc = nlohmann::json::parse(ReadFile(state + "/rulebook.json"));
  // Nothing of the damaged text is carried over; the file holds just the member that was saved.
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["claude"][""]["state"], "removed");
}

TEST(RulebookLock, OneHolderAtATime) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  // The state folder does not exist at this point, so taking the lock has to create it, with mode
  // 0700.
  Result<RulebookLock> first = LockRulebook(state, Duration::zero());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(fixture::ModeOf(state), 0700u);
  EXPECT_EQ(fixture::ModeOf(state + "/rulebook.lock"), 0644u);

  // flock belongs to the open file and not to the process, so a second open conflicts even within
  // the same program and no second process is needed.
  Result<RulebookLock> second = LockRulebook(state, Duration::zero());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), kErrRulebookLockHeld));
  EXPECT_EQ(second.error().text(), "another kesh is updating the rulebook right now");
  // A short wait retries, then gives up the same way.
  second = LockRulebook(state, 300 * kMillisecond);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), kErrRulebookLockHeld));

  // Releases the lock while the object lives on. Its destructor unlocks again later, which does
  // nothing by then.
  first->Unlock();
  second = LockRulebook(state, Duration::zero());
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(fixture::Exists(state + "/rulebook.lock"));  // never deleted
}

TEST(RulebookLock, RefusesALockPathThatIsNotARegularFile) {
  TempDir tmp;
  const std::string target = tmp.Sub("elsewhere");
  WriteFile(target, "");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  // The link is refused by the open itself, and so is the folder, which cannot be opened for
  // writing. A fifo can be opened for reading and writing on Linux without blocking, so it is the
  // case that reaches the regular-file check.
  const std::vector<Case> cases = {
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"a fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a folder", [](const std::string& p) { ASSERT_TRUE(MkdirAll(p, 0755).has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, taken from its address within the vector, gives each case its own folder.
    // This works only because the loop variable is a reference.
    const std::string state = tmp.Sub("state-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(MkdirAll(state, 0700).has_value());
    c.make(state + "/rulebook.lock");
    Result<RulebookLock> lock = LockRulebook(state, Duration::zero());
    ASSERT_FALSE(lock.has_value());
    // The error must differ from the held-lock one, or a caller would blame another running
    // process for a path that can never be locked.
    EXPECT_FALSE(Is(lock.error(), kErrRulebookLockHeld)) << lock.error().text();
  }
  EXPECT_EQ(ReadFile(target), "");
}

}  // namespace
}  // namespace kesh::integrate
