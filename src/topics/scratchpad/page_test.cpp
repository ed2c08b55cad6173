// The page's sections, their order, titles and actions, and the readers
// over a page.
#include "topics/scratchpad/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::topics::scratchpad {
namespace {

// Instants count in seconds from one origin, so in these tests a larger number is simply a later
// time.
Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// Only the id and FirstSeen are set, the latter being the one entry field newestSeenable reads.
scratchpadEntry Line(std::string id, Time first_seen) {
  scratchpadEntry e;
  e.ID = std::move(id);
  e.FirstSeen = first_seen;
  return e;
}

// Checks that the page order comes from the kinds and not from the input, and that a section stays
// when any one of its three lists has something in it.
TEST(ScratchpadPage, SectionsStandInPageOrderWithTheirTitlesAndActions) {
  // Found in reverse, plus an empty section and one of a kind the page lacks.
  std::vector<scratchpadSection> found;
  const std::vector<std::string> kinds = {"accepted", "by_hand",    "agent_promise", "paused",
                                          "not_proven", "still_open", "promise",       "pinned"};
  for (const std::string& k : kinds) {
    scratchpadSection s;
    s.Kind = k;
    if (k == "paused") {
      // Here and in the next branch the section has no items, so it stays only because of its left
      // or waiting line.
      s.Left.push_back({.Line = "gone", .At = At(1)});
    } else if (k == "still_open") {
      s.Waiting.push_back(Line("w", At(2)));
    } else {
      s.Items.push_back(Line(k + ":1", At(3)));
    }
    found.push_back(s);
  }
  // The filled "promise" section is already in the list, so this one would show up as a second,
  // empty entry if it were not dropped.
  found.push_back({.Kind = "promise"});  // empty: not on the page
  scratchpadSection odd;
  odd.Kind = "elsewhere";
  // It has an item, so only its kind can be the reason it is left out.
  odd.Items.push_back(Line("x", At(4)));
  found.push_back(odd);

  const std::vector<scratchpadSection> got = scratchPageSections(found);
  struct Want {
    std::string kind, title;
    std::vector<std::string> actions, git_actions;
  };
  // The two action lists differ in one row, "not_proven", where a git line offers just "dismiss".
  const std::vector<Want> want = {
      {"pinned", "Pinned", {"unpin"}, {"unpin"}},
      {"promise", "Don't forget", {"kept", "dismiss", "pin"}, {"kept", "dismiss", "pin"}},
      {"still_open", "Still open", {"kept", "dismiss", "pin"}, {"kept", "dismiss", "pin"}},
      {"not_proven", "Shipped, not yet proven", {"kept", "dismiss", "pin"}, {"dismiss"}},
      {"paused", "Paused", {"dismiss", "pin"}, {"dismiss", "pin"}},
      {"agent_promise", "Agents said they'd do these and nothing shows they did", {"kept", "dismiss", "pin"},
       {"kept", "dismiss", "pin"}},
      {"by_hand", "Done by hand", {"dismiss", "pin"}, {"dismiss", "pin"}},
      {"accepted", "Accepted for now", {"dismiss"}, {"dismiss"}},
  };
  // Stops the test on a wrong count, since the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].kind);
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].Title, want[i].title);
    EXPECT_EQ(scratchSectionTitle(want[i].kind), want[i].title);
    // The order list is checked at the same index, so the page and the list must agree place by
    // place.
    EXPECT_EQ(scratchSectionOrder()[i], want[i].kind);
    EXPECT_EQ(scratchSectionActions(want[i].kind, "answer"), want[i].actions);
    EXPECT_EQ(scratchSectionActions(want[i].kind, "git"), want[i].git_actions);
  }
  EXPECT_TRUE(scratchSectionActions("elsewhere", "answer").empty());
  EXPECT_TRUE(scratchSectionTitle("elsewhere").empty());
  EXPECT_EQ(kScratchPagePin, "pin");
  // Both kinds belong to the page, so the result is empty purely because the sections are.
  EXPECT_TRUE(scratchPageSections({{.Kind = "promise"}, {.Kind = "accepted"}}).empty());
}

TEST(ScratchpadPage, CountsWaitingAndNewestSeenable) {
  // Dismissed entries count towards the total but give no newest time and are not waiting.
  scratchpadPage only_dismissed;
  only_dismissed.Dismissed = {Line("d1", At(900)), Line("d2", At(950))};
  EXPECT_EQ(newestSeenable(only_dismissed), Time{});
  EXPECT_EQ(entryCount(only_dismissed), 2);
  EXPECT_FALSE(anyWaiting(only_dismissed));

  scratchpadPage p = only_dismissed;
  scratchpadSection promise{.Kind = "promise"};
  promise.Items = {Line("a", At(100)), Line("b", At(300))};
  // The time of 2000 is the latest on the page, so newestSeenable would return it if it looked at
  // lines that left.
  promise.Left = {{.Line = "left", .At = At(2000)}};
  scratchpadSection open{.Kind = "still_open"};
  open.Items = {Line("c", At(200))};
  open.Waiting = {Line("w", At(400))};
  p.Sections = {promise, open};
  // Two dismissed, three items and one waiting line; the line that left is not counted.
  EXPECT_EQ(entryCount(p), 2 + 3 + 1);
  EXPECT_TRUE(anyWaiting(p));
  // A waiting line counts; a dismissed one, though newer, does not.
  EXPECT_EQ(newestSeenable(p), At(400));
  // With the waiting line gone, the newest falls back from 400 to the item seen at 300, still
  // ignoring the dismissed 950.
  p.Sections[1].Waiting.clear();
  EXPECT_FALSE(anyWaiting(p));
  EXPECT_EQ(newestSeenable(p), At(300));
}

}  // namespace
}  // namespace kesh::topics::scratchpad
