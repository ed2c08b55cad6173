/*
 * Checks incremental reading against real files in a temporary folder, and the freshness test
 * against made-up stat values. Most read tests write a file, run a read on an index entry, then
 * compare the lines handed over and the place kept in the entry. Reusing one entry across reads is
 * what exercises resuming and starting over, while a new entry begins at byte 0. Small buffer
 * sizes force the refilling and growing that the default size would hide with files this short.
 */
#include "txpoll/read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::txpoll {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

void Append(const std::string& p, const std::string& data) {
  FILE* f = std::fopen(p.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Runs a read and keeps copies of its lines, since the views passed to the handler may not outlive
// the call. The list is emptied first, so it shows what the latest read handed over and nothing
// from earlier ones.
struct Reader {
  std::vector<std::string> lines;
  ReadResult operator()(txindex::FileState& e, size_t buffer = kReadBuffer) {
    lines.clear();
    return Read(e, [this](std::string_view l) { lines.emplace_back(l); }, ReadOptions{buffer});
  }
};

uint64_t InodeOf(const std::string& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and so compiles
  // only in a function returning void.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(Read, HandsOverCompleteLinesOnly) {
  TempDir dir;
  const std::string p = dir.Sub("a.jsonl");
  WriteFile(p, "a\r\n\nb");
  txindex::FileState e;
  e.Path = p;
  Reader read;

  ReadResult r = read(e);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(read.lines, std::vector<std::string>{"a"});
  EXPECT_EQ(e.Offset, 4);
  EXPECT_EQ(e.Size, 5);
  EXPECT_EQ(e.Inode, InodeOf(p));

  r = read(e);  // "b" still waits for its newline
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.read);
  EXPECT_TRUE(read.lines.empty());
  EXPECT_EQ(e.Offset, 4);

  Append(p, "\n");
  r = read(e);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(read.lines, std::vector<std::string>{"b"});
  EXPECT_EQ(e.Offset, 6);
  EXPECT_EQ(e.Size, 6);

  r = read(e);  // at the end: nothing opened, nothing read
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.read);
  EXPECT_EQ(e.Size, 6);
}

TEST(Read, LinesCrossingOrExceedingTheBufferComeWhole) {
  TempDir dir;
  const std::string p = dir.Sub("a.jsonl");
  const std::string long_line(5000, 'x');
  // One "\r" is dropped before each newline and no more: "\r\r\n" yields "\r", and the "\r" inside
  // "three\rstill" stays. The empty lines and the unfinished "five" yield nothing.
  const std::vector<std::string> want = {"one", long_line, "three\rstill", "four", "\r"};
  WriteFile(p, "one\n" + long_line + "\r\n\n\nthree\rstill\r\nfour\n\r\r\nfive");
  // The long line takes 5002 bytes with its ending, so a buffer of 1 doubles up to 8192 before
  // that line fits.
  for (size_t buffer : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kReadBuffer}) {
    SCOPED_TRACE(buffer);
    txindex::FileState e;
    e.Path = p;
    Reader read;
    ReadResult r = read(e, buffer);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(read.lines, want);
    // The terms are the lines in file order with their endings: "one", the long line, two empty
    // lines, "three\rstill", "four" and "\r". The sum leaves out "five".
    EXPECT_EQ(e.Offset, static_cast<int64_t>(4 + long_line.size() + 2 + 2 + 13 + 5 + 3));
  }
}

// Returns an entry that has read p to its last newline and then had its other fields filled by
// hand. Those from Samples to AITitleSession must be emptied when a read starts over; SessionID,
// Title and MetaVersion must survive it. A field added to the reset needs a value here and a check
// in ExpectStartedOver.
txindex::FileState ReadEntry(const std::string& p, Reader& read) {
  txindex::FileState e;
  e.Path = p;
  EXPECT_TRUE(read(e).status);
  e.Samples.push_back(txindex::Sample{.Model = "m"});
  e.SeenIDs = {1};
  e.LastModel = "m";
  e.Unparsed = 1;
  e.Recap = "r";
  e.RecapAt = FromUnix(5);
  e.RecapSession = "rs";
  e.AITitle = "t";
  e.AITitleSession = "ts";
  e.SessionID = "sid";
  e.Title = "kept";
  e.MetaVersion = 13;
  return e;
}

void ExpectStartedOver(const txindex::FileState& e) {
  EXPECT_TRUE(e.Samples.empty());
  EXPECT_TRUE(e.SeenIDs.empty());
  EXPECT_EQ(e.LastModel, "");
  EXPECT_EQ(e.Unparsed, 0);
  EXPECT_EQ(e.Recap, "");
  EXPECT_TRUE(IsZero(e.RecapAt));
  EXPECT_EQ(e.RecapSession, "");
  EXPECT_EQ(e.AITitle, "");
  EXPECT_EQ(e.AITitleSession, "");
  EXPECT_EQ(e.SessionID, "sid");
  EXPECT_EQ(e.Title, "kept");
  EXPECT_EQ(e.MetaVersion, 13);
}

TEST(Read, TruncatedFileIsReadAgainFromTheStart) {
  TempDir dir;
  const std::string p = dir.Sub("a.jsonl");
  WriteFile(p, "first line\nsecond line\n");
  Reader read;
  txindex::FileState e = ReadEntry(p, read);
  ASSERT_EQ(e.Offset, 23);
  // Truncating in place keeps the inode, so the reset can come only from Offset 23 lying past the
  // new size of 4.
  ASSERT_EQ(::truncate(p.c_str(), 0), 0);
  Append(p, "new\n");
  ReadResult r = read(e);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(read.lines, std::vector<std::string>{"new"});
  EXPECT_EQ(e.Offset, 4);
  ExpectStartedOver(e);
}

TEST(Read, FileReplacedByRenameIsReadAgainFromTheStart) {
  TempDir dir;
  const std::string p = dir.Sub("a.jsonl");
  WriteFile(p, "old\n");
  Reader read;
  txindex::FileState e = ReadEntry(p, read);
  // Longer than the old one, so only the inode tells.
  WriteFile(dir.Sub("tmp"), "replaced\nfile\n");
  // Both files exist until the rename, so their inodes are sure to differ; deleting and recreating
  // the file could reuse the old number.
  ASSERT_EQ(::rename(dir.Sub("tmp").c_str(), p.c_str()), 0);
  ReadResult r = read(e);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(read.lines, (std::vector<std::string>{"replaced", "file"}));
  EXPECT_EQ(e.Offset, 14);
  EXPECT_EQ(e.Inode, InodeOf(p));
  ExpectStartedOver(e);
}

TEST(Read, FailuresLeaveThePlaceAlone) {
  TempDir dir;
  txindex::FileState e;
  e.Path = dir.Sub("missing.jsonl");
  // A nonzero place, so that an unwanted reset to 0 would show.
  e.Offset = 3;
  e.Size = 3;
  Reader read;
  ReadResult r = read(e);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().code(), Code::kNotFound);
  EXPECT_EQ(r.status.error().text(), "stat " + e.Path + ": no such file or directory");
  EXPECT_FALSE(r.read);
  EXPECT_EQ(e.Offset, 3);

  // A FIFO named like a transcript must not hang the scan.
  e.Path = dir.Sub("fifo.jsonl");
  // Opening a FIFO for reading normally blocks until a writer comes, so the file type has to be
  // checked from the stat, before any open.
  ASSERT_EQ(::mkfifo(e.Path.c_str(), 0600), 0);
  r = read(e);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "read " + e.Path + ": not a regular file");

  e.Path = dir.path();
  r = read(e);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "read " + e.Path + ": not a regular file");
}

// The bytes handed back are the file's from byte 0, a last piece without
// its newline included, and only while the buffer held every one of them.
TEST(Read, KeepsTheWholeFileOnlyWhenReadFromTheStartWithinTheBuffer) {
  TempDir dir;
  const std::string p = dir.Sub("a.jsonl");
  // The pieces take 9, 1, 8 and 4 bytes: 22 in all, of which 18 belong to complete lines. Hence
  // Offset ends at 18 in each case, whether it began at 0 or at 10.
  const std::string text = "{\"a\":1}\r\n\n{\"b\":2}\n{\"c\"";
  WriteFile(p, text);
  struct Case {
    const char* name;
    int64_t offset;
    size_t buffer;
    bool keep;
    std::string want;
  };
  // In the last case all 22 bytes fit, yet nothing is handed back: the full buffer must grow
  // before the read that would report the end of the file, and growing gives up the whole view.
  const Case cases[] = {
      {"from the start", 0, kReadBuffer, true, text},
      {"not asked", 0, kReadBuffer, false, ""},
      {"from a later line", 10, kReadBuffer, true, ""},
      {"buffer outgrown", 0, 8, true, ""},
      {"buffer just filled", 0, text.size(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    txindex::FileState e;
    e.Path = p;
    e.Offset = c.offset;
    std::vector<std::string> lines;
    const uint64_t before = ReadSerial();
    ReadResult r = Read(e, [&](std::string_view l) { lines.emplace_back(l); },
                        ReadOptions{c.buffer, c.keep});
    ASSERT_TRUE(r.status);
    // Read passes its work on to ReadOpened, yet the two together must count as one read.
    EXPECT_EQ(ReadSerial(), before + 1);
    EXPECT_EQ(std::string(r.whole), c.want);
    EXPECT_EQ(e.Offset, 18);
  }
}

TEST(Read, LinesStayInPlaceUntilTheyAreAboutToMove) {
  TempDir dir;
  const std::string p = dir.Sub("a.jsonl");
  // Lines shorter and longer than the buffer: it is refilled and grown.
  std::string text;
  // Lengths run from 1 to 23 and neighbouring lines use different letters, so a view whose bytes
  // had moved would no longer match its copy.
  for (int i = 0; i < 40; ++i) text += std::string(static_cast<size_t>(1 + i * 7 % 23), 'a' + i % 26) + "\n";
  WriteFile(p, text);
  txindex::FileState e;
  e.Path = p;
  std::vector<std::pair<std::string_view, std::string>> held;  // a view and what it showed
  int moves = 0;
  auto intact = [&] {
    for (const auto& [view, was] : held) ASSERT_EQ(view, was);
  };
  ReadOptions options{16};
  // The hook runs while the old bytes are still in place, so the views are checked one last time
  // and then dropped.
  options.before_move = [&] {
    ++moves;
    intact();
    held.clear();
  };
  size_t lines = 0;
  ReadResult r = Read(e, [&](std::string_view l) {
    intact();
    held.emplace_back(l, std::string(l));
    ++lines;
  }, options);
  ASSERT_TRUE(r.status);
  intact();  // those after the last move still stand after the read
  EXPECT_EQ(lines, 40u);
  EXPECT_GT(moves, 3);
}

TEST(Fresh, OnlyAFullyReadEntryWithTheSameStatIsFresh) {
  const Time mod = FromUnix(1700000000, 5);
  // The baseline is fresh; each case below it spoils one condition, so a failure points at the
  // check that is missing.
  txindex::FileState e;
  e.Path = "/t/a.jsonl";
  e.Inode = 7;
  e.Size = 100;
  e.Offset = 100;
  e.ModTime = mod;
  struct Case {
    const char* name;
    txindex::FileState entry;
    uint64_t ino;
    int64_t size;
    Time mod;
    bool fresh;
  };
  auto with = [&](auto change) {
    txindex::FileState c = e;
    change(c);
    return c;
  };
  // "no inode" passes 0 for the file as well, so the two inodes agree and only the rule against a
  // zero inode can refuse it.
  const std::vector<Case> cases = {
      {"same", e, 7, 100, mod, true},
      {"grew", e, 7, 120, mod, false},
      {"touched", e, 7, 100, mod + kNanosecond, false},
      {"replaced", e, 8, 100, mod, false},
      {"not read to the end", with([](auto& c) { c.Offset = 90; }), 7, 100, mod, false},
      {"no inode", with([](auto& c) { c.Inode = 0; }), 0, 100, mod, false},
      {"no path", with([](auto& c) { c.Path.clear(); }), 7, 100, mod, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fresh(&c.entry, c.ino, c.size, c.mod), c.fresh);
  }
  // A null entry must be answered before any field is looked at.
  EXPECT_FALSE(Fresh(nullptr, 7, 100, mod));
}

}  // namespace
}  // namespace kesh::txpoll
