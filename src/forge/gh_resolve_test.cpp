/*
 * Drives the choice of a gh copy through real files: a test puts small executables in folders of
 * its own, points PATH at them, calls ResolveGH and checks the path or the error it gives. Because
 * verdicts outlive a call, many tests resolve twice and count probes to tell a remembered answer
 * from a new check. GHProbeLimit, GHNow and GHProbeFn return references to process-wide settings,
 * which some tests assign to shorten the wait, move the clock or replace the probe. The remaining
 * tests cover the wording of failures, the refusal to run when KESH_LIVE_GH is off, and the
 * back-off table.
 */
#include "forge/gh_resolve.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "forge/gh_run.h"
#include "forge/testing/fake_gh.h"
#include "platform/exec_format.h"
#include "supervise/errors.h"

namespace kesh::outputs {
namespace {

using ghfake::FakeGH;
using ghfake::GHTestEnv;
using ghfake::WriteExecutable;

// Gives null both for a success and for an error of another kind, so a non-null result proves the
// kind. The pointer reaches into the error held by r and must not outlive it.
const GHUnrunnableError* Unrunnable(const Result<std::string>& r) {
  return r ? nullptr : As<GHUnrunnableError>(r.error());
}

class ResolveGHTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this is constructed afresh every time.
  GHTestEnv env_;
};

TEST_F(ResolveGHTest, CandidatesAreAbsoluteEntriesOneAFileWithAnExecuteBit) {
  FakeGH a(env_.Folder("a"));
  const std::string link_dir = env_.Folder("link");
  ASSERT_EQ(symlink(a.path().c_str(), (link_dir + "/gh").c_str()), 0);
  const std::string plain = env_.Folder("plain");
  kesh::testing::WriteFile(plain + "/gh", "#!/bin/sh\n");  // no execute bit
  const std::string folder = env_.Folder("folder");
  std::filesystem::create_directories(folder + "/gh");
  FakeGH later(env_.Folder("later"));
  // A relative entry that would reach a real copy from this folder.
  FakeGH relative(env_.Folder("rel"));
  const Result<std::string> rel = path::Rel(std::filesystem::current_path().string(), relative.dir());
  ASSERT_TRUE(rel);

  // Seven entries: relative, empty, link, plain, a, folder and "./" relative. Only link gives a
  // candidate: plain has no execute bit, the gh in folder is a directory, the relative and empty
  // entries are not absolute, and a's file was already reached through link.
  const std::string path_env = *rel + "::" + link_dir + ":" + plain + ":" + a.dir() + ":" + folder + ":./" + *rel;
  // The folders in the second argument come after those of PATH, so later's copy is the second and
  // last candidate.
  const std::vector<GHCandidate> got = GHCandidates(path_env, {later.dir()});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].spelled, link_dir + "/gh");  // listed first, reaching a's file
  EXPECT_EQ(got[0].key.real, std::filesystem::canonical(a.path()).string());
  EXPECT_EQ(got[1].spelled, later.path());
}

TEST_F(ResolveGHTest, NothingRunnableFoundTellsTheOwnerToInstallIt) {
  const std::string plain = env_.Folder("plain");
  kesh::testing::WriteFile(plain + "/gh", "#!/bin/sh\n");
  env_.SetPath({plain});
  LogCapture log;
  const Result<std::string> r = ResolveGH(Context::Background());
  ASSERT_NE(Unrunnable(r), nullptr);
  EXPECT_TRUE(HasPrefix(r.error().text(), "Kesh could not find the GitHub CLI (gh) on this machine. Install it with your "
                                              "package manager (for example `apt install gh`), and Kesh"));
  EXPECT_TRUE(Is(r.error(), supervise::kErrExecNotFound));
  EXPECT_TRUE(SharedForgeFailure(r.error()));
  // GHHealthWords rebuilds its words from the stored report of the last resolution, so they must
  // match the error just returned.
  EXPECT_EQ(GHHealthWords(), r.error().text());
  EXPECT_TRUE(log.Contains("gh: no copy found on PATH or in the usual install folders"));
}

TEST_F(ResolveGHTest, CopiesThatCannotRunAreNamedWithTheirReason) {
  // Sixty-four zero bytes are the size of a 64-bit ELF header. Only the magic, class, byte order,
  // version and machine are filled in, enough to be recognised as a program for another processor.
  std::string foreign(64, '\0');
  foreign[0] = 0x7f, foreign[1] = 'E', foreign[2] = 'L', foreign[3] = 'F';
  foreign[EI_CLASS] = ELFCLASS64, foreign[EI_DATA] = ELFDATA2LSB, foreign[EI_VERSION] = EV_CURRENT;
  // Picks a machine that differs from this one wherever the test runs: on x86-64 it is EM_AARCH64,
  // elsewhere than AArch64 too, and on AArch64 it is EM_X86_64.
  const uint16_t other = platform::ThisELFMachine() == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  // The machine field is the two bytes at offset 18, low byte first as ELFDATA2LSB declares.
  // EM_AARCH64 is 183, so the bytes are 0xb7 and 0x00.
  foreign[18] = static_cast<char>(other & 0xff), foreign[19] = static_cast<char>(other >> 8);
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  // The first three rows cannot be started as programs. The last two are shell scripts that do
  // start, so their reason has to come from the exit code and the text they print.
  const Case cases[] = {
      {"interpreter gone", "#!/nonexistent/interpreter\n", "its interpreter is missing"},
      {"text with an execute bit", "just words, no program\n", "not a program"},
      {"another processor", foreign, "built for a different kind of processor; this machine cannot run it"},
      {"a library is missing",
       "#!/bin/sh\necho 'gh: error while loading shared libraries: libx.so: cannot open shared object file' >&2\n"
       "exit 127\n",
       "a library it needs is missing"},
      {"version fails", "#!/bin/sh\nexit 3\n", "it failed when asked for its version"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the verdict on one path from answering for the next.
    const std::string dir = env_.Folder("case" + std::to_string(++n));
    WriteExecutable(dir + "/gh", c.content);
    env_.SetPath({dir});
    const Result<std::string> r = ResolveGH(Context::Background());
    const GHUnrunnableError* u = Unrunnable(r);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->tried, (std::vector<GHTried>{{dir + "/gh", c.reason}}));
    EXPECT_EQ(r.error().text(), "Kesh found the GitHub CLI (gh), but no copy of it runs on this machine: " + dir +
                                    "/gh — " + c.reason +
                                    ". Install gh with your package manager (for example `apt install gh`), "
                                    "and Kesh will start using it within a few minutes, without a restart.");
    ASSERT_NE(GHCondemned(), nullptr);
    // The condemned map is keyed by the path as spelled through PATH and holds the same reason the
    // owner is shown.
    EXPECT_EQ(GHCondemned()->at(dir + "/gh"), c.reason);
  }
}

TEST_F(ResolveGHTest, ACopyThatHangsIsUsedOnTrustUntilALaterOnePasses) {
  // A copy that never answers meets any ceiling, so a short one ends its
  // probe; the good copy is probed under the program's own ceiling.
  const Duration ceiling = GHProbeLimit();
  // The setting is process-wide, so the old value is kept and put back straight after the call,
  // before an ASSERT can leave the test early.
  GHProbeLimit() = 200 * kMillisecond;
  FakeGH slow(env_.Folder("slow"));
  slow.Version({.hang = true});
  env_.SetPath({slow.dir()});
  Result<std::string> r = ResolveGH(Context::Background());
  GHProbeLimit() = ceiling;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, slow.path());
  ASSERT_NE(GHTentative(), nullptr);
  EXPECT_EQ(*GHTentative(), slow.path());
  // Within its back-off the tentative pick stands without another probe.
  ASSERT_TRUE(ResolveGH(Context::Background()));
  EXPECT_EQ(slow.Probes(), 1);

  FakeGH good(env_.Folder("good"));
  // The slow copy still comes first in PATH, yet the good one wins: a copy that passed its probe
  // is preferred to one merely taken on trust, and the tentative mark is then cleared.
  env_.SetPath({slow.dir(), good.dir()});
  r = ResolveGH(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, good.path());
  EXPECT_EQ(GHTentative(), nullptr);
  EXPECT_EQ(slow.Probes(), 1);  // still backed off: not probed again
}

TEST_F(ResolveGHTest, ManyFailingCopiesAreNamedAFewAtATime) {
  std::vector<GHTried> five;
  for (int i = 1; i <= 5; ++i) five.push_back({"/p" + std::to_string(i) + "/gh", "not a program"});
  // Three of the five copies are named and the rest counted, hence "and 2 more" after /p3.
  const std::string text = GHUnrunnableText(five, false);
  EXPECT_NE(text.find("/p3/gh — not a program; and 2 more. Install"), std::string::npos) << text;
  EXPECT_EQ(text.find("/p4/gh"), std::string::npos);

  std::vector<GHTried> long_five;
  // Each path is 124 bytes and uses a letter of its own, b to f, so the search for the third path
  // cannot match another. Three entries with their reasons would take 426 bytes before the
  // surrounding words, too much for the 512-byte limit, so two are named and three counted.
  for (int i = 1; i <= 5; ++i) long_five.push_back({"/" + std::string(120, 'a' + i) + "/gh", "not a program"});
  const std::string shorter = GHUnrunnableText(long_five, false);
  EXPECT_NE(shorter.find("/gh — not a program; and 3 more. Install"), std::string::npos) << shorter;
  EXPECT_LE(shorter.size(), 512u);
  EXPECT_EQ(shorter.find(long_five[2].spelled), std::string::npos);

  // One entry alone is kept however long.
  const std::vector<GHTried> huge = {{"/" + std::string(600, 'x') + "/gh", "not a program"}};
  EXPECT_GT(GHUnrunnableText(huge, false).size(), 600u);

  // Through the resolver, in PATH order.
  std::vector<std::string> dirs;
  for (int i = 1; i <= 5; ++i) {
    dirs.push_back(env_.Folder("bad" + std::to_string(i)));
    WriteExecutable(dirs.back() + "/gh", "not a program\n");
  }
  env_.SetPath(dirs);
  const Result<std::string> r = ResolveGH(Context::Background());
  ASSERT_NE(Unrunnable(r), nullptr);
  // The error keeps all five copies; only its text is shortened.
  EXPECT_EQ(Unrunnable(r)->tried.size(), 5u);
  EXPECT_NE(r.error().text().find(dirs[2] + "/gh — not a program; and 2 more."), std::string::npos);
}

TEST_F(ResolveGHTest, UpgradedCopiesAreProbedAgain) {
  FakeGH gh(env_.Folder("gh"));
  env_.SetPath({gh.dir()});
  ASSERT_TRUE(ResolveGH(Context::Background()));
  ASSERT_TRUE(ResolveGH(Context::Background()));
  EXPECT_EQ(gh.Probes(), 1);  // the chosen copy is not probed again
  {
    // The temporary stream is closed at the end of this statement, so the added line is on disk
    // before the next resolution looks at the file.
    std::ofstream(gh.path(), std::ios::app) << "# upgraded\n";
  }
  ASSERT_TRUE(ResolveGH(Context::Background()));
  EXPECT_EQ(gh.Probes(), 2);

  // A condemned copy upgraded in place is probed at the next resolution,
  // without waiting out its verdict.
  const std::string dir = env_.Folder("broken");
  WriteExecutable(dir + "/gh", "#!/bin/sh\nexit 1\n");
  env_.SetPath({dir});
  ASSERT_FALSE(ResolveGH(Context::Background()));
  ASSERT_FALSE(ResolveGH(Context::Background()));  // its verdict holds
  WriteExecutable(dir + "/gh", "#!/bin/sh\nexit 0\n# a longer, newer copy\n");
  const Result<std::string> r = ResolveGH(Context::Background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, dir + "/gh");
}

TEST_F(ResolveGHTest, ConcurrentCallersShareOneProbe) {
  FakeGH gh(env_.Folder("gh"));
  // The delay keeps the first probe running while the other threads arrive, so they have to join
  // it instead of finding a finished answer.
  gh.Version({.sleep_seconds = 0.3});
  env_.SetPath({gh.dir()});
  std::vector<std::thread> threads;
  // Atomic because ten threads may add to it at once; it is read after all of them are joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      if (Result<std::string> r = ResolveGH(Context::Background()); r && *r == gh.path()) ++ok;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(gh.Probes(), 1);
}

TEST_F(ResolveGHTest, ACallerThatGivesUpLeavesTheAnswerForTheNext) {
  FakeGH gh(env_.Folder("gh"));
  gh.Version({.sleep_seconds = 0.5});
  env_.SetPath({gh.dir()});
  // The caller waits 50 ms for a probe that takes 500 ms, so it leaves while the probe is still
  // running.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50 * kMillisecond);
  const Result<std::string> r = ResolveGH(ctx);
  cancel();
  ASSERT_FALSE(r);
  const auto* ns = As<supervise::NotStartedError>(r.error());
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->kind, "gh");
  EXPECT_EQ(ns->why, "Kesh was still checking which GitHub CLI runs");
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));

  const Result<std::string> next = ResolveGH(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, gh.path());
  // One probe served both calls: it went on after the first caller left, and the second took its
  // answer.
  EXPECT_EQ(gh.Probes(), 1);

  // A context already done is refused before anything is looked at.
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  const Result<std::string> refused = ResolveGH(done);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrCanceled));
  EXPECT_TRUE(Is(refused.error(), supervise::kErrNotStarted));
}

TEST_F(ResolveGHTest, AResolutionWhoseOwnPickKeepsBeingCondemnedNamesIt) {
  FakeGH gh(env_.Folder("gh"));
  env_.SetPath({gh.dir()});
  ASSERT_TRUE(ResolveGH(Context::Background()));  // handed out once

  // A clock that moves on with every reading, by three quarters of the
  // current back-off step, so each run's verdict has passed by the next
  // run's start but still holds when the run checks its own result.
  struct Stepper {
    std::mutex mu;
    Time t = FromUnix(1'700'000'000);
    Duration step = kSecond;
  };
  // Shared, and captured by value below, because the settings that hold these functions are not
  // locals of this test and may outlive its body.
  auto clock = std::make_shared<Stepper>();
  GHNow() = [clock] {
    std::lock_guard lock(clock->mu);
    const Time now = clock->t;
    clock->t += clock->step;
    return now;
  };
  auto probes = std::make_shared<int>(0);
  GHProbeFn() = [clock, probes](const std::string& path) {
    ++*probes;
    {
      std::lock_guard lock(clock->mu);
      // After the first probe the step is 15 s * 3/4 = 11.25 s. A 15 s verdict given at time T
      // still holds at the next reading, T + 11.25 s, and has passed at the one after, T + 22.5 s.
      clock->step = RetryStep(*probes) * 3 / 4;
    }
    // The lock is released by now; a clock reading made inside this call would otherwise wait on
    // the same mutex for ever. Condemning the copy and then returning Ok makes the run pick a copy
    // that already has a verdict against it.
    GHForget(path, "it broke while checked");
    return Ok();
  };
  env_.SetPath({gh.dir(), env_.Folder("empty")});  // the chosen pick no longer fits
  const Result<std::string> r = ResolveGH(Context::Background());
  // The resolver starts over when its own pick is condemned, and gives up after the third probe
  // instead of looping.
  EXPECT_EQ(*probes, 3);
  const GHUnrunnableError* u = Unrunnable(r);
  ASSERT_NE(u, nullptr);
  // A single copy is named as one that could not be started, with other words than the list of
  // copies that do not run.
  EXPECT_TRUE(u->single);
  EXPECT_EQ(r.error().text(), "The GitHub CLI at " + gh.path() +
                                  " could not be started: it broke while checked. Kesh will try another copy.");
}

TEST_F(ResolveGHTest, TestProgramsDoNotReachARealGhWithoutTheSetting) {
  FakeGH gh(env_.Folder("gh"));
  env_.SetPath({gh.dir()});
  kesh::testing::ScopedEnv off("KESH_LIVE_GH", "0");
  struct Case {
    const char* name;
    Status status;
  };
  // The three calls run while this array is built, so the environment override must already be in
  // place. The probe and the run get the path directly, which shows that each refuses by itself
  // and not only through ResolveGH.
  const Case cases[] = {
      {"resolve", [] {
         Result<std::string> r = ResolveGH(Context::Background());
         return r ? Status(Ok()) : Status(Fail(r.error()));
       }()},
      {"probe", ProbeGH(gh.path())},
      {"run", RunGH(Context::Background(), gh.path(), "", {"api", "user"}, {}, kGHAPIMaxOutput).status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_TRUE(Is(c.status.error(), supervise::kErrNotStarted));
    EXPECT_NE(c.status.error().text().find("KESH_LIVE_GH=1"), std::string::npos);
  }
  // Nothing was started: the refusal comes before any child process, version probes included.
  EXPECT_EQ(gh.Probes(), 0);
  EXPECT_TRUE(gh.Calls().empty());
}

TEST(RetryStep, FollowsTheTableAndStaysAtItsLastStep) {
  // Zero failures wait as long as one, 15 s, and counts past the fifth step stay at 300 s.
  const std::pair<int64_t, Duration> cases[] = {{0, 15 * kSecond},  {1, 15 * kSecond},  {2, 30 * kSecond},
                                                {3, 60 * kSecond},  {4, 120 * kSecond}, {5, 300 * kSecond},
                                                {9, 300 * kSecond}};
  for (const auto& [n, want] : cases) EXPECT_EQ(RetryStep(n), want) << n;
}

}  // namespace
}  // namespace kesh::outputs
