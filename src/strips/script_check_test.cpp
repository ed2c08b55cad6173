// The script check as a table of scripts against records: owner spans,
// agent runs, the spelling corrections allowed and refused, the quoted-span
// rule and the numbers.
#include "strips/script_check.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::strips {
namespace {

TEST(CheckScript, ScriptsAgainstRecords) {
  // The cases all read this one record. Its digit runs are 1, 5 and 2, and it has three owner
  // spans. The Greek word stands in lower case outside the spans and in capitals inside the last
  // one, so the agent and owner cases match in different places.
  const std::string rec =
      "P-1 · 5 steps\n"
      "The owner said: «Please receive the report and separate the parts.»\n"
      "Agent beta said: the fix landed in 2 commits; done\n"
      "The owner said: «it’s done, ship it!»\n"
      "Μια λέξη: καλημέρα. Слово: привет.\n"
      "Owner again: «ship ΚΑΛΗΜΕΡΑ today»\n";
  struct Case {
    std::string name, script, want;  // want: empty passes, else the refusal's text after the sentinel
  };
  // Some refusals are near misses: "receive report" skips a word, and a run has no gaps; eparate
  // is one letter short of separate but loses its first. The nameless "AGENT:" line is no speech
  // and holds no digit, so nothing in it is checked. In "speech before numbers" the 9 comes
  // earlier in the script, yet the owner line is what gets refused.
  const Case cases[] = {
      {"one swap", "OWNER: «recieve the report»", ""},
      {"case changed", "OWNER: «Receive the report»", "OWNER «Receive the report» is not in the record"},
      {"vowel for vowel", "OWNER: «seperate»", ""},
      {"consonant for vowel", "OWNER: «sepxrate»", "OWNER «sepxrate» is not in the record"},
      {"owner outside spans", "OWNER: «the fix»", "OWNER «the fix» is not in the record"},
      {"agent anywhere", "AGENT beta: «the fix landed»", ""},
      {"agent reordered", "AGENT beta: «fix the landed»", "AGENT «fix the landed» is not in the record"},
      {"word dropped from the middle", "OWNER: «receive report»", "OWNER «receive report» is not in the record"},
      {"two spans", "OWNER: «a» «b»", "OWNER's line is not one quoted span: OWNER: «a» «b»"},
      {"unquoted", "  OWNER: ship it", "OWNER's line is not one quoted span: OWNER: ship it"},
      {"lone straight quote", "OWNER: \"", "OWNER's line is not one quoted span: OWNER: \""},
      {"apostrophe in single quotes", "OWNER: ‘it’s done’", ""},
      {"straight quotes", "OWNER: \"ship it\"", ""},
      {"low-high quotes", "OWNER: „ship it“", ""},
      {"empty span", "OWNER: «»", ""},
      {"edges ignored", "AGENT beta: «done!»", ""},
      {"added letter", "OWNER: «seeparate»", ""},
      {"dropped letter", "OWNER: «seprate»", ""},
      {"first letter kept", "OWNER: «eparate»", "OWNER «eparate» is not in the record"},
      {"three letters swap", "OWNER: «teh report»", ""},
      {"three letters vowel", "OWNER: «tha report»", "OWNER «tha report» is not in the record"},
      {"greek swap", "AGENT x: «καλημρέα»", ""},
      {"greek first letter", "AGENT x: «ααλημέρα»", "AGENT «ααλημέρα» is not in the record"},
      {"greek upper swap", "OWNER: «ΚΑΛΗΜΕΑΡ»", ""},
      {"cyrillic swap", "AGENT x: «пирвет»", ""},
      {"cyrillic first letter", "AGENT x: «бривет»", "AGENT «бривет» is not in the record"},
      {"number not held", "PANEL 1: a desk\nCAPTION: 3 PULL REQUESTS", "the number 3 is not in the record"},
      {"number held", "PANEL 3: a desk\nCAPTION: 2 COMMITS, 5 STEPS", ""},
      {"panel label never counts", "PANEL 7: a desk", ""},
      {"leading zero", "KESH: 03 STEPS", "the number 03 is not in the record"},
      {"speech before numbers", "KESH: 9 TIMES\nOWNER: «nope»", "OWNER «nope» is not in the record"},
      {"speaker without name is no speech", "AGENT: «anything at all»", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CheckScript(c.script, rec);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      continue;
    }
    // The error is read below, so a script that passes by mistake must end the test here.
    ASSERT_FALSE(s);
    // The sentinel has to be found through the wrapping error, not just its words in the text.
    EXPECT_TRUE(Is(s.error(), ErrScriptMismatch));
    EXPECT_EQ(s.error().text(), "script did not match the record: " + c.want);
  }
}

TEST(CheckScript, WordsAndShapes) {
  using V = std::vector<std::string_view>;
  // The dash and the question marks standing alone are all edges and leave no word; the ’ in it’s
  // is inside and stays.
  EXPECT_EQ(internal::words("  «Hello, world!»  (x) — ?? it’s\t$5 "), (V{"Hello", "world", "x", "it’s", "5"}));
  struct Case {
    std::string word, shape;
  };
  // Digits are no letters, so 42 has no capital and counts as lower; a lone A is title because
  // upper takes at least two letters.
  const Case shapes[] = {{"report", "lower"}, {"42", "lower"}, {"A", "title"}, {"Report", "title"},
                         {"PR", "upper"},     {"iOS", "mixed"}, {"McKay", "mixed"}, {"ΚΑΛΗ", "upper"},
                         {"Привет", "title"}, {"x-Y", "mixed"}};
  for (const Case& c : shapes) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(internal::caseShape(c.word), c.shape);
  }
  // Mixed words compare as they stand, the rest in lower case.
  EXPECT_TRUE(internal::sameWord(internal::MakeWord("MacOS"), internal::MakeWord("MaOcS")));
  // The shapes differ, title against mixed, so the letters are not compared at all.
  EXPECT_FALSE(internal::sameWord(internal::MakeWord("Macos"), internal::MakeWord("MacOS")));
  EXPECT_TRUE(internal::sameWord(internal::MakeWord("SPERATE"), internal::MakeWord("SEPRATE")));
  // Under three letters only equal text passes, though this pair is a plain swap.
  EXPECT_FALSE(internal::sameWord(internal::MakeWord("ab"), internal::MakeWord("ba")));
}

TEST(CheckScript, OwnerSpansAndUnquote) {
  using V = std::vector<std::string_view>;
  // The second « lies inside an open span and stays in its text; the last one is never closed and
  // gives nothing.
  EXPECT_EQ(internal::ownerSpans("a «one» b «two «x» c «open"), (V{"one", "two «x"}));
  // The last line holds two spans, so it is copied unchanged. The OWNER line keeps its indent
  // because head counts from the start of the line.
  EXPECT_EQ(Unquote("PANEL 1: a desk\n  OWNER: «ship it»\nAGENT beta: “done”\nKESH: OK\nOWNER: «a» «b»"),
            "PANEL 1: a desk\n  OWNER: ship it\nAGENT beta: done\nKESH: OK\nOWNER: «a» «b»");
}

TEST(ThreePanels, NumbersAsWritten) {
  struct Case {
    std::string script;
    bool want;
  };
  // A fourth panel and loose spacing do no harm, but the pattern wants capitals, so "Panel 1"
  // leaves panel 1 unseen.
  const Case cases[] = {
      {"PANEL 1: a\nPANEL 2: b\nPANEL 3: c", true},
      {"  PANEL  1 : a\nPANEL 2:b\nPANEL 3:\nPANEL 4: d", true},
      {"PANEL 1: a\nPANEL 2: b\nPANEL 4: c", false},
      {"PANEL 01: a\nPANEL 2: b\nPANEL 3: c", false},
      {"Panel 1: a\nPANEL 2: b\nPANEL 3: c", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(threePanels(c.script), c.want);
  }
}

}  // namespace
}  // namespace kesh::strips
