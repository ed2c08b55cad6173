/*
 * Pins the exact bytes behind the digests and shows which edits move a fingerprint. The golden
 * test spells the streams out by hand and compares them with both a fresh hash and a fixed digest.
 * The fixture writes a small checkout into a temporary git repository; its tests walk it with
 * collect, turn the closure into Inputs together with roster_, change a file or roster_, and
 * compare again.
 */
#include "agentmap/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agentmap/corrections.h"
#include "base/hash.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace fingerprint_test {
namespace {

using namespace std::string_literals;
using testing::WriteFile;

// The name doubles as the id, so it is copied into ID before it is moved into Name; the other
// order would leave the id with whatever the move left behind.
RosterEntry Agent(std::string name, std::string summary, std::string charter,
                  std::vector<std::string> aliases = {}) {
  RosterEntry e;
  e.ID = name;
  e.Name = std::move(name);
  e.Summary = std::move(summary);
  e.Charter = std::move(charter);
  e.Aliases = std::move(aliases);
  return e;
}

TEST(Fingerprint, GoldenStreamOfTwoAgents) {
  Inputs in;
  in.Roster = {Agent("architect", "plans the work", "agents/architect.md", {"lead"}),
               Agent("builder", "", "agents/builder.md")};
  in.Facts = {FactHash{"agents/architect.md", 0, "# architect"},
              FactHash{"agents/architect.md", 7, "Hand the plan to builder."}};
  in.Missing = {"docs/plan.md"};
  // Written out by hand: a charter path, an alias or a mark never enters.
  const std::string stream =
      "8:schema=2\0"s "31:generator=agentmap/2026-09-19.1\0"s
      "8:roster=2\0"s "9:architect\0"s "9:architect\0"s "14:plans the work\0"s
      "7:builder\0"s "7:builder\0"s "0:\0"s
      "7:facts=2\0"s "19:agents/architect.md\0"s "1:0\0"s "11:# architect\0"s
      "19:agents/architect.md\0"s "1:7\0"s "25:Hand the plan to builder.\0"s
      "9:missing=1\0"s "12:docs/plan.md\0"s;
  // The hand-written stream checks the layout: an empty summary still takes "0:" and a zero byte.
  // The literal digest below also catches a change in the hashing itself, which would shift both
  // sides of this check alike.
  EXPECT_EQ(in.Fingerprint(), "sha256:" + Sha256Hex(stream));
  EXPECT_EQ(in.Fingerprint(),
            "sha256:5cdd97f3d88dfb4489ed7c965bd18307d26e52d23d269daafb45868ff1c33c2f");

  Inputs rosterOnly{in.Roster, {}, {}};
  EXPECT_EQ(rosterKey(in.Roster), rosterOnly.Fingerprint());
  EXPECT_NE(rosterKey(in.Roster), in.Fingerprint());

  // Unlike the fingerprint's stream this one has no counts and no summaries, but it does hold the
  // alias "lead". The s suffix on one piece covers the adjacent literals too, so the zero bytes
  // inside them are kept.
  const std::string matcherStream = "11:the planner\0"s "9:architect\0"s "|roster|"
                                    "9:architect\0"s "9:architect\0"s "4:lead\0"s "|"
                                    "7:builder\0"s "7:builder\0"s "|";
  const std::vector<FactAlias> aliases = {FactAlias{"the planner", "architect", {}}};
  EXPECT_EQ(matcherKey(in.Roster, aliases), Sha256Hex(matcherStream));
  EXPECT_EQ(matcherKey(in.Roster, aliases),
            "ac7b03bf971b0d0b0cdda445c0e45263b4f06274f73be72a0cffaca5c4aeae3d");
}

TEST(Fingerprint, FactHashesInOrderWithFurtherPlaces) {
  Facts f;
  f.headers = {FactHeader{"a", "agents/a.md", 1, 3, "# a\nplans"}};
  f.lines = {FactLine{"docs/x.md", 4, "ask b", {"b"}, {}, {{"docs/y.md", 9}, {"docs/z.md", 2}}},
             FactLine{"docs/y.md", 1, "b then a", {"a", "b"}, {}, {}}};
  const std::vector<FactHash> want = {{"agents/a.md", 0, "# a\nplans"},
                                      {"docs/x.md", 4, "ask b"},
                                      {"docs/y.md", 9, ""},
                                      {"docs/z.md", 2, ""},
                                      {"docs/y.md", 1, "b then a"}};
  EXPECT_EQ(f.hashes(), want);
}

// A checkout of two agents: the architect's charter has a long opening
// block, prose far from any name, and a line naming the builder that points
// at a plan not written yet; the builder's charter leads to a file that
// names the architect only as "the planner".
class FingerprintCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitRepo(dir_.path());
    Put(".kesh/agent.toml", "[[agent]]\nname = \"architect\"\n[[agent]]\nname = \"builder\"\n");
    Put("agents/architect.md", ArchitectCharter("Prose to edit says nothing."));
    Put("agents/builder.md", "# builder\n\nBuilds what is planned. Read docs/build.md first.\n");
    Put("docs/build.md", "Setup notes.\nAsk the planner first.\nMore notes.\n");
    roster_ = {Agent("architect", "plans the work", "agents/architect.md"),
               Agent("builder", "builds", "agents/builder.md")};
  }
  static std::string ArchitectCharter(const std::string& prose) {
    std::string s = "---\nname: architect\ndescription: plans the work\n---\n";
    for (int i = 1; i <= 12; ++i) s += "Filler " + std::to_string(i) + " says nothing.\n";
    s += prose + "\n";
    for (int i = 13; i <= 16; ++i) s += "Filler " + std::to_string(i) + " says nothing.\n";
    s += "Hand the plan to builder; see docs/plan.md.\n";
    return s;
  }
  void Put(const std::string& rel, const std::string& text) { WriteFile(dir_.Sub(rel), text); }
  // EXPECT is used because ASSERT can't return from a function with a value; a failed walk is
  // reported and gives an empty closure.
  Closure Walk() {
    Result<Collected> got = collect(dir_.path(), roster_);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got ? got->closure : Closure{};
  }
  std::string Fingerprint() { return InputsFrom(Walk(), roster_).Fingerprint(); }

  testing::TempDir dir_;
  std::vector<RosterEntry> roster_;
};

TEST_F(FingerprintCheckout, MovesOnlyWithRosterFactsAndMissing) {
  const Closure first = Walk();
  ASSERT_EQ(first.Missing, std::vector<std::string>{"docs/plan.md"});
  const std::string base = InputsFrom(first, roster_).Fingerprint();
  ASSERT_TRUE(base.starts_with("sha256:"));
  ASSERT_EQ(base.size(), 7u + 64u);

  // The cases run in order on one checkout and their changes add up, so the loop takes a new
  // "before" for each: the alias case, for instance, already sees the agent renamed to "maker" and
  // the plan written.
  struct Case {
    std::string what;
    std::function<void()> change;
    bool moves;
  } cases[] = {
      {"prose naming no agent, outside the opening block",
       [&] { Put("agents/architect.md", ArchitectCharter("Prose edited, still nobody.")); }, false},
      {"a file nothing references", [&] { Put("docs/unread.md", "builder\n"); },
       false},
      {"renaming an agent", [&] { roster_[1].Name = "maker"; }, true},
      {"a summary", [&] { roster_[0].Summary = "plans"; }, true},
      {"creating the missing plan", [&] { Put("docs/plan.md", "The plan.\n"); }, true},
      {"an owner's alias naming a line",
       [&] {
         // The correction is saved inside the checkout, where the next fingerprint finds it; it
         // turns "Ask the planner first." in docs/build.md into a fact about the architect.
         Corrections doc;
         doc.SetAlias("the planner", "architect", "owner", Time{});
         ASSERT_TRUE(SaveCorrections(dir_.path(), doc));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Fingerprint();
    c.change();
    EXPECT_EQ(Fingerprint() != before, c.moves);
  }
}

TEST_F(FingerprintCheckout, ModelAliasesNeverReachTheFingerprint) {
  const Closure c = Walk();
  const Inputs owned = InputsFrom(c, roster_);
  // The alias step's answer would have made the planner's line a fact.
  const std::vector<FactAlias> model = {FactAlias{"the planner", "architect", {}}};
  const Inputs withModel =
      c.inputsOf(roster_, FactsFor(roster_, c, AliasesUnder(c.ownerAliases(roster_), model)));
  // This has to hold first: if the model's alias changed nothing here, the equalities below would
  // prove nothing. The checkout has no owner's aliases, so the owned inputs must equal those found
  // with an empty alias list.
  ASSERT_NE(withModel.Fingerprint(), owned.Fingerprint());
  EXPECT_EQ(owned, c.inputsOf(roster_, FactsFor(roster_, c, {})));
  EXPECT_EQ(owned.Missing, c.Missing);
  EXPECT_EQ(owned.Roster, roster_);
}

}  // namespace
}  // namespace fingerprint_test
}  // namespace kesh::agentmap
