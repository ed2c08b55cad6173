/*
 * Pins how the corrections file is edited, saved, loaded and refused, using a fresh repository
 * under a temporary folder for each fixture test. Most tests change a document in memory, save it,
 * load it back and compare, or plant bytes or links on disk and check both the error text and that
 * nothing was rewritten. The later tests need no disk: they cover path cleaning, finding an agent
 * from free text, and merging the owner's aliases with others. Error texts are compared word for
 * word, so rewording one breaks tests here.
 */
#include "agentmap/corrections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agentmap/internal/corrections_save.h"
#include "base/time.h"
#include "base/os/umask.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

namespace fsys = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// A whole second, so it survives the trip through the file's text form, which shows no fraction.
const Time kCorrT = FromCivil(2026, 12, 19, 10, 0, 0);
const std::string kTooNew =
    ".kesh/map-corrections.json was written by a newer Kesh (schema 2; this Kesh knows 1) — "
    "update Kesh to correct this map";

// "Reviewer" and "reviewer" differ only in case, which lets the tests tell an exact match from a
// folded one and show which entry wins.
std::vector<RosterEntry> Roster() {
  return {{.ID = "agt_reviewer@s", .Name = "Reviewer"},
          {.ID = "agt_writer@s", .Name = "writer"},
          {.ID = "agt_reviewer2@s", .Name = "reviewer"}};
}

class CorrectionsTest : public ::testing::Test {
 protected:
  // The temporary path is resolved first, so a link in the system's own temporary folder cannot be
  // mistaken for one made by a test. The members depend on their declaration order: tmp_, then
  // root_, then repo_.
  CorrectionsTest() : root_(fsys::canonical(tmp_.path()).string()), repo_(root_ + "/repo") {
    testing::InitRepo(repo_);
  }
  std::string File() const { return repo_ + "/.kesh/map-corrections.json"; }

  testing::TempDir tmp_;
  std::string root_;
  std::string repo_;
};

TEST_F(CorrectionsTest, AliasesChangeUnderCaseFolding) {
  Corrections doc;
  doc.SetAlias("rev", "Reviewer", "owner", kCorrT);
  doc.SetAlias("Rev", "writer", "owner", kCorrT + std::chrono::seconds(1));
  // The second call replaces the first entry whole, so both the spelling "Rev" and the agent
  // "writer" are the later ones.
  ASSERT_EQ(doc.aliases.size(), 1u);
  ASSERT_TRUE(SaveCorrections(repo_, doc));
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  // Two layers are checked: the Result says whether the load worked, the optional inside it
  // whether there was a document.
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().text());
  ASSERT_EQ((*got)->aliases.size(), 1u);
  EXPECT_EQ((*got)->aliases[0].alias, "Rev");
  EXPECT_EQ((*got)->aliases[0].agent, "writer");
  EXPECT_NE(ReadFile(File()).find("\"alias\": \"Rev\""), std::string::npos);

  Corrections back = **got;
  EXPECT_FALSE(back.ClearAlias("nobody"));
  EXPECT_TRUE(back.ClearAlias("REV"));
  EXPECT_TRUE(back.Empty());
  ASSERT_TRUE(SaveCorrections(repo_, back));
  // Clearing the last correction leaves a file with only its schema; the file is not deleted.
  EXPECT_EQ(ReadFile(File()), "{\n  \"schema\": 1\n}\n");
}

// Unlike aliases, paths are matched with their case: setting "docs/t.md" twice keeps one entry
// with the later author, while "docs/T.md" is a second entry.
TEST_F(CorrectionsTest, TemplatesChangeByExactPath) {
  Corrections doc;
  doc.SetTemplate("docs/t.md", "", kCorrT);
  doc.SetTemplate("docs/t.md", "owner", kCorrT);
  doc.SetTemplate("docs/T.md", "", kCorrT);
  ASSERT_EQ(doc.templates.size(), 2u);
  EXPECT_EQ(doc.templates[0].by, "owner");
  EXPECT_FALSE(doc.ClearTemplate("DOCS/t.md"));
  EXPECT_TRUE(doc.ClearTemplate("docs/T.md"));
  EXPECT_EQ(doc.templates.size(), 1u);
  EXPECT_EQ(doc.templateSet(), (std::set<std::string>{"docs/t.md"}));
  // With no templates the result is no set at all, not an empty set.
  EXPECT_EQ(Corrections{}.templateSet(), std::nullopt);
}

TEST_F(CorrectionsTest, SavedSortedWithTheRepositoryShape) {
  Corrections doc;
  doc.SetAlias("zeta", "writer", "", kCorrT);
  doc.SetAlias("Alpha", "writer", "", kCorrT);
  doc.SetAlias("beta", "writer", "", kCorrT);
  doc.SetTemplate("z.md", "", kCorrT);
  doc.SetTemplate("a.md", "", kCorrT);
  // The saved text below still says schema 1, so the save writes its own number whatever the
  // document carried.
  doc.schema = 0;
  // The umask is fixed because it takes part in the modes of new files; under 022 the folder is
  // expected at 0755 and the file at 0644, whatever the shell running the tests uses.
  WithUmask(022, [&] { ASSERT_TRUE(SaveCorrections(repo_, doc)); });
  struct stat st {};
  ASSERT_EQ(::stat((repo_ + "/.kesh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = ReadFile(File());
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  // The template was set with no author, and its entry has no "by" key: an empty author is left
  // out of the file.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"templates\": [\n    {\n      \"path\": \"a.md\",\n"
                               "      \"at\": \"2026-12-19T10:00:00Z\"\n    },"))
      << text;
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  ASSERT_TRUE(got && *got);
  std::vector<std::string> aliases, templates;
  for (const auto& a : (*got)->aliases) aliases.push_back(a.alias);
  for (const auto& t : (*got)->templates) templates.push_back(t.path);
  EXPECT_EQ(aliases, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(templates, (std::vector<std::string>{"a.md", "z.md"}));
}

TEST_F(CorrectionsTest, ANewerFileIsUsedButNeverRewritten) {
  // Besides the higher schema, the entry has a key this version does not know. Loading has to pass
  // over it, and rewriting would lose it, which the refusal to save prevents.
  const std::string newer =
      "{\"schema\": 2, \"aliases\": [{\"alias\": \"Rev\", \"agent\": \"Reviewer\", "
      "\"at\": \"2026-12-19T10:00:00Z\", \"future\": true}]}\n";
  WriteFile(File(), newer);
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->schema, 2);
  EXPECT_EQ((*got)->OwnerAliases(Roster()),
            (std::vector<FactAlias>{{"Rev", "agt_reviewer@s", {}}}));
  Status st = (*got)->TooNewToWrite();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kTooNew);

  // This document is new and has no part in the file's schema, so the refusal must come from
  // looking at the file on disk before writing.
  Corrections mine;
  mine.SetAlias("x", "writer", "", kCorrT);
  Status saved = SaveCorrections(repo_, mine);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), kTooNew);
  // The error is also recognisable as a refusal by type, so callers need not match its text.
  ASSERT_NE(AsRefusal(saved.error()), nullptr);
  EXPECT_EQ(ReadFile(File()), newer) << "the newer file is left as it was";

  // A null document counts as writable and as empty, which spares callers a check of their own.
  EXPECT_TRUE(TooNewToWrite(nullptr));
  EXPECT_TRUE(Empty(nullptr));
}

TEST_F(CorrectionsTest, UnreadableContent) {
  // Well-formed JSON of the wrong shape: aliases is a number where a list is expected.
  WriteFile(File(), "{\"aliases\": 3}");
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(".kesh/map-corrections.json could not be read: "))
      << got.error().text();
  // Even an empty document is not saved over a file that fails to load, so a hand-made mistake in
  // it is not wiped out.
  Status saved = SaveCorrections(repo_, Corrections{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), got.error().text()) << "the load's error, nothing written";
  EXPECT_EQ(ReadFile(File()), "{\"aliases\": 3}");
}

TEST_F(CorrectionsTest, EveryCutOfAGoodFileIsRefused) {
  Corrections doc;
  doc.SetAlias("rev", "Reviewer", "owner", kCorrT);
  doc.SetTemplate("t.md", "", kCorrT);
  ASSERT_TRUE(SaveCorrections(repo_, doc));
  const std::string good = ReadFile(File());
  // Runs from the empty file up to the text without its closing brace. A partly written file must
  // therefore never pass for a shorter list of corrections.
  for (size_t n = 0; n + 1 < good.size(); ++n) {  // the last cut only drops the line feed
    WriteFile(File(), good.substr(0, n));
    Result<std::optional<Corrections>> got = LoadCorrections(repo_);
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(got.error().text().starts_with(".kesh/map-corrections.json could not be read: "))
        << n;
  }
}

TEST_F(CorrectionsTest, NoFileNoDocument) {
  // A missing file is a success that holds no document, not an error.
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // A blank checkout path loads as no document but refuses to save, since there is no place to
  // write to.
  for (const char* blank : {"", "  "}) {
    got = LoadCorrections(blank);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    Status saved = SaveCorrections(blank, Corrections{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "no checkout path for this repository");
  }
}

TEST_F(CorrectionsTest, AKeshLinkOutOfTheCheckoutIsRefused) {
  const std::string outside = root_ + "/outside";
  WriteFile(outside + "/map-corrections.json", "{\"schema\": 1, \"aliases\": [{\"alias\": \"a\"}]}");
  // The target holds a readable file, so the empty result below shows that the link was refused
  // and not that there was nothing to load.
  fsys::create_directory_symlink(outside, repo_ + "/.kesh");
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  Status saved = SaveCorrections(repo_, Corrections{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "no checkout path for this repository");

  // Also when the folder it points at holds no file yet.
  fsys::remove(outside + "/map-corrections.json");
  saved = SaveCorrections(repo_, Corrections{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "no checkout path for this repository");
  // A save that followed the link would have created this file outside the repository.
  EXPECT_FALSE(fsys::exists(outside + "/map-corrections.json"));

  // The file itself a link out of the checkout.
  fsys::remove(repo_ + "/.kesh");
  WriteFile(outside + "/elsewhere.json", "{\"schema\": 1}");
  // The folder is now a real one inside the checkout, so only the file itself leads out.
  fsys::create_directories(repo_ + "/.kesh");
  fsys::create_symlink(outside + "/elsewhere.json", File());
  got = LoadCorrections(repo_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(CorrectionsTest, ALinkSwappedInAfterTheCheckIsRefused) {
  const std::string outside = root_ + "/outside";
  fsys::create_directories(outside);
  fsys::create_directories(repo_ + "/.kesh");
  Corrections doc;
  doc.SetAlias("rev", "Reviewer", "", kCorrT);
  // The callback runs during the save and replaces the .kesh folder with a link to the outside
  // one, so a path examined before the swap no longer means the same place after it.
  Status saved = internal::SaveCorrectionsWith(repo_, doc, [&] {
    fsys::rename(repo_ + "/.kesh", repo_ + "/.kesh-old");
    fsys::create_directory_symlink(outside, repo_ + "/.kesh");
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "no checkout path for this repository");
  EXPECT_TRUE(fsys::is_empty(outside));
  // The folder that was moved away must be empty too: the refused save leaves no partial file
  // behind.
  EXPECT_TRUE(fsys::is_empty(repo_ + "/.kesh-old"));
}

// A link is judged by where it ends. This one stays within the checkout, so the save goes through
// it and the file appears in config/kesh.
TEST_F(CorrectionsTest, AKeshLinkInsideTheCheckoutIsFollowed) {
  fsys::create_directories(repo_ + "/config/kesh");
  fsys::create_directory_symlink(repo_ + "/config/kesh", repo_ + "/.kesh");
  Corrections doc;
  doc.SetTemplate("t.md", "", kCorrT);
  ASSERT_TRUE(SaveCorrections(repo_, doc));
  EXPECT_TRUE(fsys::is_regular_file(repo_ + "/config/kesh/map-corrections.json"));
  Result<std::optional<Corrections>> got = LoadCorrections(repo_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->templates.size(), 1u);
}

TEST(NormalizeCorrectionPath, CleansAndRefuses) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  // ".." is allowed while the path stays inside: "a/b/../c.md" becomes "a/c.md", but "a/../../x"
  // climbs above the start and is refused. Absolute paths and those opening with "~" are refused
  // as well, and a refused path comes back empty.
  const std::vector<Case> cases = {
      {"./docs//t.md", "docs/t.md", true}, {" a/b/../c.md ", "a/c.md", true},
      {"docs/", "docs", true},             {"", "", false},
      {"  ", "", false},                   {".", "", false},
      {"..", "", false},                   {"../x", "", false},
      {"a/../../x", "", false},            {"/x", "", false},
      {"~/x", "", false},                  {"~x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [out, ok] = NormalizeCorrectionPath(c.in);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(ResolveAgent, NameThenIdThenNameIgnoringCase) {
  const std::vector<RosterEntry> roster = Roster();
  struct Case {
    std::string text;
    const RosterEntry* want;
  };
  // The wanted values point into the local roster, so the test checks which entry is found.
  // "reviewer" is the exact name of the third entry and wins over the first, which only matches
  // when folded; "REVIEWER" has no exact match and falls to the first entry that matches without
  // case.
  const std::vector<Case> cases = {
      {"reviewer", &roster[2]},       {" Reviewer ", &roster[0]}, {"agt_writer@s", &roster[1]},
      {"WRITER", &roster[1]},         {"REVIEWER", &roster[0]},   {"nobody", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolveAgent(roster, c.text), c.want);
  }
}

TEST(OwnerAliases, ResolvedTrimmedAndSorted) {
  Corrections doc;
  // Two of the four entries drop out: "ghost" names no agent on the roster and the blank one has
  // no spelling. The others come back trimmed, with the agent's id in place of the text written.
  doc.aliases = {{" zed ", "WRITER", "", kCorrT},
                 {"ghost", "nobody", "", kCorrT},
                 {"  ", "writer", "", kCorrT},
                 {"Alpha", "agt_reviewer@s", "", kCorrT}};
  EXPECT_EQ(doc.OwnerAliases(Roster()),
            (std::vector<FactAlias>{{"Alpha", "agt_reviewer@s", {}}, {"zed", "agt_writer@s", {}}}));
  EXPECT_TRUE(Corrections{}.OwnerAliases(Roster()).empty());
}

TEST(AliasesUnder, TheOwnersSpellingWins) {
  const std::vector<FactAlias> owner = {{"code reviewer", "agt_a", {}}};
  // The first two reduce to the same key as the owner's "code reviewer", so both go, even the one
  // that names the same agent. Only "the writer" has a key of its own and is kept with its source.
  const std::vector<FactAlias> model = {{"Code_Reviewer", "agt_b", {{"a.md", 3}}},
                                        {"CODE-REVIEWER", "agt_a", {}},
                                        {"the writer", "agt_w", {{"w.md", 1}}}};
  EXPECT_EQ(AliasesUnder(owner, model),
            (std::vector<FactAlias>{{"code reviewer", "agt_a", {}},
                                    {"the writer", "agt_w", {{"w.md", 1}}}}));
  EXPECT_EQ(aliasSpellingKey("  Code _-Reviewer "), "codereviewer");
  // Folding reaches beyond ASCII letters.
  EXPECT_EQ(aliasSpellingKey("ÉCOLE"), "école");
}

TEST(CorrectionsFile, IsInTheCheckoutsKeshFolder) {
  EXPECT_EQ(CorrectionsFile(), ".kesh/map-corrections.json");
}

}  // namespace
}  // namespace kesh::agentmap
