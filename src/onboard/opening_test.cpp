#include "onboard/opening.h"

#include <gtest/gtest.h>

#include "wire/topics_outputs.h"

namespace kesh::onboard {
namespace {

TEST(WithWrittenIn, RewritesOnlyAnOpening) {
  const std::string read = "Kesh is installed. It read 2 repositories and 5 sessions going back to March";
  struct Case {
    const char* name;
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"a clause with 3, now none", read + "; it will write in 3.", 0, read + "; it will write in none."},
      {"a clause gets the new count", read + "; it will write in none.", 2, read + "; it will write in 2."},
      {"an opening gains the clause", read + ".", 2, read + "; it will write in 2."},
      {"trimmed first", "  " + read + ".\n", 1, read + "; it will write in 1."},
      {"none for an opening without the clause", read + ".", 0, read + "."},
      {"another text", "Something else.", 2, "Something else."},
      {"an opening without its full stop", read, 2, read},
      {"another text carrying the clause", "x; it will write in 4. y; it will write in 5.", 1,
       "x; it will write in 4. y; it will write in 1."},
  };
  for (const Case& c : cases) EXPECT_EQ(WithWrittenIn(c.text, c.n), c.want) << c.name;
}

TEST(NextFlip, TheEarliestPublishedOutputLeavesTheWeek) {
  const Time now = FromCivil(2026, 3, 10, 12, 0, 0);
  const auto output = [](const char* kind, bool announced, Time created) {
    wire::Output o;
    o.kind = kind;
    o.announced = announced;
    o.created_at = created;
    return o;
  };
  wire::Outputs none;
  none.outputs = {output("document", true, now - 8 * 24 * kHour), output("document", false, now - kHour),
                  output("pull_request", true, now - kHour), output("report", true, Time{})};
  EXPECT_TRUE(IsZero(NextFlip(now, none)));

  wire::Outputs some = none;
  some.outputs.push_back(output("report", true, now - kHour));
  some.outputs.push_back(output("document", true, now - 6 * 24 * kHour));
  EXPECT_EQ(NextFlip(now, some), now - 6 * 24 * kHour + 7 * 24 * kHour + Duration(1));

  // Exactly at the cut still counts, for one more nanosecond.
  const wire::Output edge = output("document", true, now - 7 * 24 * kHour);
  EXPECT_TRUE(Published(edge, now));
  EXPECT_FALSE(Published(edge, now + Duration(1)));
}

}  // namespace
}  // namespace kesh::onboard

namespace kesh::onboard {
namespace {

TEST(AsDryRun, SaysWhatARealRunWouldWithTheSameCounts) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Kesh is installed. It read 2 repositories and 58 sessions; it will write in 2.",
       "Kesh would be installed. It read 2 repositories and 58 sessions; it would write in 2."},
      {"Kesh is installed.", "Kesh would be installed."},
      {"Something else; it will write in 1.", "Something else; it would write in 1."},
      {"It said Kesh is installed. once", "It said Kesh is installed. once"},
  };
  for (const Case& c : cases) EXPECT_EQ(AsDryRun(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kesh::onboard
