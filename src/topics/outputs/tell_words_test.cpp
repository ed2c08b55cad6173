/*
 * Pins the exact wording of the tells, since a session acts on the text itself. One test compares
 * a whole message byte for byte, a table then checks fragments for each relation, state and host,
 * and the last test covers the task line alone. WordsChange supplies the transitions, fixed at one
 * moment so the expected times stay constant.
 */
#include "topics/outputs/tell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::topics::outputs {
namespace {

constexpr const char* kWordsPR = "https://github.com/octo/app/pull/42";

// An open pull request moves to the given state; leaving sha empty produces a tell without the "
// as ..." part.
kesh::outputs::PRTransition WordsChange(std::string to, std::string sha = "") {
  kesh::outputs::PRTransition t;
  t.From = "open";
  t.To = std::move(to);
  t.At = FromUnix(1'767'366'240);  // 2026-01-02 15:04 UTC
  t.SHA = std::move(sha);
  return t;
}

// The only full comparison, so it alone guards the order of the parts and the blank line before
// the reminder. It also shows the SHA cut to seven characters: 1a2b3c4d5e is printed as 1a2b3c4.
TEST(PRTransitionAsk, TheMergeToItsOpenerByteForByte) {
  const std::string got = prTransitionAsk(kWordsPR, {{.ID = "T-5", .Title = "Fix login"}}, kRelOpener, "", nullptr,
                                          WordsChange("merged", "1a2b3c4d5e"));
  EXPECT_EQ(got,
            "Pull request #42 (https://github.com/octo/app/pull/42), which this session opened, was merged at "
            "2026-01-02 15:04 UTC as 1a2b3c4. Kesh saw this on GitHub itself; nobody relayed it.\n"
            "It is named on T-5 (Fix login).\n"
            "\n"
            "If your instructions have post-merge steps — ending the task, a lesson, a worktree, a screenshot — "
            "this is the time to do them.");
}

// Each case lists fragments that must appear and fragments that must not, so a wording change
// elsewhere in the message fails only the cases that quote it.
TEST(PRTransitionAsk, WordingByRelationStateAndHost) {
  const coordinatorTie toMain{.plan = "P-3"};
  const coordinatorTie fromBranch{.plan = "P-3", .branch = "feat/x"};
  struct Case {
    const char* name;
    std::string url;
    int rel;
    const coordinatorTie* tie;
    kesh::outputs::PRTransition t;
    std::vector<std::string> has, hasNot;
  };
  // The first case has no pull request number in its URL and no SHA, so it forbids both "Pull
  // request #" and " as ". The "abc" of the holder case shows that a SHA shorter than seven
  // characters is printed whole.
  const std::vector<Case> cases = {
      {"no number", "https://forge.example/octo/app/merge_requests", kRelOpener, nullptr, WordsChange("merged"),
       {"Pull request https://forge.example/octo/app/merge_requests, which this session opened, was merged at "
        "2026-01-02 15:04 UTC. Kesh saw this on the forge itself; nobody relayed it."},
       {" as ", "Pull request #"}},
      {"holder", kWordsPR, kRelHolder, nullptr, WordsChange("merged", "abc"),
       {"(https://github.com/octo/app/pull/42), which is named on work this session holds, was merged at "
        "2026-01-02 15:04 UTC as abc."},
       {}},
      {"coordinator to main", kWordsPR, kRelCoordinator, &toMain, WordsChange("merged"),
       {"Pull request #42 (https://github.com/octo/app/pull/42), plan P-3's pull request to main — the plan this "
        "session coordinates — was merged"},
       {}},
      {"coordinator from branch", kWordsPR, kRelCoordinator, &fromBranch, WordsChange("merged"),
       {"plan P-3's pull request from its branch feat/x — the plan this session coordinates — "}, {}},
      {"reopened", kWordsPR, kRelOpener, nullptr, WordsChange("open"),
       {"was reopened at 2026-01-02 15:04 UTC. Kesh saw this on GitHub itself; nobody relayed it."},
       {"post-merge", "\n"}},
      {"closed", kWordsPR, kRelOpener, nullptr, WordsChange("closed"),
       {"was closed without merging at 2026-01-02 15:04 UTC.", "\n\nIf your instructions have post-merge steps"},
       {}},
      {"branch", kWordsPR, kRelBranch, nullptr, WordsChange("merged"),
       {"Pull request #42 (https://github.com/octo/app/pull/42) was merged",
        "\nKesh did not watch this pull request being opened. Its branch, builder/fix, starts with your agent's "
        "name, so you may have opened it — act only if it is yours.",
        "\n\nIf it is yours and your instructions have post-merge steps — "},
       {}},
  };
  // No tasks are passed, which lets the reopened case demand that its text holds no newline at
  // all. The branch name is passed to each case, but only the branch relation prints it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = prTransitionAsk(c.url, {}, c.rel, "builder/fix", c.tie, c.t);
    for (const std::string& s : c.has) EXPECT_NE(got.find(s), std::string::npos) << got;
    for (const std::string& s : c.hasNot) EXPECT_EQ(got.find(s), std::string::npos) << got;
  }
}

// A title of blanks counts as no title, and " Docs " is trimmed before it goes in brackets. One
// task and three tasks cover both ways the line is joined.
TEST(NamedOnLine, NamesEachTaskWithItsTitle) {
  EXPECT_EQ(namedOnLine({}), "");
  EXPECT_EQ(namedOnLine({{.ID = "T-1", .Title = "  "}}), "It is named on T-1.");
  EXPECT_EQ(namedOnLine({{.ID = "T-1"}, {.ID = "T-2", .Title = " Docs "}, {.ID = "T-3"}}),
            "It is named on T-1, T-2 (Docs) and T-3.");
}

}  // namespace
}  // namespace kesh::topics::outputs
