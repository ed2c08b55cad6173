// Things done by hand over real passes: the owner's answers in
// registry.db, each pass gathering, building and recording its items
// there, so the ids and alias rows one pass records are what the next one
// reads. Two groups that meet keep the id first seen earlier, the other is
// recorded as its alias, and the owner's dismissal of that id holds when
// another wording joins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/reuse.h"
#include "topics/scratchpad/testing/engine_fixture.h"

namespace kesh::topics::scratchpad::byhand_store_cases {
namespace {

using scratchtest::kRepo;
const Time kT0 = FromCivil(2027, 3, 5, 9, 0, 0);

class ByHandOverPasses : public scratchtest::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Built();
  }

  void Answer(const std::string& tool, const std::string& words, Time at, const std::string& header,
              const std::string& question) {
    Status put = Reg().OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_a", .ToolUseID = tool, .Index = 0, .RepoKey = kRepo,
                                         .RepoKnown = true, .Cwd = dir_, .Agent = "builder", .AnsweredAt = at,
                                         .Question = question, .Header = header, .FreeText = words}});
    ASSERT_TRUE(put) << put.error().text();
  }

  scratchpadPassed Pass(Time now) {
    Session("ses_a", "claude_code", now - kMinute);
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    return scratchpadForPass(*e_, Context::Background(), Repo(), "", now, shared);
  }

  std::vector<ScratchpadItem> Items() {
    Result<std::vector<ScratchpadItem>> got = ScratchpadTables(Reg()).ScratchpadItems(kRepo);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<ScratchpadItem>{};
  }

  static std::vector<const scratchpadEntry*> ByHandLines(const scratchpadPage& p) {
    std::vector<const scratchpadEntry*> out;
    for (const scratchpadSection& s : p.Sections) {
      if (s.Kind != "by_hand") continue;
      for (const auto* list : {&s.Items, &s.Waiting}) {
        for (const scratchpadEntry& e : *list) out.push_back(&e);
      }
    }
    return out;
  }
};

std::string Member(const std::string& words) { return "by_hand:" + scratchHash({scratchNorm(words)}); }

TEST_F(ByHandOverPasses, TwoRememberedGroupsMeetUnderTheEarlierIdAndADismissalHolds) {
  const std::string a = Member("I restarted the staging db"), b = Member("I flushed the cache by hand");
  Answer("t1", "I restarted the staging db", kT0 - kHour, "Staging", "Is staging up?");
  scratchpadPassed p1 = Pass(kT0);
  ASSERT_EQ(ByHandLines(p1.page).size(), 1u);
  EXPECT_EQ(ByHandLines(p1.page)[0]->ID, a);

  Answer("t2", "I flushed the cache by hand", kT0 + kHour, "Cache", "Is the cache warm?");
  scratchpadPassed p2 = Pass(kT0 + 2 * kHour);
  ASSERT_EQ(ByHandLines(p2.page).size(), 2u);

  // The cache words under the staging question: the two groups meet.
  Answer("t3", "I flushed the cache by hand", kT0 + 3 * kHour, "Staging", "Is staging up?");
  scratchpadPassed p3 = Pass(kT0 + 4 * kHour);
  std::vector<const scratchpadEntry*> lines = ByHandLines(p3.page);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->ID, a);
  EXPECT_EQ(lines[0]->Words, "I flushed the cache by hand");
  ASSERT_TRUE(lines[0]->Repeats);
  EXPECT_EQ(lines[0]->Repeats->Line, "3 times since 5 Mar");
  bool aliased = false;
  for (const ScratchpadItem& it : Items()) {
    if (it.Fingerprint != b) continue;
    aliased = true;
    EXPECT_EQ(it.Kind, "by_hand_alias");
    EXPECT_EQ(it.Headline, a);
    EXPECT_TRUE(IsZero(it.LeftAt));
  }
  EXPECT_TRUE(aliased);

  // The owner dismisses the line; an answer read late, said before the
  // newest one in new words under the cache question, joins through the
  // alias's group and the line stays dismissed under its id.
  Status dismissed = ScratchpadTables(Reg()).PutScratchpadMark({.Fingerprint = a, .RepoKey = kRepo,
                                              .Kind = std::string(kScratchMarkDismissed), .At = kT0 + 4 * kHour,
                                              .By = "you", .Words = {}, .CheckVersion = lines[0]->CheckVersion});
  ASSERT_TRUE(dismissed) << dismissed.error().text();
  Answer("t4", "I warmed the cache myself", kT0 + 2 * kHour, "Cache", "Is the cache warm?");
  scratchpadPassed p4 = Pass(kT0 + 5 * kHour);
  EXPECT_TRUE(ByHandLines(p4.page).empty());
  ASSERT_EQ(p4.page.Dismissed.size(), 1u);
  EXPECT_EQ(p4.page.Dismissed[0].ID, a);
  bool warmed = false;
  for (const ScratchpadItem& it : Items()) {
    if (it.Fingerprint != Member("I warmed the cache myself")) continue;
    warmed = true;
    EXPECT_EQ(it.Kind, "by_hand_alias");
    EXPECT_EQ(it.Headline, a);
  }
  EXPECT_TRUE(warmed);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::byhand_store_cases
