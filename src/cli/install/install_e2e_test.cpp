// `kesh integrate install` through an installed copy of the binary, in the
// shared install setting: a temp HOME with the owner's own settings, a real
// repository, and fake claude, codex and systemctl first on PATH, logging
// every call; the daemon the fake systemctl starts is reached through the
// hook commands the install wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/progress.h"
#include "base/json_read.h"
#include "flowchart/chart.h"
#include "flowchart/stamp.h"
#include "cli/common/testing/line_chart.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/install/testing/install_setting.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;
using e2e::kOwnerCodexHooks;
using e2e::kOwnerSettings;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// The names in one folder.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Size and modification time of every entry below root, the state folder
// left out.
std::map<std::string, std::string> HomeTree(const std::string& root, const std::string& state) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().string().starts_with(state)) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_size) + "@" +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// The command of the first hook entry for event whose command runs
// `<kesh> hook <event>`, read from a runtime's settings file.
std::string HookCommand(const std::string& file, const std::string& event) {
  auto doc = json::Document::Parse(ReadFile(file));
  if (!doc) return "";
  const json::Value groups = doc->root().Get("hooks").Get(event);
  for (size_t i = 0; i < groups.size(); ++i) {
    const json::Value entries = groups.At(i).Get("hooks");
    for (size_t j = 0; j < entries.size(); ++j) {
      std::string cmd(entries.At(j).Get("command").String().value_or(""));
      if (cmd.find(" hook " + event) != std::string::npos) return cmd;
    }
  }
  return "";
}

// What a program run on a pseudo-terminal did: the terminal's text (line
// ends as the program wrote them), its standard error, its exit code.
struct TerminalRun {
  int exit_code = -1;
  std::string term;
  std::string err;
};

// Runs argv in cwd with standard input and output on a new pseudo-terminal
// (its controlling terminal) and standard error on a pipe; each answer is
// typed once its prompt has appeared, in order. Ends the program after 60 s.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const std::string& cwd,
                          std::vector<std::pair<std::string, std::string>> answers = {}) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  const std::string slave = ::ptsname(master);
  int errp[2];
  if (::pipe(errp) != 0) {
    ADD_FAILURE() << "no pipe";
    return run;
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(errp[1], 2);
    ::close(master);
    ::close(errp[0]);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(errp[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool term_open = true, err_open = true;
  size_t answered = 0, searched = 0;
  while ((term_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{term_open ? master : -1, POLLIN, 0}, {err_open ? errp[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) break;
    char buf[4096];
    if (p[0].revents != 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) run.term.append(buf, static_cast<size_t>(n));
      else term_open = false;  // EIO once the program and its children closed it
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(errp[0], buf, sizeof buf);
      if (n > 0) run.err.append(buf, static_cast<size_t>(n));
      else err_open = false;
    }
    if (answered < answers.size()) {
      const size_t at = run.term.find(answers[answered].first, searched);
      if (at != std::string::npos) {
        const std::string& keys = answers[answered].second;
        EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        searched = at + answers[answered].first.size();
        ++answered;
      }
    }
  }
  if (term_open || err_open) {
    ADD_FAILURE() << "still running after 60 s, " << answered << " of " << answers.size()
                  << " answered:\n" << run.term << run.err;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(errp[0]);
  return run;
}

std::string WithoutReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

class InstallEndToEnd : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Tree() const { return HomeTree(s_.home(), s_.state()); }
  e2e::InstallSetting s_;
};

TEST_F(InstallEndToEnd, InstallsKeepingTheOwnersBytesAndASecondRunChangesNothing) {
  const testing::ProgramResult r = s_.Install({"--repos", s_.repo()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << s_.Calls("systemctl") << ReadFile(s_.daemonLog());

  // Every member of the owner's keeps its bytes and order; the other tool's
  // group stays before ours, which follow in the layout found.
  const std::string s = ReadFile(s_.settings());
  EXPECT_TRUE(s.starts_with(
      "{\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  \"env\": {\"A\": \"1\"},\n"
      "  \"hooks\": {\n    \"PreToolUse\": [{\"matcher\": \"\", \"hooks\": [{\"type\": "
      "\"command\", \"command\": \"other-tool check\"}]}, {"))
      << s;
  EXPECT_TRUE(s.ends_with("\n  }\n}\n")) << s;
  EXPECT_NE(s.find(",\n    \"SessionStart\": [\n      {\n"), std::string::npos) << s;
  EXPECT_LT(s.find("other-tool check"), s.find(s_.kesh() + " hook PreToolUse")) << s;
  const std::string c = ReadFile(s_.codexHooks());
  EXPECT_TRUE(c.starts_with("{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": "
                            "\"command\", \"command\": \"other-tool stop\"}]}, {"))
      << c;
  EXPECT_TRUE(c.ends_with("\n  }\n}\n")) << c;
  EXPECT_LT(c.find("other-tool stop"), c.find(s_.kesh() + " hook Stop")) << c;
  EXPECT_TRUE(ReadFile(s_.claudeMd()).starts_with(e2e::kOwnerClaudeMd));
  EXPECT_TRUE(ReadFile(s_.charter()).starts_with(e2e::kOwnerCharter));
  EXPECT_NE(ReadFile(s_.charter()), e2e::kOwnerCharter);

  const std::string record = ReadFile(s_.state() + "/repos.json");
  EXPECT_NE(record.find("\"by\": \"flag\""), std::string::npos) << record;
  EXPECT_NE(record.find("\".claude/agents/reviewer.md\""), std::string::npos) << record;
  for (const std::string& want : std::vector<std::string>{
           "installing " + s_.kesh() + "\n\n",
           "Kesh tools (MCP)\n  claude_code: registered `kesh`",
           "  systemd runs " + s_.kesh() + " at login\n",
           "Agent charters (a named agent declares itself on every run)\n  reviewer: " + s_.charter(),
           "1 charter changed in your working tree (app: reviewer).",
           "open a new session in either runtime and run `kesh sessions` to see it register.\n",
           "next: `kesh run setup`\n",
       }) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n---\n" << r.out;
  }
  // The runtimes were told to run the installed copy, and the user manager
  // to start it.
  EXPECT_NE(s_.Calls("claude").find("mcp add -s user kesh -- " + s_.kesh() + " mcp\n"),
            std::string::npos)
      << s_.Calls("claude");
  EXPECT_NE(s_.Calls("codex").find("mcp add kesh -- " + s_.kesh() + " mcp\n"), std::string::npos)
      << s_.Calls("codex");
  const std::string log = s_.Calls("systemctl");
  EXPECT_NE(log.find("--user daemon-reload\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--user enable --now ai.kesh.daemon.service\n"), std::string::npos) << log;
  EXPECT_TRUE(s_.WaitDaemonServing()) << ReadFile(s_.daemonLog());

  // Again: every step is current and no owner file or the unit moves; the
  // record keeps everything but when the owner was asked.
  const std::map<std::string, std::string> before = Tree();
  const std::string record_before = ReadFile(s_.state() + "/repos.json");
  const testing::ProgramResult again = s_.Install({"--repos", s_.repo()});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Tree(), before);
  auto without_asked = [](std::string text) {
    const size_t at = text.find("\"asked_at\"");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  EXPECT_EQ(without_asked(ReadFile(s_.state() + "/repos.json")), without_asked(record_before));
  for (const std::string& want : std::vector<std::string>{
           "  already installed\n", "(already current)\n",
           "  reviewer: already carries the contract\n", "already registered: "}) {
    EXPECT_NE(again.out.find(want), std::string::npos) << want << "\n---\n" << again.out;
  }
  EXPECT_EQ(again.out.find("backed up to"), std::string::npos) << again.out;
}

// Through the daemon the fake user manager started: each runtime's
// SessionStart entry, run as the runtime runs it, brings the session to a
// subscriber of the sessions topic.
TEST_F(InstallEndToEnd, TheInstalledHooksReachTheDaemonStartedAtLogin) {
  const testing::ProgramResult r = s_.Install({"--repos", s_.repo()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(s_.WaitDaemonServing()) << ReadFile(s_.daemonLog());
  e2e::SessionsWatcher watcher(s_.socket());
  ASSERT_TRUE(watcher.WaitSnapshot(10 * kSecond)) << ReadFile(s_.daemonLog());

  struct Case {
    std::string runtime, file, native;
  };
  for (const Case& k : std::vector<Case>{{"claude_code", s_.settings(), "claude-session-1"},
                                         {"codex", s_.codexHooks(), "codex-session-1"}}) {
    SCOPED_TRACE(k.runtime);
    const std::string cmd = HookCommand(k.file, "SessionStart");
    ASSERT_NE(cmd, "") << ReadFile(k.file);
    const testing::ProgramResult hook = testing::RunProgram(
        {"/bin/sh", "-c", cmd},
        {"HOME=" + s_.home(), "PATH=/usr/bin:/bin", "KESH_TEST_PROGRAM=1"},
        e2e::StartPayload(k.native, s_.repo()));
    ASSERT_EQ(hook.exit_code, 0) << hook.out << hook.err;
    std::optional<e2e::SessionsWatcher::Seen> seen =
        watcher.WaitSession(k.native, nullptr, 10 * kSecond);
    ASSERT_TRUE(seen.has_value()) << ReadFile(s_.daemonLog());
    EXPECT_EQ(seen->row.key.runtime, k.runtime);
  }
}

// Each bad settings file is left byte for byte with nothing beside it; the
// other runtime is still installed and the failure is listed at the end.
TEST_F(InstallEndToEnd, ASettingsFileThatCannotBeEditedFailsAloneAndIsListedAgain) {
  struct Case {
    const char* name;
    std::string content;
    mode_t file_mode, folder_mode;
    std::string failed;  // the start of the FAILED line's detail
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", 0600, 0755,
       "FAILED: " + s_.settings() + " is not a JSON object Kesh can edit safely: "},
      {"read-only file", std::string(kOwnerSettings), 0444, 0755,
       "FAILED: " + s_.settings() + " is read-only — Kesh leaves it as it is"},
      {"read-only folder", std::string(kOwnerSettings), 0644, 0555,
       "FAILED: " + s_.home() + "/.claude is read-only — Kesh leaves it as it is"},
  };
  const std::string folder = s_.home() + "/.claude";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::chmod(folder.c_str(), 0755);
    fs::remove(s_.settings());
    WriteFile(s_.settings(), k.content);
    fs::remove(s_.codexHooks());
    WriteFile(s_.codexHooks(), std::string(kOwnerCodexHooks));
    ::chmod(s_.settings().c_str(), k.file_mode);
    ::chmod(folder.c_str(), k.folder_mode);
    const std::vector<std::string> entries = Names(folder);

    const testing::ProgramResult r = s_.Install({"--repos", s_.repo()});
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(ReadFile(s_.settings()), k.content);
    EXPECT_EQ(Names(folder), entries);
    EXPECT_NE(ReadFile(s_.codexHooks()).find(s_.kesh() + " hook Stop"), std::string::npos);
    const size_t at = r.out.find("  " + k.failed);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a step of this install failed:\n  Claude Code hooks — " + k.failed, at),
              std::string::npos)
        << r.out;
  }
}

TEST_F(InstallEndToEnd, RefusalsAndADryRunWriteNothing) {
  const std::string plain = s_.home() + "/plain";
  fs::create_directories(plain);
  const std::map<std::string, std::string> with_plain = Tree();

  const testing::ProgramResult not_checkout = s_.Install({"--repos", plain});
  EXPECT_EQ(not_checkout.exit_code, 2) << not_checkout.out << not_checkout.err;
  EXPECT_EQ(Tree(), with_plain);

  const testing::ProgramResult built =
      testing::RunProgram({KESH_BINARY, "integrate", "install", "--repos", s_.repo()}, s_.Env());
  EXPECT_EQ(built.exit_code, 2) << built.out << built.err;
  EXPECT_NE(built.err.find("install from an installed copy"), std::string::npos) << built.err;
  EXPECT_EQ(Tree(), with_plain);
  EXPECT_FALSE(fs::exists(s_.state() + "/repos.json"));

  const testing::ProgramResult dry = s_.Install({"--dry-run", "--repos", s_.repo()});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_TRUE(dry.out.starts_with("dry run: nothing below is written.\n\n")) << dry.out;
  EXPECT_NE(dry.out.find("  would write the "), std::string::npos) << dry.out;
  EXPECT_EQ(Tree(), with_plain);
  EXPECT_FALSE(fs::exists(s_.state() + "/repos.json"));
  // The fakes were asked only questions.
  for (const char* fake : {"claude", "codex", "systemctl"}) {
    for (const char* change : {" add", "install", "update", "enable", "start", "daemon-reload"})
      EXPECT_EQ(s_.Calls(fake).find(change), std::string::npos) << fake << ": " << s_.Calls(fake);
  }
  s_.ClearCalls();

  const testing::ProgramResult skipped =
      s_.Install({"--no-repos"}, {"KESH_SKIP_RUNTIMES=1", "KESH_SKIP_AUTOSTART=1"});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("Kesh tools (MCP)\n  skipped: KESH_SKIP_RUNTIMES is set"),
            std::string::npos)
      << skipped.out;
  EXPECT_NE(skipped.out.find("  skipped: KESH_SKIP_AUTOSTART is set"), std::string::npos)
      << skipped.out;
  for (const char* fake : {"claude", "codex", "systemctl"})
    EXPECT_EQ(s_.Calls(fake), "") << fake;
}

// On a terminal in the repository: an edited block is shown and kept on
// "n", and the install ends with why set-up cannot start and the command to
// run next; outside any checkout it ends with that command alone.
TEST_F(InstallEndToEnd, OnATerminalTheEditedBlockIsAskedAboutAndTheInstallSaysWhatIsNext) {
  const testing::ProgramResult first = s_.Install({"--repos", s_.repo()});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::string charter = ReadFile(s_.charter());
  const size_t stamp = charter.find("<!-- kesh:contract:sha256 ");
  ASSERT_NE(stamp, std::string::npos) << charter;
  charter.insert(stamp, "An owner's own line.\n");
  WriteFile(s_.charter(), charter);

  std::vector<std::string> argv = {s_.kesh(), "integrate", "install", "--repos", s_.repo()};
  std::vector<std::string> env = s_.Env({"TERM=dumb"});
  // A brace pair here would pick the vector's iterator-range constructor.
  const std::vector<std::pair<std::string, std::string>> no = {
      std::pair<std::string, std::string>("  Replace this block anyway? [y/N] ", "n\n"),
      std::pair<std::string, std::string>(", under two minutes? [y/N] ", "yep\n")};
  const TerminalRun in_repo = RunOnTerminal(argv, env, s_.repo(), no);
  const std::string term = WithoutReturns(in_repo.term);
  EXPECT_EQ(in_repo.exit_code, 0) << term << in_repo.err;
  const size_t asked = term.find("  " + s_.charter() +
                                 ": the Kesh block was edited by hand. The difference:\n");
  ASSERT_NE(asked, std::string::npos) << term;
  const size_t prompt = term.find("  Replace this block anyway? [y/N] ", asked);
  ASSERT_NE(prompt, std::string::npos) << term;
  EXPECT_NE(term.substr(asked, prompt - asked).find("    + An owner's own line.\n"),
            std::string::npos)
      << term;
  EXPECT_NE(term.find("  reviewer: left as you edited it — nothing changed\n", prompt),
            std::string::npos)
      << term;
  EXPECT_EQ(ReadFile(s_.charter()), charter);
  // The set-up agent's charter is not installed here, so the offer's launch
  // is refused and the install goes on to its next line (the sentence laid
  // out for the width, its long path on a line of its own).
  EXPECT_NE(in_repo.err.find("kesh run: cannot load charter"), std::string::npos) << in_repo.err;
  EXPECT_TRUE(term.ends_with("\nnext: fix what stopped `kesh run` above, then `kesh run setup`\n")) << term;
  // The icons question is asked once: anything but yes is a no, remembered.
  EXPECT_NE(term.find("  Draw 1 icon now with "), std::string::npos) << term;
  EXPECT_NE(term.find("[y/N] yep\n  not drawn."), std::string::npos) << term;
  EXPECT_NE(ReadFile(s_.state() + "/repos.json").find("\"answer\": \"no\""), std::string::npos);

  const TerminalRun outside = RunOnTerminal(argv, env, s_.home(), no);
  const std::string out = WithoutReturns(outside.term);
  EXPECT_EQ(outside.exit_code, 0) << out << outside.err;
  EXPECT_TRUE(out.ends_with("\nnext: `kesh run setup`\n")) << out;
  EXPECT_EQ(outside.err.find("kesh run: "), std::string::npos) << outside.err;
  EXPECT_EQ(out.find("  Draw 1 icon now with "), std::string::npos) << out;
  EXPECT_NE(out.find("and nothing has been declared since"), std::string::npos) << out;
}

// On a terminal in a selected repository that declares no agents, with the
// set-up agent's charter installed: the install ends by offering set-up; a
// yes starts the set-up agent's session through the fake claude in the
// repository, a no prints the command to run next.
TEST_F(InstallEndToEnd, OnATerminalTheSetUpOfferStartsTheSetUpAgentOnYes) {
  std::filesystem::remove(s_.declarations());
  WriteFile(s_.marketplace() + "/kesh-protocol/agents/kesh-setup.md",
            ReadFile(std::string(KESH_SOURCE_DIR) + "/plugins/kesh-protocol/agents/kesh-setup.md"));
  s_.More("claude",
          "if [ \"$1\" != -p ]; then\n"
          "  case \" $* \" in *kesh-setup*) pwd > \"$F/setup-run\"; exit 0;; esac\n"
          "fi\n");
  const std::vector<std::string> argv = {s_.kesh(), "integrate", "install", "--repos", s_.repo(),
                                         "--no-maps"};
  const std::vector<std::string> env = s_.Env({"TERM=dumb"});
  const std::string question =
      "start setup now? It opens a Claude Code session that sets up this repository. [y/N] ";
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    const TerminalRun run = RunOnTerminal(
        argv, env, s_.repo(),
        {std::pair<std::string, std::string>(question, yes ? "y\n" : "n\n")});
    const std::string term = WithoutReturns(run.term);
    EXPECT_EQ(run.exit_code, 0) << term << run.err;
    const size_t offer = term.find("kesh-setup sets up this repository: " + s_.repo() + "\n" + question);
    ASSERT_NE(offer, std::string::npos) << term << run.err;
    if (yes) {
      EXPECT_EQ(ReadFile(s_.fakes() + "/setup-run"), s_.repo() + "\n");
      EXPECT_NE(s_.Calls("claude").find("kesh-setup"), std::string::npos) << s_.Calls("claude");
    } else {
      EXPECT_FALSE(std::filesystem::exists(s_.fakes() + "/setup-run"));
      EXPECT_TRUE(term.ends_with("next: `kesh run setup`\n")) << term;
    }
  }
}

// --draw-later: the install records the answer and the draw list, then a
// detached `kesh integrate draw` (its own session, its lines appended to
// drawing.log) draws through the fake claude and records what it drew.
TEST_F(InstallEndToEnd, DrawingLaterRecordsTheAnswersAndADetachedDrawingDrawsThem) {
  s_.More("claude",
          "if [ \"$1\" = -p ]; then\n"
          "  printf '%s\\n' \"sid $(cut -d' ' -f6 /proc/$PPID/stat) pid $PPID\" >> \"$F/drawer\"\n"
          "  printf '%s\\n' '{\"type\":\"result\",\"session_id\":\"s\",\"result\":\"<svg "
          "xmlns=\\\"http://www.w3.org/2000/svg\\\" viewBox=\\\"0 0 24 24\\\"><path fill=\\\"#111\\\" "
          "d=\\\"M12 3 L21 12 L12 21 Z\\\"/></svg>\"}'\n"
          "  exit 0\n"
          "fi\n");
  const testing::ProgramResult r = s_.Install({"--repos", s_.repo(), "--icons", "--no-charts", "--draw-later"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string out = r.out;  // the note wrapper's breaks undone
  for (size_t i; (i = out.find("\n        ")) != std::string::npos;) out.replace(i, 9, " ");
  EXPECT_NE(out.find("  --draw-later: the icons are drawn in the background once install has finished.\n"),
            std::string::npos)
      << r.out;
  const std::string started = "Drawing icons and charts in the background\n  drawing 1 icon in the background (pid ";
  const size_t at = out.find(started);
  ASSERT_NE(at, std::string::npos) << out;
  const long pid = std::stol(out.substr(at + started.size()));

  // The drawing runs on its own; this waits for its record to finish.
  std::optional<assets::Progress> p;
  for (int i = 0; i < 3000 && !(p && p->finished); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p = assets::ReadProgress(s_.state());
  }
  ASSERT_TRUE(p && p->finished) << ReadFile(s_.state() + "/drawing.log");
  EXPECT_EQ(p->pid, pid);
  EXPECT_EQ(p->total, 1);
  EXPECT_EQ(p->done, 1);
  EXPECT_TRUE(p->failures.empty()) << ReadFile(s_.state() + "/drawing.log");
  EXPECT_EQ(ReadFile(s_.fakes() + "/drawer"), "sid " + std::to_string(pid) + " pid " + std::to_string(pid) + "\n");
  const std::string log = ReadFile(s_.state() + "/drawing.log");
  EXPECT_TRUE(log.starts_with("Agent icons and flow charts, drawn after install\n")) << log;
  EXPECT_NE(log.find("  reviewer · drawn — .kesh/agents/reviewer/icon.svg\n"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(s_.repo() + "/.kesh/agents/reviewer/icon.svg"));
  const std::string repos = ReadFile(s_.state() + "/repos.json");
  EXPECT_NE(repos.find("\"path\": \".kesh/agents/reviewer/icon.svg\",\n          \"by\": \"install-icons\""),
            std::string::npos)
      << repos;
  EXPECT_EQ(repos.find("\"draw\""), std::string::npos) << repos;
}

// The question on a terminal through the real install: three agents, one
// with an icon, one whose chart went stale (the two without a charter have
// no chart at all); " YES " draws both halves
// through the fake claude.
TEST_F(InstallEndToEnd, OnATerminalOneQuestionCoversIconsAndChartsAndAYesDrawsBoth) {
  const std::string repo = s_.repo();
  WriteFile(s_.declarations(), "[[agent]]\nname = \"reviewer\"\n[[agent]]\nname = \"pilot\"\n[[agent]]\nname = "
                               "\"cy\"\n[agent.charter]\npath = \".claude/agents/cy.md\"\n");
  WriteFile(repo + "/.kesh/agents/reviewer/icon.svg",
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#111" d="M2 2 L22 22"/></svg>)");
  const std::string charter = repo + "/.claude/agents/cy.md";
  WriteFile(charter, "---\nname: cy\ndescription: checks\n---\nCheck.\n");
  flowchart::Chart c;
  c.Agent = "cy";
  c.Title = "Cy checks";
  c.Nodes = {{"s", "start", "Start", "", "", "", "", "", "", "", ""}, {"e", "end", "Done", "", "", "", "", "", "", "", ""}};
  c.Edges = {{"s", "e", "", ""}};
  const std::vector<std::string> sources = {charter};
  flowchart::Stamp(c, repo, sources, Time{});
  c.Format = 2;
  WriteFile(repo + "/.kesh/agents/cy/flowchart.json", *flowchart::MarshalIndent(c));
  WriteFile(charter, "---\nname: cy\ndescription: checks twice\n---\nCheck.\n");  // the chart is stale now

  auto envelope = [](const std::string& text) {
    return nlohmann::json{{"type", "result"}, {"session_id", "s"}, {"result", text}}.dump() + "\n";
  };
  WriteFile(s_.fakes() + "/glyph.json",
            envelope(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#111" )"
                     R"(d="M12 3 L21 12 L12 21 Z"/></svg>)"));
  WriteFile(s_.fakes() + "/chart.json", envelope(charttest::LineChart("cy")));
  s_.More("claude",
          "if [ \"$1\" = -p ]; then\n"
          "  case \"$2\" in --*) p=$(cat) ;; *) p=\"$2\" ;; esac\n"
          "  case \"$p\" in \"You are drawing the icon\"*) cat \"$F/glyph.json\" ;; *) cat \"$F/chart.json\" ;; esac\n"
          "  exit 0\n"
          "fi\n");

  const std::vector<std::string> argv = {s_.kesh(), "integrate", "install", "--repos", repo};
  const std::vector<std::pair<std::string, std::string>> yes = {
      std::pair<std::string, std::string>(", under two minutes? [y/N] ", " YES \n")};
  const TerminalRun run = RunOnTerminal(argv, s_.Env({"TERM=dumb"}), s_.home(), yes);
  const std::string term = WithoutReturns(run.term);
  EXPECT_EQ(run.exit_code, 0) << term << run.err;
  EXPECT_NE(term.find("  " + repo + "   3 agents declared · 1 have an icon · 1 chart stale, 2 missing\n"),
            std::string::npos)
      << term;
  EXPECT_NE(term.find("  Draw 2 icons and re-author 1 flow chart now with " + s_.fakes() +
                      "/claude (KESH_CLAUDE), under two minutes? [y/N]  YES \n"),
            std::string::npos)
      << term;
  EXPECT_NE(term.find("  pilot · drawn — .kesh/agents/pilot/icon.svg\n"), std::string::npos) << term;
  EXPECT_NE(term.find("  cy · chart re-authored — .kesh/agents/cy/flowchart.json\n"), std::string::npos) << term;
  const std::string repos = ReadFile(s_.state() + "/repos.json");
  EXPECT_NE(repos.find("\"by\": \"install-charts\""), std::string::npos) << repos;
  EXPECT_NE(repos.find("\"by\": \"install-icons\""), std::string::npos) << repos;
  EXPECT_EQ(repos.find("\"answer\": \"no\""), std::string::npos) << repos;
}

// The setting's repository declares one agent, reviewer, with no charter
// and no chart. The install's dry run, the install itself and kesh health
// after it all count that one chart missing.
TEST_F(InstallEndToEnd, TheChartLinesAndHealthCountTheOneMissingChartAlike) {
  const std::regex assets_line(R"(/code/app   1 agent declared · \d+ have an icon · (.+)\n)");
  const std::string charts_step = "Flow charts (one per declared agent)\n"
                                  "  reviewer: no chart — the declaration names no charter";
  const std::string tally = "\n  1 chart missing of 1 declared: reviewer\n";
  std::smatch m;
  const testing::ProgramResult dry = s_.Install({"--dry-run", "--repos", s_.repo()});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  ASSERT_TRUE(std::regex_search(dry.out, m, assets_line)) << dry.out;
  EXPECT_EQ(m[1], "1 chart missing");
  EXPECT_NE(dry.out.find(charts_step), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(tally), std::string::npos) << dry.out;

  const testing::ProgramResult real = s_.Install({"--repos", s_.repo(), "--no-icons", "--no-charts"});
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  ASSERT_TRUE(std::regex_search(real.out, m, assets_line)) << real.out;
  EXPECT_EQ(m[1], "1 chart missing");
  EXPECT_NE(real.out.find(charts_step), std::string::npos) << real.out;
  EXPECT_NE(real.out.find(tally), std::string::npos) << real.out;
  // The report at its end knows the same agent as declared.
  EXPECT_NE(real.out.find("reviewer is declared, and no session of it has run yet"), std::string::npos)
      << real.out;

  const testing::ProgramResult health = s_.Kesh({"health", "--no-refresh"});
  ASSERT_EQ(health.exit_code, 0) << health.err;
  EXPECT_NE(health.out.find("[stale_charts] 1 chart is missing\n"), std::string::npos) << health.out;
  EXPECT_NE(health.out.find("   evidence:     1 · reviewer\n"), std::string::npos) << health.out;
}

}  // namespace
}  // namespace kesh::cli
