/*
 * Runs the install, removal, classification and search of contract blocks against real files in a
 * fresh git repository. Tests of pure text use TEST alone; those touching files share the
 * ChartersTest fixture, whose Charter helper writes a file for the calls to work on. Expected
 * texts are put together from the current block and a few altered forms of it, so the layout
 * around a block is compared byte for byte. Older blocks exist for the library just while a
 * ScopedExtraShipped guard lives, and hooks while a ScopedCharterHooks guard does, so the scope of
 * those guards decides what a test sees.
 */
#include "integrate/charters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/testing/files.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::ReadFile;
using testing::TempDir;
using V = CharterVerdict;

// A block as an earlier release would have shipped it.
constexpr char kOlder[] =
    "<!-- kesh:contract:begin -->\n"
    "## Working with Kesh\n"
    "\n"
    "Say who you are through the `identify` tool and what you are doing with `kesh step`.\n"
    "<!-- kesh:contract:v3 -->\n"
    "<!-- kesh:contract:end -->\n";

std::string Body() { return CharterBody(); }
std::vector<internal::ShippedBlock> Older() { return {{"v3", kOlder}}; }
std::string Crlf(const std::string& s) { return ReplaceAll(s, "\n", "\r\n"); }
// The current block with its prose changed by hand.
std::string EditedBody() {
  // Depends on the block's prose holding "carry on."; if a new block text drops that phrase,
  // nothing is replaced and the tests that need an edited block get the current one. The markers
  // stay whole, so the result is complete but matches no shipped digest.
  return ReplaceAll(Body(), "carry on.", "carry on. Also run the linter first.");
}

// Gives each test its own repository with an empty agents folder.
class ChartersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.Sub("repo");
    testing::InitRepo(repo_);
    ASSERT_TRUE(MkdirAll(Agents(), 0755).has_value());
  }
  std::string Agents() const { return repo_ + "/.claude/agents"; }
  // Writes over a charter of the same name, which lets the loops below start each case from a
  // known text although the cases share one repository.
  std::string Charter(const std::string& text, const std::string& name = "scout.md") {
    const std::string p = Agents() + "/" + name;
    testing::WriteFile(p, text);
    return p;
  }

  TempDir tmp_;
  std::string repo_;
};

TEST(ContractBlock, IsBuiltFromItsFileWithAStampOfItsOwnLines) {
  EXPECT_EQ(ContractVersion(), "v9");
  // The block is compared with a stored copy of v9, so any change to its wording fails here until
  // that copy changes too.
  EXPECT_EQ(Body(), ReadFile(std::string(KESH_INTEGRATE_TESTDATA) + "/contract-blocks/v9.md"));
  // The stamp can't cover itself, so the digest is taken over what stands before the stamp line,
  // including the line break that ends the previous line. The first 12 hex digits are what the
  // block carries.
  const std::string head = Body().substr(0, Body().find("<!-- kesh:contract:sha256 "));
  EXPECT_TRUE(HasSuffix(head, "/SKILL.md` there.\n"));
  EXPECT_TRUE(Contains(Body(), "<!-- kesh:contract:sha256 " + Sha256Hex(head).substr(0, 12) +
                                   " -->\n<!-- kesh:contract:v9 -->\n<!-- kesh:contract:end -->\n"));
  for (std::string_view fixed : {"`kesh-protocol:run-protocol`", "`metadata.version`", "0.1.0",
                                 "*Load order*", "*Working with Kesh*", "`kesh integrate list`",
                                 "`skills/run-protocol/SKILL.md`"})
    EXPECT_TRUE(Contains(Body(), fixed)) << fixed;
}

TEST(ContractBlock, ClassifiesEachState) {
  // Without this guard the v3 text would match no shipped digest, and its case below would come
  // out as edited.
  internal::ScopedExtraShipped older(Older());
  struct Case {
    std::string text;
    V verdict;
    bool has_block;
  } cases[] = {
      {"# Scout\nno block\n", V::kCharterAbsent, false},
      {"# Scout\n\n" + Body(), V::kCharterCurrent, true},
      {"# Scout\n\n" + Crlf(Body()), V::kCharterCurrent, true},
      {"top\n" + std::string(kOlder) + "bottom\n", V::kCharterOlder, true},
      {EditedBody(), V::kCharterEdited, true},
      {"<!-- kesh:contract:begin -->\nhalf a block\n", V::kCharterBroken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [verdict, block] = ClassifyText(c.text);
    EXPECT_EQ(verdict, c.verdict);
    // A broken block has a verdict but no text, as there is no end marker to say where it stops;
    // the caller gets an empty string, just as for an absent one.
    EXPECT_EQ(!block.empty(), c.has_block);
    if (c.has_block) {
      EXPECT_TRUE(HasPrefix(block, "<!-- kesh:contract:begin -->"));
      // The returned text stops at the marker itself, so the line break that closes the block in
      // the file is not part of it.
      EXPECT_TRUE(HasSuffix(block, "<!-- kesh:contract:end -->"));
    }
  }
  // Without the older text among the shipped ones its block is the owner's.
  internal::ScopedExtraShipped none(std::vector<internal::ShippedBlock>{});
  // The first guard is still alive here, so this also shows that a later guard's list takes the
  // place of the earlier one's for the time it lives and does not add to it.
  EXPECT_EQ(ClassifyText(kOlder).first, V::kCharterEdited);
}

TEST_F(ChartersTest, AnInstallAppendsTheBlockAndTheUninstallGivesTheTextBack) {
  const std::string text = "---\nname: scout\n---\n# Scout\n\nLooks around.\n";
  const std::string p = Charter(text);
  // An unusual mode and the inode number together show that the charter is rewritten in place.
  // Writing a new file and renaming it over the old one would change the inode and could lose the
  // mode.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const ino_t inode = fixture::InodeOf(p);

  // Passing no one to ask is enough here: adding a block to a charter without one, or finding the
  // current one, needs no consent.
  const CharterResult r = InstallCharter(p, nullptr);
  EXPECT_FALSE(r.err) << fixture::ErrText(r.err);
  EXPECT_EQ(r.path, p);
  EXPECT_EQ(r.agent, "scout");
  EXPECT_EQ(r.verdict, V::kCharterAbsent);
  EXPECT_TRUE(r.wrote);
  EXPECT_FALSE(r.updated);
  EXPECT_EQ(ReadFile(p), "---\nname: scout\n---\n# Scout\n\nLooks around.\n\n" + Body());
  EXPECT_EQ(fixture::ModeOf(p), 0640u);
  EXPECT_EQ(fixture::InodeOf(p), inode);
  EXPECT_EQ(ClassifyCharter(p).first, V::kCharterCurrent);

  // A second install must find its own work and leave the file alone, or repeated runs would stack
  // up blocks.
  const CharterResult again = InstallCharter(p, nullptr);
  EXPECT_TRUE(again.present);
  EXPECT_FALSE(again.wrote);
  EXPECT_EQ(again.verdict, V::kCharterCurrent);

  const CharterResult out = UninstallCharter(p, nullptr);
  EXPECT_FALSE(out.err) << fixture::ErrText(out.err);
  EXPECT_TRUE(out.wrote);
  EXPECT_EQ(out.verdict, V::kCharterCurrent);
  // The install put an empty line in front of the block, and the removal has to take that line out
  // as well to arrive at the same bytes.
  EXPECT_EQ(ReadFile(p), text);
  EXPECT_EQ(fixture::InodeOf(p), inode);
  EXPECT_FALSE(UninstallCharter(p, nullptr).wrote);
}

// However many line breaks end the text, two stand before the block: "# Scout" and "# Scout\n\n\n"
// give the same file. An empty charter therefore starts with two line breaks. Since the inputs
// become equal, the installed file no longer tells how many breaks there were.
TEST_F(ChartersTest, TrailingLineBreaksGiveWayToOneEmptyLine) {
  for (const std::string text : {"# Scout", "# Scout\n\n\n", ""}) {
    SCOPED_TRACE(text);
    const std::string p = Charter(text);
    EXPECT_TRUE(InstallCharter(p, nullptr).wrote);
    EXPECT_EQ(ReadFile(p), std::string(TrimRight(text, "\n")) + "\n\n" + Body());
  }
}

TEST_F(ChartersTest, ALinkedCharterStaysALink) {
  const std::string shared = tmp_.Sub("shared.md");
  testing::WriteFile(shared, "# Shared\n");
  const std::string link = Agents() + "/shared.md";
  ASSERT_EQ(::symlink(shared.c_str(), link.c_str()), 0);
  const CharterResult r = InstallCharter(link, nullptr);
  EXPECT_TRUE(r.wrote) << fixture::ErrText(r.err);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file even when the
  // link was intact.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(shared), "# Shared\n\n" + Body());
}

// The block takes on the line endings of the charter, so the file does not end up with a mixture.
// Digests read "\r\n" as "\n", which is why the converted block still counts as current and a
// second install has nothing to do.
TEST_F(ChartersTest, ACrlfCharterGetsACrlfBlockThatStaysCurrent) {
  const std::string text = "# Scout\r\nLooks around.\r\n";
  const std::string p = Charter(text);
  EXPECT_TRUE(InstallCharter(p, nullptr).wrote);
  EXPECT_EQ(ReadFile(p), text + "\r\n" + Crlf(Body()));
  EXPECT_EQ(ClassifyCharter(p).first, V::kCharterCurrent);
  EXPECT_TRUE(InstallCharter(p, nullptr).present);
  EXPECT_TRUE(UninstallCharter(p, nullptr).wrote);
  EXPECT_EQ(ReadFile(p), text);
}

// The first block is kept and known copies after it are cut, without a question. Cutting a copy
// also takes the empty line before it: "b\n\n" plus a block becomes "b\n", while "b\n" plus a
// block and "c\n" becomes "b\nc\n".
TEST_F(ChartersTest, LaterCopiesOfKnownBlocksAreDropped) {
  internal::ScopedExtraShipped older(Older());
  const std::string edited_copy = EditedBody();
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"twice", "a\n\n" + Body() + "b\n\n" + Body(), "a\n\n" + Body() + "b\n"},
      {"older copy", "a\n\n" + Body() + "b\n" + kOlder + "c\n", "a\n\n" + Body() + "b\nc\n"},
      // An edited copy is the owner's and stays.
      {"edited copy", "a\n\n" + Body() + "b\n\n" + Body() + edited_copy,
       "a\n\n" + Body() + "b\n" + edited_copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Charter(c.text);
    const CharterResult r = InstallCharter(p, nullptr);
    EXPECT_FALSE(r.err) << fixture::ErrText(r.err);
    EXPECT_EQ(r.verdict, V::kCharterCurrent);
    EXPECT_TRUE(r.wrote);
    EXPECT_TRUE(r.updated);
    // Although the first block was current from the start, a run that dropped copies reports
    // itself as updated and not as present.
    EXPECT_FALSE(r.present);
    EXPECT_EQ(ReadFile(p), c.want);
  }
}

// The new block goes where the old one stood, so the author's text before and after it, empty
// lines included, keeps its place. Nobody is asked, because a shipped text holds nothing of the
// owner's.
TEST_F(ChartersTest, AnOlderBlockIsReplacedWhereItStands) {
  internal::ScopedExtraShipped older(Older());
  const std::string p = Charter("# Scout\n\n" + std::string(kOlder) + "\n## Later\nmine\n");
  const CharterResult r = InstallCharter(p, nullptr);
  EXPECT_EQ(r.verdict, V::kCharterOlder);
  EXPECT_TRUE(r.wrote);
  EXPECT_TRUE(r.updated);
  EXPECT_EQ(ReadFile(p), "# Scout\n\n" + Body() + "\n## Later\nmine\n");
}

// The verdict is the state found before the run, so it stays edited even when the answer is yes;
// the edited flag then turns false because the block is gone. Having nobody to ask and hearing no
// both leave the file alone, and just the declined flag tells them apart.
TEST_F(ChartersTest, AnEditedBlockIsReplacedOnlyWhenThePersonSaysYes) {
  const std::string text = "# Scout\n\n" + EditedBody() + "tail\n";
  struct Case {
    std::string name;
    bool ask;
    bool yes;
    bool wrote, edited, declined;
  } cases[] = {
      {"nobody to ask", false, false, false, true, false},
      {"no", true, false, false, true, true},
      {"yes", true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Charter(text);
    std::vector<std::string> shown;
    // Stays an empty function in the first case, which is how a caller says that there is nobody
    // to ask.
    CharterAsk ask;
    if (c.ask) ask = [&](const std::string& s) {
        shown.push_back(s);
        return c.yes;
      };
    const CharterResult r = InstallCharter(p, ask);
    EXPECT_EQ(r.verdict, V::kCharterEdited);
    EXPECT_EQ(r.wrote, c.wrote);
    EXPECT_EQ(r.updated, c.wrote);
    EXPECT_EQ(r.edited, c.edited);
    EXPECT_EQ(r.declined, c.declined);
    EXPECT_EQ(ReadFile(p), c.wrote ? "# Scout\n\n" + Body() + "tail\n" : text);
    // One question for one block: a person must not be asked again within the same run.
    ASSERT_EQ(shown.size(), c.ask ? 1u : 0u);
    if (c.ask) {
      EXPECT_TRUE(Contains(shown[0], "+ Before you start")) << shown[0];
      EXPECT_TRUE(HasSuffix(shown[0],
                            "\n(+ your lines, - lines of Kesh's v9 block you took out. Yes "
                            "replaces the whole block with Kesh's v9 block.)"))
          << shown[0];
    }
  }
}

// Listing the same text as v2 and v4 makes both equally close to the edited block, so the choice
// rests on the tie rule alone and v4 wins. The closest version is what the differences are taken
// from; the replacement on offer is v9 in either case.
TEST_F(ChartersTest, TheQuestionNamesTheClosestShippedVersionTheLaterOnATie) {
  const std::string edited_older =
      ReplaceAll(kOlder, "`kesh step`.", "`kesh step`. And mine.");
  struct Case {
    std::vector<internal::ShippedBlock> shipped;
    std::string named;
  } cases[] = {
      {{{"v3", kOlder}}, "v3"},
      {{{"v2", kOlder}, {"v4", kOlder}}, "v4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    internal::ScopedExtraShipped shipped(c.shipped);
    const std::string p = Charter(edited_older);
    std::string shown;
    InstallCharter(p, [&](const std::string& s) {
      shown = s;
      return false;
    });
    // Just the changed line is shown, the shipped form before the owner's. The unchanged heading
    // and markers are left out, so the person sees what a yes would cost them.
    EXPECT_EQ(shown, "- Say who you are through the `identify` tool and what you are doing "
                     "with `kesh step`.\n"
                     "+ Say who you are through the `identify` tool and what you are doing "
                     "with `kesh step`. And mine.\n"
                     "(+ your lines, - lines of Kesh's " +
                         c.named + " block you took out. Yes replaces the whole block with "
                         "Kesh's v9 block.)");
  }
}

// With no end marker nobody can tell where the block stops and the author's notes begin, so
// neither call touches the file. The install reports this as an error, as it could not do its
// work; the removal leaves err empty and shows it through the verdict.
TEST_F(ChartersTest, ABlockWithoutItsEndIsLeftAsItIs) {
  const std::string text = "# Scout\n<!-- kesh:contract:begin -->\nmy notes\n";
  const std::string p = Charter(text);
  const CharterResult r = InstallCharter(p, nullptr);
  EXPECT_EQ(r.verdict, V::kCharterBroken);
  EXPECT_TRUE(r.present);
  EXPECT_FALSE(r.wrote);
  EXPECT_EQ(fixture::ErrText(r.err), kErrNoEndMarker);
  const CharterResult out = UninstallCharter(p, nullptr);
  EXPECT_EQ(out.verdict, V::kCharterBroken);
  EXPECT_FALSE(out.wrote);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(ReadFile(p), text);
}

TEST_F(ChartersTest, UninstallRemovesKnownBlocksAndAsksAboutEditedOnes) {
  internal::ScopedExtraShipped older(Older());
  const std::string edited = EditedBody();
  // Holds a current, an edited and an older block, so one run has to remove two unasked and ask
  // about the one between them.
  const std::string text = "# Scout\n\n" + Body() + "middle\n" + edited + "end\n" + kOlder;
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    const std::string p = Charter(text);
    std::vector<std::string> shown;
    const CharterResult r = UninstallCharter(p, [&](const std::string& s) {
      shown.push_back(s);
      return yes;
    });
    // True even when the answer is no, since the two known blocks go regardless of what is said
    // about the edited one.
    EXPECT_TRUE(r.wrote);
    ASSERT_EQ(shown.size(), 1u);
    // A removal shows the whole edited block, each line marked with "- ", because all of it would
    // go; an install shows differences from a shipped text.
    EXPECT_TRUE(HasPrefix(shown[0], "- <!-- kesh:contract:begin -->\n- ## Working with Kesh\n"));
    EXPECT_TRUE(Contains(shown[0], "- Before you start"));
    EXPECT_EQ(r.declined, !yes);
    EXPECT_EQ(r.edited, !yes);
    EXPECT_EQ(ReadFile(p), yes ? "# Scout\nmiddle\nend\n" : "# Scout\nmiddle\n" + edited + "end\n");
  }
}

TEST_F(ChartersTest, AnEditedBlockWithNobodyToAskIsKeptOnUninstall) {
  const std::string text = "# Scout\n\n" + EditedBody();
  const std::string p = Charter(text);
  const CharterResult r = UninstallCharter(p, nullptr);
  EXPECT_TRUE(r.edited);
  EXPECT_FALSE(r.declined);
  EXPECT_FALSE(r.wrote);
  EXPECT_EQ(ReadFile(p), text);
}

TEST_F(ChartersTest, AnUnreadableCharterPutsItsReadErrorInErr) {
  const std::string missing = Agents() + "/gone.md";
  const std::string folder = Agents() + "/folder.md";
  // A folder whose name ends like a charter's exists but cannot be read as a file, which gives a
  // second kind of read error next to the missing path.
  ASSERT_TRUE(MkdirAll(folder, 0755).has_value());
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {folder, "read " + folder + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fixture::ErrText(InstallCharter(c.path, nullptr).err), c.err);
    EXPECT_EQ(fixture::ErrText(UninstallCharter(c.path, nullptr).err), c.err);
    auto [verdict, err] = ClassifyCharter(c.path);
    EXPECT_EQ(verdict, V::kCharterAbsent);
    EXPECT_EQ(fixture::ErrText(err), c.err);
  }
  // The failed install must not have created the charter it could not open.
  EXPECT_FALSE(fixture::Exists(missing));
}

TEST_F(ChartersTest, TheHooksGuardAndHearOfInstallsOnly) {
  const std::string allowed = Charter("# Scout\n");
  const std::string refused = Charter("# Other\n", "other.md");
  std::vector<std::string> asked, written;
  {
    // The lambdas hold references to the two lists, which are declared outside the braces and so
    // outlive the guard. The closing brace ends the guard, and with it both hooks.
    ScopedCharterHooks hooks(CharterHooks{
        [&](const std::string& p) -> Status {
          asked.push_back(p);
          if (p == refused) return Fail(Code::kPermissionDenied, "repository not allowed");
          return Ok();
        },
        [&](const std::string& p, const std::string& v) { written.push_back(p + " " + v); }});
    EXPECT_EQ(fixture::ErrText(InstallCharter(refused, nullptr).err), "repository not allowed");
    EXPECT_EQ(ReadFile(refused), "# Other\n");
    EXPECT_TRUE(InstallCharter(allowed, nullptr).wrote);
    EXPECT_TRUE(InstallCharter(allowed, nullptr).present);
    EXPECT_TRUE(UninstallCharter(allowed, nullptr).wrote);
  }
  // The guard is asked before every install, even the second one that found the block present, and
  // not by the removal. That leaves three entries for four calls.
  EXPECT_EQ(asked, (std::vector<std::string>{refused, allowed, allowed}));
  EXPECT_EQ(written, std::vector<std::string>{allowed + " v9"});
  // The same path that was refused goes through once the hooks are emptied, and the list of
  // written charters does not grow.
  EXPECT_TRUE(InstallCharter(refused, nullptr).wrote);
  EXPECT_EQ(written.size(), 1u);
}

TEST_F(ChartersTest, FindChartersListsEachResolvedFileOnce) {
  const std::string other = tmp_.Sub("other");
  testing::InitRepo(other);
  // A folder with a matching name must not be listed.
  ASSERT_TRUE(MkdirAll(other + "/.claude/agents/nested.md", 0755).has_value());
  const std::string own = Charter("# Scout\n");
  const std::string shared = Charter("# Shared\n", "shared.md");
  testing::WriteFile(Agents() + "/notes.txt", "not a charter\n");
  const std::string link = other + "/.claude/agents/shared-too.md";
  ASSERT_EQ(::symlink(shared.c_str(), link.c_str()), 0);
  const std::string dangling = other + "/.claude/agents/dangling.md";
  ASSERT_EQ(::symlink((tmp_.Sub("nowhere.md")).c_str(), dangling.c_str()), 0);

  // The shared charter is reached directly and through a link but counts once, under its resolved
  // path. The dangling link has no target to resolve to and stays under its own path. Naming repo_
  // twice adds nothing, and the repository that does not exist is passed over.
  std::vector<std::string> want = {own, shared, dangling};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FindCharters({repo_, other, tmp_.Sub("no-such-repo"), repo_}), want);
}

// Taking the block out of a text follows the same rule as a removal from a file: the empty line in
// front goes with it. Counts of zero and below give no notice, so a caller can print the result
// without checking the number.
TEST(ContractText, WithoutContractAndTheNotice) {
  EXPECT_EQ(WithoutContract("# Scout\n\n" + Body() + "tail\n"), "# Scout\ntail\n");
  EXPECT_EQ(WithoutContract("# Scout\n"), "# Scout\n");
  EXPECT_EQ(OlderChartersNotice(0), "");
  EXPECT_EQ(OlderChartersNotice(-2), "");
  EXPECT_EQ(OlderChartersNotice(1),
            "1 charter still carries an older Kesh block — run `kesh integrate install` in a "
            "terminal to bring it up to date");
  EXPECT_EQ(OlderChartersNotice(3),
            "3 charters still carry an older Kesh block — run `kesh integrate install` in a "
            "terminal to bring them up to date");
}

}  // namespace
}  // namespace kesh::integrate
