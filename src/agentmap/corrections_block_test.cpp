/*
 * Runs the whole path of a corrections file through a real temporary checkout: the file is
 * written, collect walks the checkout, and the closure goes through correctionsSeenIn and
 * appliedFrom to CorrectionsBlock. The fixture supplies two agents and files that are read, unread
 * or absent, so each outcome has a correction that leads to it. A test that changes the
 * corrections file has to walk again, because the closure holds what the last walk found. A
 * separate test checks hasAlias on plain data.
 */
#include "agentmap/corrections_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace corrections_block_test {
namespace {

using testing::WriteFile;
using Row = wire::RepositoryMapCorrectionAlias;
using TRow = wire::RepositoryMapCorrectionTemplate;

// The id is built from name before name is moved from; the other order would leave the id without
// it.
RosterEntry Agent(std::string name, std::string charter, std::vector<std::string> aliases = {}) {
  RosterEntry e;
  e.ID = "id-" + name;
  e.Name = std::move(name);
  e.Charter = std::move(charter);
  e.Aliases = std::move(aliases);
  return e;
}

// The same instant as "2023-11-14T22:13:20Z" in the corrections text below, so the parsed dates
// can be compared with it.
const Time kAt = FromUnix(1700000000);

// A checkout whose owner set aside a file the map reads, a file it never
// reads and a file that is gone, and gave aliases of every kind.
class CorrectionsCheckout : public ::testing::Test {
 protected:
  // The architect's charter points at docs/template.md, which is how the walk comes to it; no file
  // points at docs/unread.md, so it is on disk but never collected.
  void SetUp() override {
    testing::InitRepo(dir_.path());
    roster_ = {Agent("architect", "agents/architect.md"),
               Agent("builder", "agents/builder.md", {"maker"})};
    Put("agents/architect.md", "# architect\nFollow docs/template.md.\n");
    Put("agents/builder.md", "# builder\nBuilds.\n");
    Put("docs/template.md", "A template naming builder.\n");
    Put("docs/unread.md", "Nobody points here.\n");
  }
  void Put(const std::string& rel, const std::string& text) { WriteFile(dir_.Sub(rel), text); }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a
  // failed walk is reported and yields an empty closure.
  Closure Walk() {
    Result<Collected> got = collect(dir_.path(), roster_);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got ? got->closure : Closure{};
  }

  testing::TempDir dir_;
  std::vector<RosterEntry> roster_;
};

TEST_F(CorrectionsCheckout, BlockSaysWhatTookEffectAndWhatStandsAgainstIt) {
  // Written by hand: the owner's file may hold what no save would write.
  Put(".kesh/map-corrections.json", R"({"schema": 1,
    "templates": [
      {"path": "docs/template.md", "by": "ann", "at": "2023-11-14T22:13:20Z"},
      {"path": " ./docs//template.md ", "by": "bob"},
      {"path": "docs/unread.md"},
      {"path": "docs/gone.md"},
      {"path": "../outside.md"}],
    "aliases": [
      {"alias": " Planner ", "agent": "architect", "by": "ann", "at": "2023-11-14T22:13:20Z"},
      {"alias": "planner", "agent": "builder"},
      {"alias": "architect", "agent": "builder"},
      {"alias": "Maker", "agent": "builder"},
      {"alias": "zed", "agent": "id-builder"},
      {"alias": "  ", "agent": "builder"},
      {"alias": "ghost", "agent": "nobody"}]})");
  const Closure c = Walk();
  const CorrectionsSeen seen = correctionsSeenIn(c);
  EXPECT_EQ(seen.SetAside, std::set<std::string>{"docs/template.md"});
  // docs/gone.md fails the look at the disk and ../outside.md fails the cleaning, so only the
  // unread file is left.
  EXPECT_EQ(seen.PresentUnread, std::set<std::string>{"docs/unread.md"});
  EXPECT_EQ(seen.Error, "");

  const std::optional<AppliedCorrections> applied = appliedFrom(c, roster_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->templates, std::vector<std::string>{"docs/template.md"});
  Map stored;
  stored.corrections = applied;

  const std::optional<wire::RepositoryMapCorrections> block =
      CorrectionsBlock(seen, &stored, roster_);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->error, "");
  // Five templates give four rows: bob's entry cleans to the same path as ann's, and the first
  // one's author and date stay.
  const std::vector<TRow> templates = {
      {"docs/template.md", "ann", kAt, true, ""},
      {"docs/unread.md", "", std::nullopt, false, "Kesh does not read this file"},
      {"docs/gone.md", "", std::nullopt, false, "this file is no longer here"},
      {"../outside.md", "", std::nullopt, false, "this file is no longer here"},
  };
  EXPECT_EQ(block->templates, templates);
  // Seven aliases give six rows, as "planner" repeats " Planner " but for case. "Maker" has
  // nothing against it because the roster already gives builder the alias "maker", and "zed" shows
  // that an agent may be named by its id.
  const std::vector<Row> aliases = {
      {"Planner", "architect", "id-architect", "ann", kAt, true, "read as a name Kesh does not know"},
      {"architect", "builder", "id-builder", "", std::nullopt, true, "read as architect's own name"},
      {"Maker", "builder", "id-builder", "", std::nullopt, true, ""},
      {"zed", "id-builder", "id-builder", "", std::nullopt, true,
       "read as a name Kesh does not know"},
      {"", "builder", "", "", std::nullopt, false, "this correction names no spelling"},
      {"ghost", "nobody", "", "", std::nullopt, false, "no agent by that name is declared here"},
  };
  EXPECT_EQ(block->aliases, aliases);

  // Without a stored map nothing is in the map, and the rest stands.
  const auto bare = CorrectionsBlock(seen, nullptr, roster_);
  ASSERT_TRUE(bare);
  for (const TRow& r : bare->templates) EXPECT_FALSE(r.in_map) << r.path;
  for (const Row& r : bare->aliases) EXPECT_FALSE(r.in_map) << r.alias;
  // The contradiction comes from the walk, so it stays empty for the set-aside template although
  // in_map is now false.
  EXPECT_EQ(bare->templates[0].contradicts, "");
}

TEST_F(CorrectionsCheckout, NoFileEmptyFileAndUnreadableFile) {
  Closure c = Walk();
  EXPECT_FALSE(CorrectionsBlock(correctionsSeenIn(c), nullptr, roster_));
  EXPECT_FALSE(appliedFrom(c, roster_));

  Put(".kesh/map-corrections.json", R"({"schema": 1})");
  c = Walk();
  // A file that parses but holds no corrections is treated like no file at all.
  EXPECT_FALSE(CorrectionsBlock(correctionsSeenIn(c), nullptr, roster_));
  EXPECT_FALSE(appliedFrom(c, roster_));

  // Corrections that took no effect apply nothing.
  Put(".kesh/map-corrections.json",
      R"({"schema": 1, "templates": [{"path": "docs/gone.md"}],
          "aliases": [{"alias": "x", "agent": "nobody"}]})");
  EXPECT_FALSE(appliedFrom(Walk(), roster_));

  Put(".kesh/map-corrections.json", "{not json");
  c = Walk();
  // A read error alone is enough for a block, so the app can show why no corrections are listed.
  const auto block = CorrectionsBlock(correctionsSeenIn(c), nullptr, roster_);
  ASSERT_TRUE(block);
  EXPECT_NE(block->error.find(".kesh/map-corrections.json could not be read: "),
            std::string::npos)
      << block->error;
  EXPECT_TRUE(block->templates.empty());
  EXPECT_TRUE(block->aliases.empty());
}

TEST(CorrectionsApplied, HasAliasIgnoresCaseButNotTheId) {
  const AppliedCorrections a{{}, {{"Planner", "id-architect"}}};
  EXPECT_TRUE(hasAlias(a, "planner", "id-architect"));
  EXPECT_TRUE(hasAlias(a, "PLANNER", "id-architect"));
  // Only the spelling is folded; an id that differs in case is another agent.
  EXPECT_FALSE(hasAlias(a, "planner", "ID-architect"));
  EXPECT_FALSE(hasAlias(a, "plan", "id-architect"));
}

}  // namespace
}  // namespace corrections_block_test
}  // namespace kesh::agentmap
