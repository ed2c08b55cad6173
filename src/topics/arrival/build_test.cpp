/*
 * Checks the arrival build by planting inputs around a fixed mark and reading back the lists,
 * counts, lead sentence, show flag and next flip. The helpers make a marked input, outputs of two
 * kinds and a table-backed forge, and each build test then changes only what its rule depends on.
 * A fake work-store reader drives arrivalInputsLocked through success, a failed read, a missing
 * reader and a missing mark, and some of those inputs go on into buildArrival to check the lead.
 * The last test covers the row predicates from outputs/row_queues.h. Times are offsets from the
 * mark, so the boundary cases are exact.
 */
#include "topics/arrival/build.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "outputs/row_queues.h"

namespace kesh::topics::arrival {
namespace {

// The parse result is dereferenced unchecked, so the literal must be valid RFC 3339.
Time T(const char* s) { return *ParseRFC3339(s); }
const Time kMark = T("2026-12-14T10:00:00Z");

// Sets a last time on purpose, so a test can see it cleared in the topic's repositories.
wire::RowRepository Repo(const char* id, const char* rel = "worked_in") {
  return {.id = id, .name = "", .relation = rel, .last = kMark};
}

// A forge answering from a table of pull-request states.
struct FakeForge {
  // The transparent comparator lets find take the string_view reference without building a string.
  std::map<std::string, outputs::PRState, std::less<>> prs;
  ForgeFn Fn() const {
    // Captures this, so the forge must outlive any input holding the function. Changes made to prs
    // later are seen by the next call, while states already handed out are separate copies.
    return [this](std::string_view ref) -> outputs::Ref<outputs::PRState> {
      auto it = prs.find(ref);
      if (it == prs.end()) return nullptr;
      return std::make_shared<outputs::PRState>(it->second);
    };
  }
  void Merged(const std::string& url, Time at) {
    // Assigning a whole new state first drops anything an earlier call left under this link.
    prs[url] = outputs::PRState{.URL = url, .State = "merged"};
    prs[url].ChangedAt = at;
  }
};

// Two hours have passed against a threshold of 30 minutes, so the clock does not hold the view
// back unless a test moves Now.
arrivalInputs Marked() {
  arrivalInputs in;
  in.Now = kMark + 2 * kHour;
  in.Mark = kMark;
  in.Threshold = 30 * kMinute;
  return in;
}

// The output is not announced and has no creation time, so only the forge's answer can make it
// count as finished.
wire::Output PR(const std::string& id, const std::string& url, const std::string& agent) {
  wire::Output o;
  o.id = id;
  o.kind = "pull_request";
  o.pr_url = url;
  o.title = "PR " + id;
  o.agent = agent;
  return o;
}

// The class is review but in_review stays false. A test has to set that flag itself to get a new
// review counted.
wire::Output Deliverable(const std::string& id, Time created) {
  wire::Output o;
  o.id = id;
  o.kind = "document";
  o.title = "Doc " + id;
  o.announced = true;
  o.created_at = created;
  o.class_ = "review";
  return o;
}

// A deliverable is planted so that the zero total comes from the missing mark and not from empty
// inputs. The caveat is filled in even then.
TEST(ArrivalBuild, NoMarkIsTheEmptyTopic) {
  arrivalInputs in;
  in.Now = kMark;
  in.Outputs = {Deliverable("out_1", kMark)};
  auto a = buildArrival(in);
  EXPECT_FALSE(a.mark);
  EXPECT_FALSE(a.show);
  EXPECT_EQ(a.lead, "");
  EXPECT_EQ(a.finished.total, 0);
  EXPECT_EQ(a.handled_without_you.caveat, wire::kArrivalCaveat);
  EXPECT_EQ(arrivalNextFlip(in), Time{});
}

// The mark is still reported after a failed read, but the planted deliverable is not counted, the
// view does not show and no flip is due.
TEST(ArrivalBuild, AReadErrorLeadsWithItAndCountsNothing) {
  auto in = Marked();
  in.ReadErr = true;
  in.Outputs = {Deliverable("out_1", kMark)};
  auto a = buildArrival(in);
  EXPECT_EQ(a.mark, kMark);
  EXPECT_TRUE(a.read_failed);
  EXPECT_EQ(a.lead, "Kesh could not read what changed since you last looked.");
  EXPECT_EQ(a.finished.deliverables.count, 0);
  EXPECT_FALSE(a.show);
  EXPECT_EQ(arrivalNextFlip(in), Time{});
}

TEST(ArrivalBuild, TwentyFiveMergesKeepTheTwentyNewestAndCutTheNames) {
  auto in = Marked();
  FakeForge forge;
  for (int i = 0; i < 25; ++i) {
    std::string url = "https://example.test/o/r/pull/" + std::to_string(i);
    in.Outputs.push_back(PR("out_" + std::to_string(i), url, i % 2 ? "builder" : "reviewer"));
    // Merge times run from the mark itself to 24 minutes after it. Since 25 are counted, a merge
    // exactly on the mark is included.
    forge.Merged(url, kMark + i * kMinute);
  }
  // Merged before the mark, or not merged: not counted.
  in.Outputs.push_back(PR("out_old", "https://example.test/o/r/pull/old", "builder"));
  // One second before the mark, the nearest whole second that must be left out.
  forge.Merged("https://example.test/o/r/pull/old", kMark - kSecond);
  in.Outputs.push_back(PR("out_open", "https://example.test/o/r/pull/open", "builder"));
  forge.prs["https://example.test/o/r/pull/open"] = {.URL = "x", .State = "open"};
  in.Forge = forge.Fn();
  auto a = buildArrival(in);
  const auto& prs = a.finished.pull_requests;
  EXPECT_EQ(prs.count, 25);
  // The list is cut to the newest 20, links 24 down to 5, while the count, total and line above
  // and below still speak of 25.
  ASSERT_EQ(prs.items.size(), 20u);
  EXPECT_EQ(prs.items.front().url, "https://example.test/o/r/pull/24");
  EXPECT_EQ(prs.items.front().at, kMark + 24 * kMinute);
  EXPECT_EQ(prs.items.front().how, "merged");
  EXPECT_EQ(prs.items.back().url, "https://example.test/o/r/pull/5");
  EXPECT_EQ(a.finished.total, 25);
  EXPECT_EQ(a.finished.line, "25 pull requests");
  // Looks for a part of the lead, because the names put before it are not what this check is
  // about.
  EXPECT_NE(a.lead.find("others merged 25 pull requests"), std::string::npos) << a.lead;
  EXPECT_TRUE(a.show);
}

TEST(ArrivalBuild, TwoOutputsOfOnePullRequestGiveOneRow) {
  auto in = Marked();
  FakeForge forge;
  forge.Merged("https://example.test/o/r/pull/7", kMark + kMinute);
  in.Outputs = {PR("out_a", "https://example.test/o/r/pull/7", "builder"),
                PR("out_b", "", "builder")};
  // The second output has no pr_url and names the same pull request through ref. Both must lead to
  // one row, so the link has to be resolved before duplicates are dropped.
  in.Outputs[1].ref = "https://example.test/o/r/pull/7";
  in.Forge = forge.Fn();
  auto a = buildArrival(in);
  EXPECT_EQ(a.finished.pull_requests.count, 1);
  // Without a forge nothing merged is known.
  in.Forge = nullptr;
  // An empty function is a valid input: the build must test it before calling, and then lists no
  // merges.
  EXPECT_EQ(buildArrival(in).finished.pull_requests.count, 0);
}

// Four outputs each try one rule. The first is too old to be a deliverable, yet its verdict came
// after the mark and so it is handled. The second counts, and the last two are kept out by a flag
// alone.
TEST(ArrivalBuild, DeliverablesCountFromTheMarkWhileTheirRelaysAreHandled) {
  auto in = Marked();
  auto before = Deliverable("out_before", kMark - kMinute);
  // With no title, the sentence has to name the output by its ref.
  before.title = "";
  before.ref = "/home/a/report.md";
  before.pr_url = "https://example.test/o/r/pull/3";
  // Three entries go in and one comes out: the second repeats the first one's id and the third has
  // no id.
  before.repositories = {Repo("remote:https://example.test/o/r"), Repo("remote:https://example.test/o/r"), Repo("")};
  // The verdict is a minute after the mark although the output is a minute before it, so the two
  // times must be judged separately.
  before.verdict = wire::OutputVerdict{.verdict = "changes-requested", .reported_by = "reviewer", .at = kMark + kMinute};
  // Created exactly on the mark, which counts as after it.
  auto after = Deliverable("out_after", kMark);
  after.in_review = true;
  auto routine = Deliverable("out_routine", kMark + kMinute);
  routine.family = wire::OutputFamily{};
  // Created inside the window, so only the routine flag can keep it out of the count. The same
  // holds for superseded below.
  routine.family->routine = true;
  auto superseded = Deliverable("out_old", kMark + kMinute);
  superseded.superseded = true;
  in.Outputs = {before, after, routine, superseded};
  auto a = buildArrival(in);
  ASSERT_EQ(a.finished.deliverables.count, 1);
  EXPECT_EQ(a.finished.deliverables.items[0].id, "out_after");
  EXPECT_EQ(a.finished.deliverables.items[0].how, "announced");
  EXPECT_EQ(a.new_.reviews, 1);
  EXPECT_EQ(a.new_.line, "New since you looked: 1 review.");
  ASSERT_EQ(a.handled_without_you.count, 1);
  const auto& h = a.handled_without_you.items.at(0);
  // The stored verdict changes-requested is written without its hyphen, and the agent's name gets
  // a capital.
  EXPECT_EQ(h.sentence, "Reviewer relayed a verdict on \u201c/home/a/report.md\u201d: changes requested.");
  EXPECT_EQ(h.what, "the verdict on \u201c/home/a/report.md\u201d");
  EXPECT_EQ(h.via, "relay");
  EXPECT_EQ(h.by, "reviewer");
  EXPECT_EQ(h.url, "https://example.test/o/r/pull/3");
  ASSERT_EQ(h.repositories.size(), 1u);
  EXPECT_EQ(h.repositories[0].relation, "produced_for");
  // Repo set a last time, so an empty one here shows that it was cleared.
  EXPECT_FALSE(h.repositories[0].last);
  EXPECT_NE(a.lead.find("1 verdict was relayed by an agent"), std::string::npos) << a.lead;
}

// The rows are planted out of time order. The result must run newest first, from t-5 at four
// minutes to t-4 at one, with t-1 before t-2 because their times are equal. The wording follows
// Via, and drops the number or rule id when it is empty.
TEST(ArrivalBuild, AnsweredRowsSayWhoHandledThem) {
  auto in = Marked();
  in.Answers = {
      {.Task = "t-1", .Agent = "builder", .Via = "event", .Number = "12", .URL = "https://x/pull/12", .At = kMark + 3 * kMinute},
      {.Task = "t-2", .Agent = "builder", .Via = "event", .At = kMark + 3 * kMinute},
      {.Task = "t-3", .Agent = "builder", .Via = "rule", .RuleID = "r-4", .At = kMark + 2 * kMinute},
      {.Task = "t-4", .Agent = "builder", .Via = "rule", .At = kMark + kMinute},
      {.Task = "t-5", .Agent = "builder", .By = "Sam", .At = kMark + 4 * kMinute},
  };
  // The total equals the rows given, so the lead can split it by cause: two by a merge (t-1, t-2)
  // and two by rules (t-3, t-4).
  in.AnswersTotal = 5;
  auto a = buildArrival(in);
  const auto& items = a.handled_without_you.items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(a.handled_without_you.count, 5);
  EXPECT_EQ(items[0].sentence, "Sam answered Builder's question on t-5.");
  EXPECT_EQ(items[1].sentence, "The merge of #12 answered Builder's question on t-1, as Builder said it would.");
  EXPECT_EQ(items[1].url, "https://x/pull/12");
  EXPECT_EQ(items[2].sentence, "A merge answered Builder's question on t-2, as Builder said it would.");
  EXPECT_EQ(items[3].sentence, "Your standing rule r-4 answered Builder's question on t-3.");
  EXPECT_EQ(items[4].sentence, "A standing rule answered Builder's question on t-4.");
  EXPECT_NE(a.lead.find("2 questions were answered by a merge"), std::string::npos) << a.lead;
  EXPECT_NE(a.lead.find("answered by your standing rules"), std::string::npos) << a.lead;
  // More answers than were read: one total, no split.
  in.AnswersTotal = 30;
  a = buildArrival(in);
  // The count now follows AnswersTotal and not the five rows held. A split made from five rows
  // would not add up to 30, so the lead gives one number.
  EXPECT_EQ(a.handled_without_you.count, 30);
  EXPECT_NE(a.lead.find("30 questions were answered without you"), std::string::npos) << a.lead;
  EXPECT_EQ(a.lead.find("by a merge"), std::string::npos) << a.lead;
}

TEST(ArrivalBuild, TasksNewQuestionsShowAndTheFlip) {
  auto in = Marked();
  // Ten minutes is short of the 30 minute threshold, so the view must not show yet although there
  // is something to report.
  in.Now = kMark + 10 * kMinute;
  in.Tasks = {{.ID = "t-1", .Title = "Fix", .Agent = "builder", .How = "completed", .At = kMark + kMinute}};
  // One row with a total of 3 shows that the count comes from the store's total and not from the
  // length of the list.
  in.TasksTotal = 3;
  in.TasksElsewhere = false;
  wire::Work w;
  wire::Question q{.id = "q-1", .task = "t-1", .question = "?", .asked_at = kMark};
  wire::Question unnamed{.task = "t-2", .question = "which?", .asked_at = kMark + kMinute};
  // One second before the mark, so it is not new. The question planted exactly on the mark is.
  wire::Question old{.id = "q-0", .asked_at = kMark - kSecond};
  wire::Question lost{.id = "q-9", .asked_at = kMark + kMinute};
  // Asked after the mark, so only the lost flag can keep it out.
  lost.lost = true;
  w.live_questions = {q, unnamed, old, lost};
  w.agents.resize(1);
  // The same two questions appear again under an agent and must be counted once, giving 2 and not
  // 4. One of them has no id, so ids alone cannot tell the repeats.
  w.agents[0].questions = {q, unnamed};
  in.Work = w;
  auto a = buildArrival(in);
  EXPECT_EQ(a.finished.tasks.count, 3);
  ASSERT_EQ(a.finished.tasks.items.size(), 1u);
  EXPECT_EQ(a.finished.tasks.items[0].how, "completed");
  EXPECT_EQ(a.new_.questions, 2);
  EXPECT_FALSE(a.show);  // ten minutes after the mark
  EXPECT_EQ(arrivalNextFlip(in), kMark + 30 * kMinute);
  // Exactly at the threshold the view shows, and the flip turns zero because that instant no
  // longer lies after Now.
  in.Now = kMark + 30 * kMinute;
  EXPECT_TRUE(buildArrival(in).show);
  EXPECT_EQ(arrivalNextFlip(in), Time{});
  in.TasksElsewhere = true;
  EXPECT_TRUE(buildArrival(in).lead.ends_with("on the team service and were not read.")) << buildArrival(in).lead;
}

// Three rows share a time, so they fall back to id and then url: a with url 1, a with url 2, then
// b. The row c is a second later and leads in spite of its id.
TEST(ArrivalBuild, CutRowsAndAgentNames) {
  std::vector<wire::ArrivalRow> rows = {
      {.id = "b", .agent = "x", .at = kMark},
      {.id = "a", .url = "2", .agent = "y", .at = kMark},
      {.id = "a", .url = "1", .agent = "y", .at = kMark},
      {.id = "c", .agent = "", .at = kMark + kSecond},
  };
  auto cut = cutRows(rows);
  EXPECT_EQ(cut.count, 4);
  ASSERT_EQ(cut.items.size(), 4u);
  EXPECT_EQ(cut.items[0].id, "c");
  EXPECT_EQ(cut.items[1].url, "1");
  EXPECT_EQ(cut.items[2].url, "2");
  EXPECT_EQ(cut.items[3].id, "b");
  EXPECT_TRUE(cutRows({}).items.empty());

  wire::ArrivalFinished f;
  f.tasks.items = {{.agent = "x"}, {.agent = ""}};
  // Counted over the three lists, y and z have two rows each and x has one. The tie goes to y,
  // whose row comes first, and the empty agent gives no name.
  f.pull_requests.items = {{.agent = "y"}, {.agent = "z"}, {.agent = "z"}};
  f.deliverables.items = {{.agent = "y"}};
  EXPECT_EQ(arrivalAgentNames(f), (std::vector<std::string>{"y", "z", "x"}));
}

// Recent reads answering from fixed rows, or failing.
class FakeRecent final : public work::RecentReader {
 public:
  // Fails only the Ended read, so a test can see that one failed read is enough to set ReadErr.
  bool fail_ended = false;
  std::vector<std::string> selves_seen;
  Time since_seen;
  Result<work::Counted<work::AnsweredRow>> AnsweredWithoutYou(const Context&, Time since,
                                                              const std::vector<std::string>& selves,
                                                              int limit) override {
    selves_seen = selves;
    EXPECT_EQ(limit, 20);
    since_seen = since;
    // One row with a total of 4, and 7 in Ended below: the totals differ from the row counts and
    // from each other, so a mix-up would show.
    return work::Counted<work::AnsweredRow>{{{.Task = "t-2", .Via = "rule", .At = since}}, 4};
  }
  Result<std::vector<work::CompletedTask>> Completed(const Context&, Time, int) override { return {}; }
  Result<work::Counted<work::EndedRow>> Ended(const Context&, Time, int) override {
    if (fail_ended) return Fail(Error("work: reading what ended since then: disk on fire"));
    return work::Counted<work::EndedRow>{{{.ID = "t-1", .How = "completed"}}, 7};
  }
  Result<std::map<std::string, work::EndedTask>> LastEnded(const Context&) override { return {}; }
};

// One source struct is changed step by step, so each stage inherits the settings of the stage
// before it.
TEST(ArrivalInputs, ReadsTheWorkStoreOrSaysWhyNot) {
  FakeRecent recent;
  // Threshold and ReadBound are left at zero to exercise their defaults.
  arrivalSources src{.Now = kMark + kHour, .Mark = kMark, .Recent = &recent, .WorkOpen = true,
                     .Selves = {"Amy", "amy"}};
  auto in = arrivalInputsLocked(src, SystemClock());
  EXPECT_EQ(in.Threshold, 30 * kMinute);
  EXPECT_EQ(in.TasksTotal, 7);
  ASSERT_EQ(in.Tasks.size(), 1u);
  EXPECT_EQ(in.AnswersTotal, 4);
  EXPECT_EQ(recent.since_seen, kMark);
  // The names must reach the store in their given order and case, with no folding of Amy and amy
  // into one.
  EXPECT_EQ(recent.selves_seen, (std::vector<std::string>{"Amy", "amy"}));
  EXPECT_FALSE(in.ReadErr);
  EXPECT_FALSE(in.TasksElsewhere);

  recent.fail_ended = true;
  // Capture starts after the successful read, so the single line expected below belongs to the
  // failing one.
  LogCapture logs;
  in = arrivalInputsLocked(src, SystemClock());
  EXPECT_TRUE(in.ReadErr);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("arrival: work: reading what ended since then: disk on fire"), std::string::npos);
  EXPECT_EQ(buildArrival(in).lead, wire::kArrivalReadFailed);

  // No reader while a work store is open means the tasks are elsewhere, which is not an error.
  // Once WorkOpen is false as well, the same missing reader becomes a read error.
  src.Recent = nullptr;
  in = arrivalInputsLocked(src, SystemClock());
  EXPECT_TRUE(in.TasksElsewhere);
  EXPECT_FALSE(in.ReadErr);
  EXPECT_TRUE(buildArrival(in).lead.ends_with("are on the team service and were not read.")) << buildArrival(in).lead;
  src.WorkOpen = false;
  in = arrivalInputsLocked(src, SystemClock());
  EXPECT_TRUE(in.ReadErr);
  EXPECT_TRUE(buildArrival(in).read_failed);

  // With no mark nothing is read: fail_ended is still set and WorkOpen still false, yet there is
  // no read error and the total stays 0.
  src.Mark = Time{};
  src.Recent = &recent;
  in = arrivalInputsLocked(src, SystemClock());
  EXPECT_FALSE(in.ReadErr);
  EXPECT_EQ(in.TasksTotal, 0);
}

// One row is changed a field at a time, so the order of the lines matters: each check rests on the
// assignments above it.
TEST(OutputQueues, PredicatesOverOneRow) {
  auto doc = Deliverable("out_1", kMark);
  doc.class_ = "document";
  EXPECT_FALSE(outputs::Prominent(doc));
  EXPECT_FALSE(outputs::InReviewQueue(doc));
  doc.class_ = "review";
  EXPECT_TRUE(outputs::Prominent(doc));
  EXPECT_TRUE(outputs::InReviewQueue(doc));
  EXPECT_FALSE(outputs::RoutineMember(doc));
  doc.family = wire::OutputFamily{};
  doc.family->routine = true;
  EXPECT_TRUE(outputs::RoutineMember(doc));
  // The announced_only state takes the row out of the review queue although its class is still
  // review.
  doc.state = "announced_only";
  EXPECT_FALSE(outputs::InReviewQueue(doc));
  EXPECT_FALSE(outputs::InReview(doc));
  // InReview follows this flag even while the state stays announced_only.
  doc.in_review = true;
  EXPECT_TRUE(outputs::InReview(doc));
  auto pr = PR("out_2", "u", "a");
  pr.class_ = "review";
  // A merged pull request stays in its section, and its review class does not bring it into the
  // review queue.
  pr.pr_state = "merged";
  EXPECT_TRUE(outputs::InPullRequestSection(pr));
  EXPECT_FALSE(outputs::InReviewQueue(pr));
  pr.pr_state = "unknown";
  EXPECT_FALSE(outputs::InPullRequestSection(pr));
  pr.pr_state = "open";
  // The state is open again, so the reviewed flag alone removes it from the section.
  pr.reviewed = true;
  EXPECT_FALSE(outputs::InPullRequestSection(pr));
}

}  // namespace
}  // namespace kesh::topics::arrival
