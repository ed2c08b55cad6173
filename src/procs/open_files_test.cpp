/*
 * Starts real child processes that hold files open, and checks what the probe, the folder scan,
 * the watcher and the process listing report about them. Program supplies a binary with the wanted
 * command name, Holder runs it and sends it "open" lines through a pipe, and the fixture provides
 * a root reached through a symbolic link. Holder::Open returns true only once the child has
 * confirmed, so a probe that follows cannot run ahead of the open. The polls are given their times
 * as arguments, so a test moves past an interval without sleeping.
 */
#include "procs/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "procs/watcher.h"
#include "testing/background.h"
#include "testing/temp_dir.h"

namespace kesh::procs {
namespace {

using testing::Background;
using testing::TempDir;
using testing::WriteFile;

const Time kT0 = FromUnix(1'800'000'000);
constexpr Duration kInterval = 30 * kSecond;

// The holder program copied under a command name; the kernel names the
// process after the file it runs.
std::string Program(const TempDir& dir, const std::string& name) {
  const std::string bin = dir.Sub("bin");
  std::filesystem::create_directories(bin);
  const std::string path = bin + "/" + name;
  // copy_file throws when the target exists, and several holders in one test may share a name,
  // such as the two "node" ones.
  if (!std::filesystem::exists(path)) std::filesystem::copy_file(KESH_PROCS_HOLDER, path);
  return path;
}

// A running holder: it opens what it is told and keeps it open.
class Holder {
 public:
  explicit Holder(const std::string& program) {
    int fds[2];
    // Close-on-exec keeps the write end out of holders started later. An inherited copy would keep
    // this pipe open after Exit closes in_, and the child would see no end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    bg_ = std::make_unique<Background>(std::vector<std::string>{program},
                                       std::vector<std::string>{}, std::vector<int>{fds[0]});
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~Holder() { Exit(); }

  int64_t pid() const { return bg_->pid(); }
  bool Open(const std::string& path) {
    const std::string line = "open " + path + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    // The file shows up in the child's fd folder only after the child has opened it, so the reply
    // must be awaited; a finished write proves nothing yet.
    return bg_->WaitOut("opened " + path, 10 * kSecond).has_value();
  }
  // Ends the holder and reaps it, so its id no longer answers signal 0.
  void Exit() {
    // A negative in_ marks a holder already ended, so the destructor does nothing after an
    // explicit Exit.
    if (in_ < 0) return;
    ::close(in_);
    in_ = -1;
    // Closing the pipe asks the child to end. The kill is for one that has not done so within 10
    // seconds, and the second Wait then reaps it.
    if (!bg_->Wait(10 * kSecond)) bg_->Kill(SIGKILL);
    bg_->Wait(10 * kSecond);
  }

 private:
  std::unique_ptr<Background> bg_;
  int in_ = -1;
};

class ProcsOpenFiles : public ::testing::Test {
 protected:
  ProcsOpenFiles() {
    std::filesystem::create_directories(dir_.Sub("real-root/proj"));
    std::filesystem::create_directory_symlink(dir_.Sub("real-root"), dir_.Sub("root"));
  }
  // Transcripts are named through the linked root; the kernel gives the
  // resolved path.
  std::string Transcript(const std::string& name) {
    WriteFile(dir_.Sub("root/proj/" + name), "{}\n");
    return dir_.Sub("real-root/proj/" + name);
  }
  // The blank entry must be passed over without matching anything.
  std::vector<std::string> roots() const { return {dir_.Sub("root"), ""}; }
  // Holders are locals of the test bodies, so they end before this folder is destroyed with the
  // fixture.
  TempDir dir_;
};

TEST_F(ProcsOpenFiles, AClaudeHoldingOneTranscriptIsAnsweredUntilItOpensASecond) {
  Holder claude(Program(dir_, "claude"));
  const std::string first = Transcript("one.jsonl");
  ASSERT_TRUE(claude.Open(first));
  Watcher w(roots());
  Watcher::Answer a = w.Poll(kT0, kInterval, false, false);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.paths, (PathPids{{first, claude.pid()}}));

  ASSERT_TRUE(claude.Open(Transcript("two.jsonl")));
  // With two transcripts open, neither can be taken as the process's one file, so the answer drops
  // the first path too.
  a = w.Poll(kT0 + kInterval, kInterval, true, false);
  EXPECT_TRUE(a.changed);
  EXPECT_TRUE(a.paths.empty());
  EXPECT_EQ(w.Probes, 2);
}

TEST_F(ProcsOpenFiles, ANodeHoldingATranscriptOutsideTheRootsIsNotAnswered) {
  Holder outside(Program(dir_, "node"));
  WriteFile(dir_.Sub("elsewhere/x.jsonl"), "{}\n");
  ASSERT_TRUE(outside.Open(dir_.Sub("elsewhere/x.jsonl")));
  Holder inside(Program(dir_, "node"));
  const std::string t = Transcript("in.jsonl");
  ASSERT_TRUE(inside.Open(t));
  Watcher w(roots());
  // Both processes have the command name "node", so only the root tells them apart.
  EXPECT_EQ(w.Poll(kT0, kInterval, false, false).paths, (PathPids{{t, inside.pid()}}));
}

TEST_F(ProcsOpenFiles, AHolderThatExitedLeavesBetweenListings) {
  Holder claude(Program(dir_, "claude"));
  const std::string t = Transcript("s.jsonl");
  ASSERT_TRUE(claude.Open(t));
  Watcher w(roots());
  ASSERT_EQ(w.Poll(kT0, kInterval, false, false).paths.size(), 1u);
  claude.Exit();
  // Only 1 of the interval's 30 seconds has passed. The path must go because its process is gone,
  // and Probes staying at 1 shows that no second probe was needed.
  Watcher::Answer a = w.Poll(kT0 + kSecond, kInterval, false, false);
  EXPECT_TRUE(a.changed);
  EXPECT_TRUE(a.paths.empty());
  EXPECT_EQ(w.Probes, 1);
}

TEST_F(ProcsOpenFiles, TheProbeKeepsLinkedRegularTranscriptsOfRuntimesOnly) {
  Holder claude(Program(dir_, "claude"));
  Holder other(Program(dir_, "claude-two"));
  Holder worker(Program(dir_, "worker"));
  const std::string kept = Transcript("kept.jsonl");
  const std::string gone = Transcript("gone.jsonl");
  const std::string text = Transcript("notes.txt");
  const std::string fifo = dir_.Sub("real-root/proj/pipe.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each file but the first fails a different way: "gone" will read as "(deleted)" once unlinked,
  // "notes.txt" has the wrong ending, and the fifo ends in .jsonl but is not a regular file.
  for (const std::string& p : {kept, gone, text, fifo}) ASSERT_TRUE(claude.Open(p)) << p;
  ASSERT_TRUE(other.Open(kept));
  const std::string workers = Transcript("worker.jsonl");
  // A linked, regular transcript under the root, left out of the result only because "worker" is
  // not a runtime's command name.
  ASSERT_TRUE(worker.Open(workers));
  // Unlinked only after the open, so the process still holds a descriptor for it.
  ASSERT_EQ(::unlink(gone.c_str()), 0);

  std::vector<int64_t> pids = {claude.pid(), other.pid(), worker.pid()};
  // The first process in the list to hold a path keeps it, so the lower id wins only if the list
  // is ascending. Start order does not ensure that, because process ids wrap around.
  std::sort(pids.begin(), pids.end());
  auto found = ProbePIDs(pids, roots());
  ASSERT_TRUE(found) << found.error().text();
  // The lower id of the two holders of one path keeps it.
  EXPECT_EQ(*found, (PathPids{{kept, std::min(claude.pid(), other.pid())}}));

  // A negative budget puts the deadline in the past, which forces the timeout without any waiting.
  auto late = ProbePIDs(pids, roots(), -kSecond);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::kDeadlineExceeded);
  EXPECT_NE(late.error().text().find("took longer than"), std::string::npos);
  // An empty list returns before the deadline is looked at, so even this budget succeeds.
  EXPECT_EQ(*ProbePIDs({}, roots(), -kSecond), PathPids{});
}

TEST_F(ProcsOpenFiles, TheFolderScanFindsRuntimesUnderEachRootOneFileEach) {
  Holder one(Program(dir_, "codex"));
  Holder two(Program(dir_, "claude"));
  const std::string a = Transcript("a.jsonl");
  ASSERT_TRUE(one.Open(a));
  ASSERT_TRUE(two.Open(Transcript("b.jsonl")));
  ASSERT_TRUE(two.Open(Transcript("c.jsonl")));
  std::filesystem::create_directories(dir_.Sub("second"));
  WriteFile(dir_.Sub("second/d.jsonl"), "{}\n");
  Holder three(Program(dir_, "node"));
  ASSERT_TRUE(three.Open(dir_.Sub("second/d.jsonl")));
  // The second holder has two files below one root, so neither is listed. The others hold one
  // each, under different roots, and one call finds both.
  EXPECT_EQ(OpenTranscripts({"", dir_.Sub("root"), dir_.Sub("second")}),
            (PathPids{{a, one.pid()}, {dir_.Sub("second/d.jsonl"), three.pid()}}));
}

TEST(ProcsOpenFilesRoots, APathCountsUnderTheCleanedOrResolvedRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("real"));
  std::filesystem::create_directory_symlink(dir.Sub("real"), dir.Sub("link"));
  // A root is compared with a trailing slash: "/r/a/" matches "/r/a/x.jsonl" but neither
  // "/r/ab/x.jsonl" nor "/r/a" itself. The /r paths need not exist, since a root that cannot be
  // resolved still counts in its cleaned form. The last two rows reach one folder by its real and
  // its linked name.
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool want;
  } cases[] = {
      {"/r/a/x.jsonl", {"/r/a/"}, true},
      {"/r/a/x.jsonl", {"/r/./a"}, true},
      {"/r/ab/x.jsonl", {"/r/a"}, false},
      {"/r/a", {"/r/a"}, false},
      {"/r/a/x.jsonl", {"", " "}, false},
      {dir.Sub("real/x.jsonl"), {dir.Sub("link")}, true},
      {dir.Sub("link/x.jsonl"), {dir.Sub("link")}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(UnderRoots(c.path, c.roots), c.want) << c.path;
}

TEST(ProcsTable, ListsThisProcessWithItsStartTime) {
  auto procs = ListProcs();
  ASSERT_TRUE(procs) << procs.error().text();
  const int64_t self = ::getpid();
  auto it = std::find_if(procs->begin(), procs->end(), [&](const Proc& p) { return p.PID == self; });
  ASSERT_NE(it, procs->end());
  // Linux keeps at most 15 characters of a command name, and this one has exactly 15; a longer
  // program name would come back cut.
  EXPECT_EQ(it->Comm, "kesh_procs_test");
  EXPECT_EQ(it->PPID, ::getppid());
  const int64_t now_us = UnixNano(Now()) / 1000;
  // Start is in microseconds since the epoch. The window runs from an hour ago to one second
  // ahead.
  EXPECT_GT(it->Start, now_us - 3600LL * 1'000'000);
  EXPECT_LE(it->Start, now_us + 1'000'000);
}

TEST(ProcsTable, AKeptListingHoldsOnlyTheNamesKeptWithTheSameStart) {
  TempDir dir;
  Holder claude(Program(dir, "claude"));
  auto all = ListProcs();
  auto runtimes = ListProcs(RuntimeCommand);
  ASSERT_TRUE(all && runtimes);
  auto find = [](const std::vector<Proc>& ps, int64_t pid) {
    return std::find_if(ps.begin(), ps.end(), [&](const Proc& p) { return p.PID == pid; });
  };
  auto kept = find(*runtimes, claude.pid());
  ASSERT_NE(kept, runtimes->end());
  // The two listings were read at different moments, so a start time that shifted between readings
  // would make the entries differ.
  EXPECT_EQ(*kept, *find(*all, claude.pid()));
  EXPECT_EQ(kept->Comm, "claude");
  EXPECT_EQ(kept->PPID, ::getpid());
  // This test's own process is not a runtime, so the filtered listing must leave it out.
  EXPECT_EQ(find(*runtimes, ::getpid()), runtimes->end());
  for (const Proc& p : *runtimes) EXPECT_TRUE(RuntimeCommand(p.Comm)) << p.Comm;
}

TEST(ProcsTable, AliveCountsOnlyLiveIdsAbove0) {
  EXPECT_TRUE(Alive(::getpid()));
  EXPECT_TRUE(Alive(1));  // another user's process: EPERM still counts
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so passing
  // either through could look like success.
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
  // The low 32 bits of 2^40 are all zero, so narrowing the id to a 32-bit pid_t would turn it into
  // 0.
  EXPECT_FALSE(Alive(int64_t{1} << 40));
}

}  // namespace
}  // namespace kesh::procs
