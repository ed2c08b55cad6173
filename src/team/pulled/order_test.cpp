/*
 * Tests for the orders and predicates of the team page, the board merge and the plans section.
 * Most cases feed a deliberately shuffled list through sortedNames and compare the resulting
 * names, with ties included so that a lost tie-break or an unstable result shows. The claim order
 * is checked over every permutation of its holders, and the report and repository predicates are
 * checked by changing one input at a time.
 */
#include "team/pulled/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"

namespace kesh::team {
namespace {

// The base instant; other times are offsets from it, so only their relative order matters.
const Time kT0 = FromCivil(2026, 3, 5, 10, 0, 0);

// The order of the names after a stable sort of items by less.
template <class T, class Less, class Name>
std::vector<std::string> sortedNames(std::vector<T> items, Less less, Name name) {
  // Sorts the by-value copy, leaving the caller's list as it was.
  std::stable_sort(items.begin(), items.end(), less);
  std::vector<std::string> out;
  for (const T& i : items) out.push_back(name(i));
  return out;
}

using Names = std::vector<std::string>;

// Nobody but the signed-in person moves: b, c, a is not alphabetical, so a hidden sort by login
// would fail here.
TEST(PageOrder, SignedInPersonFirstThenBoardOrder) {
  std::vector<wire::TeamPerson> people = {{.login = "b"}, {.login = "c"}, {.login = "me", .me = true},
                                          {.login = "a"}};
  EXPECT_EQ(sortedNames(people, signedInFirst, [](const wire::TeamPerson& p) { return p.login; }),
            (Names{"me", "b", "c", "a"}));
}

// r0a and r0b share rank 0 and must stay in the order they were given.
TEST(PageOrder, StripCellsByRankKeepingPageOrder) {
  std::vector<wire::TeamStripCell> cells = {
      {.login = "r2", .strip_rank = 2}, {.login = "r0a", .strip_rank = 0},
      {.login = "r1", .strip_rank = 1}, {.login = "r0b", .strip_rank = 0}};
  EXPECT_EQ(sortedNames(cells, byStripRank, [](const wire::TeamStripCell& c) { return c.login; }),
            (Names{"r0a", "r0b", "r1", "r2"}));
}

// The two rows at kT0 are settled by key, and the row with a zero time comes last although its key
// is not the largest.
TEST(PageOrder, NotTakenNewestFirstThenKey) {
  std::vector<NotTakenKey> rows = {{kT0, "b"}, {kT0 + kHour, "z"}, {kT0, "a"}, {Time{}, "c"}};
  EXPECT_EQ(sortedNames(rows, newestNotTaken, [](const NotTakenKey& k) { return k.key; }),
            (Names{"z", "a", "b", "c"}));
}

// Names compare by bytes, so capital "Laptop" precedes "laptop" even though its id m9 is larger;
// the two studios fall back to id, m2 before m3.
TEST(PageOrder, MachinesByNameThenID) {
  std::vector<MacKey> macs = {{"studio", "m3"}, {"Laptop", "m9"}, {"laptop", "m1"}, {"studio", "m2"}};
  EXPECT_EQ(sortedNames(macs, byMacName, [](const MacKey& k) { return k.id; }),
            (Names{"m9", "m1", "m2", "m3"}));
}

// The accented pair shows that lower-casing covers more than ASCII: lowered, "éa/v" precedes
// "éa/w", whereas by raw bytes the capital É would come first. The flag outranks the remote, so
// "b/x" on this machine beats "A/y".
TEST(PageOrder, CandidatesOnThisMachineFirstThenLowerCasedRemote) {
  std::vector<wire::TeamCandidate> candidates = {
      {.remote = "b/x", .on_this_machine = true},
      {.remote = "A/y", .on_this_machine = false},
      {.remote = "a/z", .on_this_machine = true},
      {.remote = "Éa/w", .on_this_machine = false},
      {.remote = "éa/v", .on_this_machine = false},
  };
  EXPECT_EQ(sortedNames(candidates, candidateOrder, [](const wire::TeamCandidate& c) { return c.remote; }),
            (Names{"a/z", "b/x", "A/y", "éa/v", "Éa/w"}));
}

// The empty name is the smallest string, so m9 leads despite having the largest id.
TEST(MergeOrder, ReportsByMachineNameUnnamedFirst) {
  std::vector<ReportKey> reports = {{"studio", "m2"}, {"", "m9"}, {"laptop", "m5"}, {"studio", "m1"}};
  EXPECT_EQ(sortedNames(reports, byReportMachine, [](const ReportKey& k) { return k.machine; }),
            (Names{"m9", "m5", "m1", "m2"}));
}

TEST(MergeOrder, MachinesBeforeNamingByID) {
  std::vector<MachineKey> machines = {{"m3"}, {"m1"}, {"m2"}};
  EXPECT_EQ(sortedNames(machines, byMachineID, [](const MachineKey& k) { return k.id; }),
            (Names{"m1", "m2", "m3"}));
}

// The holder that keeps the task in every order of the input.
std::vector<std::string> keepersOverAllOrders(std::vector<HolderKey> holders,
                                              const std::vector<std::string>& names) {
  // Indices start ascending because next_permutation stops after the last arrangement in
  // lexicographic order; starting anywhere else would skip some.
  std::vector<size_t> idx(holders.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::vector<std::string> keepers;
  do {
    std::vector<HolderKey> order;
    for (size_t i : idx) order.push_back(holders[i]);
    // The comparator is built afresh from each arrangement, so its scan for untimed rows is also
    // shown not to depend on order.
    const earlierClaim less(order);
    std::stable_sort(order.begin(), order.end(), less);
    for (size_t i = 0; i < holders.size(); ++i) {
      // Machine and position together identify a holder, so they must be unique within a case; a
      // duplicate would add two keepers for one arrangement.
      if (holders[i].machine == order[0].machine && holders[i].position == order[0].position) {
        keepers.push_back(names[i]);
      }
    }
  } while (std::next_permutation(idx.begin(), idx.end()));
  return keepers;
}

// Holder b is the expected keeper in every case, each time for a different reason. In "mixed", a
// claimed first, yet c has no time, so machine ids decide and m1 wins. In "all timed", b wins on
// the earliest claim although m3 is the largest id. In the last case the machines match and
// position 1 beats 2 and 4.
TEST(MergeOrder, EarlierClaimIsATotalOrder) {
  struct Case {
    std::string name;
    std::vector<HolderKey> holders;
    std::string keeper;
  };
  const Case cases[] = {
      // Some timed, one not: the claim times are set aside.
      {"mixed", {{kT0, "m3", 0}, {kT0 + 5 * kMinute, "m1", 1}, {Time{}, "m2", 2}}, "b"},
      {"all timed", {{kT0 + kMinute, "m1", 0}, {kT0, "m3", 1}, {kT0 + 2 * kMinute, "m2", 2}}, "b"},
      {"equal times: machine id", {{kT0, "m3", 0}, {kT0, "m2", 1}, {kT0, "m4", 2}}, "b"},
      {"untimed: machine id", {{Time{}, "m5", 0}, {Time{}, "m4", 1}, {Time{}, "m6", 2}}, "b"},
      {"one machine: board position", {{Time{}, "m1", 4}, {Time{}, "m1", 1}, {Time{}, "m1", 2}}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> keepers = keepersOverAllOrders(c.holders, {"a", "b", "c"});
    // Three holders have 3! = 6 arrangements, each of which must yield exactly one keeper.
    ASSERT_EQ(keepers.size(), 6u);
    for (const std::string& k : keepers) EXPECT_EQ(k, c.keeper);
  }
}

// k1 and k2 share a time and fall back to the issue key; k9 leads only because it is an hour
// newer.
TEST(MergeOrder, UnheldTasksNewestSinceThenIssueKey) {
  std::vector<UnheldKey> tasks = {{kT0, "k2"}, {kT0 + kHour, "k9"}, {kT0, "k1"}};
  EXPECT_EQ(sortedNames(tasks, newestUnheld, [](const UnheldKey& k) { return k.issue_key; }),
            (Names{"k9", "k1", "k2"}));
}

// The first four checks cover planKeyTime: an end time is ignored while in motion, used once the
// plan is not, and passed over when missing or zero. In the sort, "ended" has the latest time of
// all but comes last, since seal and motion are compared before time. The three kT0 rows are then
// split by mac, and the two on a-mac by row.
TEST(PlansOrder, RowsOfAGroup) {
  EXPECT_EQ(planKeyTime(true, kT0, kT0 + kHour), kT0);
  EXPECT_EQ(planKeyTime(false, kT0, kT0 + kHour), kT0 + kHour);
  EXPECT_EQ(planKeyTime(false, kT0, std::nullopt), kT0);
  EXPECT_EQ(planKeyTime(false, kT0, Time{}), kT0);
  std::vector<PlanRowKey> rows = {
      {false, true, kT0 + 2 * kHour, "studio", "newer-in-motion"},
      {true, false, kT0, "studio", "waiting-on-you"},
      {false, false, kT0 + 3 * kHour, "studio", "ended"},
      {false, true, kT0, "b-mac", "old-b"},
      {false, true, kT0, "a-mac", "old-a2"},
      {false, true, kT0, "a-mac", "old-a1"},
  };
  EXPECT_EQ(sortedNames(rows, planRowOrder, [](const PlanRowKey& k) { return k.row; }),
            (Names{"waiting-on-you", "newer-in-motion", "old-a1", "old-a2", "old-b", "ended"}));
}

// Each leading group is weak on the later keys: "You" is the oldest by time, and "Seal" is an hour
// older than the plain groups it beats.
TEST(PlansOrder, GroupsMineFirstByFlagThenSealThenNewestThenName) {
  std::vector<PlanGroupKey> groups = {
      {false, false, kT0, "Zed"},
      {false, false, kT0, "Amy"},
      {false, true, kT0 - kHour, "Seal"},
      {true, false, kT0 - 2 * kHour, "You"},
      {false, false, kT0 + kHour, "Newest"},
      {false, false, kT0, "A"},  // "You" would sort after it by name
  };
  EXPECT_EQ(sortedNames(groups, planGroupOrder, [](const PlanGroupKey& k) { return k.name; }),
            (Names{"You", "Seal", "Newest", "A", "Amy", "Zed"}));
}

// Four other rows compete for three places, so "o-old" is dropped while all three seal rows stay.
// Ties at kT0 are settled by row id: "s-a" before "s-old", "o-a" before "o-b".
TEST(PlansOrder, MostRecentIsEverySealRowThenThreeOthers) {
  std::vector<RecentKey> rows = {
      {false, kT0, "o-b"}, {true, kT0, "s-old"}, {false, kT0 + kHour, "o-new"}, {false, kT0, "o-a"},
      {true, kT0 + kHour, "s-new"}, {false, kT0 - kHour, "o-old"}, {true, kT0, "s-a"},
  };
  Names got;
  for (const RecentKey& k : mostRecent(rows)) got.push_back(k.row);
  EXPECT_EQ(got, (Names{"s-new", "s-a", "s-old", "o-new", "o-a", "o-b"}));
  EXPECT_TRUE(mostRecent({}).empty());
}

// The whole key is compared as one string, not login by login: "bob-x" precedes "bob" because '-'
// is a smaller byte than the '/' that follows "bob".
TEST(PlansOrder, GoneKeysCompareAsText) {
  Names gone = {goneKey("bob", "m2", "P-1"), goneKey("bob", "m1", "P-9"), goneKey("ann", "m9", "P-1"),
                goneKey("bob-x", "m0", "P-1")};
  std::stable_sort(gone.begin(), gone.end(), byKeyText);
  EXPECT_EQ(gone, (Names{"ann/m9/P-1", "bob-x/m0/P-1", "bob/m1/P-9", "bob/m2/P-1"}));
}

// The three lanes after "owner" are not alphabetical, which shows they keep their given order.
TEST(PlansOrder, OwnerLaneFirstOthersInStepOrder) {
  std::vector<wire::PlanLane> lanes = {{"builder", ""}, {"nobody yet", ""}, {"owner", ""}, {"coach", ""}};
  EXPECT_EQ(sortedNames(lanes, ownerLaneFirst, [](const wire::PlanLane& l) { return l.id; }),
            (Names{"owner", "builder", "nobody yet", "coach"}));
}

// The key is just the first letter, so b2 stays ahead of b1 as given. Four items cost four key
// calls however many comparisons the sort makes.
TEST(SortByKey, WorksKeysOutOnceAndKeepsTies) {
  std::vector<std::string> items = {"b2", "a1", "b1", "a2"};
  int calls = 0;
  SortByKey(
      items,
      [&](const std::string& s) {
        ++calls;
        return MachineKey{s.substr(0, 1)};
      },
      byMachineID);
  EXPECT_EQ(items, (Names{"a1", "a2", "b2", "b1"}));
  EXPECT_EQ(calls, 4);
  std::vector<std::string> none;
  // With an empty list key_of never runs: items.front() in SortByKey sits inside decltype and is
  // not evaluated.
  SortByKey(none, [](const std::string& s) { return MachineKey{s}; }, byMachineID);
  EXPECT_TRUE(none.empty());
}

// A failed decode fails the test and continues with an empty Summary, so value access on a missing
// result is avoided.
Summary reportOf(const std::string& json) {
  Result<Summary> s = json::Decode<Summary>(json);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s.value_or(Summary{});
}

// Starts from two encodings of one report, an empty agents list against none at all, then changes
// fields outside the key, which must not matter, and fields inside it, which must.
TEST(SameReport, WireFieldsOnlyAndEmptyListsAsAbsent) {
  const std::string base =
      R"({"team":"t","person":{"login":"ann","name":"Ann","machine":"studio","build":"v1"},)"
      R"("capacity":"available","counts":{"waiting_on_owner":1},)"
      R"("root_tasks":[{"id":"T-1","title":"Lex","state":"ready","since":"2026-03-05T10:00:00Z"}],)";
  const Summary a = reportOf(base + R"("agents":[]})");
  const Summary absent = reportOf(base + R"("overview":{"text":"other","tier":"written"}})");
  Summary other_person = absent;
  other_person.person = {"bob", "Bob", "laptop", "v2"};
  other_person.plans_left_out = SummaryPlansLeftOut{8, 2};
  other_person.counts.active = 9;  // only the waiting count enters
  // In-memory fields never enter.
  other_person.root_tasks[0].machine = "m-x";
  other_person.root_tasks[0].author = "someone";
  other_person.drawn_only = true;
  EXPECT_TRUE(sameReport(a, absent));
  EXPECT_TRUE(sameReport(absent, other_person));
  EXPECT_FALSE(reportKey(a).empty());

  // From here each copy differs from a in one reported value: a task's state, its since time by a
  // second, the waiting count, or an added plan.
  Summary state = a;
  state.root_tasks[0].state = "active";
  Summary since = a;
  since.root_tasks[0].since += kSecond;
  Summary waiting = a;
  waiting.counts.waiting_on_owner = 2;
  Summary plan = a;
  plan.plans.push_back({.id = "P-1", .hash = "h"});
  for (const Summary* s : {&state, &since, &waiting, &plan}) EXPECT_FALSE(sameReport(a, *s));
}

// Covers both routes to a yes, the remotes on this machine and the scope keys, then the memo. An
// entry flagged false, such as "gone", does not count as here, and a blank name belongs to nobody.
TEST(MineRepos, OnThisMachineOrInTheScopeAndRemembered) {
  HereRemotes here = {{"github.com/acme/here", true}, {"github.com/acme/gone", false}};
  MineRepos mine(&here, {"remote:github.com/acme/ws", "github.com/acme/listed"});
  EXPECT_TRUE(mine(" GitHub.com/Acme/Here "));  // here, in no workspace
  EXPECT_TRUE(mine("Remote:GitHub.com/acme/ws"));
  EXPECT_TRUE(mine("github.com/acme/listed"));
  EXPECT_FALSE(mine("github.com/acme/gone"));
  EXPECT_FALSE(mine("github.com/acme/elsewhere"));
  EXPECT_FALSE(mine("   "));
  // The second question is answered from the memo, whatever changed since.
  here["github.com/acme/elsewhere"] = true;
  // Both answers were given before the table changed, so each must come back as it was: still
  // false for the added remote, still true for the erased one.
  here.erase("github.com/acme/here");
  EXPECT_FALSE(mine("github.com/acme/elsewhere"));
  EXPECT_TRUE(mine(" GitHub.com/Acme/Here "));
  // A new spelling is a new question.
  EXPECT_TRUE(mine("github.com/acme/elsewhere "));

  // With the remotes unknown and no scope keys, the answer is no.
  MineRepos nowhere(nullptr, {});
  EXPECT_FALSE(nowhere("github.com/acme/here"));
}

}  // namespace
}  // namespace kesh::team
