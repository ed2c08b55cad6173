/*
 * Exercises the section parser through its public functions: a table of small bodies with the
 * sections expected from each, inputs one past each limit, and the reading and keying of the
 * headings setting. The table and the limits share one phrase list.
 */
#include "forge/pr_sections.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kesh::outputs {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in a namespace associated
// with PRSection, outside the anonymous one. It makes a failed comparison show headings and items.
void PrintTo(const PRSection& s, std::ostream* os) {
  *os << "{" << s.Heading << ":";
  for (const std::string& i : s.Items) *os << " [" << i << "]";
  *os << "}";
}

namespace {

// The plural "tests" lets "Test plan" match through its stem, and the hyphen in "follow-ups" is
// normalised to a space.
const std::vector<std::string> kPhrases = {"summary", "tests", "follow-ups"};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PRSections, Table) {
  struct Case {
    std::string what;
    std::string body;
    std::vector<PRSection> want;
  };
  // In the "table" case three of four rows vanish: the header, the separator and the row without
  // cells. In "rule before a heading kept" the heading after the rule prevents the cut, so "---"
  // itself becomes an item.
  const std::vector<Case> cases = {
      {"boxes", "## Summary\n- [x] done thing\n- [ ] open thing\n1. [x] numbered\n",
       {{"Summary", {"open thing", "numbered"}}}},
      {"nothing said", "# Follow-ups\n- None.\n", {{"Follow-ups", {}}}},
      {"bold heading after a blank line", "intro\n\n**Summary:**\nfirst\n", {{"Summary", {"first"}}}},
      {"bold heading right after text", "## Tests\ntext\n**Summary**:\nmore\n",
       {{"Tests", {"text **Summary**: more"}}}},
      {"setext", "\nSummary\n-------\n- a\n  continued\n\n- b\n", {{"Summary", {"a continued", "b"}}}},
      {"bullet over dashes is no heading", "## Tests\n- a\n---\n", {{"Tests", {"a ---"}}}},
      {"table", "## Tests\n| Case | Result |\n|---|:-:|\n| unit | pass |\n| | |\n",
       {{"Tests", {"unit — pass"}}}},
      {"four-backtick fence", "## Summary\n````\n# Tests\n```\n- hidden\n````\n- shown\n",
       {{"Summary", {"shown"}}}},
      {"comment spanning lines", "## Summary\n<!--\n# Tests\n- hidden\n-->\n- shown <!-- x --> too\n",
       {{"Summary", {"shown  too"}}}},
      {"rule and signature dropped", "## Summary\n- a\n\n---\nsent from my phone\n",
       {{"Summary", {"a"}}}},
      {"rule before a heading kept", "## Summary\n- a\n\n---\n## Tests\n- b\n",
       {{"Summary", {"a", "---"}}, {"Tests", {"b"}}}},
      {"trailers", "## Summary\n- a\nCo-authored-by: X <x@y>\n🤖 Generated with a tool\n",
       {{"Summary", {"a"}}}},
      {"phrase matching", "## Summary of changes\n- a\n## Summaryx\n- b\n## Test plan\n- c\n",
       {{"Summary of changes", {"a"}}, {"Test plan", {"c"}}}},
      {"crlf", "## Summary\r\n- a\r\n", {{"Summary", {"a"}}}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all cases share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParsePRSections(c.body, kPhrases), c.want);
  }
  EXPECT_TRUE(ParsePRSections("## Summary\n- a\n", DefaultPRSectionHeadings()).empty());
}

TEST(PRSections, Limits) {
  std::string body;
  // All thirteen headings begin with "Summary" and match; the thirteenth is over the limit and is
  // dropped.
  for (int i = 1; i <= 13; ++i) body += "## Summary " + std::to_string(i) + "\n- item\n";
  auto sections = ParsePRSections(body, kPhrases);
  ASSERT_EQ(sections.size(), 12u);
  EXPECT_EQ(sections.back().Heading, "Summary 12");

  std::string many = "## Summary\n";
  for (int i = 0; i < 41; ++i) many += "- " + std::to_string(i) + "x\n";
  EXPECT_EQ(ParsePRSections(many, kPhrases)[0].Items.size(), 40u);

  // "é" takes two bytes in UTF-8, so this shows that runes are counted: 501 are cut to 499 plus
  // the ellipsis, while exactly 500 letters stay whole.
  const std::string long_item = Repeat("é", 501);
  auto cut = ParsePRSections("## Summary\n- " + long_item + "\n- " + Repeat("a", 500) + "\n",
                             kPhrases);
  ASSERT_EQ(cut[0].Items.size(), 2u);
  EXPECT_EQ(cut[0].Items[0], Repeat("é", 499) + "…");
  EXPECT_EQ(cut[0].Items[1], Repeat("a", 500));
}

TEST(PRSections, SettingAndKey) {
  EXPECT_EQ(PRHeadingsSetting("[]"), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(PRHeadingsSetting(R"([" Test plan ", ""])"),
            std::optional<std::vector<std::string>>(std::vector<std::string>{"Test plan"}));
  // Valid JSON, but no list, so it is refused like malformed text.
  EXPECT_FALSE(PRHeadingsSetting("null"));
  EXPECT_FALSE(PRHeadingsSetting(R"(["a", 1])"));
  EXPECT_FALSE(PRHeadingsSetting("not json"));
  EXPECT_EQ(HeadingsKey({"Test_Plan", " summary ", "", "Follow-ups"}),
            "follow ups|summary|test plan");
  // Neither order, case nor the kind of separator changes the key.
  EXPECT_EQ(HeadingsKey({"summary", "test plan"}), HeadingsKey({"Test-plan", "Summary"}));
}

}  // namespace
}  // namespace kesh::outputs
