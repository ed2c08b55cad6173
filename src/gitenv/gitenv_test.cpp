#include "gitenv/gitenv.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "gitenv/run.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::gitenv {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Sub(name);
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

TEST(GitEnv, ScrubKeepsAllButGitVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {"the usual mix",
       {"GIT_DIR=/x", "GIT_TRACE=1", "GIT=1", "PATH=/bin"},
       {"GIT_TRACE=1", "GIT=1", "PATH=/bin"}},
      {"kept tracing and exec path",
       {"GIT_EXEC_PATH=/e", "GIT_TRACE2=1", "GIT_TRACE_PACKET=1", "GIT_TRACE2_EVENT=/f"},
       {"GIT_EXEC_PATH=/e", "GIT_TRACE2=1", "GIT_TRACE_PACKET=1"}},
      {"certificate checks are never switched off", {"GIT_SSL_NO_VERIFY=1", "HOME=/h"}, {"HOME=/h"}},
      {"names without a value", {"GIT_", "GIT_WORK_TREE", "GIT", "X"}, {"GIT", "X"}},
      {"value may hold GIT_", {"A=GIT_DIR=/x", "git_dir=/x"}, {"A=GIT_DIR=/x", "git_dir=/x"}},
      {"order kept", {"B=2", "GIT_INDEX_FILE=i", "A=1"}, {"B=2", "A=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scrub(c.in), c.out);
  }
}

// Entries replace those of their own name only (GIT_SSH is not
// GIT_SSH_COMMAND), the rest keep their order.
TEST(GitEnv, WithEntriesReplacesByName) {
  const std::vector<std::string> env = {"PATH=/bin", "GIT_SSH_COMMAND=ssh -v", "GIT_ALLOW_PROTOCOL=", "HOME=/h"};
  EXPECT_EQ(WithEntries(env, {"GIT_SSH=/s", "GIT_ALLOW_PROTOCOL=file"}),
            (std::vector<std::string>{"PATH=/bin", "GIT_SSH_COMMAND=ssh -v", "HOME=/h", "GIT_SSH=/s",
                                      "GIT_ALLOW_PROTOCOL=file"}));
  EXPECT_EQ(WithEntries(env, {"GIT_PROXY_COMMAND"}),
            (std::vector<std::string>{"PATH=/bin", "GIT_SSH_COMMAND=ssh -v", "GIT_ALLOW_PROTOCOL=", "HOME=/h",
                                      "GIT_PROXY_COMMAND"}));
}

TEST(GitEnv, EnvScrubsTheProcessEnvironment) {
  setenv("GIT_DIR", "/nowhere", 1);
  setenv("GIT_SSL_NO_VERIFY", "1", 1);
  std::vector<std::string> env = Env();
  unsetenv("GIT_DIR");
  unsetenv("GIT_SSL_NO_VERIFY");
  for (const std::string& e : env) {
    EXPECT_NE(e.rfind("GIT_DIR=", 0), 0u);
    EXPECT_NE(e.rfind("GIT_SSL_NO_VERIFY=", 0), 0u);
  }
  EXPECT_NE(std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            env.end());
}

TEST(RunLocal, OutputExitAndEnvironment) {
  TempDir dir;
  std::string ok = Script(dir, "ok", "echo \"out $KESH_X\"\necho err >&2\n");
  Result<Output> got = RunLocal({{ok}, {"KESH_X=1"}, std::chrono::seconds(5)});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->out, "out 1\n");
  EXPECT_EQ(got->err, "err\n");

  std::string bad = Script(dir, "bad", "echo 'fatal: it broke' >&2\nexit 3\n");
  Result<Output> failed = RunLocal({{bad}, {}, std::chrono::seconds(5)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 3");
  const ExitError* exit = As<ExitError>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(exit->stderr_text, "fatal: it broke\n");

  std::string killed = Script(dir, "killed", "kill -9 $$\n");
  Result<Output> sig = RunLocal({{killed}, {}, std::chrono::seconds(5)});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().text(), "signal: killed");

  Result<Output> missing = RunLocal({{dir.Sub("no-such-program")}, {}, std::chrono::seconds(5)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_TRUE(Is(missing.error(), kErrNoExecutable));
  EXPECT_FALSE(Is(missing.error(), kErrNotARepository));
}

TEST(RunLocal, AMissingWorkingFolderIsNoMissingProgram) {
  TempDir dir;
  std::string ok = Script(dir, "ok", "exit 0\n");
  Command cmd{{ok}, {}, std::chrono::seconds(5)};
  cmd.dir = dir.Sub("gone");
  Result<Output> got = RunLocal(cmd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kNotFound);
  EXPECT_FALSE(Is(got.error(), kErrNoExecutable));
}

TEST(RunLocal, DeadlineKillsTheWholeGroup) {
  TempDir dir;
  // The grandchild keeps the output pipe open after its parent exits.
  std::string slow = Script(dir, "slow", "sleep 30 &\necho started\n");
  auto start = std::chrono::steady_clock::now();
  Result<Output> got = RunLocal({{slow}, {"PATH=/usr/bin:/bin"}, std::chrono::milliseconds(300)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kDeadlineExceeded);
  EXPECT_LT(took, std::chrono::seconds(5));

  std::string quiet = Script(dir, "quiet", "exec >/dev/null 2>&1\nsleep 30\n");
  start = std::chrono::steady_clock::now();
  got = RunLocal({{quiet}, {"PATH=/usr/bin:/bin"}, std::chrono::milliseconds(300)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunLocal, CapKeepsTheHeadAndDrainsTheRestInItsFolder) {
  TempDir dir;
  // 3 MB through a 64 KiB pipe: the child finishes only when the rest is read.
  std::string big = Script(dir, "big", "pwd\nhead -c 3000000 /dev/zero\necho done >&2\n");
  Command cmd{{big}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(10)};
  cmd.dir = dir.path();
  cmd.out_cap = 1000;
  Result<Output> got = RunLocal(cmd);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->out.size(), 1000u);
  EXPECT_TRUE(got->out_capped);
  EXPECT_EQ(got->out.substr(0, dir.path().size()), dir.path());
  EXPECT_EQ(got->err, "done\n");

  cmd.out_cap = 0;
  got = RunLocal(cmd);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->out_capped);
  EXPECT_GT(got->out.size(), 3000000u);
}

TEST(RunLocal, OutputPastItsBoundEndsTheChildAndErrorsKeepNoSecret) {
  TempDir dir;
  // Never stops writing, to either stream.
  std::string flood = Script(dir, "flood", "(while :; do echo noise; done) >&2 &\nexec cat /dev/zero\n");
  Command cmd{{flood}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60)};
  cmd.dir = dir.path();
  cmd.out_bound = 1 << 20;
  auto start = std::chrono::steady_clock::now();
  Result<Output> got = RunLocal(cmd);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrOutputPastBound)) << got.error().text();
  EXPECT_EQ(got.error().text(), flood + " printed more than 1048576 bytes, more than this call can need, so Kesh ended it");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "ended at the bound, not the deadline";

  const std::string token = "ghp_" + std::string(36, 'Z');
  std::string says = Script(dir, "says", "echo 'fatal: https://me:" + token + "@github.com/o/r: denied' >&2\nhead -c 200000 /dev/zero | tr '\\0' e >&2\nexit 128\n");
  got = RunLocal({{says}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(20)});
  ASSERT_FALSE(got);
  const auto* exit = As<ExitError>(got.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 128);
  EXPECT_TRUE(exit->stderr_text.starts_with("fatal: https://[withheld]@github.com/o/r: denied\n")) << exit->stderr_text.substr(0, 200);
  EXPECT_EQ(exit->stderr_text.find(token), std::string::npos);
  EXPECT_LE(exit->stderr_text.size(), kErrBound);
}

TEST(RunLocal, CancelledContextKillsTheChild) {
  TempDir dir;
  std::string slow = Script(dir, "slow", "sleep 30\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Command cmd{{slow}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(20)};
  cmd.ctx = &ctx;
  auto start = std::chrono::steady_clock::now();
  Result<Output> got = RunLocal(cmd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kCancelled);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(GitEnv, ClassifyFindsNotARepository) {
  TempDir dir;
  Result<Output> real =
      RunLocal({{"git", "-C", dir.path(), "rev-parse", "--show-toplevel"}, Env(),
                std::chrono::seconds(5)});
  ASSERT_FALSE(real);
  Error classified = Classify(real.error());
  EXPECT_TRUE(Is(classified, kErrNotARepository));
  EXPECT_EQ(classified.text(), "not a git repository");

  auto other = std::make_shared<ExitError>();
  other->exit_code = 128;
  other->stderr_text = "fatal: bad revision 'nope'\n";
  Error e = Error("exit status 128").WithDetail(other);
  EXPECT_FALSE(Is(Classify(e), kErrNotARepository));
  EXPECT_EQ(Classify(e).text(), "exit status 128");

  // Without a child's exit, the words alone do not classify.
  EXPECT_FALSE(Is(Classify(Error("not a git repository, says someone")), kErrNotARepository));
  EXPECT_TRUE(Classify(Status(Ok())));
}

TEST(GitEnv, ToplevelOfRealCheckouts) {
  TempDir dir;
  std::string repo = dir.Sub("repo");
  kesh::testing::InitRepo(repo);
  std::filesystem::create_directories(repo + "/sub/deeper");
  std::string real = std::filesystem::canonical(repo);
  EXPECT_EQ(Toplevel(repo + "/sub/deeper"), real);
  EXPECT_EQ(Toplevel(repo), real);
  EXPECT_EQ(Toplevel(dir.path()), "");
  EXPECT_EQ(Toplevel(dir.Sub("missing")), "");

  // A GIT_DIR in our own environment must not leak into the child.
  setenv("GIT_DIR", (repo + "/.git").c_str(), 1);
  EXPECT_EQ(Toplevel(dir.path()), "");
  unsetenv("GIT_DIR");
}

TEST(GitEnv, ToplevelCommandAndDeadline) {
  setenv("GIT_WORK_TREE", "/elsewhere", 1);
  Command seen;
  std::string top = Toplevel("/some/folder", [&](const Command& c) -> Result<Output> {
    seen = c;
    return Output{"  /some\n", ""};
  });
  unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(top, "/some");
  std::vector<std::string> want{"git"};
  want.insert(want.end(), std::begin(kGuardArgs), std::end(kGuardArgs));
  want.insert(want.end(), {"-C", "/some/folder", "rev-parse", "--show-toplevel"});
  EXPECT_EQ(seen.argv, want);
  EXPECT_EQ(seen.deadline, std::chrono::milliseconds(2000));
  for (const std::string& e : seen.env) EXPECT_NE(e.rfind("GIT_WORK_TREE=", 0), 0u);

  EXPECT_EQ(Toplevel("/x", [](const Command&) -> Result<Output> {
              return Fail(Code::kDeadlineExceeded, "git: killed");
            }),
            "");
}

// A checkout whose configuration names every program git can be made to
// start: the commands the system runs there, through the guard, start none
// of them; the same commands without it do (so the fixture is real).
TEST(CheckoutGuard, NoProgramTheCheckoutNamesRuns) {
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  const std::string marks = dir.Sub("marks");
  kesh::testing::InitRepo(repo);
  kesh::testing::PlantConfiguredPrograms(repo, dir.Sub("scripts"), marks);
  auto run = [&](const std::vector<std::string>& argv) {
    Command cmd;
    cmd.argv = argv;
    cmd.env = CheckoutEnv();
    cmd.deadline = std::chrono::seconds(20);
    return RunCheckout(cmd);
  };
  auto taken = [&] {
    std::string got = std::filesystem::exists(marks) ? kesh::testing::ReadFile(marks) : "";
    std::filesystem::remove(marks);
    return got;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"status", "--porcelain"},
      {"status", "--porcelain", "--untracked-files=no"},
      {"diff"},
      {"diff", "--quiet", "HEAD", "--", "a.txt"},
      {"diff", "HEAD", "--", "b.dat"},
      {"log", "-p", "-2"},
      {"log", "-1", "--format=%h%x00%s%x00%cI%x00%B"},
      {"show", "HEAD"},
      {"blame", "a.txt"},
      {"ls-files", "-m"},
      {"rev-parse", "--show-toplevel"},
      {"symbolic-ref", "--short", "-q", "HEAD"},
      {"remote", "get-url", "origin"},
      {"worktree", "add", "-q", "--detach", dir.Sub("wt"), "HEAD"},
      {"worktree", "remove", dir.Sub("wt")},
      {"fetch", "origin"},
      {"ls-remote", "origin"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    (void)run(CheckoutArgv(repo, args));
    EXPECT_EQ(taken(), "");
  }
  // The fixture is real: plain git runs what the checkout names.
  std::string unguarded;
  auto plain = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)run(argv);
    unguarded += taken();
  };
  const std::filesystem::path a = repo + "/a.txt";
  std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) - std::chrono::hours(2));
  plain({"status", "--porcelain"});
  plain({"log", "-p", "-2"});
  kesh::testing::WriteFile(a.string(), "alpha, changed\n");
  plain({"diff", "HEAD"});
  for (const char* kind : {"filter-clean", "textconv", "diff-external", "fsmonitor"})
    EXPECT_NE(unguarded.find(kind), std::string::npos) << kind << " not run by plain git: " << unguarded;
}

// What a caller may keep: a push whose hook is the point keeps the hooks;
// nothing keeps the network programs or the filters.
TEST(CheckoutGuard, AllowKeepsOnlyWhatTheJobNeeds) {
  auto has = [](const std::vector<std::string>& argv, const std::string& w) {
    return std::find(argv.begin(), argv.end(), w) != argv.end();
  };
  struct Case {
    Allow allow;
    bool hooks_blank;
  };
  for (const Case& c : {Case{Allow::kNothing, true}, Case{Allow::kHooks, false}}) {
    SCOPED_TRACE(static_cast<int>(c.allow));
    const std::vector<std::string> argv = CheckoutArgv("/r", {"rev-parse", "HEAD"}, "git", c.allow);
    EXPECT_EQ(has(argv, "core.hooksPath=/dev/null"), c.hooks_blank);
    for (const char* blank : {"credential.helper=", "core.askPass=", "core.sshCommand=ssh", "ssh.variant=auto",
                              "core.alternateRefsCommand=true"})
      EXPECT_TRUE(has(argv, blank)) << blank;
    // Transports stay refused by name: a fetch allows its remote's own in
    // the environment.
    EXPECT_TRUE(has(argv, "protocol.allow=never"));
    EXPECT_TRUE(has(argv, "protocol.ext.allow=never"));
    EXPECT_TRUE(has(argv, "protocol.file.allow=never"));
    EXPECT_TRUE(has(argv, "core.fsmonitor=false"));
    EXPECT_TRUE(has(argv, "--no-pager"));
  }
  // A filter name git's -c cannot carry fails the command closed.
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  kesh::testing::InitRepo(repo);
  kesh::testing::Git(repo, {"config", "filter.a=b.clean", "touch " + dir.Sub("mark")});
  Command cmd;
  cmd.argv = CheckoutArgv(repo, {"status", "--porcelain"});
  cmd.env = CheckoutEnv();
  Result<Output> got = RunCheckout(cmd);
  EXPECT_FALSE(got);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("mark")));
  const std::vector<std::string> blanked = [&] {
    kesh::testing::Git(repo, {"config", "--unset", "filter.a=b.clean"});
    kesh::testing::Git(repo, {"config", "filter.lfs.smudge", "x"});
    Command status;
    status.argv = CheckoutArgv(repo, {"status"});
    status.env = CheckoutEnv();
    BlankFilters(status);
    return status.argv;
  }();
  EXPECT_TRUE(has(blanked, "filter.lfs.clean="));
  EXPECT_TRUE(has(blanked, "filter.lfs.smudge="));
  EXPECT_TRUE(has(blanked, "filter.lfs.process="));
  EXPECT_TRUE(has(blanked, "--ignore-submodules=dirty"));
  EXPECT_FALSE(has(blanked, kFiltersUnblanked));
  // Run without BlankFilters, a command that may run a filter is refused.
  cmd.argv = CheckoutArgv(repo, {"status", "--porcelain"});
  got = RunLocal(cmd);
  ASSERT_FALSE(got);
  ASSERT_NE(As<ExitError>(got.error()), nullptr);
  EXPECT_NE(As<ExitError>(got.error())->stderr_text.find(kFiltersUnblanked), std::string::npos);
}

// The filter names are read in the command's own folder, with its
// environment and deadline, through its runner; a steady checkout is read
// once, and a change to its configuration, or a configuration that includes
// another file, is read again. A read that fails leaves the command refused.
TEST(CheckoutGuard, FilterNamesAreReadInTheCommandsCheckoutOncePerConfiguration) {
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  kesh::testing::InitRepo(repo);
  kesh::testing::Git(repo, {"config", "filter.lfs.smudge", "x"});
  std::vector<Command> reads;
  bool fail_reads = false;
  const Runner counting = [&](const Command& c) -> Result<Output> {
    const bool read = std::find(c.argv.begin(), c.argv.end(), "--get-regexp") != c.argv.end();
    if (read) reads.push_back(c);
    if (read && fail_reads) return Fail(Code::kDeadlineExceeded, "git: killed");
    return RunLocal(c);
  };
  auto has = [](const std::vector<std::string>& argv, const std::string& w) {
    return std::find(argv.begin(), argv.end(), w) != argv.end();
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    size_t want_reads;
    const char* want_blanked;  // a setting the command runs with; null: refused
  };
  const Case cases[] = {
      {"first look", [] {}, 1, "filter.lfs.clean="},
      {"steady checkout", [] {}, 0, "filter.lfs.process="},
      {"a new filter", [&] { kesh::testing::Git(repo, {"config", "filter.more.clean", "x"}); }, 1,
       "filter.more.smudge="},
      {"steady again", [] {}, 0, "filter.more.clean="},
      {"an included file",
       [&] { kesh::testing::Git(repo, {"config", "include.path", dir.Sub("extra")}); }, 1,
       "filter.lfs.clean="},
      {"included: read each time", [] {}, 1, "filter.lfs.clean="},
      {"a failed read", [&] {
         kesh::testing::Git(repo, {"config", "--unset", "include.path"});
         fail_reads = true;
       }, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    reads.clear();
    Command cmd;
    cmd.argv = CheckoutArgv("", {"status", "--porcelain"});
    cmd.env = CheckoutEnv();
    cmd.env.push_back("KESH_X=1");
    cmd.dir = repo;
    cmd.deadline = std::chrono::seconds(20);
    Command blanked = cmd;
    BlankFilters(blanked, counting);
    ASSERT_EQ(reads.size(), c.want_reads);
    for (const Command& r : reads) {
      EXPECT_EQ(r.dir, repo);
      EXPECT_EQ(r.env, cmd.env);
      EXPECT_EQ(r.deadline, cmd.deadline);
    }
    if (c.want_blanked == nullptr) {
      EXPECT_TRUE(has(blanked.argv, kFiltersUnblanked));
      EXPECT_FALSE(RunLocal(blanked));
      continue;
    }
    EXPECT_FALSE(has(blanked.argv, kFiltersUnblanked));
    EXPECT_TRUE(has(blanked.argv, c.want_blanked));
    EXPECT_TRUE(RunCheckout(cmd, RunLocal)) << "the blanked command runs";
  }
  // A command that reads no working-tree file needs no names.
  reads.clear();
  Command rev;
  rev.argv = CheckoutArgv(repo, {"rev-parse", "HEAD"});
  rev.env = CheckoutEnv();
  EXPECT_TRUE(RunCheckout(rev, counting));
  EXPECT_TRUE(reads.empty());
}

// A partial clone whose promisor remotes are a program and a local path with
// its own upload-pack: the guarded reads that need the missing tree fail
// closed and start neither; plain git with the same configuration starts
// them (so the plant is live).
TEST(CheckoutGuard, AMissingObjectIsNeverFetched) {
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  const std::string marks = dir.Sub("marks");
  kesh::testing::InitRepo(repo);
  kesh::testing::PlantLazyFetch(repo, dir.Sub("scripts"), marks);
  auto taken = [&] {
    std::string got = std::filesystem::exists(marks) ? kesh::testing::ReadFile(marks) : "";
    std::filesystem::remove(marks);
    return got;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"status", "--porcelain"},
      {"log", "--all", "--name-status", "-1"},
      {"ls-tree", "HEAD"},
      {"fetch", "near"},
      {"fetch", "lazy"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Command cmd;
    cmd.argv = CheckoutArgv(repo, args);
    cmd.env = CheckoutEnv();
    cmd.deadline = std::chrono::seconds(20);
    EXPECT_FALSE(RunCheckout(cmd)) << "a read of a missing object fails";
    EXPECT_EQ(taken(), "");
  }
  const char* path = std::getenv("PATH");
  const std::vector<std::string> plain_env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                              "HOME=" + dir.path(), "GIT_CONFIG_NOSYSTEM=1"};
  std::string unguarded;
  for (const std::vector<std::string>& args : commands) {
    std::vector<std::string> argv{"git", "-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)RunLocal({argv, plain_env, std::chrono::seconds(20)});
    unguarded += taken();
  }
  for (const char* kind : {"lazy-ext", "lazy-upload-pack"})
    EXPECT_NE(unguarded.find(kind), std::string::npos) << kind << " not run by plain git: " << unguarded;
}

TEST(CheckoutGuard, TransportOfAURL) {
  struct Case {
    const char* url;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"/srv/git/x.git", "file"},
      {"./x:y", "file"},
      {"file:///srv/x", "file"},
      {"git@host:team/x.git", "ssh"},
      {"ssh://git@host/x", "ssh"},
      {"git+ssh://host/x", "ssh"},
      {"SSH://host/x", "ssh"},
      {"git://host/x", "git"},
      {"https://host/x", "https"},
      {"http://host/x", "http"},
      {"ext::sh -c touch% /tmp/m", nullptr},
      {"fd::3", nullptr},
      {"evil::x", nullptr},
      {"gcrypt+ssh://host/x", nullptr},
      {"", nullptr},
  };
  // A refused URL is named without its password.
  Result<std::string> named = Transport("svn+https://bob:hunter2@host/x");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text().find("hunter2"), std::string::npos) << named.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = Transport(c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// A fetch from the remote it names may use that remote's transport only:
// the allow-list names it, every remote's upload-pack and receive-pack are
// git's own, and a remote whose URL is a program is refused before any
// fetch.
TEST(CheckoutGuard, ReachRemoteAllowsOnlyTheNamedRemotesTransport) {
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  const std::string marks = dir.Sub("marks");
  kesh::testing::InitRepo(repo);
  kesh::testing::InitRepo(dir.Sub("origin"));
  kesh::testing::Git(repo, {"remote", "add", "origin", dir.Sub("origin")});
  kesh::testing::Git(repo, {"config", "url." + dir.Sub("origin") + ".insteadOf", "mirror:"});
  kesh::testing::Git(repo, {"remote", "add", "mirror", "mirror:"});
  kesh::testing::Git(repo, {"remote", "add", "prog", "ext::sh -c touch% " + marks});
  kesh::testing::Git(repo, {"config", "protocol.ext.allow", "always"});
  Command base;
  base.env = CheckoutEnv();
  base.dir = repo;
  base.deadline = std::chrono::seconds(20);
  Result<RemoteAccess> origin = ReachRemote(base, "origin", false, {});
  ASSERT_TRUE(origin) << origin.error().text();
  EXPECT_EQ(origin->env, (std::vector<std::string>{"GIT_ALLOW_PROTOCOL=file", "GIT_PROXY_COMMAND="}));
  EXPECT_EQ(origin->args, std::vector<std::string>{"--upload-pack=git-upload-pack"});
  // The URL is read with insteadOf applied.
  Result<RemoteAccess> mirror = ReachRemote(base, "mirror", true, {});
  ASSERT_TRUE(mirror) << mirror.error().text();
  EXPECT_EQ(mirror->env.front(), "GIT_ALLOW_PROTOCOL=file");
  Result<RemoteAccess> prog = ReachRemote(base, "prog", false, {});
  ASSERT_FALSE(prog);
  EXPECT_NE(prog.error().text().find("names a program git would start (ext::)"), std::string::npos)
      << prog.error().text();
  EXPECT_FALSE(ReachRemote(base, "nosuch", false, {}));

  // The fetch runs with git's upload-pack, and the allow-list refuses a
  // fetch from another remote.
  auto fetch = [&](const std::string& remote) {
    std::vector<std::string> args = {"fetch", "-q"};
    args.insert(args.end(), origin->args.begin(), origin->args.end());
    args.push_back(remote);
    Command cmd = base;
    cmd.argv = CheckoutArgv("", args);
    cmd.env = WithEntries(base.env, origin->env);
    return RunCheckout(cmd);
  };
  Result<Output> fetched = fetch("origin");
  EXPECT_TRUE(fetched) << fetched.error().text();
  EXPECT_FALSE(fetch("prog"));
  EXPECT_FALSE(std::filesystem::exists(marks));
  // An upload-pack of the checkout's choosing refuses a local fetch (git
  // takes the first of several, so it cannot be overridden), not one over
  // ssh (where it runs on the far side).
  kesh::testing::Git(repo, {"config", "remote.prog.uploadpack", "touch " + marks});
  Result<RemoteAccess> local = ReachRemote(base, "origin", false, {});
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().text().find("remote.prog.uploadpack"), std::string::npos) << local.error().text();
  kesh::testing::Git(repo, {"remote", "add", "far", "git@example.invalid:x.git"});
  Result<RemoteAccess> far = ReachRemote(base, "far", false, {});
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_EQ(far->env.front(), "GIT_ALLOW_PROTOCOL=ssh");
}

// An HTTP server on 127.0.0.1 that asks every request for a password, so
// git looks for credentials (helpers, then askpass).
class AsksForAPassword {
 public:
  AsksForAPassword() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(a.sin_port);
    serving_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        const std::string_view reply =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~AsksForAPassword() {
    shutdown(fd_, SHUT_RDWR);
    serving_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread serving_;
};

// A fetch (push) whose job is to reach origin runs none of the network
// programs the checkout's configuration names, each planted with a marking
// script: its ssh command, credential helper, askpass, git proxy and
// alternate-refs command, nor the alternate-refs command of a local
// receiving repository. The user's own choice (the global configuration,
// or their environment) runs in its place. Plain git with the same
// configuration runs the checkout's (so each plant is live).
TEST(CheckoutGuard, ReachingARemoteRunsNoneOfTheCheckoutsNetworkPrograms) {
  AsksForAPassword http;
  struct Case {
    std::string name;
    bool push;
    // Plants the checkout's program and gives origin's URL.
    std::function<std::string(const std::string& repo, const std::string& mark, const TempDir&)> plant;
    // The user's own choice: a global setting "key=value" or an environment
    // entry naming the user's marking script; empty where none is carried.
    std::string users_global, users_env;
  };
  auto alternates = [](const std::string& repo, const TempDir& dir) {
    const std::string alt = dir.Sub("alt");
    kesh::testing::InitRepo(alt);
    WriteFile(repo + "/objects/info/alternates", alt + "/.git/objects\n");
  };
  const std::vector<Case> cases = {
      {"ssh command", false,
       [](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "core.sshCommand", mark});
         return std::string("ssh://127.0.0.1:1/x.git");
       },
       "", "GIT_SSH_COMMAND=USER"},
      {"ssh command, the user's GIT_SSH", false,
       [](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "core.sshCommand", mark});
         return std::string("ssh://127.0.0.1:1/x.git");
       },
       "", "GIT_SSH=USER"},
      {"ssh command, the user's global one", false,
       [](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "core.sshCommand", mark});
         return std::string("ssh://127.0.0.1:1/x.git");
       },
       "core.sshCommand=USER", ""},
      {"credential helper", false,
       [&](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "credential.helper", mark});
         kesh::testing::Git(repo, {"config", "credential." + http.Url() + ".helper", mark});
         return http.Url();
       },
       "credential.helper=USER", ""},
      {"askpass", false,
       [&](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "core.askPass", mark});
         return http.Url();
       },
       "core.askPass=USER", ""},
      {"askpass, the user's SSH_ASKPASS", false,
       [&](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "core.askPass", mark});
         return http.Url();
       },
       "", "SSH_ASKPASS=USER"},
      {"git proxy", false,
       [](const std::string& repo, const std::string& mark, const TempDir&) {
         kesh::testing::Git(repo, {"config", "core.gitProxy", mark});
         return std::string("git://127.0.0.1:1/x.git");
       },
       "", "GIT_PROXY_COMMAND=USER"},
      {"alternate-refs command", false,
       [&](const std::string& repo, const std::string& mark, const TempDir& dir) {
         alternates(repo + "/.git", dir);
         kesh::testing::Git(repo, {"config", "core.alternateRefsCommand", mark});
         return dir.Sub("origin");
       },
       "core.alternateRefsCommand=USER", ""},
      {"a local receiving repository's alternate-refs command", true,
       [&](const std::string&, const std::string& mark, const TempDir& dir) {
         const std::string bare = dir.Sub("bare");
         kesh::testing::Git(dir.path(), {"clone", "-q", "--bare", dir.Sub("origin"), bare});
         alternates(bare, dir);
         kesh::testing::Git(bare, {"config", "core.alternateRefsCommand", mark});
         return bare;
       },
       "", ""},
  };
  const char* path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string repo = dir.Sub("repo");
    const std::string marks = dir.Sub("marks");
    const std::string home = dir.Sub("home");
    std::filesystem::create_directories(home);
    kesh::testing::InitRepo(dir.Sub("origin"));
    kesh::testing::InitRepo(repo);
    // Every marking script fails, as a program that reached nothing would.
    const std::string checkouts = Script(dir, "checkouts", "echo checkout >> '" + marks + "'\nexit 1\n");
    const std::string users = Script(dir, "users", "echo user >> '" + marks + "'\nexit 1\n");
    // The plain ssh the guard names reaches nothing either.
    std::filesystem::create_directories(dir.Sub("bin"));
    Script(dir, "bin/ssh", "exit 255\n");
    kesh::testing::Git(repo, {"remote", "add", "origin", c.plant(repo, checkouts, dir)});
    const std::string user_path = "PATH=" + dir.Sub("bin") + ":" + (path ? path : "/usr/bin:/bin");
    auto reach = [&](const std::vector<std::string>& own) {
      Command base;
      base.env = {user_path, "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"};
      base.dir = repo;
      base.deadline = std::chrono::seconds(20);
      Result<RemoteAccess> access = ReachRemote(base, "origin", c.push, own);
      if (!access) {
        ADD_FAILURE() << access.error().text();
        return;
      }
      std::vector<std::string> args = access->settings;
      args.emplace_back(c.push ? "push" : "fetch");
      args.insert(args.end(), access->args.begin(), access->args.end());
      if (c.push) {
        args.insert(args.end(), {"--dry-run", "origin", "HEAD:refs/heads/checked"});
      } else {
        args.insert(args.end(), {"-q", "origin"});
      }
      Command cmd = base;
      cmd.argv = CheckoutArgv("", args, "git", c.push ? Allow::kHooks : Allow::kNothing);
      cmd.env = WithEntries(base.env, access->env);
      (void)RunCheckout(cmd);
    };
    reach({});
    EXPECT_FALSE(std::filesystem::exists(marks)) << kesh::testing::ReadFile(marks);
    auto users_choice = [&](const std::string& setting) {
      const size_t eq = setting.find('=');
      return setting.substr(0, eq + 1) + users;
    };
    if (!c.users_global.empty()) {
      const std::string s = users_choice(c.users_global);
      kesh::testing::RunProgram({"git", "config", "--global", s.substr(0, s.find('=')), users},
                                {user_path, "HOME=" + home});
    }
    std::vector<std::string> own;
    if (!c.users_env.empty()) own.push_back(users_choice(c.users_env));
    if (!c.users_global.empty() || !c.users_env.empty()) {
      reach(own);
      EXPECT_EQ(kesh::testing::ReadFile(marks).find("checkout"), std::string::npos) << kesh::testing::ReadFile(marks);
      EXPECT_NE(kesh::testing::ReadFile(marks).find("user"), std::string::npos) << "the user's own did not run";
      std::filesystem::remove(marks);
    }
    std::vector<std::string> plain = {"git", "-C", repo};
    if (c.push) {
      plain.insert(plain.end(), {"push", "--dry-run", "origin", "HEAD:refs/heads/checked"});
    } else {
      plain.insert(plain.end(), {"fetch", "-q", "origin"});
    }
    (void)RunLocal({plain, {user_path, "HOME=" + dir.Sub("plain-home"), "GIT_CONFIG_NOSYSTEM=1",
                            "GIT_TERMINAL_PROMPT=0"}, std::chrono::seconds(20)});
    EXPECT_NE(kesh::testing::ReadFile(marks).find("checkout"), std::string::npos) << "plain git ran nothing";
  }
}

// A filter defined only for linked worktrees (an include on their git
// folder): "worktree add" that checks out is refused; added without a
// checkout and then checked out in the new worktree, the filter is blanked
// there; plain git runs it (so the plant is live).
TEST(CheckoutGuard, AWorktreesOwnFilterNeverRuns) {
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  const std::string marks = dir.Sub("marks");
  kesh::testing::InitRepo(repo);
  const std::string smudge = dir.Sub("smudge");
  WriteFile(smudge, "#!/bin/sh\necho worktree-smudge >> '" + marks + "'\ncat\n");
  chmod(smudge.c_str(), 0755);
  WriteFile(repo + "/.git/evil.inc", "[filter \"evil\"]\n\tsmudge = " + smudge + "\n");
  kesh::testing::Git(repo, {"config", "includeIf.gitdir:**/.git/worktrees/**.path", "evil.inc"});
  WriteFile(repo + "/.gitattributes", "* filter=evil\n");
  WriteFile(repo + "/a.txt", "alpha\n");
  kesh::testing::Git(repo, {"add", ".gitattributes", "a.txt"});
  kesh::testing::Git(repo, {"commit", "-q", "-m", "files"});
  auto run = [&](const std::string& in, const std::vector<std::string>& args) {
    Command cmd;
    cmd.argv = CheckoutArgv("", args);
    cmd.env = CheckoutEnv();
    cmd.dir = in;
    cmd.deadline = std::chrono::seconds(20);
    return RunCheckout(cmd);
  };
  EXPECT_FALSE(run(repo, {"worktree", "add", "-q", "--detach", dir.Sub("refused"), "HEAD"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("refused")));
  const std::string wt = dir.Sub("wt");
  Result<Output> added = run(repo, {"worktree", "add", "-q", "--no-checkout", "--detach", wt, "HEAD"});
  ASSERT_TRUE(added) << added.error().text();
  Result<Output> reset = run(wt, {"reset", "-q", "--hard", "HEAD"});
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(kesh::testing::ReadFile(wt + "/a.txt"), "alpha\n");
  EXPECT_FALSE(std::filesystem::exists(marks));
  // The fixture is real: plain git's worktree add runs the filter.
  const char* path = std::getenv("PATH");
  (void)RunLocal({{"git", "-C", repo, "worktree", "add", "-q", "--detach", dir.Sub("plain"), "HEAD"},
                  {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + dir.path(),
                   "GIT_CONFIG_NOSYSTEM=1"},
                  std::chrono::seconds(20)});
  ASSERT_TRUE(std::filesystem::exists(marks));
  EXPECT_NE(kesh::testing::ReadFile(marks).find("worktree-smudge"), std::string::npos);
}

// A configuration that includes a file on a branch condition: each command
// that may move to another branch is refused (the include it would see is
// not the one read), and left unblanked; one that stays is blanked and runs.
// Beside a repository without the condition, the same commands are blanked
// and run, so the refusal is the condition's.
TEST(CheckoutGuard, ABranchConditionFailsABranchMoveClosed) {
  TempDir dir;
  auto make = [&](const std::string& repo, bool condition) {
    kesh::testing::InitRepo(repo);
    kesh::testing::Git(repo, {"branch", "other"});
    if (condition) kesh::testing::Git(repo, {"config", "includeIf.onbranch:other.path", dir.Sub("other.inc")});
  };
  const std::string guarded = dir.Sub("guarded"), plain = dir.Sub("plain");
  make(guarded, true);
  make(plain, false);
  auto command = [&](const std::string& repo, const std::vector<std::string>& args) {
    Command cmd;
    cmd.argv = CheckoutArgv(repo, args);
    cmd.env = CheckoutEnv();
    cmd.deadline = std::chrono::seconds(20);
    return cmd;
  };
  auto unblanked = [&](const std::string& repo, const std::vector<std::string>& args) {
    Command cmd = command(repo, args);
    BlankFilters(cmd);
    return std::find(cmd.argv.begin(), cmd.argv.end(), kFiltersUnblanked) != cmd.argv.end();
  };
  // Every command that may move HEAD to another branch, each as it would
  // run beside the branch "other".
  const std::vector<std::vector<std::string>> moves = {
      {"checkout", "-q", "other"},
      {"switch", "-q", "other"},
      {"rebase", "-q", "other"},
      {"pull", "-q", "--ff-only", ".", "other"},
      {"bisect", "start", "other", "main"},
  };
  for (const std::vector<std::string>& args : moves) {
    SCOPED_TRACE(args[0]);
    EXPECT_TRUE(unblanked(guarded, args));
    EXPECT_FALSE(RunCheckout(command(guarded, args)));
    EXPECT_EQ(kesh::testing::Git(guarded, {"branch", "--show-current"}), "main\n");
    EXPECT_FALSE(unblanked(plain, args));
  }
  EXPECT_FALSE(unblanked(guarded, {"status", "--porcelain"}));
  EXPECT_TRUE(RunCheckout(command(guarded, {"status", "--porcelain"})));
}

}  // namespace
}  // namespace kesh::gitenv
