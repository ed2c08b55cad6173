/*
 * Exercises the thread store on real files: how agent ids become keys and paths, what an append
 * writes or refuses, how a read treats damaged lines, and how the locks behave. The append tests
 * go through Threads and then read the entries back or compare exact bytes and permission bits.
 * The longest test forks writers and has the parent swap the file under them, with a pipe that
 * holds the writers back until the first swap is done.
 */
#include "messaging/threads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "base/json_read.h"
#include "base/time.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::ReadFile;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;

TEST(ThreadKeys, IdsNamesAndBounds) {
  EXPECT_EQ(IDKeyOf("agt_ostra"), "agt_ostra@");
  EXPECT_EQ(IDKeyOf("agt_ostra@main"), "agt_ostra@main");
  // An uppercase letter makes the id unusable as a key, and the answer is an empty string, not an
  // error.
  EXPECT_EQ(IDKeyOf("agt_Ostra"), "");
  EXPECT_EQ(IDOf("  agt_ostra@ "), "agt_ostra");
  EXPECT_EQ(IDOf("ostra"), "");
  EXPECT_EQ(IDOf("agt_"), "");
  // The prefix's 4 bytes and 217 letters make 221, which is kMaxIDKey. The "@" is not counted, and
  // one more letter is too many.
  std::string id221 = "agt_" + std::string(217, 'a');
  EXPECT_TRUE(IsIDKey(id221 + "@"));
  EXPECT_FALSE(IsIDKey(id221 + "a@"));
  EXPECT_FALSE(IsIDKey("agt_a@b@c"));

  // A stem that is an id key gives both the id and the name between the prefix and the "@". The
  // stem "Ostra" is not one, so it is kept as a plain name with no id.
  Entry k = KeyEntry("agt_ostra@main");
  EXPECT_EQ(k.agent_id, "agt_ostra@main");
  EXPECT_EQ(k.agent, "ostra");
  EXPECT_EQ(KeyEntry("agt_ostra@").agent_id, "agt_ostra");
  Entry n = KeyEntry("Ostra");
  EXPECT_EQ(n.agent_id, "");
  EXPECT_EQ(n.agent, "Ostra");
}

TEST(ThreadKeys, EarlierThreadsOfAScopedAgent) {
  std::vector<wire::MessageThread> ts(5);
  ts[0].agent_id = "agt_ostra@main";  // itself
  ts[0].agent = "ostra";
  ts[1].agent_id = "agt_ostra";  // before it had a scope
  ts[1].agent = "Ostra";
  ts[2].agent_id = "agt_ostra@other";  // another scope
  ts[2].agent = "ostra";
  ts[3].agent = "ostra";  // a name key
  ts[4].agent_id = "agt_kelp";
  ts[4].agent = "kelp";
  // Only position 1 qualifies: same id, no scope. Sharing the name is not enough, as position 3
  // shows, and an id without a scope has no earlier threads.
  EXPECT_EQ(EarlierThreads(ts, "agt_ostra@main"), std::vector<size_t>{1});
  EXPECT_TRUE(EarlierThreads(ts, "agt_ostra").empty());
}

TEST(ThreadKeys, Paths) {
  Threads t{"/s/messages"};
  // An id key keeps its "@" in the path, although FileStem would drop that character.
  EXPECT_EQ(t.KeyPath("agt_ostra@"), "/s/messages/agents/agt_ostra@.jsonl");
  // Dropped characters are not replaced, so "a/b c" becomes "abc" and the slash cannot add a
  // folder level. When nothing is left, the path is empty.
  EXPECT_EQ(t.KeyPath("a/b c"), "/s/messages/agents/abc.jsonl");
  EXPECT_EQ(t.KeyPath("///"), "");
  EXPECT_EQ(t.KeyPath(std::string(128, 'x') + "yyy"),
            "/s/messages/agents/" + std::string(128, 'x') + ".jsonl");
  EXPECT_EQ(t.LegacyPath("old mission"), "/s/messages/oldmission.jsonl");
  EXPECT_EQ(Threads{}.KeyPath("agt_ostra@"), "");
  EXPECT_EQ(NewThreads("/s").Dir, "/s/messages");
  EXPECT_EQ(NewThreads("").Dir, "");
}

TEST(ThreadAppend, WritesOneLinePerEntryAndReadsBack) {
  TempDir dir;
  Threads t{dir.Sub("messages")};
  Entry e{.kind = "ask", .agent_id = "agt_ostra", .agent = "ostra", .id = "m1",
          .at = FromUnix(1700000000)};
  e.ask = AskEntry{.from = "owner", .mode = "ask", .text = "hi", .channel = "socket"};
  ASSERT_TRUE(t.Append(e));
  ASSERT_TRUE(t.Append({.kind = "read", .agent_id = "agt_ostra", .at = FromUnix(1700000001)}));
  std::string file = dir.Sub("messages/agents/agt_ostra@.jsonl");
  std::string text = ReadFile(file);
  // Empty refs, mission and from_mode are left out, but the empty recipient is still written,
  // because "to" carries no omit flag.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"kind":"ask","agent_id":"agt_ostra","agent":"ostra","id":"m1",)"
            R"("at":"2023-11-14T22:13:20Z","ask":{"from":"owner","mode":"ask","text":"hi",)"
            R"("to":{"session":""},)"
            R"("channel":"socket"}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The test made neither the folder nor the file, so these modes come from the first Append.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("messages/agents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = t.Read("agt_ostra@");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0], e);
  EXPECT_EQ(r->entries[1].kind, "read");
  EXPECT_EQ(r->unread, 0);
  EXPECT_EQ(t.Agents(), std::vector<std::string>{"agt_ostra@"});
}

TEST(ThreadAppend, Refusals) {
  TempDir dir;
  Threads t{dir.Sub("messages")};
  // One byte over the limit: 4 + 218 = 222.
  std::string long_id = "agt_" + std::string(218, 'a');
  struct Case {
    Entry e;
    std::string want;
  } cases[] = {
      {{.kind = "ask"}, "a thread belongs to an agent, and this message names none"},
      {{.kind = "ask", .agent_id = "agt_Bad"}, "agent \"agt_Bad\" has no name a file can be called"},
      {{.kind = "ask", .agent = "///"}, "agent \"///\" has no name a file can be called"},
      {{.kind = "ask", .mission = "..."}, "mission \"...\" has no name a file can be called"},
      {{.kind = "ask", .agent_id = long_id},
       "agent \"" + long_id + "\" is 222 bytes, longer than the 221 a conversation file can be "
                              "named by"},
  };
  for (const auto& c : cases) {
    Status s = t.Append(c.e);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
  // A caller can recognise this refusal by its type and get the id back without parsing the text.
  Status s = t.Append({.kind = "ask", .agent_id = long_id});
  ASSERT_NE(As<IDTooLongError>(s.error()), nullptr);
  EXPECT_EQ(As<IDTooLongError>(s.error())->ID, long_id);
  EXPECT_TRUE(Is(t.Append({.kind = "ask"}).error(), kErrNoAgent));
  EXPECT_EQ(Threads{}.Append({.kind = "ask", .agent = "x"}).error().text(),
            "no state directory, so there is nowhere to keep this thread");

  // A mission-only entry lands in the legacy file.
  ASSERT_TRUE(t.Append({.kind = "read", .mission = "m-1"}));
  EXPECT_EQ(t.ReadLegacy("m-1")->entries.size(), 1u);
}

TEST(ThreadRead, ToleratesTornTailBadLinesAndBlanks) {
  TempDir dir;
  std::string good = R"({"kind":"read","agent":"ostra","at":"2024-01-01T00:00:00Z"})";
  std::string bad = "{not json}\n";
  WriteFile(dir.Sub("t.jsonl"), good + "\n\n   \n" + bad + good + "\n" + "{\"kind\":\"read");
  auto r = ReadPath(dir.Sub("t.jsonl"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 2u);
  // Blank lines count for nothing. The bad line is 11 bytes with its newline and the torn tail is
  // 13, so 24 bytes are unread.
  EXPECT_EQ(r->unread, 13 + static_cast<int64_t>(bad.size()));

  // A thread with no file yet reads as empty rather than as a failure.
  auto missing = ReadPath(dir.Sub("none.jsonl"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());
  EXPECT_EQ(missing->unread, 0);
}

// Children append while the parent keeps renaming a copy over the file, as
// migration does under the lock: every line must survive whole.
TEST(ThreadAppend, ForkedWritersSurviveReplacement) {
  TempDir dir;
  Threads t{dir.Sub("messages")};
  const std::string file = t.KeyPath("agt_ostra@");
  constexpr int kChildren = 4, kLines = 60;
  // Makes sure the file exists before the parent opens it with O_RDONLY, which would not create
  // it.
  ASSERT_TRUE(t.Append({.kind = "read", .agent_id = "agt_ostra", .id = "seed"}));
  // Each child stops halfway until the first replacement is done (or the
  // parent gives up and closes the pipe), so on any machine the file is
  // replaced while every writer still has lines to write.
  int halfway[2];
  ASSERT_EQ(::pipe(halfway), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; c++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(halfway[1]);
      for (int i = 0; i < kLines; i++) {
        if (i == kLines / 2) {
          char b;
          // Gives 1 for a byte from the parent, or 0 once no process holds the write end. That is
          // why each child first closes its own copy: otherwise it would keep itself waiting.
          while (::read(halfway[0], &b, 1) < 0 && errno == EINTR) {
          }
        }
        Entry e{.kind = "ask", .agent_id = "agt_ostra",
                .id = std::to_string(c) + "-" + std::to_string(i), .at = FromUnix(1)};
        // The length depends on i, from 200 for the first line to 259 for the last, so a cut or
        // mixed line fails the text check at the end.
        e.ask = AskEntry{.text = std::string(200 + i, 'x')};
        // An assertion failing in a forked child would not reach the parent's test result, so a
        // child reports by its exit status, which all_done checks.
        if (Status s = t.Append(e); !s) {
          std::fprintf(stderr, "child append: %s\n", s.error().text().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(halfway[0]);
  // Closes the write end on every return, failed assertions included, so that children waiting
  // halfway are released.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } release{halfway[1]};
  // Replace the file with a copy of itself, under its lock, until the children
  // finish. Each replacement waits until every running child has landed a
  // line since the last one: a writer is then beaten at most once per line,
  // as beside a real migration, instead of starved by a replacer that never
  // lets go.
  int replaced = 0;
  std::vector<size_t> landed_at_last(kChildren, 0);
  // Counts whole lines per child, taking the child's number from the id: "2-17" adds one to slot
  // 2.
  auto landed = [&] {
    std::vector<size_t> n(kChildren, 0);
    auto r = ReadPath(file);
    if (r)
      for (const Entry& e : r->entries)
        if (e.id != "seed") n[std::stoul(e.id.substr(0, e.id.find('-')))]++;
    return n;
  };
  // Finished children are skipped: they land no more lines, and waiting for one would stall the
  // loop.
  auto everyone_moved = [&](const std::vector<size_t>& now) {
    for (int c = 0; c < kChildren; c++)
      if (kids[c] != 0 && now[c] <= landed_at_last[c]) return false;
    return true;
  };
  // Reaps without blocking and sets a finished child's pid to 0, the mark that everyone_moved
  // looks for.
  auto all_done = [&] {
    for (pid_t& k : kids) {
      if (k == 0) continue;
      int st = 0;
      if (::waitpid(k, &st, WNOHANG) == k) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        k = 0;
      }
    }
    for (pid_t k : kids)
      if (k != 0) return false;
    return true;
  };
  while (!all_done()) {
    std::vector<size_t> now = landed();
    if (!everyone_moved(now)) {
      ::usleep(200);
      continue;
    }
    // The lock is held across both the copy and the rename. Without it, a line appended between
    // the two would go to the old file and be lost.
    Status s = WithCurrentFile(file, "replace it", [&](int) -> Status {
      std::string tmp = file + ".tmp";
      WriteFile(tmp, ReadFile(file));
      if (::rename(tmp.c_str(), file.c_str()) != 0) return Fail(Code::kInternal, "rename");
      replaced++;
      return Ok();
    }, O_RDONLY);
    ASSERT_TRUE(s) << s.error().text();
    landed_at_last = landed();
    if (replaced == 1) {
      // One byte for each child, as each reads exactly one.
      const std::string go(kChildren, 'g');
      ASSERT_EQ(::write(halfway[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    }
  }
  EXPECT_GT(replaced, 0);
  auto r = ReadPath(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unread, 0);
  std::set<std::string> ids;
  for (const Entry& e : r->entries) {
    if (e.id == "seed") continue;
    ASSERT_TRUE(e.ask);
    size_t i = std::stoul(e.id.substr(e.id.find('-') + 1));
    EXPECT_EQ(e.ask->text, std::string(200 + i, 'x'));
    ids.insert(e.id);
  }
  // Lost lines show up here: 4 children with 60 lines each must leave 240 distinct ids.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kChildren * kLines));
}

TEST(ThreadLock, WithLockRunsActionAndKeepsLockFile) {
  TempDir dir;
  // The ops folder does not exist yet, so WithLock has to create it as well as the lock file.
  std::string lock = dir.Sub("ops/operations.jsonl.lock");
  int ran = 0;
  ASSERT_TRUE(WithLock(lock, [&]() -> Status {
    ran++;
    return Ok();
  }));
  EXPECT_EQ(ran, 1);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The action's own error comes back, and the lock file left by the first call does not stop the
  // second.
  EXPECT_EQ(WithLock(lock, [] { return Status(Fail(Code::kInternal, "boom")); }).error().text(),
            "boom");
}

}  // namespace
}  // namespace kesh::messaging
