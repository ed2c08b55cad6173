/*
 * Runs the file helpers against real files, links, FIFOs, devices and pipes, then the environment
 * and scope-exit helpers. Most failure checks compare the whole error text, so a change of wording
 * fails here as surely as a change of behaviour. The tests share no files, but two touch state of
 * the whole process: one ignores SIGPIPE and puts the old action back, the other sets an
 * environment variable and unsets it at the end.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/os/env.h"
#include "base/scope_exit.h"
#include "testing/temp_dir.h"

namespace kesh {
namespace {

TEST(Files, ReadFileBoundedReadsRegularFiles) {
  testing::TempDir dir;
  std::string path = dir.Sub("a.txt");
  testing::WriteFile(path, "hello\n");
  // The text is exactly 6 bytes long, so the bound is inclusive: a file as large as max_bytes is
  // still read.
  auto r = ReadFileBounded(path, 6);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "hello\n");
  testing::WriteFile(dir.Sub("empty"), "");
  // An empty file fits a bound of 0 and gives an empty text, not an error.
  EXPECT_EQ(*ReadFileBounded(dir.Sub("empty"), 0), "");
}

TEST(Files, ReadFileBoundedRefusals) {
  testing::TempDir dir;
  std::string big = dir.Sub("big");
  testing::WriteFile(big, std::string(100, 'x'));
  // One byte over the bound (100 against 99) is refused outright, not cut short.
  auto too_big = ReadFileBounded(big, 99);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code(), Code::kInvalidArgument);
  EXPECT_EQ(too_big.error().text(), "read " + big + ": larger than 99 bytes");

  // A missing file fails at the open, so its text begins with "open"; the refusals below come
  // after a successful look at the file and begin with "read".
  auto missing = ReadFileBounded(dir.Sub("nope"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_EQ(missing.error().text(), "open " + dir.Sub("nope") + ": no such file or directory");

  auto folder = ReadFileBounded(dir.path(), 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": not a regular file");

  // A FIFO with no writer must be refused, not block the reader.
  std::string fifo = dir.Sub("fifo");
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that used one
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = ReadFileBounded(fifo, 10);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "read " + fifo + ": not a regular file");

  // This device never reaches an end of file; the refusal must name the kind of file, not its
  // size.
  auto dev = ReadFileBounded("/dev/zero", 10);
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().text(), "read /dev/zero: not a regular file");
}

TEST(Files, WithSpareKeepsRoomBehindTheText) {
  testing::TempDir dir;
  const std::string path = dir.Sub("a.json");
  const std::string text(5000, 'x');
  testing::WriteFile(path, text);
  auto r = ReadFileBoundedWithSpare(path, 5000, 64);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, text);
  // With this capacity, 64 more bytes can be appended without a reallocation.
  EXPECT_GE(r->capacity(), text.size() + 64);
  // The bound is on the text, not on the room kept.
  auto too_big = ReadFileBoundedWithSpare(path, 4999, 64);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "read " + path + ": larger than 4999 bytes");
  auto folder = ReadFileBoundedWithSpare(dir.path(), 10, 64);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": not a regular file");
}

TEST(Files, NoFollowRefusesLinks) {
  testing::TempDir dir;
  std::string target = dir.Sub("target");
  testing::WriteFile(target, "data");
  std::string link = dir.Sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The same link is read through the following reader first, so the refusal below can only come
  // from not following it.
  EXPECT_EQ(*ReadFileBounded(link, 10), "data");
  auto r = ReadFileBoundedNoFollow(link, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + link + ": too many levels of symbolic links");
}

TEST(Files, WriteAllGoesOnAfterShortWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // More than a pipe holds, read back in small pieces: the writer sees
  // short writes and must carry on from where each one stopped.
  std::string data(1 << 20, '\0');
  // The letters repeat every 23 bytes, which does not divide the usual block sizes: a lost or
  // doubled block of 4096 shifts the rest by 2 letters and shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::string got;
  // The reader needs its own thread, since the write blocks once the pipe is full.
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_EQ(WriteAll(p[1], data), 0);
  ::close(p[1]);
  // The reader's loop ends when read returns 0, which needs the write end closed; a join before
  // that close would wait forever.
  reader.join();
  ::close(p[0]);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of a megabyte of text.
  EXPECT_TRUE(got == data) << got.size() << " bytes read of " << data.size();
}

TEST(Files, WriteAllGivesTheFailedWritesErrno) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("ro"), "x");
  int ro = ::open(dir.Sub("ro").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  ScopeExit close_ro([&] { ::close(ro); });
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ScopeExit close_w([&] { ::close(p[1]); });
  struct sigaction ignore {}, old {};
  // With the default action, the write to the pipe without a reader would kill the test process
  // before EPIPE could be seen.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  ScopeExit restore([&] { ::sigaction(SIGPIPE, &old, nullptr); });
  struct Case {
    const char* name;
    int fd;
    int want;
  } cases[] = {
      {"read-only descriptor", ro, EBADF},
      {"pipe without a reader", p[1], EPIPE},
      {"closed descriptor", -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteAll(c.fd, "bytes"), c.want);
  }
  // Descriptor -1 would give EBADF if a write were tried, so 0 shows that none was.
  EXPECT_EQ(WriteAll(-1, ""), 0) << "nothing to write is no write";
}

TEST(Files, ErrnoTextsAreGos) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(PathError("mkdir", "/x", EEXIST).text(), "mkdir /x: file exists");
  EXPECT_EQ(PathError("mkdir", "/x", EEXIST).code(), Code::kAlreadyExists);
  EXPECT_EQ(PathError("open", "/x", EACCES).code(), Code::kPermissionDenied);
}

TEST(Env, GetenvDistinguishesUnsetFromEmpty) {
  unsetenv("KESH_BASE_TEST_VAR");
  EXPECT_FALSE(Getenv("KESH_BASE_TEST_VAR").has_value());
  // GetenvOr falls back for an unset variable and for an empty one alike; only Getenv tells the
  // two apart.
  EXPECT_EQ(GetenvOr("KESH_BASE_TEST_VAR", "dflt"), "dflt");
  setenv("KESH_BASE_TEST_VAR", "", 1);
  EXPECT_EQ(Getenv("KESH_BASE_TEST_VAR"), std::optional<std::string>(""));
  EXPECT_EQ(GetenvOr("KESH_BASE_TEST_VAR", "dflt"), "dflt");
  setenv("KESH_BASE_TEST_VAR", "v", 1);
  EXPECT_EQ(GetenvOr("KESH_BASE_TEST_VAR", "dflt"), "v");
  unsetenv("KESH_BASE_TEST_VAR");
}

TEST(ScopeExit, RunsUnlessDismissed) {
  int runs = 0;
  {
    ScopeExit a([&] { ++runs; });
    ScopeExit b([&] { runs += 10; });
    b.Dismiss();
  }
  // Only a has run: a sum of 11 would mean that Dismiss had no effect, 10 or 0 that a was lost.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kesh
