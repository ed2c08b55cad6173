#include "bench/run.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/path.h"
#include "bench/guard.h"
#include "statefixture/generate.h"
#include "statefixture/read.h"
#include "statefixture/testdata/small_shape.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::bench {
namespace {

namespace fs = std::filesystem;

// Every file's path and bytes, hashed.
std::string TreeHash(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root)] = testing::ReadFile(e.path());
  Fnv1a64Hasher h;
  for (const auto& [k, v] : files) h.Update(k).Update("\0").Update(v);
  return std::to_string(h.Sum());
}

// The stage words of the daemon's click lines, in the log's order.
std::vector<std::string> ClickStages(const std::string& log) {
  std::vector<std::string> stages;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" click - ");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + 9);
    stages.push_back(rest.substr(0, rest.find(' ')));
  }
  return stages;
}

class BenchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    env_.Set("KESH_BUILD_TIMING", "1");
  }
  // A fixture whose outputs leave `unreviewed` of 40 unreviewed, copied.
  Options Prepared(int64_t unreviewed) {
    statefixture::Shape s = statefixture::testdata::Small(9);
    s.OutputsRecentUnreviewed = 0;
    s.OutputsReviewedShare = static_cast<double>(40 - unreviewed) / 40;
    source_ = dir_.Sub("fx");
    kesh::Result<statefixture::Result> r = statefixture::Generate(source_, Now(), s);
    EXPECT_TRUE(r) << r.error().text();
    before_ = TreeHash(source_);
    const std::string copy = dir_.Sub("copy");
    Status st = CopyState(source_, copy);
    EXPECT_TRUE(st) << st.error().text();
    Options o = DefaultOptions();
    o.Bin = KESH_BINARY;
    o.Paths.Layout = statefixture::Of(copy);
    o.Paths.Socket = path::Join(copy, "k.sock");
    o.Paths.Log = dir_.Sub("kesh-bench.log");
    o.Paths.BinDir = "/nonexistent";
    o.Clicks = 10;
    o.Reconnects = 3;
    o.Idle = 7 * kSecond;
    o.Settle = kSecond;
    o.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu_);
      progress_.push_back(l);
      if (l.rfind("outputs topic:", 0) == 0) clicking_ = true;
    };
    return o;
  }
  testing::TempDir home_, dir_;
  testing::ScopedEnv env_;
  std::string source_, before_;
  std::mutex mu_;
  std::vector<std::string> progress_;
  std::atomic<bool> clicking_{false};
  // Waits until the clicks begin.
  void UntilClicking() {
    for (int i = 0; i < 1200 && !clicking_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

TEST_F(BenchRun, ClicksReconnectsAndIdleAgainstTheRealDaemon) {
  Options o = Prepared(30);
  auto [rep, st] = bench::Run(o);
  ASSERT_TRUE(st) << st.error().text() << "\n" << rep.Table();
  EXPECT_EQ(rep.Clicks, 10);
  EXPECT_EQ(rep.ClicksTimedOut, 0);
  EXPECT_EQ(rep.ClickReply.N, 10);
  EXPECT_EQ(rep.ClickApplied.N, 10);
  EXPECT_EQ(rep.SubscribeSnapshot.N, 3);
  EXPECT_EQ(rep.SubscribeFirstByte.N, 3);
  EXPECT_GT(rep.SnapshotTopics, 0);
  EXPECT_FALSE(rep.Builds.FullBuild.empty());
  // The bench sends no request id, so every click logs as "-", and it clicks
  // again once the row shows reviewed. A publication whose marks were taken
  // before the click began waiting can show the review without carrying the
  // click; the next click's "received" then comes before this one's "built"
  // and drops its pair. So every click is built once, and each "built" that
  // follows a "stored" gives one time.
  std::map<std::string, int> marks;
  size_t paired = 0;
  std::string last;
  for (const std::string& stage : ClickStages(testing::ReadFile(o.Paths.Log))) {
    ++marks[stage];
    if (stage == "queued") continue;
    if (stage == "built" && last == "stored") ++paired;
    last = stage;
  }
  EXPECT_EQ(marks["received"], 10);
  EXPECT_EQ(marks["stored"], 10);
  EXPECT_EQ(marks["built"], 10);
  EXPECT_GT(paired, 0u);
  EXPECT_EQ(rep.Builds.StoredToBuilt.size(), paired) << rep.Table();
  for (Duration d : rep.Builds.StoredToBuilt) EXPECT_GT(d, Duration{0});
  EXPECT_EQ(rep.IdleSamples, 2);
  EXPECT_TRUE(rep.IdleAfterCycle) << rep.Table();
  EXPECT_GT(rep.Pid, 0);
  // The copy holds ten more reviewed outputs; the source is as it was.
  auto [counts, read] = statefixture::Read(o.Paths.Layout);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(counts.ReviewedOutputs, 10 + 10);
  EXPECT_EQ(TreeHash(source_), before_);
  EXPECT_EQ(progress_.front().rfind("daemon pid ", 0), 0u);
}

TEST_F(BenchRun, TooFewUnreviewedStillRunsTheOtherPhases) {
  Options o = Prepared(5);
  o.Idle = Duration{0};
  auto [rep, st] = bench::Run(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "bench: asked for 10 clicks, 5 ran — the state directory shows too few unreviewed "
            "outputs; measure a fresh fixture, or pass a smaller --clicks");
  EXPECT_EQ(rep.Clicks, 5);
  ASSERT_FALSE(rep.ClickNotes.empty());
  EXPECT_EQ(rep.ClickNotes.back(),
            "stopped after 5 clicks: the outputs topic shows no unreviewed row not yet clicked");
  EXPECT_EQ(rep.SubscribeSnapshot.N, 3);
  EXPECT_FALSE(rep.IdleAfterCycle);
  EXPECT_EQ(rep.IdleSamples, 0);
}

TEST_F(BenchRun, InterruptsStopThenKill) {
  Options o = Prepared(30);
  o.Clicks = 1000000;
  o.Idle = Duration{0};
  InterruptQueue q;
  o.Interrupt = &q;
  std::thread first([&] {
    UntilClicking();
    q.Send();
  });
  auto [rep, st] = bench::Run(o);
  first.join();
  EXPECT_FALSE(st);
  EXPECT_GT(rep.Pid, 0);
  EXPECT_NE(std::find(progress_.begin(), progress_.end(),
                      "interrupted — stopping the daemon (interrupt again to stop it at once)"),
            progress_.end());
  EXPECT_NE(::kill(static_cast<pid_t>(rep.Pid), 0), 0);

  // A second interrupt within the grace kills the child and exits with 130.
  clicking_ = false;
  testing::TempDir again;
  Options o2 = o;
  o2.Paths.Layout = statefixture::Of(again.Sub("copy"));
  ASSERT_TRUE(CopyState(source_, again.Sub("copy")));
  o2.Paths.Socket = again.Sub("copy/k.sock");
  o2.Paths.Log = again.Sub("log");
  InterruptQueue q2;
  o2.Interrupt = &q2;
  int code = 0;
  ExitFn() = [&](int c) { code = c; };
  std::thread twice([&] {
    UntilClicking();
    q2.Send();
    q2.Send();
  });
  auto [rep2, st2] = bench::Run(o2);
  twice.join();
  ExitFn() = [](int c) { std::exit(c); };
  EXPECT_EQ(code, 130);
  EXPECT_NE(::kill(static_cast<pid_t>(rep2.Pid), 0), 0);
}

}  // namespace
}  // namespace kesh::bench
