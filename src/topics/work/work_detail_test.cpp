/*
 * Checks how a task's artifact references turn into openable links or stated refusals, using real
 * git worktrees in a temporary folder and plain strings for the text helpers. The fixture builds
 * one checkout with two linked worktrees, and Listed() turns it into the location set that
 * resolve() searches; detailResolver() derives such a set from a registry state instead.
 * resolveDetailArtifacts() gathers references from a task's question, refs, texts and paths and
 * judges them against the set, while attachMainOutput() picks one announced output. Reasons are
 * compared as exact strings, so rewording one in the code breaks these tests. The fixture needs
 * git and a POSIX-style shell, because set-up goes through std::system.
 */
#include "topics/work/work_detail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "registry/model.h"
#include "testing/temp_dir.h"

namespace kesh::topics::work {
namespace {

namespace wdtfs = std::filesystem;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;

// Passes an identity with -c so that commits work on a machine with no configured user. dir must
// hold no single quote, and callers quote the paths they put in args. A failed ASSERT returns from
// this helper only, so the caller carries on with its next step.
void WdGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  // The output of git is discarded, so the command text is the only clue a failure prints.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A repository on github.com with two linked worktrees, a file in one of
// them, a file in both, and a symbolic link out of the main checkout.
class WorkDetailRepo : public ::testing::Test {
 protected:
  // The order matters: a worktree on a new branch needs a commit to start from, so both.md and
  // AGENTS.md are committed first and appear in all three trees. What is written after that stays
  // uncommitted and exists in one tree only.
  void SetUp() override {
    main_ = tmp_.Sub("app");
    wdtfs::create_directories(main_);
    // Naming the branch keeps the set-up independent of the machine's default branch setting.
    WdGit(main_, "init -q -b main");
    // The remote is never contacted; its URL only gives the repository its name,
    // github.com/octo/app.
    WdGit(main_, "remote add origin https://github.com/octo/app.git");
    WriteFile(main_ + "/both.md", "x");
    WriteFile(main_ + "/AGENTS.md", "agents");
    WdGit(main_, "add -A");
    WdGit(main_, "commit -q -m one");
    WdGit(main_, "worktree add -q -b one '" + tmp_.Sub("wt1") + "'");
    WdGit(main_, "worktree add -q -b two '" + tmp_.Sub("wt2") + "'");
    // Must follow the worktree commands, since git refuses to add a worktree in a folder that
    // already has content.
    WriteFile(tmp_.Sub("wt1") + "/docs/plan.md", "plan");
    WriteFile(tmp_.Sub("outside.txt"), "secret");
    // The link's own path is inside the checkout and its target is not, so only following the link
    // reveals that it leaves the repository.
    wdtfs::create_symlink(tmp_.Sub("outside.txt"), main_ + "/leak.md");
  }

  // Builds the set by hand, without detailResolver(), so the path tests don't depend on a
  // registry. If the listing fails, trees stays empty and the test goes on; callers therefore
  // assert on what they need from it.
  detailLocations Listed() {
    detailLocations loc;
    Result<std::vector<outputs::Worktree>> trees = outputs::WorktreesContext(Context::Background(), main_);
    EXPECT_TRUE(trees.has_value());
    if (trees) loc.trees = *trees;
    loc.repo = "github.com/octo/app";
    return loc;
  }

  static kesh::work::DetailArtifact Ref(std::string ref) {
    kesh::work::DetailArtifact a;
    a.Ref = std::move(ref);
    return a;
  }

  TempDir tmp_;
  std::string main_;
};

TEST_F(WorkDetailRepo, ResolvesPathsOnlyInsideTheWorktrees) {
  const detailLocations loc = Listed();
  // The main checkout counts as a worktree too: one main and two linked make three.
  ASSERT_EQ(loc.trees.size(), 3u);
  // Path, branch, commit. The empty commit is the point here: docs/plan.md opens without a
  // checkpoint, but a checkpoint that records no commit makes the same path unresolved.
  const kesh::work::DetailCheckpoint no_commit{"docs/plan.md", "one", ""};
  struct Case {
    std::string ref;
    const kesh::work::DetailCheckpoint* checkpoint;
    std::string availability, reason, kind;
  };
  // Kind follows the name even when nothing resolves: .md gives document, .txt and a bare name
  // give file. docs exists as a folder in wt1 and still counts as missing. a/../b.md is refused
  // although it would normalise to b.md inside the repository, so the spelling itself decides.
  const Case cases[] = {
      {"docs/plan.md", nullptr, "openable", "", "document"},
      {"both.md", nullptr, "ambiguous",
       "The file exists in more than one worktree; Kesh cannot choose its revision.", "document"},
      {"leak.md", nullptr, "unsafe", "The file resolves outside its repository.", "document"},
      {tmp_.Sub("outside.txt"), nullptr, "unsafe", "The file resolves outside its repository.", "file"},
      {"a/../b.md", nullptr, "unsafe", "The path escapes its repository.", "document"},
      {"~/b.md", nullptr, "unsafe", "The path escapes its repository.", "document"},
      {"docs/plan.md", &no_commit, "unresolved", "This checkpoint has no recorded commit to verify its revision.",
       "document"},
      {"docs/none.txt", nullptr, "missing", "No matching file exists in the known worktrees.", "file"},
      {"docs", nullptr, "missing", "No matching file exists in the known worktrees.", "file"},
  };
  for (const Case& c : cases) {
    const kesh::work::DetailArtifact a = loc.resolve(Ref(c.ref), c.checkpoint);
    EXPECT_EQ(a.Availability, c.availability) << c.ref;
    EXPECT_EQ(a.Reason, c.reason) << c.ref;
    EXPECT_EQ(a.Kind, c.kind) << c.ref;
    if (c.availability == "openable") {
      // Only docs/plan.md is openable in the table, so the expected URL can be fixed to wt1.
      // canonical() is needed because the temporary folder may itself be reached through a link.
      EXPECT_EQ(a.URL, "file://" + wdtfs::canonical(tmp_.Sub("wt1") + "/docs/plan.md").string());
    } else {
      EXPECT_EQ(a.URL, "") << c.ref;
    }
  }
}

TEST_F(WorkDetailRepo, CheckpointPicksTheWorktreeOfItsCommitAndBranch) {
  const detailLocations loc = Listed();
  const outputs::Worktree* two = nullptr;
  for (const auto& t : loc.trees)
    if (t.Branch == "two") two = &t;
  // An ASSERT, because the next lines read through the pointer. It points into loc.trees, which is
  // const and outlives it.
  ASSERT_NE(two, nullptr);
  // both.md is in every worktree; the checkpoint's branch narrows to one.
  const kesh::work::DetailCheckpoint cp{"both.md", "two", two->Head.substr(0, 12)};
  // All three trees sit on the same single commit, so the commit alone would match each of them.
  // Twelve characters of it are passed, which shows that an abbreviated commit is accepted.
  const kesh::work::DetailArtifact a = loc.resolve(Ref("both.md"), &cp);
  EXPECT_EQ(a.Availability, "openable");
  EXPECT_EQ(a.URL, "file://" + wdtfs::canonical(tmp_.Sub("wt2") + "/both.md").string());
}

// The folder given really holds both.md, so the answer comes from the bare flag, the last member
// of the entry, and not from an absent file.
TEST_F(WorkDetailRepo, BareWorktreesAreSkipped) {
  detailLocations loc;
  loc.trees = {{main_, "", "", true}};
  EXPECT_EQ(loc.resolve(Ref("both.md"), nullptr).Availability, "missing");
}

TEST(WorkDetailLinks, ClassifiesLinksWithoutTouchingFiles) {
  detailLocations loc;  // no repository: file references stay unresolved
  struct Case {
    std::string ref, kind, availability, reason;
  };
  // Scheme and host are matched without regard to case, as the upper-case pull request link shows.
  // A link carrying a user name and password is refused with the same reason as an unsupported
  // scheme, and both refused links get the kind file.
  const Case cases[] = {
      {"https://example.com/x", "url", "openable", ""},
      {"HTTPS://GITHUB.COM/octo/app/pull/9", "pr", "openable", ""},
      {"https://github.com/octo/app/issues/3", "issue", "openable", ""},
      {"ftp://host/y", "file", "unsafe", "This URL scheme cannot be opened from a task card."},
      {"https://me:pw@example.com/x", "file", "unsafe", "This URL scheme cannot be opened from a task card."},
      {"docs/plan.md", "document", "unresolved", "Kesh cannot identify this task's declaring repository."},
  };
  for (const Case& c : cases) {
    kesh::work::DetailArtifact in;
    in.Ref = c.ref;
    const kesh::work::DetailArtifact a = loc.resolve(in, nullptr);
    EXPECT_EQ(a.Kind, c.kind) << c.ref;
    EXPECT_EQ(a.Availability, c.availability) << c.ref;
    EXPECT_EQ(a.Reason, c.reason) << c.ref;
    // An openable link comes back exactly as written, so the upper-case one keeps its spelling.
    EXPECT_EQ(a.URL, c.availability == "openable" ? c.ref : "") << c.ref;
  }
  // The flag alone changes the verdict: the same reference was unresolved in the table above.
  loc.ambiguous = true;
  kesh::work::DetailArtifact f;
  f.Ref = "docs/plan.md";
  EXPECT_EQ(loc.resolve(f, nullptr).Availability, "ambiguous");
}

TEST(WorkDetailText, LooksLikeFile) {
  // A slash is enough when there is text around it, so a/b passes and // does not. Without a slash
  // the name needs a stem and a short extension that is not all digits: x.123 fails and a.b1
  // passes, while .env has no stem and x. no extension.
  const std::pair<const char*, bool> cases[] = {
      {"a/b", true},      {"x.md", true},  {"x.123", false}, {"x.toolongext", false},
      {".env", false},    {"x.", false},   {"", false},      {"//", false},
      {"x.tar.gz", true}, {"a.b1", true},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(detailLooksLikeFile(field), want) << field;
}

TEST(WorkDetailText, FindsUrlsThenPathsInOrder) {
  const std::vector<std::string> got = detailTextRefs(
      "See docs/plan.md, then (https://example.com/x). Also `src/a.cpp` and x.md and see docs/plan.md "
      "and ftp://host/y; plus a/../b.md and notes/ and 1/2");
  // URLs lead although docs/plan.md comes first in the text, and its second mention adds nothing.
  // Surrounding brackets, backticks and punctuation are stripped. The bare x.md is left out even
  // though detailLooksLikeFile() accepts it, and so is notes/, while a/../b.md is kept here and
  // left for resolve() to refuse.
  const std::vector<std::string> want = {"https://example.com/x", "ftp://host/y", "docs/plan.md", "src/a.cpp",
                                         "a/../b.md", "1/2"};
  EXPECT_EQ(got, want);
  std::string many;
  // The forty paths are all different, so only the cap can shorten the list, not the removal of
  // duplicates.
  for (int i = 0; i < 40; ++i) many += "d/f" + std::to_string(i) + ".md ";
  EXPECT_EQ(detailTextRefs(many).size(), kDetailMaxTextRefs);
}

TEST(WorkDetailText, Contained) {
  EXPECT_TRUE(detailContained("/r", "/r/a"));
  EXPECT_TRUE(detailContained("/r", "/r"));
  // A plain string prefix test would accept this one; the match has to end at a path separator.
  EXPECT_FALSE(detailContained("/r", "/rx/a"));
  EXPECT_FALSE(detailContained("/r", "/a"));
}

// The state is ready, so a test that wants the open question listed first must change the state
// itself.
kesh::work::Detail DetailWith(std::string description, std::string acceptance = "") {
  kesh::work::Detail d;
  d.Task.ID = "T-1";
  d.Task.State = "ready";
  d.Description.Text = std::move(description);
  d.Acceptance.Text = std::move(acceptance);
  return d;
}

TEST(WorkDetailArtifacts, CollectsDeduplicatesSortsAndBounds) {
  const detailLocations loc;
  {
    // Duplicates collapse within one source only: the two mentions in the description give one
    // item, and the same path in the acceptance text gives a second.
    kesh::work::Detail d = DetailWith("docs/a.md and docs/a.md", "docs/a.md");
    resolveDetailArtifacts(Context::Background(), d, loc);
    ASSERT_TRUE(d.Artifacts.Items);
    ASSERT_EQ(d.Artifacts.Items->size(), 2u);
    EXPECT_EQ((*d.Artifacts.Items)[0].Source.Kind, "description_text");
    EXPECT_EQ((*d.Artifacts.Items)[1].Source.Kind, "acceptance_text");
    EXPECT_FALSE(d.Artifacts.HasMore);
  }
  {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "d" + std::to_string(i) + "/f.md ";
    // The text is 10 * 8 + 20 * 9 = 260 characters, so the cut at 130 falls inside d15/f.md. The
    // description keeps d0 to d14 and the piece d15/f, the acceptance text d16 to d29, which is
    // still well over the 24 items kept.
    kesh::work::Detail d = DetailWith(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
    resolveDetailArtifacts(Context::Background(), d, loc);
    EXPECT_EQ(d.Artifacts.Items->size(), 24u);
    EXPECT_TRUE(d.Artifacts.HasMore);
  }
  {
    // A task waiting on its open question lists the question's references first.
    kesh::work::Detail d = DetailWith("docs/desc.md");
    d.Task.State = "waiting_for_human";
    d.LatestQuestion.emplace();
    d.LatestQuestion->ID = 4;
    d.LatestQuestion->Status = "open";
    d.LatestQuestion->Question.Text = "Is docs/q.md right?";
    // The refs differ only in the number: 7 gives a pull request link, while 7x is not a number
    // and no link can be built from it.
    d.Refs.Items = std::vector<kesh::work::DetailRef>{{"pull_request", "octo/app", "7", "", Time{}},
                                                {"pull_request", "octo/app", "7x", "", Time{}}};
    detailLocations gh;
    gh.repo = "github.com/octo/app";
    resolveDetailArtifacts(Context::Background(), d, gh);
    const auto& got = *d.Artifacts.Items;
    // One item from the question, two from the refs and one from the description, in that order.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].Ref, "docs/q.md");
    EXPECT_EQ(got[0].Source.QuestionID, 4);
    EXPECT_EQ(got[1].Ref, "octo/app#7");
    EXPECT_EQ(got[1].Kind, "pr");
    EXPECT_EQ(got[1].URL, "https://github.com/octo/app/pull/7");
    EXPECT_EQ(got[1].Availability, "openable");
    EXPECT_EQ(got[2].Ref, "octo/app#7x");
    EXPECT_EQ(got[2].Availability, "unresolved");
    EXPECT_EQ(got[2].Reason, "No supported forge URL can be established for this reference.");
    EXPECT_EQ(got[3].Ref, "docs/desc.md");
  }
  {
    // The store's cut of the paths carries into has_more.
    kesh::work::Detail d = DetailWith("");
    d.Paths.Items = std::vector<kesh::work::DetailPath>{{"p/1.md", "recorded", std::nullopt}};
    // Only two items come out, far below the limit of 24, so HasMore on the result can only stem
    // from this flag.
    d.Paths.HasMore = true;
    d.Touched.Items = std::vector<kesh::work::Path>{};
    d.Touched.Items->emplace_back();
    d.Touched.Items->back().Path = "o/1.md";
    resolveDetailArtifacts(Context::Background(), d, loc);
    ASSERT_EQ(d.Artifacts.Items->size(), 2u);
    EXPECT_EQ((*d.Artifacts.Items)[0].Source.Kind, "recorded_path");
    EXPECT_EQ((*d.Artifacts.Items)[1].Source.Kind, "observed_file");
    EXPECT_TRUE(d.Artifacts.HasMore);
  }
}

TEST(WorkDetailArtifacts, AnEndedContextStopsTheWalk) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so not even the first reference is taken. Items must still be set,
  // to an empty list, which readers can tell from a list that was never filled.
  cancel();
  kesh::work::Detail d = DetailWith("docs/a.md docs/b.md");
  resolveDetailArtifacts(ctx, d, detailLocations{});
  ASSERT_TRUE(d.Artifacts.Items);
  EXPECT_TRUE(d.Artifacts.Items->empty());
}

TEST_F(WorkDetailRepo, DeclaringRepositoryFromTheRegistry) {
  // The id must equal the key under which the agent is stored in st.Agents. Every agent gets the
  // same name, so a test can make the name ambiguous by adding a second one.
  auto agent = [&](std::string id, std::string declared) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = std::move(id);
    a->Name = "builder";
    a->Declared = true;
    a->DeclaredIn = std::move(declared);
    return a;
  };
  {
    registry::State st;
    st.Agents["a1"] = agent("a1", main_ + "/AGENTS.md");
    kesh::work::Detail d = DetailWith("");
    d.Task.Assignment = "builder";
    // The task is changed as well as read: the agent found by its assigned name is written into
    // AgentID. The repository and its trees follow from the folder of the file that declares the
    // agent.
    const detailLocations loc = detailResolver(Context::Background(), d, &st);
    EXPECT_EQ(d.Task.AgentID, "a1");
    EXPECT_EQ(loc.repo, "github.com/octo/app");
    EXPECT_EQ(loc.trees.size(), 3u);
    EXPECT_FALSE(loc.ambiguous);
  }
  {
    // Two agents of that name, neither declared in the task's repository.
    registry::State st;
    WriteFile(tmp_.Sub("other/AGENTS.md"), "x");
    // Both agents point at a folder outside the checkout, so the task's repository cannot favour
    // either of them, and AgentID has to stay empty.
    st.Agents["a1"] = agent("a1", tmp_.Sub("other/AGENTS.md"));
    st.Agents["a2"] = agent("a2", tmp_.Sub("other/AGENTS.md"));
    kesh::work::Detail d = DetailWith("docs/plan.md");
    d.Task.Assignment = "builder";
    d.Task.Repository = "remote:github.com/octo/app";
    const detailLocations loc = detailResolver(Context::Background(), d, &st);
    EXPECT_TRUE(loc.ambiguous);
    EXPECT_EQ(d.Task.AgentID, "");
    resolveDetailArtifacts(Context::Background(), d, loc);
    ASSERT_EQ(d.Artifacts.Items->size(), 1u);
    // The reason is the one also used for unresolved references; only the availability tells the
    // two situations apart.
    EXPECT_EQ((*d.Artifacts.Items)[0].Availability, "ambiguous");
    EXPECT_EQ((*d.Artifacts.Items)[0].Reason, "Kesh cannot identify this task's declaring repository.");
  }
  {
    // No registry: the reason stays and nothing is ambiguous.
    kesh::work::Detail d = DetailWith("");
    const detailLocations loc = detailResolver(Context::Background(), d, nullptr);
    EXPECT_FALSE(loc.ambiguous);
    EXPECT_EQ(loc.reason, "Kesh cannot identify this task's declaring repository.");
  }
}

TEST_F(WorkDetailRepo, TooManyWorktreesAreAmbiguous) {
  // 3 worktrees so far; 61 more make 64, one more 65.
  for (int i = 0; i < 61; ++i) WdGit(main_, "worktree add -q --detach '" + tmp_.Sub("m" + std::to_string(i)) + "'");
  registry::State st;
  auto a = std::make_shared<registry::Agent>();
  a->ID = "a1";
  a->Name = "builder";
  a->DeclaredIn = main_ + "/AGENTS.md";
  st.Agents["a1"] = a;
  kesh::work::Detail d = DetailWith("");
  d.Task.Assignment = "builder";
  detailLocations loc = detailResolver(Context::Background(), d, &st);
  // Sixty-four trees are still searched. The detached ones hold committed files only, so
  // docs/plan.md is still found in wt1 alone and opens.
  EXPECT_EQ(loc.trees.size(), 64u);
  EXPECT_EQ(loc.resolve(Ref("docs/plan.md"), nullptr).Availability, "openable");
  // The 65th tree tips the whole set into ambiguous, although docs/plan.md still exists in just
  // one of them.
  WdGit(main_, "worktree add -q --detach '" + tmp_.Sub("m61") + "'");
  loc = detailResolver(Context::Background(), d, &st);
  EXPECT_TRUE(loc.ambiguous);
  const kesh::work::DetailArtifact r = loc.resolve(Ref("docs/plan.md"), nullptr);
  EXPECT_EQ(r.Availability, "ambiguous");
  EXPECT_EQ(r.Reason, "This repository has too many worktrees to resolve a document unambiguously.");
}

TEST(WorkDetailMainOutput, ChoosesTheNewestByTheAttemptsSessions) {
  TempDir tmp;
  WriteFile(tmp.Sub("out/r.md"), "r");
  kesh::work::Detail d;
  // The only attempt ran in session s1, so announcements from other sessions must not be chosen.
  d.Attempts.Items = std::vector<kesh::work::DetailAttempt>{};
  d.Attempts.Items->emplace_back();
  d.Attempts.Items->back().Session = "s1";
  auto ann = [](std::string session, std::string kind, std::string title, std::string ref, std::string cwd) {
    outputs::Announced a;
    a.Session = std::move(session);
    a.Kind = std::move(kind);
    a.Title = std::move(title);
    a.Ref = std::move(ref);
    a.Cwd = std::move(cwd);
    a.Agent = "builder";
    return a;
  };
  {
    kesh::work::Detail x = d;
    // The list runs from newest to oldest. The s9 entry is skipped as foreign to the task, and the
    // s1 pull request wins over the older s1 file. Its title is only blanks, so the label falls
    // back to one made from the kind.
    attachMainOutput(&x, {ann("s9", "file", "t", "a", ""), ann("s1", "pull_request", "  ", "https://github.com/o/a/pull/1", ""),
                          ann("s1", "file", "older", "b", "")});
    ASSERT_TRUE(x.MainOutput);
    EXPECT_EQ(x.MainOutput->Label, "The pull request");
    EXPECT_EQ(x.MainOutput->Kind, "pr");
    EXPECT_EQ(x.MainOutput->URL, "https://github.com/o/a/pull/1");
    EXPECT_EQ(x.MainOutput->By.Session, "s1");
  }
  {
    kesh::work::Detail x = d;
    attachMainOutput(&x, {ann("s1", "report", " Findings ", "out/r.md", "")});
    ASSERT_TRUE(x.MainOutput);
    EXPECT_EQ(x.MainOutput->Label, "Findings");
    EXPECT_EQ(x.MainOutput->URL, "");  // relative without a working folder
    // x is reused, so these calls also show that a later choice replaces the earlier one. The
    // working folder is what turns the relative reference into a file URL.
    attachMainOutput(&x, {ann("s1", "report", "", "out/r.md", tmp.path())});
    EXPECT_EQ(x.MainOutput->Label, "The report");
    EXPECT_EQ(x.MainOutput->URL, "file://" + tmp.Sub("out/r.md"));
    attachMainOutput(&x, {ann("s1", "document", "", "out", tmp.path())});
    EXPECT_EQ(x.MainOutput->URL, "");  // a folder is no file
  }
  {
    kesh::work::Detail x = d;
    attachMainOutput(&x, {ann("s9", "file", "t", "a", "")});
    EXPECT_FALSE(x.MainOutput);
    // A reference of 4097 characters is passed over entirely; it is not cut short.
    attachMainOutput(&x, {ann("s1", "file", "t", std::string(4097, 'a'), "")});
    EXPECT_FALSE(x.MainOutput);
  }
}

}  // namespace
}  // namespace kesh::topics::work
