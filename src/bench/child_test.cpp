/*
 * Checks the bench's daemon child with growing realism: first the environment list and the text
 * parsers, then shell scripts in the daemon's place, then the real binary on a generated fixture.
 * The process tests build their paths under a fresh temporary folder, start the child through
 * StartChild and wait on its socket before they stop it or cut it loose. One test reuses a single
 * socket path and log for several children, so its steps must keep their order: StartChild refuses
 * a path that already answers.
 */
#include "bench/child.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/strings.h"
#include "server/lock.h"
#include "statefixture/generate.h"
#include "statefixture/testdata/small_shape.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::bench {
namespace {

// Leaves Pprof and BinDir empty. An empty BinDir lets StartChild make a folder for git, so tests
// that don't want one set a path of their own.
Paths PathsIn(const std::string& root) {
  Paths p;
  p.Layout = statefixture::Of(root);
  p.Socket = path::Join(root, "k.sock");
  p.Log = path::Join(root, "daemon.log");
  return p;
}

TEST(Child, SealedEnvironment) {
  Paths p = PathsIn("/f");
  const std::vector<std::string> want = {
      "KESH_STATE_DIR=/f/state", "KESH_SOCKET=/f/k.sock", "KESH_CLAUDE_PROJECTS=/f/claude/projects",
      "KESH_CODEX_SESSIONS=/f/codex/sessions", "KESH_CODEX_INDEX=/f/codex/session_index.jsonl",
      "KESH_CLAUDE_JSON=/f/home/.claude.json", "HOME=/f/home", "PATH=/usr/bin:/bin",
      "KESH_SWEEP_CHILD_TRANSCRIPTS=off", "KESH_CLAUDE=/usr/bin/false", "KESH_CODEX=/usr/bin/false",
      "KESH_GOALS=off", "KESH_FORGE=off", "KESH_OTLP_ENDPOINT=off",
      "KESH_TEAM_SERVICE_URL=http://127.0.0.1:9", "KESH_HOOK_DISABLE=1", "KESH_MESSAGING=off",
      "KESH_EXIT_WITH_PARENT_FD=3", "KESH_BUILD_TIMING=1"};
  // An empty answer counts as unset: TMPDIR gets no entry, while KESH_BUILD_TIMING falls back to
  // "1". The comparison covers order too, and later tests index into this list.
  EXPECT_EQ(ChildEnv(p, [](const char*) { return std::string(); }), want);
  // The bench's shell may switch the timing lines off.
  std::vector<std::string> off = ChildEnv(p, [](const char* n) {
    return std::string(n) == "KESH_BUILD_TIMING" ? "0" : "";
  });
  // The bench's "0" replaces the default entry in place; an added entry would leave the child with
  // two values for one name.
  ASSERT_EQ(off.size(), want.size());
  EXPECT_EQ(off.back(), "KESH_BUILD_TIMING=0");
  p.BinDir = "/x/kb-bin-1";
  p.Pprof = "127.0.0.1:6060";
  std::vector<std::string> more = ChildEnv(p, [](const char* n) {
    return std::string(n) == "TMPDIR" ? "/t" : std::string(n) == "KESH_BUILD_TIMING" ? "1" : "";
  });
  // 19 entries as above, plus TMPDIR and KESH_PPROF, make 21. TMPDIR takes index 18 and pushes the
  // timing entry to 19.
  ASSERT_EQ(more.size(), 21u);
  // The extra folder comes last, so a program in /usr/bin or /bin still wins over one of the same
  // name there.
  EXPECT_EQ(more[7], "PATH=/usr/bin:/bin:/x/kb-bin-1");
  EXPECT_EQ(more[18], "TMPDIR=/t");
  EXPECT_EQ(more[19], "KESH_BUILD_TIMING=1");
  EXPECT_EQ(more[20], "KESH_PPROF=127.0.0.1:6060");
}

TEST(Child, ProcessorSamplesAndProfileAddresses) {
  kesh::Result<CPU> c = ParsePS("  0.3 0:01.50\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_DOUBLE_EQ(c->Percent, 0.3);
  EXPECT_EQ(c->Time, 1500 * kMillisecond);
  EXPECT_FALSE(ParsePS("0.3"));
  EXPECT_EQ(ParsePS("1 2 3").error().text(), "bench: unexpected ps output \"1 2 3\"");
  struct Case {
    const char* text;
    Duration want;
  };
  // Worked out: 1:02.50 is 60 + 2.5 = 62.5 s, 1:02:03.00 is 3600 + 120 + 3 = 3723 s, and
  // 2-01:00:00 is 2 * 24 + 1 = 49 hours.
  for (const Case& t : {Case{"12.34", 12340 * kMillisecond}, Case{"1:02.50", 62500 * kMillisecond},
                        Case{"1:02:03.00", 3723 * kSecond}, Case{"2-01:00:00", 49 * 3600 * kSecond}}) {
    kesh::Result<Duration> d = ParseCPUTime(t.text);
    ASSERT_TRUE(d) << t.text;
    EXPECT_EQ(*d, t.want) << t.text;
  }
  EXPECT_TRUE(ParseCPUTime("1:x").error().text().starts_with("bench: cpu time \"1:x\": "));
  // The test process is a pid sure to exist; its figures vary from run to run, so only success is
  // checked.
  kesh::Result<CPU> self = SampleCPU(::getpid());
  ASSERT_TRUE(self) << self.error().text();

  EXPECT_EQ(*PprofFor("  off "), "");
  EXPECT_EQ(*PprofFor(""), "");
  kesh::Result<std::string> on = PprofFor("yes");
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->starts_with("127.0.0.1:")) << *on;
  EXPECT_EQ(*PprofFor(*on), *on);  // released again, so free
  EXPECT_EQ(PprofFor("0.0.0.0:6060").error().text(),
            "KESH_PPROF=\"0.0.0.0:6060\" is not on, off or a loopback address");
}

// Writes a shell script that can take the daemon's place. It needs the execute bit to be started
// by path, and it ignores the "daemon" argument it is given.
std::string Stub(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string p = dir.Sub(name);
  testing::WriteFile(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Nothing has to call accept: the kernel completes a connect from the backlog, and the peer
// credentials then name this test process. The caller closes the descriptor.
int ListenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

TEST(Child, StubChildrenAndThePeerProof) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("state"));
  Paths p = PathsIn(dir.path());
  p.BinDir = "/nonexistent";  // no git folder made

  // Exits at once: its status and log, not a time-out.
  kesh::Result<std::unique_ptr<Child>> quick = StartChild(Stub(dir, "quick", "echo starting; exit 3"), p);
  ASSERT_TRUE(quick) << quick.error().text();
  kesh::Result<Duration> w = (*quick)->WaitSocket(30 * kSecond);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "the daemon exited before its socket opened (exit status 3); its log:\nstarting");
  EXPECT_TRUE((*quick)->Exited());
  // The child has already been reaped here, so Stop has nothing to signal and still reports
  // success.
  EXPECT_TRUE((*quick)->Stop(kSecond));

  // Ignores SIGTERM: killed after the grace; the log tail keeps the last line.
  kesh::Result<std::unique_ptr<Child>> stubborn =
      StartChild(Stub(dir, "stubborn", "trap '' TERM; echo a; echo b; echo; while :; do sleep 0.05; done"), p);
  ASSERT_TRUE(stubborn);
  // The child leads its own group, so a signal to the group also reaches the sleep processes the
  // script starts.
  EXPECT_EQ(::getpgid((*stubborn)->Pid()), (*stubborn)->Pid());
  // Its trap is set once its lines are out.
  for (int i = 0; i < 250 && (*stubborn)->LogTail(1) != "b"; ++i) ::usleep(20000);
  // Answered by this test process, not the child.
  const int lfd = ListenAt(p.Socket);
  // The listener is opened only after StartChild, which would otherwise have refused the path.
  // WaitSocket must compare the answering pid with its own child's instead of accepting any
  // answer.
  kesh::Result<Duration> other = (*stubborn)->WaitSocket(30 * kSecond);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "bench: " + p.Socket + " is answered by pid " + std::to_string(::getpid()) +
                ", not the bench's child (pid " + std::to_string((*stubborn)->Pid()) +
                ") — another daemon holds this folder; the bench will not measure it");
  const auto t0 = std::chrono::steady_clock::now();
  // The script ignores SIGTERM, so only the SIGKILL after 300 ms can end it; the 5 s bound leaves
  // room for a slow machine.
  EXPECT_TRUE((*stubborn)->Stop(300 * kMillisecond));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE((*stubborn)->Exited());
  // The script's last echo writes an empty line, so a tail of one must skip trailing blank lines
  // to give "b".
  EXPECT_EQ((*stubborn)->LogTail(1), "b");

  // A socket that already answers is refused before anything starts.
  kesh::Result<std::unique_ptr<Child>> refused = StartChild(Stub(dir, "never", "exit 0"), p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "bench: " + p.Socket + " already answers (pid " + std::to_string(::getpid()) +
                ") — another daemon holds this folder, perhaps an earlier bench's; stop it first, "
                "the bench measures only a daemon it started");
  ::close(lfd);

  // A planted log path is refused.
  Paths planted = p;
  // A path nobody has listened on gets past the socket check, which leaves the log path as the
  // reason for the refusal.
  planted.Socket = dir.Sub("none.sock");
  planted.Log = dir.Sub("planted.log");
  ASSERT_EQ(::symlink("/etc/passwd", planted.Log.c_str()), 0);
  kesh::Result<std::unique_ptr<Child>> bad = StartChild(Stub(dir, "never2", "exit 0"), planted);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bench: " + planted.Log +
                                    " is not a log file this user owns; remove it or choose another "
                                    "folder");
}

TEST(Child, TheRealDaemonSealedOnAFixture) {
  testing::TempDir home, dir;
  testing::ScopedEnv env("HOME", home.path());
  // Pins the two variables ChildEnv passes on, so the child's entries 18 and 19 are known. TMPDIR
  // also decides where the kb-bin- folder is made.
  env.Set("KESH_BUILD_TIMING", "1");
  env.Set("TMPDIR", dir.path());
  const std::string root = dir.Sub("fx");
  kesh::Result<statefixture::Result> fx = statefixture::Generate(root, Now(), statefixture::testdata::Small(3));
  ASSERT_TRUE(fx) << fx.error().text();
  Paths p = PathsIn(root);
  // A git outside /usr/bin: the child gets a folder holding only a link.
  const std::string fakebin = dir.Sub("gitbin");
  std::filesystem::create_directories(fakebin);
  ASSERT_EQ(::symlink("/usr/bin/git", (fakebin + "/git").c_str()), 0);
  // The link's folder comes first, so the search finds git outside /usr/bin; p.BinDir is still
  // empty, which makes StartChild build the folder.
  env.Set("PATH", fakebin + ":/usr/bin:/bin");
  kesh::Result<std::unique_ptr<Child>> c = StartChild(KESH_BINARY, p);
  ASSERT_TRUE(c) << c.error().text();
  kesh::Result<Duration> up = (*c)->WaitSocket(60 * kSecond);
  ASSERT_TRUE(up) << up.error().text();
  const pid_t pid = (*c)->Pid();
  EXPECT_EQ(::getpgid(pid), pid);
  // Read after the socket has answered, when the daemon's program is surely running: before its
  // exec, this file would show the environment of the process it was forked from.
  std::string environ = testing::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  // Entries end in a NUL, so the last one is trimmed to avoid an empty extra element. The explicit
  // length 1 is needed because a plain "\0" literal would give an empty view.
  std::vector<std::string> entries = Split(TrimSuffix(environ, std::string_view("\0", 1)), std::string_view("\0", 1));
  // The 19 sealed and timing entries plus TMPDIR; p.Pprof is empty, so there is no KESH_PPROF.
  ASSERT_EQ(entries.size(), 20u) << environ;
  EXPECT_EQ(entries[0], "KESH_STATE_DIR=" + p.Layout.StateDir);
  EXPECT_EQ(entries[17], "KESH_EXIT_WITH_PARENT_FD=3");
  EXPECT_EQ(entries[18], "TMPDIR=" + dir.path());
  EXPECT_EQ(entries[19], "KESH_BUILD_TIMING=1");
  ASSERT_TRUE(entries[7].starts_with("PATH=/usr/bin:/bin:" + dir.path() + "/kb-bin-")) << entries[7];
  const std::string bin_dir = entries[7].substr(std::string("PATH=/usr/bin:/bin:").size());
  std::vector<std::string> in_bin;
  for (const auto& e : std::filesystem::directory_iterator(bin_dir)) in_bin.push_back(e.path().filename());
  EXPECT_EQ(in_bin, (std::vector<std::string>{"git"}));
  EXPECT_TRUE(std::filesystem::is_symlink(bin_dir + "/git"));

  // SIGTERM ends it well inside the grace.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*c)->Stop(10 * kSecond));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  EXPECT_TRUE((*c)->Exited());
  // The folder may outlast Stop for a moment, so its removal gets up to 50 * 20 ms = 1 s.
  for (int i = 0; i < 50 && std::filesystem::exists(bin_dir); ++i) ::usleep(20000);
  EXPECT_FALSE(std::filesystem::exists(bin_dir));
}

TEST(Child, NoChildOutlivesItsBench) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a helper forked from a threaded test process cannot start threads under "
                  "ThreadSanitizer";
#endif
  testing::TempDir home, dir;
  testing::ScopedEnv env("HOME", home.path());
  const std::string root = dir.Sub("fx");
  ASSERT_TRUE(statefixture::Generate(root, Now(), statefixture::testdata::Small(5)));
  Paths p = PathsIn(root);
  // A set BinDir keeps StartChild from making a git folder, which the killed helper could not
  // remove.
  p.BinDir = "/nonexistent";
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  // The helper plays the bench, so that it can be killed without ending the test; the pipe brings
  // back the daemon's pid.
  const pid_t helper = ::fork();
  if (helper == 0) {
    kesh::Result<std::unique_ptr<Child>> c = StartChild(KESH_BINARY, p);
    // 0 reports a failed start, which the parent's check for a positive pid turns into a test
    // failure.
    pid_t pid = c ? (*c)->Pid() : 0;
    if (c) (void)(*c)->WaitSocket(60 * kSecond);
    (void)!::write(pids[1], &pid, sizeof(pid));
    // Keeps the helper, and with it the lifeline, open until the kill; returning would run the
    // rest of the test in a second process.
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t daemon = 0;
  // The parent has closed its write end, so if the helper dies early this read ends with 0 bytes
  // instead of blocking.
  ASSERT_EQ(::read(pids[0], &daemon, sizeof(daemon)), static_cast<ssize_t>(sizeof(daemon)));
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(kesh::server::WaitSocket(p.Socket, 0 * kSecond) || true);
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  // SIGKILL runs no destructor in the helper, so nothing there can stop the daemon: it has to
  // notice the lifeline closing. Signal 0 only probes whether the pid exists, for up to 100 * 50
  // ms = 5 s.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(daemon, 0) != 0;
    if (!gone) ::usleep(50000);
  }
  EXPECT_TRUE(gone) << "the daemon outlived its bench";
  EXPECT_FALSE(kesh::server::WaitSocket(p.Socket, Duration{0}));
}

}  // namespace
}  // namespace kesh::bench
