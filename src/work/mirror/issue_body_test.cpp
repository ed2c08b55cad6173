/*
 * Runs the mirror's writers and readers against each other and against texts spelled out by hand.
 * A round trip shows that writer and reader agree, while the literal strings hold the exact bytes,
 * which a round trip alone would not notice changing. Tables of cases feed the readers bodies in
 * other shapes, with fields left out, repeated or misspelled. The tests share two constants and
 * nothing that changes, so their order does not matter. The last test also covers issue ids and
 * import keys, which are not declared in the header under test.
 */
#include "work/mirror/issue_body.h"

#include <gtest/gtest.h>

#include <string>

#include "work/core/issue_id.h"
#include "base/strings.h"

namespace kesh::work::issue_body_test {
namespace {

const std::string kKey(64, 'a');
const std::string kDotted = " \xC2\xB7 ";

TEST(IssueBody, WhatTheMirrorWritesReadsBack) {
  // The rows differ in which parts are blank. The last has no words at all, so its body begins
  // with the footer and takes the reader's branch for a footer without a newline before it. "###
  // Steps" in the first must stay inside the description.
  struct Case {
    const char* summary;
    const char* description;
    const char* acceptance;
    const char* agent;
    const char* starts;  // the written body begins so
  } cases[] = {
      {" Login hangs. ", "The form spins.\n\n### Steps\nClick.", "It logs in.", "builder",
       "Login hangs.\n\n## Description\n\nThe form spins.\n\n### Steps\nClick.\n\n## Done when\n\nIt logs in.\n\n---\n"},
      {"", "Only words.", "", "", "## Description\n\nOnly words.\n\n---\nFiled by a session"},
      {"Just this.", "", " Then this. ", "reviewer", "Just this.\n\n## Done when\n\nThen this.\n\n---\nFiled by reviewer"},
      {"", "", "", " ", "---\nFiled by a session"},
  };
  // Mixed case on purpose: the raw marker must keep it, while the repository key read from it
  // comes back in lower case.
  const std::string marker = TaskMarker(kKey, "remote:github.com/Acme/Shop");
  for (const Case& c : cases) {
    const std::string body = IssueBodyText(c.summary, c.description, c.acceptance, c.agent, "Ada's Mac", marker);
    EXPECT_TRUE(body.starts_with(c.starts)) << body;
    EXPECT_TRUE(body.ends_with("via Kesh\n" + marker)) << body;
    ParsedIssueBody got = ParseIssueBody(body);
    EXPECT_EQ(got.Body.Summary, TrimSpace(c.summary)) << body;
    EXPECT_EQ(got.Body.Description, TrimSpace(c.description)) << body;
    EXPECT_EQ(got.Body.Acceptance, TrimSpace(c.acceptance)) << body;
    EXPECT_FALSE(got.Truncated);
    auto footer = ParseIssueFooter(body);
    ASSERT_TRUE(footer) << body;
    EXPECT_EQ(footer->Agent, TrimSpace(c.agent).empty() ? "a session" : c.agent);
    EXPECT_EQ(footer->Mac, "Ada's Mac");
    auto m = parseIssueMarker(body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->raw, marker);
    EXPECT_EQ(issueMarkerRepository(body), "remote:github.com/acme/shop");
  }
  // Without a heading there is nothing to tell a summary by: it reads as the description.
  ParsedIssueBody alone = ParseIssueBody(IssueBodyText("Only a summary.", "", "", "", "Mac", marker));
  EXPECT_EQ(alone.Body, (IssueBody{"", "Only a summary.", ""}));
  EXPECT_FALSE(alone.Structured);
  // Written out in full because the checks above build their expected text from the same marker
  // and would pass with a changed format.
  EXPECT_EQ(marker, "<!-- kesh:task key=" + kKey + " repo=remote:github.com/Acme/Shop cap=pickup -->");
  EXPECT_EQ(TaskMarker("k", ""), "<!-- kesh:task key=k cap=pickup -->");
  EXPECT_EQ(SendMarker("comment|T-1|a3"), "<!-- kesh:send key=comment|T-1|a3 -->");
}

TEST(IssueBody, TheBoundCutsAtACharacterAndNeverPassesIt) {
  const std::string marker = TaskMarker(kKey, "remote:x/y");
  const std::string suffix = "\n\nThe full words are in Kesh.\n\n" + marker;
  // The longest body that fits with a one-byte separator. The marker has 114 bytes, so this is
  // 64000 - 1 - 114 = 63885.
  const size_t fits = kIssueTextBound - 1 - marker.size();
  const std::string exact(fits, 'w');
  EXPECT_EQ(BoundIssueText(exact, marker, "\n"), exact + "\n" + marker);

  // One byte too many costs 31: the suffix takes 145 bytes, so 63855 of the 63886 body bytes stay.
  const std::string over = exact + "w";
  std::string cut = BoundIssueText(over, marker, "\n");
  EXPECT_LE(cut.size(), kIssueTextBound);
  EXPECT_EQ(cut, over.substr(0, kIssueTextBound - suffix.size()) + suffix);
  EXPECT_TRUE(ParseIssueBody(cut).Truncated);

  // The cut would fall on the second byte of a euro sign, after blanks.
  const size_t at = kIssueTextBound - suffix.size();
  // The sign's first byte lies at offset at - 1, so the cut moves back by one. The space and tab
  // then end the text and are dropped too, leaving at - 3 bytes.
  std::string euro = std::string(at - 3, 'w') + " \t" + "\xE2\x82\xAC" + std::string(100, 'w');
  cut = BoundIssueText(euro, marker, "\n");
  EXPECT_LE(cut.size(), kIssueTextBound);
  EXPECT_EQ(cut, std::string(at - 3, 'w') + suffix);
  // Two bytes in: back to the sign's first byte as well.
  euro = std::string(at - 2, 'w') + "\xE2\x82\xAC" + std::string(100, 'w');
  // Here the cut falls on the third byte and moves back by two. The two-byte separator does not
  // appear in the result, as a cut body takes only the suffix.
  EXPECT_EQ(BoundIssueText(euro, marker, "\n\n"), std::string(at - 2, 'w') + suffix);
}

TEST(IssueBody, HowMuchOfALongDescriptionABodyShows) {
  const std::string marker = TaskMarker(kKey, "remote:x/y");
  std::string description;
  while (description.size() < kIssueTextBound + 500) description += "a word \xE2\x82\xAC ";
  // Long enough that the cut lands inside the description, so "Done." and the footer are gone and
  // the description is the last thing read back.
  const std::string body = IssueBodyText("Short.", description, "Done.", "builder", "Mac", marker);
  DescriptionShown shown = issueDescriptionShown("Short.", description, body);
  EXPECT_TRUE(shown.Cut);
  const std::string kept = ParseIssueBody(body).Body.Description;
  // With 24 bytes of summary and heading in front, the cut at 63855 falls 63831 bytes into the
  // description. That is 5802 repeats of 11 bytes and 9 more, the last byte of a euro sign. Going
  // back to its start and dropping the blank before it leaves 63828.
  EXPECT_EQ(shown.Shown, kept.size());
  EXPECT_EQ(description.substr(0, shown.Shown), kept);

  DescriptionShown whole = issueDescriptionShown(" Short. ", " Fits. ", "no marker here");
  EXPECT_FALSE(whole.Cut);
  EXPECT_EQ(whole.Shown, 5u);
  // A body without a marker is measured with a stand-in of a bare key.
  const std::string standIn = "<!-- kesh:task key=" + std::string(64, '0') + " -->";
  EXPECT_EQ(issueDescriptionShown("Short.", description, "").Shown,
            issueDescriptionShown("Short.", description, "x " + standIn).Shown);
  // The marker used for a body without one names no repository and no cap, which makes it 27 bytes
  // shorter and leaves more room: 63858 bytes shown against 63828.
  EXPECT_GT(issueDescriptionShown("Short.", description, "").Shown, shown.Shown);
}

TEST(IssueBody, Headings) {
  struct Case {
    const char* line;
    int want;
  } cases[] = {
      {"## Description", 1},    {"### done WHEN ##", 2}, {"  ##\tDescription  ", 1}, {"# Description", 0},
      {"#### Description", 0},  {"##Description", 0},    {"## Other words", 0},      {"## ##", 0},
      {"##", 0},                {"## Done when now", 0}, {"### Done when", 2},       {"", 0},
  };
  // The zeros mark the limits: one or four hashes, no blank after the hashes, nothing but hashes,
  // and a known title with further words behind it.
  for (const Case& c : cases) EXPECT_EQ(issueHeading(c.line), c.want) << c.line;
}

TEST(IssueBody, ReadingBodiesPeopleWrote) {
  struct Case {
    const char* body;
    IssueBody want;
    bool structured, truncated;
  } cases[] = {
      {"Top\r\n## Description\r\nOne\r\n## Notes\r\nTwo\r\n### done when ###\r\nThree\r\n## Description\r\nFour",
       {"Top", "One\n## Notes\nTwo\nFour", "Three"}, true, false},
      {"# Description\nplain\n#### Done when\nmore", {"", "# Description\nplain\n#### Done when\nmore", ""}, false,
       false},
      {"  just words \n<!-- kesh:task key=k -->\n", {"", "just words", ""}, false, false},
      {"Cut here\n\nThe full words are in Kesh.\n\n<!-- kesh:task key=k cap=pickup -->",
       {"", "Cut here", ""}, false, true},
      {"a\n---\nFiled by x \xC2\xB7 y \xC2\xB7 via Kesh\nmore\n---\nFiled by z", {"", "a\n---\nFiled by x \xC2\xB7 y \xC2\xB7 via Kesh\nmore", ""},
       false, false},
      {"---\nFiled by a session \xC2\xB7 Mac \xC2\xB7 via Kesh", {"", "", ""}, false, false},
  };
  // In the first row "## Notes" stays as text and the second "## Description" resumes the first,
  // so "Four" joins it. The row ending in "Filed by z" shows that cutting the footer off asks only
  // for its start, not for the closing words that ParseIssueFooter needs.
  for (const Case& c : cases) {
    ParsedIssueBody got = ParseIssueBody(c.body);
    EXPECT_EQ(got.Body, c.want) << c.body;
    EXPECT_EQ(got.Structured, c.structured) << c.body;
    EXPECT_EQ(got.Truncated, c.truncated) << c.body;
  }
}

TEST(IssueBody, Markers) {
  struct Case {
    const char* body;
    bool ok;
    const char* key;
    const char* repo;
    const char* named;  // issueMarkerRepository
  } cases[] = {
      {"<!-- kesh:task key=k repo=Remote:X/Y cap=pickup -->", true, "k", "Remote:X/Y", "remote:x/y"},
      {"<!-- kesh:task key=k -->", true, "k", "", "-"},
      {"<!-- kesh:task key=k other=1 -->", true, "k", "", "-"},
      {"<!-- kesh:task key=a repo=r1 cap=pickup -->\n<!-- kesh:task key=b repo=r2 cap=pickup -->", true, "b", "r2",
       "r2"},
      {"<!-- kesh:task key=k repo=remote:my folder cap=pickup -->", true, "k", "remote:my", "remote:my"},
      {"<!-- kesh:task key=k repo=r -->", false, "", "", "-"},
      {"<!-- kesh:task key=k key=j -->", false, "", "", "-"},
      {"<!-- kesh:task key=k repo=r cap= -->", false, "", "", "-"},
      {"<!-- kesh:task key=k repo=r cap -->", false, "", "", "-"},
      {"<!-- kesh:task key=k Repo=r -->", true, "k", "", "-"},
      {"<!-- kesh:task key=k repo=r cap=pickup", false, "", "", "-"},
      {"<!-- kesh:task repo=r cap=pickup -->", false, "", "", "-"},
      {"no marker at all", false, "", "", ""},
  };
  // "Repo" is an unknown field and is passed over, so that marker reads with its key alone. In
  // "remote:my folder" the blank ends the value, and "folder" is passed over as well. A marker
  // without its end or without a leading key cannot be read, yet still gives "-" because the
  // marker word is there.
  for (const Case& c : cases) {
    auto m = parseIssueMarker(c.body);
    EXPECT_EQ(m.has_value(), c.ok) << c.body;
    if (m) {
      EXPECT_EQ(m->key, c.key) << c.body;
      EXPECT_EQ(m->repo, c.repo) << c.body;
    }
    EXPECT_EQ(issueMarkerRepository(c.body), c.named) << c.body;
  }
}

TEST(IssueBody, ClaimLines) {
  // The comment id 7 appears nowhere in the line. The line break in the name becomes a blank, and
  // the blanks bared by removing "-->" are trimmed.
  EXPECT_EQ(ClaimLine({7, " mac 1\r\n", "oc-->to", "Ada's\nMac --> "}, true),
            "<!-- kesh:claim machine=mac1 login=octo released name=Ada's Mac -->");
  EXPECT_EQ(ClaimLine({0, "m", "l", ""}, false), "<!-- kesh:claim machine=m login=l -->");
  EXPECT_EQ(ClaimLine({0, "m", "l", ""}, false).find("name="), std::string::npos);
  // A removal that would join "-->" again is taken out as well.
  EXPECT_EQ(ClaimLine({0, "m", "--->->", ""}, false).find("-->", 20), ClaimLine({0, "m", "--->->", ""}, false).size() - 3);

  struct Case {
    const char* body;
    bool ok;
    IssueClaim want;
    bool released;
  } cases[] = {
      {"<!-- kesh:claim machine=m1 login=octo released name=Ada's Big Mac -->\nTaken by builder on Mac.", true,
       {0, "m1", "octo", "Ada's Big Mac"}, true},
      {"x <!-- kesh:claim login=a machine=m login=b -->", true, {0, "m", "b", ""}, false},
      {"<!-- kesh:claim machine=m surname=x login=l -->", true, {0, "m", "l", ""}, false},
      {"<!-- kesh:claim machine=m -->", false, {}, false},
      {"<!-- kesh:claim machine=m login=l", false, {}, false},
      {"<!-- kesh:claimmachine=m login=l -->", false, {}, false},
  };
  // Of two logins the later one counts. "surname=x" is neither a name nor a known field, and a
  // claim without a login gives nothing even when its machine is known.
  for (const Case& c : cases) {
    auto got = ParseClaimLine(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->Claim, c.want) << c.body;
    EXPECT_EQ(got->Released, c.released) << c.body;
  }
  // Not equal after the round trip by design: machine and login lose their inner blanks, while the
  // name loses only its outer ones and keeps the double blank.
  IssueClaim back{0, "m 2", "lo gin", " Grace's  Mac "};
  auto read = ParseClaimLine(ClaimLine(back, false));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Claim, (IssueClaim{0, "m2", "login", "Grace's  Mac"}));
}

TEST(IssueBody, Footers) {
  struct Case {
    const char* body;
    bool ok;
    std::string agent, mac;
  } cases[] = {
      {"words\r\n---\r\nFiled by builder \xC2\xB7 Ada \xC2\xB7 Mac \xC2\xB7 via Kesh\r\n<!-- m -->", true, "builder",
       "Ada" + kDotted + "Mac"},
      {"---\nFiled by a \xC2\xB7 b \xC2\xB7 via Kesh\n---\nFiled by c \xC2\xB7 d \xC2\xB7  via Kesh ", true, "c", "d"},
      {"---\nFiled by a \xC2\xB7 b \xC2\xB7 via Kesh!", false, "", ""},
      {"---\nFiled by a \xC2\xB7 via Kesh", false, "", ""},
      {"---\nFiled by  \xC2\xB7 b \xC2\xB7 via Kesh", false, "", ""},
      {"Filed by a \xC2\xB7 b \xC2\xB7 via Kesh", false, "", ""},
  };
  // "a · via Kesh" has two parts where three are needed. In the row with two blanks after "Filed
  // by" the agent comes out empty, which also gives nothing.
  for (const Case& c : cases) {
    auto got = ParseIssueFooter(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->Agent, c.agent) << c.body;
    EXPECT_EQ(got->Mac, c.mac) << c.body;
  }
}

TEST(IssueBody, WordsAndReferences) {
  // The "\r" after the last "\n" is no pair in that order, so it counts as a line end of its own.
  EXPECT_EQ(NormaliseLineEnds("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
  EXPECT_TRUE(SameWords(" a\r\nb \n", "a\nb"));
  EXPECT_FALSE(SameWords("a  b", "a b"));
  EXPECT_FALSE(SameWords("A", "a"));
  // The largest signed 64-bit value still reads; the first bad id below is one more and must not
  // wrap.
  EXPECT_EQ(ParseIssueID("gh#9223372036854775807"), 9223372036854775807);
  for (const char* bad : {"gh#9223372036854775808", "gh#0", "gh#-1", "gh#+1", " gh#1", "gh#1 ", "Gh#1", "gh#1a"})
    EXPECT_EQ(ParseIssueID(bad), std::nullopt) << bad;
  EXPECT_EQ(ImportKey(" Remote:GitHub.com/Acme/Shop ", 42), "issue|remote:github.com/acme/shop|42");
}

}  // namespace
}  // namespace kesh::work::issue_body_test
