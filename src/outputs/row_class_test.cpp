/*
 * Checks the class, freshness, review and next-flip rules on rows built in memory at fixed
 * instants, so nothing depends on the machine's clock. Tests that depend on the local hour hold a
 * PinnedZone for their whole body, because RowsZone() is shared by the process. Limits are tested
 * on both sides, often one nanosecond apart, and the reason texts are compared word for word.
 */
#include "outputs/row_class.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {
namespace {

// Pins the zone the fresh window reads hours in, for one test.
class PinnedZone {
 public:
  // Copies the current function before replacing it, so the destructor can put it back. A zone
  // that does not load fails the test, which then goes on in UTC. The lambda holds the zone by
  // value because it is called after this constructor has returned.
  explicit PinnedZone(const std::string& name) : old_(RowsZone()) {
    auto z = TimeZone::Load(name);
    EXPECT_TRUE(z) << name;
    TimeZone zone = z ? *z : TimeZone::UTC();
    RowsZone() = [zone] { return zone; };
  }
  ~PinnedZone() { RowsZone() = old_; }

 private:
  ZoneFn old_;
};

// Taking off one hour fits this winter date only; another date may need a different offset.
Time BerlinAt(int h, int m) {
  // 2026-01-15 is winter time: UTC+1.
  return FromCivil(2026, 1, 15, h, m) - kHour;
}

// A row that DecideReviewOf keeps in review as long as it is at most a day old. Each test then
// changes the field it is about. The class is set by hand, so Classify plays no part in those
// tests.
wire::Output ReviewRow(std::string id, Time created) {
  wire::Output r;
  r.id = std::move(id);
  r.kind = "report";
  r.class_ = "review";
  r.state = "announced_and_detected";
  r.announced = true;
  r.created_at = created;
  return r;
}

// Files under a documents folder are expected as "working", because Classify replaces the
// "document" that ClassifyPath returns. "/repo/spec" ends in the name of a documents folder but
// has no extension, so it counts as source code.
TEST(Classify, PathsByTheirFolders) {
  struct Case {
    std::string ref, cls, because;
  } cases[] = {
      {"/repo/docs/plan.md", "working", "a document written under a documents folder"},
      {"/Repo/DOCS/Plan.MD", "working", "a document written under a documents folder"},
      {"/repo/notes.md", "routine", "a document-shaped file outside any documents folder"},
      {"/repo/.claude/agents/x.md", "routine", "a configuration file"},
      {"/repo/server.go", "routine", "a source-code file"},
      {"/private/tmp/report.md", "routine", "written in a temporary or scratch location"},
      {"/repo/spec", "routine", "a source-code file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    wire::Output row;
    row.kind = "file";
    row.state = "detected_only";
    row.ref = c.ref;
    RowClass got = Classify(row);
    EXPECT_EQ(got.cls, c.cls);
    EXPECT_EQ(got.because, c.because);
  }
}

TEST(Classify, PullRequestsByStateAndAnnouncement) {
  // The ref is a full address, so these rows pass the test for having somewhere to open, and the
  // outcome depends on state, pr_state and announced.
  auto pr = [](std::string state, std::string pr_state, bool announced) {
    wire::Output r;
    r.kind = "pull_request";
    r.ref = "https://github.com/o/r/pull/1";
    r.state = std::move(state);
    r.pr_state = std::move(pr_state);
    r.announced = announced;
    return r;
  };
  struct Case {
    std::string name;
    wire::Output row;
    std::string cls, because;
  } cases[] = {
      {"detected, unknown", pr("detected_only", "unknown", false), "routine",
       "a pull request that is already merged or closed"},
      {"detected, open", pr("detected_only", "open", false), "review", "an open pull request"},
      {"announced and matched", pr("announced_and_detected", "unknown", true), "review",
       "the agent announced it for you to look at"},
      {"announced, nothing seen", pr("announced_only", "unknown", true), "review",
       "the agent says this exists and Kesh cannot see it"},
      {"merged", pr("announced_and_detected", "merged", true), "routine",
       "a pull request that is already merged or closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowClass got = Classify(c.row);
    EXPECT_EQ(got.cls, c.cls);
    EXPECT_EQ(got.because, c.because);
  }
  wire::Output bare = pr("announced_only", "unknown", true);
  // With "#12" as its ref and no other address the row cannot be opened. That test comes before
  // the announcement rules, so being announced does not make it a review.
  bare.ref = "#12";
  EXPECT_EQ(Classify(bare).cls, "routine");
  EXPECT_TRUE(Classify(bare).because.starts_with("a pull request Kesh has no address for"));
}

TEST(RowID, NamesStoredRowsButNeverTheEmptyId) {
  State s = NewState();
  auto det = std::make_shared<Detected>();
  // The same observation is stored under the empty key and under a normal one. The empty id must
  // be refused although that key exists.
  det->Ref = "/w/a.md";
  (*s.Detected)[""] = det;
  (*s.Detected)["out_stored"] = det;
  auto ann = std::make_shared<Announced>();
  ann->Cwd = "/w";
  ann->Ref = "b.md";
  (*s.Announced)["out_key"] = ann;
  EXPECT_FALSE(RowID(s, ""));
  EXPECT_TRUE(RowID(s, "out_stored"));
  // No key matches here: "b.md" is first joined to its Cwd "/w", and the id of the result is
  // compared. For "/w/a.md" below, the detected reference is used as it stands.
  EXPECT_TRUE(RowID(s, ID("/w/b.md")));
  EXPECT_TRUE(RowID(s, ID("/w/a.md")));
  EXPECT_FALSE(RowID(s, ID("/w/c.md")));
}

TEST(Freshness, TheWindowFollowsTheLocalHour) {
  PinnedZone zone("Europe/Berlin");
  struct Case {
    // The cases take the last minute before and the first minute of each edge, 04:00 and 12:00.
    int h, m;
    int64_t hours;
  } cases[] = {{3, 59, 4}, {4, 0, 12}, {11, 59, 12}, {12, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m));
    EXPECT_EQ(FreshWindowAt(BerlinAt(c.h, c.m)), c.hours * kHour);
  }
  // At 13:00 the window is 4 hours. Row a is exactly that old and still fresh, b is one nanosecond
  // older and not, c lies in the future and is fresh, d has no time and is not.
  Time now = BerlinAt(13, 0);
  std::vector<wire::Output> rows = {ReviewRow("a", now - 4 * kHour),
                                    ReviewRow("b", now - 4 * kHour - kNanosecond),
                                    ReviewRow("c", now + kHour), ReviewRow("d", Time{})};
  DecideFresh(rows, now);
  EXPECT_TRUE(rows[0].fresh);
  EXPECT_FALSE(rows[1].fresh);
  EXPECT_TRUE(rows[2].fresh);
  EXPECT_FALSE(rows[3].fresh);
}

TEST(NextFlip, TheNextCrossingAndTheRowsOwnTimes) {
  PinnedZone zone("Europe/Berlin");
  Time now = BerlinAt(13, 0);
  // No rows: the next crossing is tomorrow 04:00.
  EXPECT_EQ(TopicNextFlip({}, nullptr, now), BerlinAt(4, 0) + 24 * kHour);
  // A fresh row stops being fresh before that.
  Time created = now - kHour;
  // Created at 12:00 with a 4-hour window, the row goes stale one nanosecond after 16:00, well
  // before the edge at 04:00.
  EXPECT_EQ(TopicNextFlip({ReviewRow("a", created)}, nullptr, now),
            created + 4 * kHour + kNanosecond);
  // Past a day, a shown row flips when its day count changes (71.5 h old
  // at 11:00 flips at 72 h, before the 12:00 crossing); a row not shown
  // gives nothing of its own.
  std::set<std::string, std::less<>> shown = {"old"};
  std::set<std::string, std::less<>> hidden;
  Time morning = BerlinAt(11, 0);
  std::vector<wire::Output> old = {ReviewRow("old", morning - 71 * kHour - 30 * kMinute)};
  EXPECT_EQ(TopicNextFlip(old, &shown, morning), morning + 30 * kMinute);
  // A null set means that all rows are shown, so the result equals the one for a set naming the
  // row.
  EXPECT_EQ(TopicNextFlip(old, nullptr, morning), morning + 30 * kMinute);
  EXPECT_EQ(TopicNextFlip(old, &hidden, morning), BerlinAt(12, 0));
  // Within its first day it flips when the day ends.
  std::vector<wire::Output> young = {ReviewRow("young", morning - 23 * kHour - 50 * kMinute)};
  // The row is not in the shown set and still counts, because the end of the first day changes
  // in_review itself and not only the words. It is 23 h 50 min old: 10 minutes remain, plus a
  // nanosecond since exactly 24 hours is still in review.
  EXPECT_EQ(TopicNextFlip(young, &hidden, morning), morning + 10 * kMinute + kNanosecond);
}

TEST(Review, AgeFamiliesAndMarks) {
  Time now = FromCivil(2026, 3, 1, 12, 0);
  auto rows = std::vector<wire::Output>{
      ReviewRow("day", now - 24 * kHour),
      ReviewRow("day+1ns", now - 24 * kHour - kNanosecond),
      ReviewRow("reviewed", now),
      ReviewRow("unseen", now),
      ReviewRow("family", now),
      ReviewRow("pr", now),
      ReviewRow("two days", now - 49 * kHour),
  };
  rows[2].reviewed = true;
  rows[3].state = "announced_only";
  // The last value marks the member as routine, which is what takes it out of review; the 3 is the
  // count that appears in the reason.
  rows[4].family = wire::OutputFamily{"k", "Audit reports", 3, "ok", true};
  rows[4].agent = "agt_builder";
  // The class stays "review", so it is the kind alone that leaves this row undecided.
  rows[5].kind = "pull_request";
  // The name comes back with spaces around it, and the expected text shows that they are trimmed.
  // An empty session map is enough, because the one row that needs a producer has an agent.
  DecideReview(rows, now, [](const std::string&) { return " Builder "; }, {});
  // In the order of rows above. An unset value means no decision was made, which the comparison
  // keeps apart from false.
  struct Want {
    std::optional<bool> in;
    std::string because;
  } want[] = {
      {true, ""},
      {false, "announced 1 day ago — a review is counted for a day"},
      {false, ""},
      {false, "Kesh cannot find it on disk"},
      {false, "one of 3 look-alike reports from Builder"},
      {std::nullopt, ""},
      {false, "announced 2 days ago — a review is counted for a day"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(rows[i].in_review, want[i].in);
    EXPECT_EQ(rows[i].not_in_review_because, want[i].because);
  }
}

}  // namespace
}  // namespace kesh::outputs
