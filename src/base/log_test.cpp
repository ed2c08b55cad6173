/*
 * Checks the logger's line format, its captures and its direct writes to standard error. The
 * fixture fixes the local zone, because expected prefixes are spelled out in full, and puts the
 * process's own setting back after each test. Most tests read lines back through a capture; the
 * last one redirects the real descriptor to a file and logs from several threads.
 */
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
    // Copied at once, because setenv may invalidate the pointer getenv gave.
    if (tz) old_tz_ = tz;
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
    // Makes the C library take up the changed TZ.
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

TEST_F(LogTest, PrefixIsLocalRFC3339WithTheOffset) {
  // 23:04:05.999 UTC plus one hour crosses midnight, so day, month and year must all roll over.
  testing::FakeClock clock(FromCivil(2024, 12, 31, 23, 4, 5, 999000000));
  EXPECT_EQ(LogPrefix(clock), "2025-01-01T00:04:05.999+01:00 ");
  LogCapture capture(&clock);
  Log("registry: loaded 3 sessions");
  Log("already ends\n");
  Log("");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"2025-01-01T00:04:05.999+01:00 registry: loaded 3 sessions\n",
                                      "2025-01-01T00:04:05.999+01:00 already ends\n",
                                      "2025-01-01T00:04:05.999+01:00 \n"}));
  EXPECT_EQ(capture.Messages()[0], "registry: loaded 3 sessions");
  // The line that came with its own line feed gets no second one, and the empty line leaves a bare
  // one.
  EXPECT_EQ(capture.Text(), "registry: loaded 3 sessions\nalready ends\n\n");
  EXPECT_TRUE(capture.Contains("loaded 3"));
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

// West and east of UTC, on it, and a half-hour zone: the offset is always
// written, and the local wall time with it.
TEST_F(LogTest, TimeCarriesTheZonesOffset) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC as positive, so CET-1 is written +01:00 and EST5 is
  // written -05:00.
  const Case cases[] = {
      {"UTC0", "2026-07-04T09:30:00.250+00:00"},
      {"CET-1", "2026-07-04T10:30:00.250+01:00"},
      {"EST5", "2026-07-04T04:30:00.250-05:00"},
      {"IST-5:30", "2026-07-04T15:00:00.250+05:30"},
  };
  const Time t = FromCivil(2026, 7, 4, 9, 30, 0, 250000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(LogTime(t), c.want);
    // has_value comes first so a failed parse fails the check instead of being dereferenced.
    EXPECT_TRUE(ParseRFC3339(c.want).has_value() && *ParseRFC3339(c.want) == t) << "reads back as the instant";
  }
}

TEST_F(LogTest, NestedCapturesRestore) {
  LogCapture outer;
  {
    LogCapture inner;
    Log("inner line");
    EXPECT_TRUE(inner.Contains("inner line"));
  }
  // The inner capture is gone here, so the line must reach the outer one again.
  Log("outer line");
  EXPECT_FALSE(outer.Contains("inner line"));
  EXPECT_TRUE(outer.Contains("outer line"));
}

TEST_F(LogTest, WritesWholeLinesToStandardError) {
  kesh::testing::TempDir dir;
  std::string path = dir.Sub("stderr.txt");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error so it can be put back before any check below can end the test.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Log("thread " + std::to_string(t) + " line " + std::string(200, 'x'));
    });
  }
  // The threads must finish before the descriptor is restored, or late lines would miss the file.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::string text = kesh::testing::ReadFile(path);
  size_t lines = 0, start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::string_view line(text.data() + start, nl - start);
    // A 30-byte prefix, 14 bytes of "thread N line " and 200 x's make 244; a line torn by another
    // thread would break this length.
    ASSERT_EQ(line.size(), 30 + 14 + 200) << line;
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line.substr(30, 7), "thread ");
    ++lines;
    start = nl + 1;
  }
  // Four threads of 100 lines each: none lost, none split.
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace kesh
