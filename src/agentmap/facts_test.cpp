/*
 * Pins the behaviour of the facts module from single functions up to the stored file. Small
 * helpers build roster entries, files and closures in memory, and the tests first check spelling
 * patterns, name matching, opening blocks and table headers in isolation. Later tests send whole
 * closures through FactsFor and check the resulting lines, repeats, counts, captions, rendered
 * excerpts and the 256 KiB bound. The last one saves facts into a temporary folder and reads the
 * JSON back. The expected values are exact, so a change to wording, spacing or order in the
 * rendered text shows up here.
 */
#include "agentmap/facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "base/hash.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

using V = std::vector<std::string>;

// ID and Name get the same string, so the ids that namesOn returns can be compared directly with
// the names in the tables. An empty charter gives an agent without an instruction file, and so
// without an opening block.
RosterEntry Member(std::string name, std::string charter = "", V aliases = {}) {
  RosterEntry e;
  e.ID = name;
  e.Name = name;
  e.Charter = std::move(charter);
  e.Aliases = std::move(aliases);
  return e;
}

// The hash is taken before the text is moved into the file, and the hop is chosen before namedBy
// is moved; moving either one earlier would read an emptied value. A file nobody names gets hop 0,
// any other hop 1. The Charter flag is left untouched, so a test that wants it sets it itself.
File FileOf(std::string p, std::string text, V namedBy = {}) {
  File f;
  f.Path = std::move(p);
  f.SHA = "sha256:" + Sha256Hex(text);
  f.Text = std::move(text);
  f.Hop = namedBy.empty() ? 0 : 1;
  f.NamedBy = std::move(namedBy);
  return f;
}

Closure ClosureOf(std::vector<File> files) {
  Closure c;
  c.Files = std::move(files);
  return c;
}

TEST(FactNames, PatternsAndSpans) {
  // Hyphens, underscores and spaces split a spelling into words, and a run of them counts as one
  // break: " a.b _ c " has the two words "a.b" and "c". The dot is no separator, so it stays in
  // its word and is escaped. A spelling of separators alone has no words and gives an empty
  // pattern.
  EXPECT_EQ(namePattern("code-reviewer"), "code[-_ ]?reviewer");
  EXPECT_EQ(namePattern(" a.b _ c "), "a\\.b[-_ ]?c");
  EXPECT_EQ(namePattern(" - _ "), "");

  // The order matters, because ids come back in roster order and not in the order they stand on
  // the line. "code" and "reviewer" are also parts of "code-reviewer", which sets up overlapping
  // matches, and "lead" is both an agent and a roster alias of "boss".
  const std::vector<RosterEntry> roster = {Member("code"), Member("code-reviewer"),
                                           Member("lead"), Member("boss", "", {"lead"}),
                                           Member("reviewer"), Member("c++")};
  // "rev" comes in as a separate alias of reviewer, unlike the alias "lead" inside the roster
  // entry of boss. Only the former is reported in the second list of namesOn: "the lead decides"
  // gives boss with no alias mark, while "ask rev" marks reviewer.
  const matchers m = matchersFor(roster, {FactAlias{"rev", "reviewer", {}}});
  ASSERT_EQ(m.each.size(), 6u);
  // The longest spelling takes its stretch of the line, so "code reviewer" yields neither code nor
  // reviewer. This holds even when the long name is the line's own and is removed, which leaves
  // nothing. In "two code-reviewers" the final s breaks the word bound of both longer names, while
  // the hyphen still bounds "code". A direct mention beside an alias, as in "rev, the reviewer",
  // clears the alias mark.
  struct Case {
    std::string line, own;
    V ids, viaAlias;
  } cases[] = {
      {"Ask the code reviewer", "", {"code-reviewer"}, {}},
      {"Code_Reviewer and codereviewer", "", {"code-reviewer"}, {}},
      {"the Code-Reviewer.", "", {"code-reviewer"}, {}},
      {"two code-reviewers", "", {"code"}, {}},
      {"encode it", "", {}, {}},
      {"the code reviewer", "code-reviewer", {}, {}},
      {"the lead decides", "", {"lead", "boss"}, {}},
      {"ask rev", "", {"reviewer"}, {"reviewer"}},
      {"rev, the reviewer", "", {"reviewer"}, {}},
      {"REV", "reviewer", {}, {}},
      {"use c++ here", "", {"c++"}, {}},
      // Beyond ASCII a letter or a digit still joins a word; anything else bounds it.
      {"\u00e9reviewer here", "", {}, {}},
      {"reviewer\u00df", "", {}, {}},
      {"na\u00efve reviewer\u0663", "", {}, {}},
      {"\u2014reviewer\u2014 signs", "", {"reviewer"}, {}},
      {"rev\u00b7ok", "", {"reviewer"}, {"reviewer"}},
      {"the reviewer \u00b7 lead", "", {"lead", "boss", "reviewer"}, {}},
  };
  for (const Case& c : cases) {
    auto [ids, via] = m.namesOn(c.line, c.own);
    EXPECT_EQ(ids, c.ids) << c.line;
    EXPECT_EQ(via, c.viaAlias) << c.line;
  }
}

TEST(FactNames, EveryLineThatNamesSomeoneIsFound) {
  // Names that start and end lines, back to back, beside lines beyond ASCII.
  const std::string text =
      "reviewer\nlead\nnobody here\n\u00e9lead\n\u2014writer\nencode\nwriter";
  Facts f = FactsFor({Member("reviewer"), Member("lead"), Member("writer")},
                     ClosureOf({FileOf("docs/a.md", text)}), {});
  std::vector<std::pair<int64_t, V>> got;
  for (const FactLine& l : f.lines) got.emplace_back(l.line, l.names);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, V>>{{1, {"reviewer"}}, {2, {"lead"}},
                                                     {3, {}}, {4, {}}, {5, {"writer"}},
                                                     {6, {}}, {7, {"writer"}}}));
}

TEST(FactNames, SpellingThatDoesNotCompileCostsOnlyItsMatcher) {
  // The bytes FF FE are not valid UTF-8, so no pattern can be built from them. The agent is left
  // out of each, and the writer must still be found through the shared sieve and set.
  const matchers m = matchersFor({Member("\xff\xfe"), Member("writer")}, {});
  ASSERT_EQ(m.each.size(), 1u);
  EXPECT_EQ(m.namesOn("the writer", "").first, V{"writer"});
  // With no agents there are no spellings at all, and anyOn must answer false even for empty text,
  // which an empty pattern would otherwise match.
  const matchers none = matchersFor({}, {});
  EXPECT_TRUE(none.each.empty());
  EXPECT_FALSE(none.anyOn(""));
  EXPECT_FALSE(none.anyOn("anything"));
}

std::string Numbered(int from, int to, std::string_view stem, bool blanks = false) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += std::string(stem) + std::to_string(i) + "\n";
    if (blanks) out += "\n";
  }
  return out;
}

TEST(FactHeaders, OpeningBlocks) {
  std::string front = "---\n" + Numbered(1, 28, "k: v") + "---\n";
  FactHeader fm = headerOf(front + Numbered(1, 12, "body ", true));
  EXPECT_EQ(fm.start_line, 1);
  EXPECT_EQ(fm.end_line, 30 + 2 * 10 - 1);
  EXPECT_EQ(fm.text, front + Numbered(1, 9, "body ") + "body 10");
  Attribution none;
  fm.path = "a.md";
  const std::string numbered = fm.renderNumbered(none);
  EXPECT_EQ(numbered.substr(0, 17), "----- a.md -----\n");
  EXPECT_NE(numbered.find("\n40| body 10\n"), std::string::npos);
  EXPECT_EQ(numbered.find("41| "), std::string::npos);

  // The byte limit cuts front matter as well, and at whole lines: 4 + 20 * 100 = 2,004 bytes fit,
  // while one more line would make 2,104. The expected size is one less than 2,004 because the
  // text carries no final line feed.
  std::string wide = "---\n";
  for (int i = 0; i < 28; ++i) wide.append(99, 'w').append("\n");
  wide.append("---\n").append(60, 'b').append("\n");
  FactHeader cut = headerOf(wide);
  EXPECT_EQ(cut.end_line, 21);  // "---" and 20 lines of 100 bytes fit in 2,048; no body
  EXPECT_EQ(cut.text.size(), 4u + 20 * 100 - 1);

  // A leading comment is kept whole together with the blank line before it, whereas the blank line
  // between it and the body is dropped.
  EXPECT_EQ(headerOf("\n<!-- note\nmore -->\n\nBody\n").text, "\n<!-- note\nmore -->\nBody");
  // Without a closing mark the comment is treated as ordinary body, so the limit of ten applies:
  // the opening line and l1 to l9 are kept, l10 to l12 are not.
  std::string open = "<!-- never closed\n";
  std::string firstTen = open;
  firstTen += Numbered(1, 8, "l");
  firstTen += "l9";
  open += Numbered(1, 12, "l");
  EXPECT_EQ(headerOf(open).text, firstTen);
  // Blank lines alone make no block, which shows as empty text and an end line of 0.
  EXPECT_EQ(headerOf(" \n\t\n").text, "");
  EXPECT_EQ(headerOf(" \n\t\n").end_line, 0);
}

TEST(FactTables, HeaderAndSeparatorRows) {
  std::vector<std::string_view> rows = {"| who | what |", " |---|:-:| ", "| x | y |", "| me |",
                                        "plain", "| a |", "| b |"};
  using P = std::optional<std::pair<size_t, size_t>>;
  // The search goes up through adjoining table rows to the separator, so a row further down gets
  // the same pair (0, 1) as the first data row.
  EXPECT_EQ(tableHeader(rows, 3), (P{{0, 1}}));
  EXPECT_EQ(tableHeader(rows, 2), (P{{0, 1}}));
  EXPECT_EQ(tableHeader(rows, 1), P{});  // the row above is no separator, and nothing above that
  EXPECT_EQ(tableHeader(rows, 6), P{});  // no separator above
  EXPECT_EQ(tableHeader(rows, 4), P{});
  // A separator on the very first row has no header above it, so there is no pair to return and
  // the lookup must not step below index 0.
  std::vector<std::string_view> topless = {"|---|", "| x |"};
  EXPECT_EQ(tableHeader(topless, 1), P{});
}

// Architect hands off to the reviewer; both charters, a flow named by the
// architect's, a table and a file whose first line names an agent.
struct Fixture {
  std::vector<RosterEntry> roster = {Member("architect", "agents/architect.md"),
                                     Member("reviewer", "agents/reviewer.md")};
  Closure closure = ClosureOf({
      FileOf("agents/architect.md", "---\nname: architect\n---\nPlan.\n\n\nHand off to the reviewer.\n"),
      FileOf("agents/reviewer.md",
        "---\nname: reviewer\n---\nYou are the reviewer.\n" + Numbered(5, 12, "Step ")),
      FileOf("docs/first.md", "the architect starts\nnext\n\nthe end\n", {"agents/architect.md"}),
      FileOf("docs/flow.md", "Flow\n\n  Hand off to the reviewer.\n", {"agents/architect.md"}),
      FileOf("docs/table.md", "| who | what |\n|---|---|\n| x | y |\n| reviewer | checks |\n",
        {"README.md"}),
  });
};

TEST(Facts, LinesNeighboursTablesAndRepeats) {
  Fixture fx;
  // FileOf does not set this flag, so the two instruction files are marked here before the facts
  // are collected.
  for (File& f : fx.closure.Files) f.Charter = f.Path.starts_with("agents/");
  const Facts f = FactsFor(fx.roster, fx.closure, {});
  EXPECT_EQ(f.schema, 1);
  ASSERT_EQ(f.roster.size(), 2u);
  EXPECT_EQ(f.roster[1].charter, "agents/reviewer.md");

  struct Want {
    std::string path;
    int64_t line;
    std::string text;
    V names;
  } want[] = {
      {"agents/architect.md", 7, "Hand off to the reviewer.", {"reviewer"}},
      {"docs/first.md", 1, "the architect starts", {"architect"}},
      {"docs/first.md", 2, "next", {}},
      {"docs/table.md", 1, "| who | what |", {}},
      {"docs/table.md", 2, "|---|---|", {}},
      {"docs/table.md", 3, "| x | y |", {}},
      {"docs/table.md", 4, "| reviewer | checks |", {"reviewer"}},
  };
  ASSERT_EQ(f.lines.size(), std::size(want));
  for (size_t i = 0; i < f.lines.size(); ++i) {
    EXPECT_EQ(f.lines[i].path, want[i].path) << i;
    EXPECT_EQ(f.lines[i].line, want[i].line) << i;
    EXPECT_EQ(f.lines[i].text, want[i].text) << i;
    EXPECT_EQ(f.lines[i].names, want[i].names) << i;
  }
  // The line in docs/flow.md is indented and still counts as a repeat, so surrounding spaces do
  // not matter in the comparison. The first place keeps the entry and later ones are only listed.
  EXPECT_EQ(f.lines[0].also_at, (std::vector<FactWhere>{{"docs/flow.md", 3}}));

  std::vector<int64_t> counts;
  for (const FactFile& file : f.files) counts.push_back(file.facts);
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 0, 1, 1, 1}));

  ASSERT_EQ(f.headers.size(), 2u);
  EXPECT_EQ(f.headers[0].agent, "architect");
  EXPECT_EQ(f.headers[0].end_line, 7);
  EXPECT_EQ(f.headers[1].end_line, 12);

  const Attribution a = f.attribution();
  EXPECT_EQ(f.lines[0].render(a),
            "7| Hand off to the reviewer.\n     also at docs/flow.md:3 (named by architect)\n");
  const std::string head =
      "----- agents/reviewer.md lines 1\u201312 \u2014 the charter of reviewer -----\n---\n";
  EXPECT_EQ(f.headers[1].render(a).substr(0, head.size()), head);
  // This file is named only by README.md, which is no agent's charter, so there is no agent to put
  // in the caption.
  EXPECT_EQ(a.suffix("docs/table.md"), "");
  EXPECT_EQ(a.parenthetical("agents/reviewer.md"), " (reviewer's charter)");

  std::string out;
  // docs/flow.md gets no section of its own, because its one fact is already listed under the
  // architect's line.
  f.renderExcerpts(out);
  const std::string expected =
      "HEADERS \u2014 how each agent's own instruction file opens.\n"
      "\n----- agents/architect.md lines 1\u20137 \u2014 the charter of architect -----\n"
      "---\nname: architect\n---\nPlan.\nHand off to the reviewer.\n"
      "\n----- agents/reviewer.md lines 1\u201312 \u2014 the charter of reviewer -----\n"
      "---\nname: reviewer\n---\nYou are the reviewer.\n" +
      Numbered(5, 12, "Step ") +
      "\nFACTS \u2014 every line of this repository's instructions that names an agent,\n"
      "with one line either side for context. Each file says whose it is.\n"
      "\n===== agents/architect.md \u2014 the charter of architect =====\n"
      "7| Hand off to the reviewer.\n     also at docs/flow.md:3 (named by architect)\n"
      "\n===== docs/first.md \u2014 named by architect's charter =====\n"
      "1| the architect starts\n2| next\n"
      "\n===== docs/table.md =====\n"
      "1| | who | what |\n2| |---|---|\n3| | x | y |\n4| | reviewer | checks |\n";
  EXPECT_EQ(out, expected);
  // The size is the opening blocks plus the rendered lines; the introductions and the =====
  // captions of the excerpts are not in it.
  EXPECT_EQ(f.PromptBytes(), f.headerBytes() + int64_t(std::string(
      "7| Hand off to the reviewer.\n     also at docs/flow.md:3 (named by architect)\n"
      "1| the architect starts\n2| next\n"
      "1| | who | what |\n2| |---|---|\n3| | x | y |\n4| | reviewer | checks |\n").size()));
}

TEST(Facts, RepeatsGainNamesAndAliasOnlyOnTheFirstMerge) {
  const std::vector<RosterEntry> roster = {Member("code", "agents/code.md"),
                                           Member("reviewer", "agents/reviewer.md")};
  const std::vector<FactAlias> aliases = {{"rev", "reviewer", {}}};
  // The first file is the reviewer's own charter, where the reviewer's name may be withheld, yet
  // the merged entry lists it: names found at a repeat join the entry, along with their alias
  // mark. The third place adds only itself to also_at, with no second copy of a name or mark.
  const Facts f = FactsFor(roster,
                           ClosureOf({FileOf("agents/reviewer.md", "code asks rev\n"),
                               FileOf("docs/a.md", "code asks rev\n"),
                               FileOf("docs/b.md", "  code asks rev\n")}),
                           aliases);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].names, (V{"code", "reviewer"}));
  EXPECT_EQ(f.lines[0].via_alias, V{"reviewer"});
  EXPECT_EQ(f.lines[0].also_at.size(), 2u);
  EXPECT_EQ(f.aliases, aliases);

  const Facts direct = FactsFor(roster,
                                ClosureOf({FileOf("docs/a.md", "ask rev\n"), FileOf("docs/b.md", "ask rev\n"),
                                    FileOf("docs/c.md", "x\nask rev\n")}),
                                aliases);
  ASSERT_EQ(direct.lines.size(), 2u);  // the first line of docs/c.md is a neighbour
  EXPECT_EQ(direct.lines[0].via_alias, V{"reviewer"});
  EXPECT_EQ(direct.lines[1].text, "x");
}

TEST(Facts, BoundCutsLinesAndSaysSo) {
  // The leading number keeps the lines distinct, so none merge as repeats. Rendered, each takes
  // about 1,019 bytes, and 262,144 / 1,019 lets roughly 257 of the 300 through.
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::to_string(i) + " reviewer " + std::string(1000, 'r') + "\n";
  Facts f = FactsFor({Member("reviewer")}, ClosureOf({FileOf("docs/long.md", text)}), {});
  EXPECT_EQ(f.bounded, "the facts stopped at 256 KiB");
  EXPECT_LT(f.lines.size(), 300u);
  EXPECT_GT(f.lines.size(), 200u);
  EXPECT_LE(f.PromptBytes(), int64_t(kMaxFactBytes));
  std::string out;
  f.renderExcerpts(out);
  const std::string tail =
      "\n(the facts stopped at 256 KiB, so some lines below that point are not here.)\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // Opening blocks alone past the limit drop every line; no lines, no cut.
  std::vector<RosterEntry> many;
  std::vector<File> charters;
  // Ten lines of 190 letters plus their numbers come to about 1,920 bytes, under the 2,048 limit
  // of a single block, but 140 of them make some 268,800 and pass the total. The eleventh line
  // names the next agent and falls outside the opening block, so there are lines to drop.
  for (int i = 0; i < 140; ++i) {
    many.push_back(Member("a" + std::to_string(i), "c/" + std::to_string(i) + ".md"));
    charters.push_back(FileOf("c/" + std::to_string(i) + ".md", Numbered(1, 10, std::string(190, 'h')) +
                                                         "a" + std::to_string(i + 1) + "\n"));
  }
  Facts heavy = FactsFor(many, ClosureOf(charters), {});
  EXPECT_TRUE(heavy.lines.empty());
  EXPECT_EQ(heavy.bounded, "the facts stopped at 256 KiB");
  EXPECT_EQ(FactsFor({}, ClosureOf(charters), {}).bounded, "");
}

TEST(Facts, SavedWithNullListsForARepositoryNamingNobody) {
  testing::TempDir tmp;
  Facts f = FactsFor({Member("writer")}, ClosureOf({FileOf(".kesh/agent.toml", "nothing here\n")}), {});
  f.repository_id = "github.com/o/r";
  ASSERT_TRUE(SaveFacts(tmp.path(), f));
  const std::string text = testing::ReadFile(DirFor(tmp.path(), f.repository_id) + "/facts.json");
  // The closing quote and list bracket are part of each search text, so these finds also check how
  // the values are written. Only lines is tested for being found; the ascending comparisons below
  // cover the rest, since a missing key gives npos, the largest value.
  const size_t schema = text.find("\"schema\": 1"), roster = text.find("\"roster\": ["),
               files = text.find("\"files\": ["), lines = text.find("\"lines\": null");
  ASSERT_NE(lines, std::string::npos) << text;
  EXPECT_LT(schema, roster);
  EXPECT_LT(roster, files);
  EXPECT_LT(files, lines);
  // An empty list without kOmitEmpty is written as null, while empty fields that carry it, such as
  // aliases, bounded and named_by, leave no key at all.
  EXPECT_NE(text.find("\"headers\": null"), std::string::npos);
  EXPECT_EQ(text.find("\"aliases\""), std::string::npos);
  EXPECT_EQ(text.find("\"bounded\""), std::string::npos);
  EXPECT_EQ(text.find("\"named_by\""), std::string::npos);
}

}  // namespace
}  // namespace kesh::agentmap
