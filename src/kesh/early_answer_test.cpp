#include "kesh/early_answer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kesh::cli {
namespace {

struct EarlyPipe {
  int r = -1, w = -1;
  EarlyPipe() {
    int p[2];
    if (::pipe(p) == 0) r = p[0], w = p[1];
  }
  ~EarlyPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// The test plays the caller: it starts a process that splits, learns the
// child's id, and (as the subreaper) reaps the child once the first process
// has ended. The child runs body with a pipe it may block on until the test
// writes to it, and a pipe it reports on.
struct EarlySplit {
  pid_t first = -1;
  pid_t child = -1;
  EarlyPipe go, report;

  explicit EarlySplit(const std::function<int(EarlySplit&)>& body) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    EarlyPipe ids;
    first = ::fork();
    if (first == 0) {
      SplitAtTheAnswer();
      // A child nothing ends, should the split fail to end it, still ends.
      ::alarm(30);
      const pid_t me = ::getpid();
      (void)!::write(ids.w, &me, sizeof me);
      ::_exit(body(*this));
    }
    if (::read(ids.r, &child, sizeof child) != sizeof child) child = -1;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
  }
  // Blocks the child until the test writes to go.
  static void Hold(EarlySplit& s) {
    char c;
    (void)!::read(s.go.r, &c, 1);
  }
};

TEST(EarlyAnswer, TheFirstProcessEndsWithTheWordWhileTheChildWorksOn) {
  EarlySplit s([](EarlySplit& me) {
    ReleaseTheCaller(3);
    EarlySplit::Hold(me);
    (void)!::write(me.report.w, "done", 4);
    return 0;
  });
  ASSERT_GT(s.child, 0);
  ASSERT_NE(s.child, s.first);
  // The child is still held: the first process ended with the word alone.
  const int first = EarlySplit::Wait(s.first);
  ASSERT_TRUE(WIFEXITED(first));
  EXPECT_EQ(WEXITSTATUS(first), 3);
  // Nor did its end take the child with it.
  ASSERT_EQ(::write(s.go.w, "g", 1), 1);
  char got[4];
  ASSERT_EQ(::read(s.report.r, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "done");
  const int child = EarlySplit::Wait(s.child);
  ASSERT_TRUE(WIFEXITED(child));
  EXPECT_EQ(WEXITSTATUS(child), 0);
}

TEST(EarlyAnswer, WithoutAWordTheFirstProcessEndsAsTheChildDid) {
  struct Case {
    const char* name;
    std::function<int(EarlySplit&)> body;
    bool signaled;
    int value;  // the exit code, or the signal
  };
  const Case cases[] = {
      {"an exit", [](EarlySplit&) { return 7; }, false, 7},
      {"an exit after a second word", [](EarlySplit&) {
         ReleaseTheCaller(0);
         ReleaseTheCaller(9);
         return 5;
       }, false, 0},
      {"a signal", [](EarlySplit&) {
         ::kill(::getpid(), SIGKILL);
         return 0;
       }, true, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlySplit s(c.body);
    const int first = EarlySplit::Wait(s.first);
    if (c.signaled) {
      ASSERT_TRUE(WIFSIGNALED(first));
      EXPECT_EQ(WTERMSIG(first), c.value);
    } else {
      ASSERT_TRUE(WIFEXITED(first));
      EXPECT_EQ(WEXITSTATUS(first), c.value);
    }
    EarlySplit::Wait(s.child);
  }
}

TEST(EarlyAnswer, TheChildEndsWithAFirstProcessKilledBeforeTheWord) {
  EarlySplit s([](EarlySplit& me) {
    EarlySplit::Hold(me);
    return 0;
  });
  ASSERT_GT(s.child, 0);
  ASSERT_EQ(::kill(s.first, SIGKILL), 0);
  const int first = EarlySplit::Wait(s.first);
  ASSERT_TRUE(WIFSIGNALED(first));
  EXPECT_EQ(WTERMSIG(first), SIGKILL);
  const int child = EarlySplit::Wait(s.child);
  ASSERT_TRUE(WIFSIGNALED(child));
  EXPECT_EQ(WTERMSIG(child), SIGTERM);
}

}  // namespace
}  // namespace kesh::cli
