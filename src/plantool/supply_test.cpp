// What a handoff is supplied with, checked against real checkouts of the
// plan's repository (a main checkout and a linked worktree), another
// repository, a folder of none, and links out of the checkout and into its
// git folder; the link test; the freed-task clauses of a plan's view.
#include "plantool/supply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::plantool::supply_test {
namespace {

// The id of the repository the plan belongs to. It has to match the origin that Checkouts gives to
// ledger, and the expected refusals use its short name, so all three change together.
constexpr const char* kRepo = "remote:github.com/acme/ledger";

// ledger (origin acme/ledger) with docs/design.md committed, its linked
// worktree, the repository "other", a folder of no repository, and in
// ledger a link out of it and a link to its git folder.
struct Checkouts {
  testing::TempDir dir;
  std::string top, worktree, other, plain;
  Checkouts() {
    top = dir.Sub("ledger");
    testing::InitRepo(top);
    testing::Git(top, {"remote", "add", "origin", "https://github.com/acme/ledger.git"});
    testing::WriteFile(top + "/docs/design.md", "the design\n");
    testing::Git(top, {"add", "docs/design.md"});
    // The commit has to come before the worktree is added: a worktree checks out committed files,
    // and some cases look for docs/design.md there.
    testing::Git(top, {"commit", "-q", "-m", "design"});
    worktree = dir.Sub("ledger-wt");
    testing::Git(top, {"worktree", "add", "-q", worktree});
    other = dir.Sub("other");
    testing::InitRepo(other);
    testing::Git(other, {"remote", "add", "origin", "https://github.com/acme/other.git"});
    // Written but not committed, which is enough: supplyRef asks the file system, not git, whether
    // a path exists.
    testing::WriteFile(other + "/notes.md", "x\n");
    plain = dir.Sub("plain");
    testing::WriteFile(plain + "/memo.md", "x\n");
    // The target exists, so out/memo.md passes the existence test and is refused only once the
    // link is resolved.
    std::filesystem::create_symlink(plain, top + "/out");
    // The name gitlink is no ".git" element, so only the resolved path shows where it leads.
    std::filesystem::create_symlink(top + "/.git", top + "/gitlink");
  }
};

TEST(SupplyRef, PathsAndLinksAgainstThePlansRepository) {
  Checkouts c;
  // Refusals that print the checkout's top show its resolved path, and the temporary folder may
  // itself lie behind a link. Refusals that repeat what was typed are built from c.top unchanged.
  const std::string top = std::filesystem::canonical(c.top).string();
  struct Case {
    std::string name;
    std::string cwd;
    std::string ref;
    std::string stored;   // empty: refused
    std::string refusal;  // empty: stored
  };
  const std::string neither = " nor a link (a link starts with http:// or https://).";
  const Case cases[] = {
      {"a path in the checkout", c.top, "docs/design.md", "docs/design.md", ""},
      {"from a folder inside it", c.top + "/docs", " design.md ", "docs/design.md", ""},
      {"the checkout's top", c.top, ".", ".", ""},
      {"an absolute path from no checkout", c.plain, c.top + "/docs/design.md", "docs/design.md", ""},
      {"an absolute path in the linked worktree", c.plain, c.worktree + "/docs/design.md", "docs/design.md", ""},
      {"the worktree's top", c.plain, c.worktree, ".", ""},
      {"a relative path in the worktree", c.worktree, "docs", "docs", ""},
      {"a link in capitals, unchanged", c.plain, " HTTPS://Example.com/doc ", "HTTPS://Example.com/doc", ""},
      {"a link with a user", c.plain, "https://me@host.example/x", "https://me@host.example/x", ""},
      {"nothing", c.top, "  ", "", "a handoff is supplied as a link or a path — none was given."},
      {"a link with a line break", c.top, "https://exa\nmple.com/d", "",
       "not a link: \"https://exa\\nmple.com/d\" — a link names its host and is written on one line."},
      {"a link with no host", c.top, "https:///d", "",
       "not a link: \"https:///d\" — a link names its host and is written on one line."},
      {"a link with a user and no host", c.top, "http://me@/d", "",
       "not a link: \"http://me@/d\" — a link names its host and is written on one line."},
      {"into .git", c.top, ".git/config", "", ".git/config is inside git's own folder, not the repository."},
      {"into .git through a link", c.top, "gitlink/config", "",
       "gitlink/config is inside git's own folder, not the repository."},
      {"an absolute path into .git", c.plain, c.top + "/.git/HEAD", "",
       c.top + "/.git/HEAD is inside git's own folder, not the repository."},
      {"an absolute link into .git", c.plain, c.top + "/gitlink", "",
       c.top + "/gitlink is inside git's own folder, not the repository."},
      {"a link pointing out", c.top, "out/memo.md", "",
       "out/memo.md is outside ledger (" + top + ") — supply a path inside the repository, or a link."},
      {"climbing out", c.top, "../plain", "",
       "../plain is outside ledger (" + top + ") — supply a path inside the repository, or a link."},
      {"a relative path from no checkout", c.plain, "memo.md", "",
       "this directory is no checkout, and P-1 belongs to ledger — run this from a checkout of ledger, or supply a "
       "link."},
      {"a relative path from another repository", c.other, "notes.md", "",
       "this directory is a checkout of other, and P-1 belongs to ledger."},
      {"an absolute path in another repository", c.top, c.other + "/notes.md", "",
       c.other + "/notes.md is inside a checkout of other, and P-1 belongs to ledger — drop a folder from inside the "
                 "repository, or supply a link."},
      {"an absolute path in no repository", c.top, c.plain + "/memo.md", "",
       c.plain + "/memo.md is not inside a checkout of ledger — drop a folder from inside the repository, or supply "
                 "a link."},
      {"an absolute path that is not there", c.top, c.dir.Sub("gone/away/x"), "", c.dir.Sub("gone/away/x") + " does not exist."},
      {"another scheme", c.top, "ftp://host/x", "", "ftp://host/x is neither a folder in ledger" + neither},
      {"a missing file in a folder that is there", c.top, "docs/missing.md", "",
       "docs/missing.md does not exist under ledger (" + top + ")."},
      {"a missing absolute file", c.plain, c.top + "/docs/missing.md", "",
       c.top + "/docs/missing.md does not exist under ledger (" + top + ")."},
  };
  for (const Case& k : cases) {
    // Names the row in a failure, since all rows share the two checks below.
    SCOPED_TRACE(k.name);
    // The working folder is an argument, so no row has to change the directory of the process.
    const suppliedRef got = supplyRef(Context::Background(), k.cwd, k.ref, "P-1", kRepo);
    // Both fields are compared in each row, so a refusal that also returned a reference would
    // fail.
    EXPECT_EQ(got.refusal, k.refusal);
    EXPECT_EQ(got.ref, k.stored);
  }
}

TEST(SupplyRef, IsLinkAndInGitDir) {
  struct LinkCase {
    std::string text;
    bool link;
  };
  const LinkCase links[] = {
      {"https://example.com", true},     {"https://example.com/a?b#c", true}, {"ftp://h/x", true},
      {"https://u:p@host/x", true},      {"https://", false},                 {"https://?q", false},
      {"https://u@", false},             {"example.com/x", false},            {"https://a.b/\tx", false},
      {"https://a.b/\u0085x", false},    {"https://a.b/é", true},
  };
  for (const LinkCase& c : links) EXPECT_EQ(isLink(c.text), c.link) << c.text;
  struct GitCase {
    std::string path;
    bool in;
  };
  // Cleaning happens before the comparison: /r/.git/x/.. ends as /r/.git and matches, while
  // a/b/../.gitx ends as a/.gitx, which only begins like git's folder.
  const GitCase gits[] = {{".git", true},       {"a/.git/b", true},  {"a/./.git", true}, {"/r/.git/x/..", true},
                          {".github/x", false}, {"a.git/b", false},  {".", false},       {"a/b/../.gitx", false}};
  for (const GitCase& c : gits) EXPECT_EQ(inGitDir(c.path), c.in) << c.path;
}

// Builds a task step whose readiness is driven by the state of its task. Fields not set here keep
// their defaults.
work::StepView TaskStep(const std::string& key, const std::string& lane, const std::string& task,
                        const std::string& state, std::vector<std::string> after) {
  work::StepView s;
  s.Step.Plan = "P-1";
  s.Step.Key = key;
  s.Step.Kind = "task";
  s.Step.Lane = lane;
  s.Step.After = std::move(after);
  s.ID = "P-1/" + key;
  auto t = std::make_shared<work::Task>();
  t->ID = task;
  t->State = state;
  s.Task = t;
  return s;
}

TEST(FreedText, ReadyTasksAfterTheKeyInPlanOrder) {
  work::PlanView v;
  // For "review", T-4 and T-5 are ready and come after it, T-6 and T-8 come after it but are not
  // ready, and T-7 is ready but waits on x alone.
  v.Steps = {TaskStep("a", "fenlow", "T-4", "ready", {"review"}), TaskStep("b", "", "T-5", "ready", {"x", "review"}),
             TaskStep("c", "scribe", "T-6", "blocked", {"review"}), TaskStep("d", "scribe", "T-7", "ready", {"x"}),
             TaskStep("e", "scribe", "T-8", "active", {"review"})};
  // T-5 names review second, so the whole After list has to be searched, and its empty lane reads
  // as "nobody yet".
  EXPECT_EQ(freedText("review", v), ", and T-4 is ready for fenlow, and T-5 is ready for nobody yet");
  // T-5 also comes after x and so appears in both answers.
  EXPECT_EQ(freedText("x", v), ", and T-5 is ready for nobody yet, and T-7 is ready for scribe");
  // With no match the result is empty, not a dangling ", and ".
  EXPECT_EQ(freedText("none", v), "");
}

}  // namespace
}  // namespace kesh::plantool::supply_test
