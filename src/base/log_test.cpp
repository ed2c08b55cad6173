#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LogTest, PrefixIsLocalGoLogFormat) {
  testing::FakeClock clock(FromCivil(2024, 12, 31, 23, 4, 5, 999000000));
  EXPECT_EQ(LogPrefix(clock), "2025/01/01 00:04:05 ");
  LogCapture capture(&clock);
  Log("registry: loaded 3 sessions");
  Log("already ends\n");
  Log("");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"2025/01/01 00:04:05 registry: loaded 3 sessions\n",
                                      "2025/01/01 00:04:05 already ends\n",
                                      "2025/01/01 00:04:05 \n"}));
  EXPECT_EQ(capture.Messages()[0], "registry: loaded 3 sessions");
  EXPECT_TRUE(capture.Contains("loaded 3"));
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(LogTest, NestedCapturesRestore) {
  LogCapture outer;
  {
    LogCapture inner;
    Log("inner line");
    EXPECT_TRUE(inner.Contains("inner line"));
  }
  Log("outer line");
  EXPECT_FALSE(outer.Contains("inner line"));
  EXPECT_TRUE(outer.Contains("outer line"));
}

TEST_F(LogTest, WritesWholeLinesToStandardError) {
  kesh::testing::TempDir dir;
  std::string path = dir.Sub("stderr.txt");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Log("thread " + std::to_string(t) + " line " + std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::string text = kesh::testing::ReadFile(path);
  size_t lines = 0, start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::string_view line(text.data() + start, nl - start);
    ASSERT_EQ(line.size(), 20 + 14 + 200) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line.substr(20, 7), "thread ");
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace kesh
