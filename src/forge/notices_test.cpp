/*
 * Exercises the notice operations on plain in-memory sets and then the file store on a temporary
 * folder. Time is always an argument, so expiry, spent keys and reservations are reached by
 * passing a later now instead of waiting. The store tests judge the result from outside, through
 * stat, the raw bytes and a fresh Read, and the last one forks to put two processes on the same
 * lock.
 */
#include "forge/notices.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "outputs/state/state_ops.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

const Time kNow = FromCivil(2026, 3, 10, 12, 0, 0);
const std::string kPR = "https://github.com/octo/app/pull/5";

// Kind, Number and Created stay empty on purpose: the holding test below checks that HoldNotice
// fills them, with "pr_state", the 5 taken from the URL, and now.
HeldNotice StateNotice(std::string agent, std::string to, Time at) {
  HeldNotice n;
  n.AgentID = std::move(agent);
  n.URL = kPR;
  n.To = std::move(to);
  n.At = at;
  n.Seen = at;
  return n;
}

TEST(HeldNotices, LinesTellWhatHappened) {
  HeldNotice answer;
  answer.AgentID = "a1";
  answer.Kind = "answer";
  answer.QuestionID = 7;
  answer.Subject = "T-12";
  EXPECT_EQ(NoticeLine("builder", answer),
            "Since builder last ran: a question on T-12 was answered. Act only if it is yours.");
  // Once Text is set it replaces the subject sentence. It is trimmed and its first letter lowered,
  // because it continues a line after a colon.
  answer.Text = "  Yes, ship it.  ";
  EXPECT_EQ(NoticeLine("builder", answer), "Since builder last ran: yes, ship it.");

  HeldNotice merged = StateNotice("a1", "merged", FromCivil(2026, 3, 9, 8, 5, 0));
  merged.Number = "5";
  // The blanks around the SHA go first, then it is cut to seven characters, giving 0123456.
  merged.SHA = " 0123456789abcdef ";
  EXPECT_EQ(NoticeLine("builder", merged),
            "Since builder last ran: pull request #5 (" + kPR +
                ") was merged at 2026-03-09 08:05 UTC as 0123456. If your instructions have post-merge steps, they "
                "are still owed.");

  HeldNotice conflict;
  conflict.AgentID = "a1";
  conflict.Kind = "pr_merge_conflict";
  conflict.URL = kPR;
  conflict.SHA = std::string(40, 'c');
  // The session id is cut to eight characters, sess-abc, and the opening date is shown as day and
  // month without a year. With Number empty the line has no "#" part.
  conflict.OpenedBySession = "sess-abcdef123";
  conflict.OpenedAt = FromCivil(2026, 3, 4, 23, 30, 0);
  EXPECT_EQ(NoticeLine("builder", conflict),
            "Since builder last ran: pull request " + kPR +
                ", opened by session sess-abc on 4 Mar, can't be merged: GitHub says it conflicts with the branch it "
                "merges into, at commit ccccccc. To fix it, bring the branch up to date with the branch it merges "
                "into, resolve the conflicting files, run your checks, and push.");
  // A blank SHA leaves out the whole "at commit" clause.
  EXPECT_EQ(MergeConflictWords("  "), "GitHub says it conflicts with the branch it merges into.");
  EXPECT_EQ(NoticeLines("b", {answer, answer}), "Since b last ran: yes, ship it.\nSince b last ran: yes, ship it.");
}

TEST(HeldNotices, HoldingReplacingSpendingAndPruning) {
  Notices set;
  HoldNotice(set, StateNotice("a1", "closed", kNow - kHour), kNow);
  HoldNotice(set, StateNotice("a1", "closed", kNow - kHour), kNow);
  ASSERT_EQ(set.Held.size(), 1u);
  EXPECT_EQ(set.Held[0].Kind, "pr_state");
  EXPECT_EQ(set.Held[0].Number, "5");
  EXPECT_EQ(set.Held[0].Created, kNow);
  HoldNotice(set, StateNotice("a1", "open", kNow - 30 * kMinute), kNow);  // newer: replaces in place
  ASSERT_EQ(set.Held.size(), 1u);
  EXPECT_EQ(set.Held[0].To, "open");
  // Dated two hours back while the held one is 30 minutes old, so a late report cannot undo newer
  // news.
  HoldNotice(set, StateNotice("a1", "merged", kNow - 2 * kHour), kNow);  // older: ignored
  EXPECT_EQ(set.Held[0].To, "open");
  // A notice without an agent has nobody to be told to and is not held.
  HoldNotice(set, HeldNotice{.AgentID = "", .URL = kPR}, kNow);
  HoldNotice(set, HeldNotice{.AgentID = "a1", .Kind = "answer"}, kNow);  // no question id
  EXPECT_EQ(set.Held.size(), 1u);

  // A spent key blocks holding for 14 days.
  const HeldNotice again = StateNotice("a2", "merged", kNow - kHour);
  Notices spent;
  spent.Spent.push_back({NoticeKey(again), kNow});
  HoldNotice(spent, again, kNow + 13 * 24 * kHour);
  EXPECT_TRUE(spent.Held.empty());
  // The notice carries no Created, so it is stamped with this late now and does not count as
  // expired the moment it is held.
  HoldNotice(spent, again, kNow + 14 * 24 * kHour + kSecond);
  EXPECT_EQ(spent.Held.size(), 1u);
  EXPECT_TRUE(spent.Spent.empty());  // pruned once older than 14 days

  // Life: 14 days from created.
  HeldNotice n = StateNotice("a1", "open", kNow);
  n.Created = kNow;
  // The bound is inclusive: at exactly 14 days the notice still lives, and one tick later it is
  // expired.
  EXPECT_FALSE(NoticeExpired(n, kNow + 14 * 24 * kHour));
  EXPECT_TRUE(NoticeExpired(n, kNow + 14 * 24 * kHour + Duration(1)));

  // 301 held: the oldest created goes.
  Notices many;
  for (int i = 0; i < 301; ++i) {
    HeldNotice h = StateNotice("a" + std::to_string(i), "open", kNow);
    // Entry 150 is created 2 h - 150 s = 1 h 57 min 30 s before kNow, the others between 60 and 55
    // minutes before. The oldest sits in the middle of the list, so dropping by position instead
    // of by age would fail.
    h.Created = kNow - Duration(i == 150 ? 2 * kHour : kHour) + i * kSecond;
    many.Held.push_back(h);
  }
  PruneNotices(many, kNow);
  ASSERT_EQ(many.Held.size(), 300u);
  for (const HeldNotice& h : many.Held) EXPECT_NE(h.AgentID, "a150");
  std::string key = NoticeKey(StateNotice("x", "open", FromUnix(1, 500)));
  // The explicit lengths keep the NUL bytes: "\0open\0" is 1 + 4 + 1 = 6 characters, and without
  // the 6 the string would end at its first NUL and be empty.
  EXPECT_EQ(key, std::string("x\0", 2) + kPR + std::string("\0open\0", 6) + "1970-01-01T00:00:01.0000005Z");
}

TEST(HeldNotices, WhoIsDueAndReservations) {
  HeldNotice n = StateNotice("a1", "merged", kNow - kHour);
  n.Created = kNow - kHour;
  // Three separate marks of the opener: a session id, a native id in Openers, and a start time.
  // The checks below trip them one at a time.
  n.OpenedBySession = "s-open";
  n.Openers = {{"", "native-2"}};
  n.OpenerStarted = kNow - 2 * kHour;
  const NoticeSession later{"a1", "s-new", "n-new", kNow - kMinute};
  EXPECT_TRUE(NoticeFor(n, later, kNow));
  EXPECT_FALSE(NoticeFor(n, {"", "s-new", "n-new", kNow - kMinute}, kNow));
  EXPECT_FALSE(NoticeFor(n, {"a1", "s-open", "", kNow - kMinute}, kNow));
  EXPECT_FALSE(NoticeFor(n, {"a1", "s-x", "native-2", kNow - kMinute}, kNow));
  // Neither id matches here. Starting at the very moment the opener started is enough to be left
  // out.
  EXPECT_FALSE(NoticeFor(n, {"a1", "s-x", "", n.OpenerStarted}, kNow));

  Notices set;
  set.Held.push_back(n);
  std::vector<HeldNotice> reserved =
      ReserveNotices(set, [&](const HeldNotice& h) { return NoticeFor(h, later, kNow); }, "s-new", kNow);
  ASSERT_EQ(reserved.size(), 1u);
  // A reservation hides the notice for five minutes: still hidden at four, due again at exactly
  // five.
  EXPECT_FALSE(HasFor(set, later, kNow + 4 * kMinute));
  EXPECT_TRUE(HasFor(set, later, kNow + 5 * kMinute));
  // Only the session that holds the reservation can release it; its release also records that
  // session in Refused.
  ReleaseNotices(set, reserved, "someone-else");
  EXPECT_EQ(set.Held[0].ReservedBy, "s-new");
  ReleaseNotices(set, reserved, "s-new");
  EXPECT_EQ(set.Held[0].ReservedBy, "");
  EXPECT_EQ(set.Held[0].Refused, std::vector<std::string>{"s-new"});

  // s-new is in Refused by now, yet it can still take the notice. Taking removes it from Held and
  // spends its key.
  std::vector<HeldNotice> taken = TakeNotices(set, later, kNow);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(set.Held.empty());
  EXPECT_TRUE(TakeNotices(set, later, kNow).empty());
  ASSERT_EQ(set.Spent.size(), 1u);
  // One day later the notice itself would still be within its 14 days, so it is the spent key that
  // keeps it out.
  HoldNotice(set, n, kNow + 24 * kHour);
  EXPECT_TRUE(set.Held.empty());  // spent: not held again

  // Held is assigned directly, which goes past the spent check in HoldNotice.
  set.Held = {n, StateNotice("a1", "closed", kNow)};
  set.Held[1].URL = "https://github.com/octo/app/pull/6";
  // The first notice was seen an hour before kNow and goes; the second has another URL and stays.
  DropOlderNotices(set, kPR, kNow);
  ASSERT_EQ(set.Held.size(), 1u);
  // The list handed in is the very vector being emptied, so FinishNotices has to cope with both
  // being the same object.
  FinishNotices(set, set.Held, kNow);
  EXPECT_TRUE(set.Held.empty());
  // One key comes from the take above, the other from this finish.
  EXPECT_EQ(set.Spent.size(), 2u);
}

TEST(NoticeStoreTest, UpdatesWriteTheFileAndAnUnchangedOneIsLeftAlone) {
  kesh::testing::TempDir tmp;
  const std::string dir = tmp.Sub("state/kesh");
  const NoticeStore store = NewNotices(dir);
  ASSERT_TRUE(store.Update(kNow, [](Notices& s) { HoldNotice(s, StateNotice("a1", "open", kNow), kNow); }));
  struct stat dst {};
  ASSERT_EQ(stat(dir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  struct stat before {};
  ASSERT_EQ(stat(store.path().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  Result<Notices> read = store.Read();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Held.size(), 1u);
  const auto [count, next] = store.CountAndNextExpiry(kNow);
  EXPECT_EQ(count, 1u);
  // The next expiry is the first instant at which NoticeExpired turns true, hence the one tick
  // beyond 14 days.
  EXPECT_EQ(next, kNow + 14 * 24 * kHour + Duration(1));

  ASSERT_TRUE(store.Update(kNow, [](Notices& s) { HoldNotice(s, StateNotice("a1", "open", kNow), kNow); }));
  struct stat after {};
  ASSERT_EQ(stat(store.path().c_str(), &after), 0);
  // An equal inode rules out a new file renamed into place, and the equal modification time rules
  // out a rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(NoticeStoreTest, AFileThatDoesNotDecodeIsKeptAside) {
  kesh::testing::TempDir tmp;
  const NoticeStore store = NewNotices(tmp.path());
  kesh::testing::WriteFile(store.path(), "{not json");
  // The note sink is global to the process; it is silenced here and pointed at stderr again on the
  // last line.
  StateNotes() = [](std::string_view) {};
  const Result<Notices> bad = store.Read();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().text(), store.path() + ": "));
  EXPECT_EQ(store.CountAndNextExpiry(kNow).first, 0u);
  ASSERT_TRUE(store.Update(kNow, [](Notices& s) { HoldNotice(s, StateNotice("a1", "open", kNow), kNow); }));
  EXPECT_EQ(kesh::testing::ReadFile(store.path() + ".corrupt"), "{not json");
  Result<Notices> now = store.Read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Held.size(), 1u);
  StateNotes() = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
}

TEST(NoticeStoreTest, TwoProcessesHoldingAtOnceLoseNothing) {
  kesh::testing::TempDir tmp;
  const NoticeStore store = NewNotices(tmp.path());
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < 100; ++i) {
        HeldNotice n = StateNotice("agent-" + std::to_string(k) + "-" + std::to_string(i), "open", kNow);
        // Failures are counted and sent back as the exit status, since a gtest failure recorded in
        // the child would not reach the parent.
        failures += store.Update(kNow, [&](Notices& s) { HoldNotice(s, n, kNow); }) ? 0 : 1;
      }
      // _exit ends the child without running destructors, so it does not remove the temporary
      // folder the other processes still use.
      _exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Result<Notices> all = store.Read();
  ASSERT_TRUE(all);
  // 2 x 100 different agents stay below the cap of 300, so a smaller count means a lost update and
  // not pruning.
  EXPECT_EQ(all->Held.size(), 200u);
}

}  // namespace
}  // namespace kesh::outputs
