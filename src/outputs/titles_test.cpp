/*
 * Checks what an output row shows of its files by writing small documents into a temporary folder
 * and calling the title, summary and format functions on their real paths. The title and plan
 * summary cases go through the process-wide defaults, so real status calls and reads are
 * exercised. The collapsing, capping and entity cases work on values in memory alone. Tables of
 * input and wanted text drive most of the parsing checks, with SCOPED_TRACE naming the failing
 * case.
 */
#include "outputs/titles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/utf8.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

TEST(TitleOf, MarkdownHeadingsWithinFortyLines) {
  TempDir dir;
  std::string late;
  for (int i = 0; i < 40; ++i) late += "## section\n";
  late += "# Too late\n";
  // The fortieth line after 39 long ones: the head is read well past its
  // first megabyte.
  std::string deep;
  for (int i = 0; i < 39; ++i) {
    deep.append(60000, 'x');
    deep.push_back('\n');
  }
  deep += "# Deep down\n";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"late.md", late, ""},
      {"nospace.md", "#Glued\n# Real title  \n", "Real title"},
      {"plain.md", "\n   # Indented heading\ntext\n", "Indented heading"},
      {"source.go", "# not a document\n", ""},
      {"LOUD.MD", "# Shouting\n", "Shouting"},
      {"near.mdx", "# not markdown\n", ""},
      {"deep.md", deep, "Deep down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.Sub(c.name), c.body);
    EXPECT_EQ(TitleOf("file", dir.Sub(c.name)), c.want);
  }
  // The loop found a title in this same file under the kind "file", so the empty answer here comes
  // from the kind alone.
  EXPECT_EQ(TitleOf("commit", dir.Sub("plain.md")), "");
}

TEST(TitleOf, HTMLTitleSkipsCommentsAndScriptsAndStopsAtTheBody) {
  TempDir dir;
  // In the first case the comment's title is passed over, the double space collapses to one, the
  // ends are trimmed and 8212 (hex 2014) becomes the dash.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<head><!-- <title>hidden</title> --><title>\n Q3  &amp; Q4 &#8212; plan </title></head>",
       "Q3 & Q4 \u2014 plan"},
      {"<script><title>no</title></script><TITLE lang=en>Yes</TITLE>", "Yes"},
      {"<head></head><body><title>in body</title></body>", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string path = dir.Sub("p" + std::to_string(n++) + ".html");
    WriteFile(path, c.body);
    EXPECT_EQ(TitleOf("report", path), c.want);
  }
}

TEST(TitleOf, ACachedTitleIsReadAgainWhenTheFileChanges) {
  TempDir dir;
  std::string path = dir.Sub("r.md");
  WriteFile(path, "# First\n");
  EXPECT_EQ(TitleOf("file", path), "First");
  // The new body is 17 bytes against 8, so the file's size differs even if both writes get the
  // same modification time.
  WriteFile(path, "# Second, longer\n");
  EXPECT_EQ(TitleOf("file", path), "Second, longer");
}

TEST(TitleOf, AFIFOGivesNoTitleAndDoesNotBlock) {
  TempDir dir;
  std::string path = dir.Sub("x.md");
  // Opening a FIFO that has no writer blocks a plain read-only open, so a regression here would
  // hang the test instead of failing an expectation.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(TitleOf("file", path), "");
}

TEST(Formats, TwinsBesideAReportAreListedByLabel) {
  TempDir dir;
  for (auto name : {"report.md", "report.html", "report.pdf", "report.pdf.bak", "other.txt"}) {
    WriteFile(dir.Sub(name), "x");
  }
  std::vector<wire::Output> rows(2);
  rows[0].kind = "report";
  rows[0].ref = dir.Sub("report.md");
  rows[1].kind = "file";
  // The ref is relative; the twins can only be found through resolved_path, which names the
  // temporary folder. A row's own path is not among its formats.
  rows[1].ref = "report.pdf";
  rows[1].resolved_path = dir.Sub("report.pdf");
  AttachFormats(rows);
  EXPECT_EQ(rows[0].formats, (std::vector<wire::OutputFormat>{{"html", dir.Sub("report.html")},
                                                               {"pdf", dir.Sub("report.pdf")}}));
  // report.pdf.bak has the stem report.pdf: a twin of nothing here.
  EXPECT_EQ(rows[1].formats, (std::vector<wire::OutputFormat>{{"html", dir.Sub("report.html")},
                                                               {"md", dir.Sub("report.md")}}));
}

TEST(Formats, CollapsingKeepsTheBetterStateInTheNewerPlace) {
  std::vector<wire::Output> rows(3);
  rows[0].id = "html";
  rows[0].class_ = "review";
  rows[0].state = "announced_on_disk";
  rows[0].ref = "/w/plan.html";
  rows[1].id = "other";
  // Shares the stem /w/plan with the other two but is not a review row, so it must survive the
  // collapse untouched.
  rows[1].class_ = "routine";
  rows[1].ref = "/w/plan.txt";
  rows[2].id = "md";
  rows[2].class_ = "review";
  rows[2].state = "announced_and_detected";
  rows[2].ref = "/w/plan.md";
  auto out = CollapseFormatTwins(rows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "md");
  EXPECT_EQ(out[0].formats, (std::vector<wire::OutputFormat>{{"html", "/w/plan.html"}}));
  EXPECT_EQ(out[1].id, "other");
  // The other way round the kept row stays and lists the twin.
  std::swap(rows[0].state, rows[2].state);
  // The rows were passed by value, so the first call left these three intact and only the two
  // states have traded places.
  out = CollapseFormatTwins(rows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "html");
  EXPECT_EQ(out[0].formats, (std::vector<wire::OutputFormat>{{"md", "/w/plan.md"}}));
}

TEST(CapSummary, CutsAtTheLastSentenceWithinSixHundred) {
  std::string words;
  while (RuneCount(words) < 700) words += "word ";
  std::string one_end = std::string(119, 'a') + ". " + words;  // the end at 120
  // The prefix is 106 code points, so code point 599 falls after "wor" in the 99th word; the cut
  // has to back up to a whole word for the "word…" ending to hold.
  std::string eg = std::string(100, 'b') + " e.g. " + words;
  struct Case {
    std::string name, in;
    size_t want_runes;
    bool ends_with_ellipsis;
  } cases[] = {
      {"sentence at 120", one_end, 120, false},
      {"e.g. is no end", eg, 0, true},
      {"no end at all", words, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CapSummary(c.in);
    EXPECT_TRUE(got.cut);
    if (c.want_runes != 0) {
      EXPECT_EQ(RuneCount(got.text), c.want_runes);
    }
    if (c.ends_with_ellipsis) {
      EXPECT_TRUE(got.text.ends_with("word\u2026")) << got.text.substr(got.text.size() - 20);
      EXPECT_LE(RuneCount(got.text), 600u);
    }
  }
  // Trimming the surrounding whitespace does not count as a cut.
  EXPECT_EQ(CapSummary("  short. \n"), (CappedSummary{"short.", false}));
  // Closing marks after the end stay with the sentence.
  std::string quoted = std::string(50, 'c') + ".\u201D " + words;
  EXPECT_EQ(CapSummary(quoted).text, std::string(50, 'c') + ".\u201D");
}

TEST(DecodeHTMLEntities, AsAnHTMLParserDoes) {
  // 128 maps to the euro sign as in windows-1252, while zero and a surrogate become U+FFFD.
  // "&notit;" matches its longest known prefix, "not", and keeps "it;" as text. The last name
  // yields two code points.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A &amp; B", "A & B"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#128; &#0; &#xD800;", "\u20AC \uFFFD \uFFFD"},
      {"&notit; &amp", "\u00ACit; &"},
      {"&nosuch; & alone", "&nosuch; & alone"},
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeHTMLEntities(c.in), c.want);
  }
}

TEST(PlanSummary, FromThePageDescriptionElseTheFirstParagraph) {
  TempDir dir;
  std::string md = dir.Sub("a/plan.md");
  WriteFile(md,
            "# Plan\n\n- a list\n  continued\n\n```\ncode\n```\nThe **first** <em>real</em>\n"
            "paragraph here.\n\nSecond.\n");
  // Heading, list with its continuation line and fenced code are passed over; emphasis marks and
  // tags are dropped and the two lines joined by a space.
  EXPECT_EQ(PlanSummary(md), "The first real paragraph here.");
  WriteFile(dir.Sub("a/plan.html"),
            "<meta charset=utf-8><meta name='Description' content='A &amp; B'>");
  // The page appeared after the first call, so its absence must not be remembered. The attribute
  // name matches whatever its case.
  EXPECT_EQ(PlanSummary(md), "A & B");
  EXPECT_EQ(PlanSummary(""), "");
  PlanRead stamp = PlanStamp(md);
  EXPECT_FALSE(IsZero(stamp.HTML));
  EXPECT_FALSE(IsZero(stamp.MD));
  EXPECT_TRUE(IsZero(PlanStamp(dir.Sub("none/plan.md")).MD));
}

}  // namespace
}  // namespace kesh::outputs
