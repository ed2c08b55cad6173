// The explore verb's argument forms and the texts explorations are read in:
// the answer parse's refusals and readings, the move form, the list table
// and its scope line, the pointer lines and one exploration in full.
#include "plantool/explore_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kesh::plantool::explore_texts_test {
namespace {

constexpr const char* kForm = "kesh explore answer <E-n> <go_on|shelve|hand> [\"your words\"]";

TEST(ExploreAnswerArgs, RefusalsAndReadings) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
    std::string subject, option, words, door;
  } cases[] = {
      {{"E-7", "later"}, "a round's question is answered go_on, shelve or hand — \"later\" is none of those."},
      {{"E-7", "go_on", "--via", "phone"}, "\"phone\" is not a door an answer comes through — app | cli | relay."},
      {{"E-7", "go_on", "--via="}, "\"\" is not a door an answer comes through — app | cli | relay."},
      {{"E-7", "go_on", "--via"}, "--via needs a door: app, cli, relay."},
      {{"E-7", "go_on", "-f"}, "`-f` is not a `kesh explore answer` flag."},
      {{"E-7"}, kForm},
      {{"T-1", "go_on"}, std::string("\"T-1\" is not an exploration — an exploration is E-n, as `kesh explore list` "
                                     "prints it. ") +
                             kForm},
      {{"E-7", "Go", "on", "keep the pricing table"}, "", "E-7", "go_on", "keep the pricing table", "cli"},
      {{"E-7", "Go on keep the pricing table"}, "", "E-7", "go_on", "keep the pricing table", "cli"},
      {{" E-7/round-2 ", "go-on"}, "", "E-7/round-2", "go_on", "", "cli"},
      {{"E-7", "shelve:", "too", "early", "--via", "app"}, "", "E-7", "shelve", "too early", "app"},
      {{"--via=relay", "E-7", "HAND"}, "", "E-7", "hand", "", "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    const exploreAnswerArgs a = parseExploreAnswerArgs(c.args);
    EXPECT_EQ(a.refusal, c.refusal);
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(a.subject, c.subject);
    EXPECT_EQ(a.option, c.option);
    EXPECT_EQ(a.words, c.words);
    EXPECT_EQ(a.door, c.door);
  }
}

TEST(ExploreMoveForm, NeedsAnExplorationAndTheOwnersWords) {
  const idWordsForm shelve = exploreMoveForm("shelve");
  EXPECT_EQ(shelve.parse({"E-7"}).refusal,
            "a shelve needs your words — they are recorded on the exploration as yours. kesh explore shelve <E-n> "
            "\"your words\"");
  EXPECT_EQ(exploreMoveForm("reopen").parse({"P-7", "why"}).refusal,
            "\"P-7\" is not an exploration — an exploration is E-n. kesh explore reopen <E-n> \"your words\"");
  const idWords ok = shelve.parse({"E-7", "not", "now"});
  EXPECT_EQ(ok.refusal, "");
  EXPECT_EQ(ok.id, "E-7");
  EXPECT_EQ(ok.words, "not now");
  EXPECT_EQ(exploreMoves().size(), 3u);
  EXPECT_EQ(roundOptions(), (std::vector<std::string>{"go_on", "shelve", "hand"}));
}

// The local time whose clock reads the given civil time.
Time Local(int month, int day, int hour, int minute) {
  const Time utc = FromCivil(2026, month, day, hour, minute);
  return utc - std::chrono::seconds(LocalOffset(utc));
}

work::ExplorationView View(std::string id, std::string title, int64_t rounds) {
  work::ExplorationView v;
  v.Exploration.ID = std::move(id);
  v.Exploration.Title = std::move(title);
  v.Exploration.State = "open";
  v.StateWord = "open";
  v.RoundsTotal = rounds;
  return v;
}

TEST(ExploreListText, AlignedRowsWithRoundsAndTheLastSitting) {
  const Time now = FromCivil(2026, 3, 5, 12, 0);
  work::ExplorationView a = View("E-2", "Team page", 1);
  a.LastRoundAt = now - std::chrono::hours(3);
  work::ExplorationView b = View("E-10", std::string(50, 'x'), 2);
  const std::string text = exploreListText({a, b}, now);
  const std::string s = work::StateSentence(a);
  const std::string cut = std::string(48, 'x') + "…";
  // Columns as wide as their widest cell plus two; the last cell unpadded.
  EXPECT_EQ(text, "E-2   Team page" + std::string(42, ' ') + s + "  1 round   last sat 3h ago\n" + "E-10  " + cut +
                      "  " + s + "  2 rounds  \n")
      << text;
}

TEST(ExploreListAnswer, TheScopeLineOnlyWithoutARepository) {
  const Time now = FromCivil(2026, 3, 5, 12, 0);
  const std::string none =
      "no explorations here — an exploration is worked by an agent through its `explore` tool.\n";
  EXPECT_EQ(exploreListAnswer("", {}, now),
            "every repository on this machine — run it inside a repository for one\n" + none);
  EXPECT_EQ(exploreListAnswer("remote:github.com/acme/ledger", {}, now), none);
  EXPECT_EQ(exploreListAnswer("remote:github.com/acme/ledger", {View("E-1", "Team page", 0)}, now),
            exploreListText({View("E-1", "Team page", 0)}, now));
}

TEST(PointerShowLine, MergedOrNot) {
  EXPECT_EQ(pointerShowLine("document", "docs/e.html", "abc123", 2, true), "document: docs/e.html at abc123 (round 2, merged)\n");
  EXPECT_EQ(pointerShowLine("poster", "docs/p.svg", "abc123", 1, false),
            "poster: docs/p.svg at abc123 (round 1, its pull request not merged yet)\n");
}

TEST(ExploreShowText, EverySectionInItsOrder) {
  EXPECT_EQ(exploreClock(Local(3, 5, 14, 7)), "5 Mar 14:07");
  work::ExplorationView v = View("E-1", "Team page", 2);
  v.Exploration.Question = "Should teams get a page?";
  v.Document = {.Ref = "docs/e.html", .Version = "abc123", .Round = 2, .Merged = false};
  // A poster path recorded but no poster round: none yet.
  v.Poster.Ref = "docs/p.svg";
  v.Waiting = work::ExplorationWaiting{.Request = 4, .Round = 2, .AskedBy = "ses_w1"};
  v.Rounds = {{.Exploration = "E-1", .N = 1, .Session = "ses_w1", .StartedAt = Local(3, 5, 14, 7),
               .EndedAt = Local(3, 5, 15, 0), .Stated = "drew the page", .PRURL = "https://github.com/acme/ledger/pull/7"},
              {.Exploration = "E-1", .N = 2, .Session = "ses_w2", .StartedAt = Local(3, 6, 9, 30)}};
  v.Research = {{.Exploration = "E-1", .Round = 1, .Topic = "rivals", .Ref = "docs/r.md"}};
  work::ExplorationEvent shelved{.Exploration = "E-1", .At = Local(3, 7, 8, 5), .Kind = "shelved", .Actor = "cli"};
  shelved.Data["words"] = json::Raw{"\"too early\""};
  work::ExplorationEvent opened{.Exploration = "E-1", .At = Local(3, 4, 23, 59), .Kind = "opened", .Actor = "ses_w1"};
  opened.Data["words"] = json::Raw{"\"\""};
  v.Events = {opened, shelved};
  EXPECT_EQ(exploreShowText(v),
            "E-1  Team page  " + work::StateSentence(v) +
                "\n"
                "question: Should teams get a page?\n"
                "document: docs/e.html at abc123 (round 2, its pull request not merged yet)\n"
                "poster: none yet\n"
                "→  kesh explore answer E-1 go_on | shelve \"why\" | hand\n"
                "\n"
                "ROUNDS\n"
                "  1  ses_w1  5 Mar 14:07  ended  stated: «drew the page»  https://github.com/acme/ledger/pull/7\n"
                "  2  ses_w2  6 Mar 09:30  in progress\n"
                "\n"
                "RESEARCH\n"
                "  round 1  rivals  docs/r.md\n"
                "\n"
                "HISTORY\n"
                "  4 Mar 23:59  opened · ses_w1\n"
                "  7 Mar 08:05  shelved · cli · «too early»\n");
  // Handed, with a plan made from it; a poster round shows its line.
  work::ExplorationView h = View("E-3", "Imports", 0);
  h.Poster = {.Ref = "docs/p.svg", .Version = "def456", .Round = 1, .Merged = true};
  h.Handed = work::ExplorationHandoff{.Ref = "", .PlanID = "P-4"};
  EXPECT_EQ(exploreShowText(h), "E-3  Imports  " + work::StateSentence(h) +
                                    "\n"
                                    "poster: docs/p.svg at def456 (round 1, merged)\n"
                                    "handed: no plan document recorded → P-4\n");
}

TEST(ExploreUsage, TenLines) {
  const std::string text = exploreUsageText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
  EXPECT_TRUE(text.starts_with("kesh explore                      this help\n")) << text;
  EXPECT_NE(text.find("kesh explore shelve <E-n> \"words\" shelve it"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesh::plantool::explore_texts_test
