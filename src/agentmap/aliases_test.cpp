/*
 * Covers the alias step from rules to file, all on one small set of facts. AliasFacts supplies two
 * agents, their opening blocks and one fact line seen in three places, and A makes an alias with a
 * citation that is valid for "CR". Validation, the line table and the prompt are tested directly;
 * the asking loop runs against a scripted runner that records the prompts it is sent. Refusals are
 * compared word for word, because that text is what the model is told.
 */
#include "agentmap/testdata/scripted_runner.h"
#include "agentmap/aliases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "base/json_record.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap::aliasstep {
namespace {

using Sources = std::vector<AbstractSource>;

// Start and end are given apart from the text, so a test can make a block whose text runs past its
// range.
FactHeader Header(std::string agent, std::string path, int64_t start, int64_t end, std::string text) {
  FactHeader h;
  h.agent = std::move(agent);
  h.path = std::move(path);
  h.start_line = start;
  h.end_line = end;
  h.text = std::move(text);
  return h;
}

// "reviewer" is named "Code Reviewer" and its block calls it CR; the
// architect's block says "Known as the Designer"; a fact line names CR and
// is also at docs/other.md:3.
Facts AliasFacts() {
  Facts f;
  f.roster = {{"reviewer", "Code Reviewer", "", "", false}, {"architect", "architect", "", "", false}};
  f.headers = {Header("reviewer", "agents/reviewer.md", 1, 3,
                      "# Code Reviewer\nAlso called CR.\nReviews code.\nline past the block"),
               Header("architect", "agents/architect.md", 2, 3, "# Architect\nKnown as the Designer.")};
  FactLine l;
  l.path = "docs/flow.md";
  l.line = 7;
  l.text = "Hand it to CR for review.";
  l.also_at = {{"docs/other.md", 3}, {"agents/reviewer.md", 1}};
  f.lines = {l};
  return f;
}

// The default citation is the line "Also called CR.", so a case that leaves it out is testing
// something other than the citation.
FactAlias A(std::string alias, std::string agent, Sources s = {{"agents/reviewer.md", 2}}) {
  return {std::move(alias), std::move(agent), std::move(s)};
}

TEST(AliasValidate, Table) {
  // One over the limit of 8, and each of them valid, so only their number can cause the refusal.
  const Sources nine(9, AbstractSource{"agents/reviewer.md", 2});
  // An empty refusal means the answer is accepted and compared with want; otherwise want is not
  // looked at. In the case of the same alias twice, the second entry has no citation and still
  // passes, which pins that repeats are dropped before citations are checked.
  struct Case {
    std::string name;
    std::vector<FactAlias> answer;
    std::vector<FactAlias> want;
    std::string refusal;
  } cases[] = {
      {"an empty list", {}, {}, ""},
      {"a declared alias, trimmed", {A("  CR ", "reviewer")}, {A("CR", "reviewer")}, ""},
      {"another agent's name in another case and spacing", {A("CODE  reviewer", "architect")}, {},
       "alias 1 is \"CODE  reviewer\", which is already the name or id of \"reviewer\"; an alias "
       "has to be a DIFFERENT name"},
      {"an id", {A("Architect", "reviewer")}, {},
       "alias 1 is \"Architect\", which is already the name or id of \"architect\"; an alias has to "
       "be a DIFFERENT name"},
      {"the same alias twice for one agent", {A("CR", "reviewer"), A("cr", "reviewer", {})},
       {A("CR", "reviewer")}, ""},
      {"one alias for two agents", {A("CR", "reviewer"), A("cr", "architect")}, {},
       "the alias \"cr\" is given to both \"reviewer\" and \"architect\"; one alias names one "
       "agent, or it is not an alias"},
      {"nine citations", {A("CR", "reviewer", nine)}, {}, "alias 1 lists 9 citations; the limit is 8"},
      {"no citation", {A("CR", "reviewer", {})}, {},
       "alias 1, \"CR\", has no citation; cite the line that declares it"},
      {"an also-at place", {A("CR", "reviewer", {{"docs/other.md", 3}})},
       {A("CR", "reviewer", {{"docs/other.md", 3}})}, ""},
      {"a path with spaces and ./ is stored as written",
       {A("CR", "reviewer", {{" ./agents/reviewer.md", 2}})},
       {A("CR", "reviewer", {{" ./agents/reviewer.md", 2}})}, ""},
      {"words in another case keep the model's spelling", {A("the designer", "architect", {{"agents/architect.md", 3}})},
       {A("the designer", "architect", {{"agents/architect.md", 3}})}, ""},
      {"empty", {A("CR", "reviewer"), A("   ", "reviewer")}, {}, "alias 2 is empty"},
      {"an agent not declared", {A("CR", "ghost")}, {},
       "alias 1, \"CR\", is given to \"ghost\", which this repository does not declare; use only "
       "the agent ids you were given"},
      {"a line past the block's end", {A("CR", "reviewer", {{"agents/reviewer.md", 4}})}, {},
       "alias 1 cites agents/reviewer.md:4, which is not one of the lines you were shown"},
      {"a line of another path", {A("CR", "reviewer", {{"docs/flow.md", 6}})}, {},
       "alias 1 cites docs/flow.md:6, which is not one of the lines you were shown"},
      {"words on no cited line",
       {A("Designer", "architect", {{"agents/architect.md", 2}, {"agents/reviewer.md", 2}})}, {},
       "alias 1 is \"Designer\", and none of the lines it cites contains those words; cite the line "
       "the name is actually written on"},
  };
  const Facts f = AliasFacts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<FactAlias>> got = ValidateAliases(f, AuthoredAliases{c.answer});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      // Each refusal carries this same code, so only the text tells them apart.
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(got.error().text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AliasLines, BlocksThenFactLinesFirstTextStays) {
  // Kept in a variable because the views returned by at() point into it.
  const lineTexts lines = lineTextsOf(AliasFacts());
  struct Case {
    AbstractSource at;
    std::optional<std::string> text;
  } cases[] = {
      {{"agents/reviewer.md", 1}, "# Code Reviewer"},  // not the fact line's text
      {{"agents/reviewer.md", 3}, "Reviews code."},
      {{"agents/reviewer.md", 4}, std::nullopt},
      {{"agents/architect.md", 2}, "# Architect"},
      {{"agents/architect.md", 1}, std::nullopt},
      {{"docs/flow.md", 7}, "Hand it to CR for review."},
      {{"  ./docs/other.md ", 3}, "Hand it to CR for review."},
      {{"././docs/other.md", 3}, std::nullopt},
      {{"docs/other.md", 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.path + ":" + std::to_string(c.at.line));
    std::optional<std::string_view> got = lines.at(c.at);
    // An ASSERT, so that the text is not read when only one side has a value.
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.text);
    }
  }
}

TEST(AliasPrompt, FixedRosterRulesAndNumberedBlocks) {
  const Facts f = AliasFacts();
  const std::string p = AliasPrompt(f);
  EXPECT_NE(p.find("OPENING BLOCK"), std::string::npos);
  EXPECT_NE(p.find("THE AGENTS ARE FIXED."), std::string::npos);
  // Both roster lines in one string also pin their order and spacing.
  EXPECT_NE(p.find("  - id: reviewer   name: Code Reviewer\n  - id: architect   name: architect\n"),
            std::string::npos);
  for (std::string_view key : {"OUTPUT SHAPE", "\"aliases\"", "\"alias\"", "\"agent\"", "\"sources\"",
                               "\"path\"", "\"line\"", "THE RULES", "THE OPENING BLOCKS"}) {
    EXPECT_NE(p.find(key), std::string::npos) << key;
  }
  // The line break before the number keeps digits elsewhere in the prompt from matching. Adding or
  // removing a rule means changing this loop and the check for an eighth.
  for (int i = 1; i <= 7; ++i) EXPECT_NE(p.find("\n" + std::to_string(i) + ". "), std::string::npos) << i;
  EXPECT_EQ(p.find("\n8. "), std::string::npos);
  const Attribution attr = f.attribution();
  // Built with the same rendering call as the prompt, so this checks placing and order: one line
  // break before each block and nothing between the last block and the closing sentence.
  const std::string blocks =
      "THE OPENING BLOCKS\n\n" + f.headers[0].renderNumbered(attr) + "\n" + f.headers[1].renderNumbered(attr);
  EXPECT_NE(p.find(blocks), std::string::npos) << p;
  // The number is the line in the file, which is what a citation must give.
  EXPECT_NE(p.find("2| Also called CR.\n"), std::string::npos);
  // The model must not see a line that validation would then refuse.
  EXPECT_EQ(p.find("line past the block"), std::string::npos);
  EXPECT_TRUE(p.ends_with(blocks + "\nOutput ONLY the JSON object.\n"));
}

using testdata::Scripted;

TEST(AliasAuthor, NoRosterOrNoBlocksAsksNothing) {
  Facts noBlocks = AliasFacts();
  noBlocks.headers.clear();
  Facts noRoster = AliasFacts();
  noRoster.roster.clear();
  // Either list alone being empty is enough to skip the question.
  for (const Facts& f : {noBlocks, noRoster}) {
    Scripted s;
    Result<std::vector<FactAlias>> got =
        AuthorAliases(Context::Background(), s.runner(), runtimes::Choice{}, f);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    // The result would be empty for an answer without aliases too; only the missing prompt shows
    // that the runner was not called.
    EXPECT_TRUE(s.prompts.empty());
  }
}

TEST(AliasAuthor, AcceptedInAnswerOrderOrRefusedTwice) {
  const Facts f = AliasFacts();
  {
    Scripted s;
    // The answer is untidy on purpose: words before the object, keys in another case and an
    // unknown key must all be tolerated. CR cites a fact line outside the opening blocks, which is
    // allowed.
    s.answers = {R"(Found two: {"ALIASES": [
        {"Alias": "the Designer", "agent": "architect", "sources": [{"path": "agents/architect.md", "line": 3}], "why": "x"},
        {"alias": "CR", "agent": "reviewer", "sources": [{"path": "docs/flow.md", "line": 7}]}]})"};
    Result<std::vector<FactAlias>> got =
        AuthorAliases(Context::Background(), s.runner(), runtimes::Choice{}, f);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<FactAlias>{A("the Designer", "architect", {{"agents/architect.md", 3}}),
                                            A("CR", "reviewer", {{"docs/flow.md", 7}})}));
    // An accepted first answer ends the asking after one prompt.
    EXPECT_EQ(s.prompts, std::vector<std::string>{AliasPrompt(f)});
  }
  {
    Scripted s;
    // The first answer holds no JSON object and the second breaks a rule. Both count as refusals,
    // and the error quotes only the second.
    s.answers = {"none", R"({"aliases": [{"alias": "CR", "agent": "ghost"}]})"};
    Result<std::vector<FactAlias>> got =
        AuthorAliases(Context::Background(), s.runner(), runtimes::Choice{}, f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "the runtime's aliases were refused twice: alias 1, \"CR\", is given to \"ghost\", "
              "which this repository does not declare; use only the agent ids you were given");
    EXPECT_EQ(s.prompts.size(), 2u);
  }
}

TEST(AliasStore, SavedAsWrittenAndNothingForABlankStateFolder) {
  testing::TempDir tmp;
  StoredAliases stored;
  stored.repository_id = "remote:github.com/acme/app";
  stored.aliases = {A("CR", "reviewer"), A("the Designer", "architect", {{"agents/architect.md", 3}})};
  ASSERT_TRUE(SaveAliases(tmp.path(), stored));
  // The raw text is read so that the file's layout can be checked as well as its content.
  const std::string text =
      testing::ReadFile(DirFor(tmp.path(), stored.repository_id) + "/" + std::string(kAliasesFile));
  Result<StoredAliases> back = json::Decode<StoredAliases>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, stored);
  // Never set in this test, so it comes from the record's default.
  EXPECT_EQ(back->schema, 1);
  // Pins two-space indentation and the order of the first keys.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"repository_id\": "));

  // A state folder of blanks is a success, not an error, so callers without one need no special
  // case.
  ASSERT_TRUE(SaveAliases("  ", stored));
}

}  // namespace
}  // namespace kesh::agentmap::aliasstep
