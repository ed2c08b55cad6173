/*
 * Pins the exact wording of the overlap texts by comparing complete strings. Each test builds a
 * table of produced and expected text and hands it to one helper, which compares the rows in
 * order. Since whole sentences are compared, a change to a separator, a dash or the format of an
 * age shows up here and the expected text must change with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "team/words.h"

namespace kesh::team {
namespace {

// One row: the text a function returned and the text it must equal.
struct OverlapCase {
  std::string got;
  std::string want;
};

// The got strings are already computed when the table arrives, so this only compares. EXPECT_EQ
// lets later rows run after a mismatch, and the traced index tells which row failed.
void ExpectOverlapWords(const std::vector<OverlapCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

// Repositories are given both with and without the host, and both must print as "acme/parser".
// Changing shortRepo therefore affects these rows too.
TEST(OverlapWords, SentencesPerKindShowTheShortRepository) {
  ExpectOverlapWords({
      {OverlapSamePR("Bob", "fixer", "builder", "T-9", "github.com/acme/parser", "42"),
       "Bob · fixer — same pull request as your builder's T-9, acme/parser #42"},
      {OverlapSameIssue("Bob", "fixer", "builder", "T-9", "acme/parser", "7"),
       "Bob · fixer — same issue as your builder's T-9, acme/parser #7"},
      {OverlapSameFiles("Bob", "fixer", "builder", "T-9"),
       "Bob · fixer — same files as your builder's T-9"},
      {OverlapSameAgent("Bob", "Coach", "github.com/acme/parser"),
       "Bob · Coach — same agent in acme/parser as your Coach"},
      {OverlapSameTopic("Bob", "fixer", "builder", "T-9"),
       "Bob · fixer — near the same files as your builder's T-9, says mo"},
      {OverlapSameRepo("Bob", "fixer", "github.com/acme/parser"),
       "Bob · fixer — an agent in acme/parser, as yours are"},
  });
}

// Walks through the four combinations of the two observed flags; their side is the first flag. The
// "odd" row fixes the fallback, where a kind that is not kSamePR reads as an issue.
TEST(OverlapWords, RefEvidenceByWhichSideWasSeen) {
  ExpectOverlapWords({
      {RefEvidence(kSamePR, "42", true, true), "pull request #42, opened by both"},
      {RefEvidence(kSamePR, "42", true, false), "pull request #42, opened by theirs, named by yours"},
      {RefEvidence(kSamePR, "42", false, true), "pull request #42, opened by yours, named by theirs"},
      {RefEvidence(kSameIssue, "7", false, false), "issue #7, named by both tasks"},
      {RefEvidence("odd", "7", false, false), "issue #7, named by both tasks"},
  });
}

// Covers the limit of three and the folder comparison. In the row with "top", "dir/", "" and
// "///", the folder of "top" is ".", while that of "dir/" is "dir", so it prints whole; "" shares
// "." and prints as its base name "."; the fourth entry is only counted.
TEST(OverlapWords, NamedFilesFollowTheSlashPathRules) {
  ExpectOverlapWords({
      {namedFiles({}), ""},
      {namedFiles({"app/models/user.rb"}), "app/models/user.rb"},
      {namedFiles({"a/x.rb", "a/y.rb", "a/z.rb"}), "a/x.rb, y.rb, z.rb"},
      {namedFiles({"app/models/user.rb", "app/models/team.rb", "lib/x.rb", "README.md"}),
       "app/models/user.rb, team.rb, lib/x.rb and 1 more"},
      {namedFiles({"a/x", "b/y", "a/z", "c", "d", "e"}), "a/x, b/y, z and 3 more"},
      // The folder is cleaned: "a//b/" and "a/./b" name the same folder.
      {namedFiles({"a//b/x", "a/./b/y"}), "a//b/x, y"},
      // Base names ignore trailing slashes; "" is "." and slashes only "/".
      {namedFiles({"top", "dir/", "", "///"}), "top, dir/, . and 1 more"},
      {namedFiles({"a/", "a//"}), "a/, a"},
      {namedFiles({"/", "///"}), "/, /"},
      {namedFiles({"a", "b/"}), "a, b/"},
  });
}

// The two files share a folder, so the names part stays "a.md, b.md" in every row and only the
// wording about the two sides varies.
TEST(OverlapWords, FilesEvidenceWordsEachSide) {
  const std::vector<std::string> files = {"a.md", "b.md"};
  // The fields are observed, dated and age, in that order.
  const Watching dated_theirs{true, true, 2 * kHour};
  const Watching dated_yours{true, true, 5 * kMinute};
  // Observed but without a time: must give "edited it" and "edited it too", with the zero age
  // never printed.
  const Watching undated{true, false, Duration::zero()};
  // Value-initialised, so observed is false and the side counts as merely naming the files.
  const Watching unseen{};
  ExpectOverlapWords({
      {FilesEvidence(files, dated_theirs, dated_yours), "a.md, b.md · theirs edited 2 h ago, yours 5 min ago"},
      {FilesEvidence(files, undated, undated), "a.md, b.md · theirs edited it, yours edited it too"},
      {FilesEvidence(files, dated_theirs, unseen), "a.md, b.md · theirs edited 2 h ago, yours names it"},
      {FilesEvidence(files, unseen, dated_yours), "a.md, b.md · yours edited 5 min ago, theirs names it"},
      {FilesEvidence(files, unseen, unseen), "a.md, b.md · named by both tasks"},
  });
}

// The plural rows cover the endings that take "es", a plain "s" and the empty name. The MoArtifact
// rows leave out the reference and the date in turn; in the last of them an age is passed with
// dated false and must not appear.
TEST(OverlapWords, AgentEvidencePluralsAndMoPhrases) {
  ExpectOverlapWords({
      {AgentEvidence("Coach"), "two coaches in one repository"},
      {AgentEvidence("Builder"), "two builders in one repository"},
      {plurally("Box"), "boxes"},
      {plurally("quiz"), "quizes"},
      {plurally("Bus"), "buses"},
      {plurally("brush"), "brushes"},
      {plurally("Day"), "days"},
      {plurally(""), "s"},
      {MoArtifact("murmur", "lexer.go", 3 * kHour, true), "murmur lexer.go 3 h ago"},
      {MoArtifact("pr", "", kHour, true), "pr 1 h ago"},
      {MoArtifact("murmur", "lexer.go", kHour, false), "murmur lexer.go"},
      {MoEvidence("Bob", {"murmur lexer.go 3 h ago", "pr #4"}), "mo: Bob's murmur lexer.go 3 h ago · pr #4"},
  });
}

TEST(OverlapWords, KindWordsAndWhat) {
  // Five files in different folders, two more than are named, so the PhraseWhat row checks both
  // the stripped folders and the "and 2 more" count.
  const std::vector<std::string> files = {"app/models/user.rb", "app/team.rb", "lib/x.rb", "a/b.rb",
                                          "c.rb"};
  // "same_run" is not a known kind and must pass through untouched, underscore included. The
  // kSamePR row with an empty id shows that the "#" is printed regardless.
  ExpectOverlapWords({
      {KindWords(kSamePR), "same pull request"},
      {KindWords(kSameIssue), "same issue"},
      {KindWords(kSameFiles), "same files"},
      {KindWords(kSameAgent), "same agent"},
      {KindWords(kSameTopic), "mo's witness"},
      {KindWords(kSameRepo), "same repository"},
      {KindWords("same_run"), "same_run"},
      {PhraseWhat(kSamePR, {}, "", ""), "same pull request #"},
      {PhraseWhat(kSameIssue, {}, "7", ""), "same issue #7"},
      {PhraseWhat(kSameAgent, {}, "", "coach"), "same agent: coach"},
      {PhraseWhat(kSameFiles, files, "", ""), "same files: user.rb, team.rb, x.rb and 2 more"},
      {PhraseWhat(kSameRepo, {}, "", ""), "same repository"},
  });
}

// Checks the order of the decisions: same-repository gives nothing even with a lead and a task,
// and same-topic drops "T-4" although it is passed. An empty task falls back to "Bob's work".
TEST(OverlapWords, PhraseOnYourOwnRow) {
  ExpectOverlapWords({
      {OverlapPhrase("", kSamePR, "Bob", "T-4", "same pull request #42"),
       "overlaps Bob's T-4 — same pull request #42"},
      {OverlapPhrase("Core", kSameFiles, "Bob", "", "same files: a.md"),
       "Core: overlaps Bob's work — same files: a.md"},
      {OverlapPhrase("Core", kSameTopic, "Bob", "T-4", "murmur lexer.go"),
       "Core: near Bob's work, says mo — murmur lexer.go"},
      {OverlapPhrase("Core", kSameRepo, "Bob", "T-4", "x"), ""},
      {OverlapPhrase("", kSameRepo, "Bob", "", ""), ""},
  });
}

// Kinds in the last argument are turned into words when known and kept raw otherwise, as
// "weird_kind" shows. That row also has empty evidence, so its expected text begins with the
// separator.
TEST(OverlapWords, DetailKeepsEmptyEvidenceAndListsTheOtherKinds) {
  ExpectOverlapWords({
      {OverlapDetail("pull request #42, opened by both", "active 2 h", "ready and unclaimed",
                     {"same_files", "same_agent"}),
       "pull request #42, opened by both · theirs active 2 h · yours ready and unclaimed · also "
       "same files, same agent"},
      {OverlapDetail("same repository", "", "", {}), "same repository"},
      {OverlapDetail("", "", "", {}), ""},
      {OverlapDetail("", "T-4 active", "", {"weird_kind"}), " · theirs T-4 active · also weird_kind"},
  });
}

// 90 seconds must read "1 min", so ages round down to the whole unit. The queue rows mark the
// edges: nothing at zero or below, a singular form at one, number words up to twelve and digits
// from 13.
TEST(OverlapWords, RowPhrasesStaleNoteAndQueuedLine) {
  ExpectOverlapWords({
      {TaskOverlapPhrase("T-9"), "overlaps your T-9"},
      {TouchesTrail("T-9"), ", which you are editing on T-9"},
      {TouchesTrail(""), ", which one of your agents is editing"},
      {MoStale(90 * kSecond),
       "mo could not be asked just now, so overlaps from teammates' murmurs and open pull requests "
       "are as mo last answered them, 1 min ago"},
      {QueuedConflictsLine(-1), ""},
      {QueuedConflictsLine(0), ""},
      {QueuedConflictsLine(1), "your queue overlaps theirs in one place"},
      {QueuedConflictsLine(2), "your queue overlaps theirs in two places"},
      {QueuedConflictsLine(12), "your queue overlaps theirs in twelve places"},
      {QueuedConflictsLine(13), "your queue overlaps theirs in 13 places"},
  });
}

// Ages under a minute show seconds, longer ones may show two units as in "3 h 10 m", and a
// negative age shows as "0 s". With an empty state the separator's space and the one before the
// age both remain, hence the double space in the last row.
TEST(OverlapWords, ConflictSideMeta) {
  ExpectOverlapWords({
      {ConflictSideMeta("T-12", "yours", "ready", 3 * kHour + 10 * kMinute), "T-12 · yours · ready 3 h 10 m"},
      {ConflictSideMeta("", "", "ready", 45 * kSecond), "ready 45 s"},
      {ConflictSideMeta("T-3", "bob", "waiting_on_owner", kMinute), "T-3 · bob · waiting on owner 1 min"},
      {ConflictSideMeta("T-3", "", "", -kMinute), "T-3 ·  0 s"},
  });
}

}  // namespace
}  // namespace kesh::team
