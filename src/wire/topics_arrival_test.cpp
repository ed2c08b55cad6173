/*
 * Pins the arrival topic's exact JSON and the exact wording of its sentences. Two tests encode an
 * Arrival through MustJSON, one without a mark and one with, and compare against literal text, so
 * key order and omitted keys count as much as values. The other tests call the wording functions
 * directly, mostly from tables of cases. A deliberate change to a key or a phrase has to be made
 * in these literals too.
 */
#include "wire/topics_arrival.h"

#include <gtest/gtest.h>

#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

const Time kArrT = FromCivil(2026, 12, 17, 8, 0, 0);

// The stretch of JSON from finished to new when both are empty. finished has no line key because
// an empty one is omitted, while new still writes its line as "".
constexpr std::string_view kArrEmptyLists =
    R"("finished":{"total":0,"tasks":{"count":0,"items":[]},)"
    R"("pull_requests":{"count":0,"items":[]},"deliverables":{"count":0,"items":[]}},)"
    R"("new":{"questions":0,"reviews":0,"line":""},)";

TEST(ArrivalTest, WithoutAMarkOnlyTheCaveatAndEmptyListsAreWritten) {
  Arrival a;
  a.show = true;  // none of this is written without a mark
  a.finished.total = 1;
  a.finished.tasks.count = 1;
  a.finished.tasks.items = {ArrivalRow{.title = "t", .at = kArrT, .how = "done"}};
  a.new_.questions = 2;
  a.handled_without_you.count = 1;
  // Every value set above must be missing here: show is back to false and the counts to 0. The
  // caveat was never set on a, so its text comes from the encoder.
  EXPECT_EQ(MustJSON(a), std::string(R"({"mark":null,"show":false,"lead":"",)") +
                             std::string(kArrEmptyLists) +
                             R"("handled_without_you":{"count":0,"items":[],)"
                             R"("caveat":"This reports what finished. It does not mean Kesh )"
                             R"(approved anything for you."}})");

  // lead and read_failed are the two fields taken over from a value without a mark. A substring is
  // enough, since the rest of the unmarked form is compared in full above.
  Arrival failed;
  failed.lead = std::string(kArrivalReadFailed);
  failed.read_failed = true;
  EXPECT_NE(MustJSON(failed).find(R"("lead":"Kesh could not read what changed since you last )"
                                  R"(looked.","read_failed":true,)"),
            std::string::npos);
}

TEST(ArrivalTest, WritesRowsAndHandledAnswersWithAMark) {
  Arrival a;
  a.mark = kArrT;
  a.show = true;
  a.lead = "While you were away, Builder finished 1 task.";
  a.finished.total = 1;
  // The real wording functions supply both lines: 1, 0, 0 gives "1 task", and 0, 0 gives the empty
  // string that new still writes.
  a.finished.line = ArrivalFinishedLine(1, 0, 0);
  // url is left unset and the repository has no time, so neither may show up as a key in the
  // expected row.
  a.finished.tasks = {1, {ArrivalRow{.id = "T-1", .title = "Fix it", .agent = "builder",
                                     .repositories = {{"git:/r", "r", "worked_in", std::nullopt}},
                                     .at = kArrT, .how = "done"}}};
  a.new_.line = ArrivalNewLine(0, 0);
  a.handled_without_you = {1,
                           {ArrivalHandledRow{.what = "Builder's question on T-1", .by = "R2",
                                              .via = "rule", .at = kArrT,
                                              .sentence = "Your standing rule R2 answered "
                                                          "Builder's question on T-1."}},
                           std::string(kArrivalCaveat)};
  EXPECT_EQ(MustJSON(a),
            R"({"mark":"2026-12-17T08:00:00Z","show":true,)"
            R"("lead":"While you were away, Builder finished 1 task.",)"
            R"("finished":{"total":1,"line":"1 task","tasks":{"count":1,"items":[{"id":"T-1",)"
            R"("title":"Fix it","agent":"builder","repositories":[{"id":"git:/r","name":"r",)"
            R"("relation":"worked_in"}],"at":"2026-12-17T08:00:00Z","how":"done"}]},)"
            R"("pull_requests":{"count":0,"items":[]},"deliverables":{"count":0,"items":[]}},)"
            R"("new":{"questions":0,"reviews":0,"line":""},)"
            R"("handled_without_you":{"count":1,"items":[{"what":"Builder's question on T-1",)"
            R"("by":"R2","via":"rule","at":"2026-12-17T08:00:00Z","sentence":"Your standing rule )"
            R"(R2 answered Builder's question on T-1."}],"caveat":"This reports what finished. )"
            R"(It does not mean Kesh approved anything for you."}})");
  // The change key is the JSON itself, so any difference in the written bytes counts as a change
  // to the topic.
  EXPECT_EQ(MustKey(a), MustJSON(a));
}

TEST(ArrivalTest, LeadWordsEveryCase) {
  // Two more names than the lead speaks, so the tail must read "2 others", or plain "others" once
  // AgentsCut is set.
  std::vector<std::string> five = {"ann", "bo", "cy", "dee", "eve"};
  struct Case {
    std::string name;
    ArrivalCounts counts;
    std::string want;
  };
  // Designated initialisers must follow the declaration order of ArrivalCounts. That is why the
  // case with every answer sets ByTeammate and Relayed before ByRule, although the sentence puts
  // the rule second and the verdict last. Agents given with nothing finished, as in the relayed
  // verdicts case, must not be named.
  for (const Case& c : std::vector<Case>{
           {"no names", {.Tasks = 2}, "While you were away, agents finished 2 tasks."},
           {"two names, merge answer",
            {.Agents = {"builder", "reviewer"}, .Tasks = 1, .PullRequests = 1, .ByMerge = 1},
            "While you were away, Builder and Reviewer finished 1 task and merged 1 pull request"
            " · 1 question was answered by a merge."},
           {"five names", {.Agents = five, .Deliverables = 3},
            "While you were away, Ann, Bo, Cy and 2 others announced 3 deliverables."},
           {"five names cut", {.Agents = five, .AgentsCut = true, .Deliverables = 1},
            "While you were away, Ann, Bo, Cy and others announced 1 deliverable."},
           {"four names", {.Agents = {"a", "b", "c", "d"}, .Tasks = 1},
            "While you were away, A, B, C and 1 other finished 1 task."},
           {"nothing finished, verdicts relayed", {.Agents = {"ann"}, .Relayed = 3},
            "While you were away, nothing finished · 3 verdicts were relayed by an agent."},
           {"every answer, in order",
            {.ByMerge = 2, .ByTeammate = 1, .Relayed = 1, .ByRule = 1, .Answered = 4},
            "While you were away, nothing finished · 2 questions were answered by a merge, 1 "
            "question was answered by your standing rules, 1 question was answered by a "
            "teammate, 4 questions were answered without you and 1 verdict was relayed by an "
            "agent."},
           {"tasks elsewhere", {.TasksElsewhere = true},
            "While you were away, nothing finished · tasks and answered questions are on the "
            "team service and were not read."},
       }) {
    // Adds the case's name to a failure message. EXPECT_EQ does not stop the loop, so the
    // remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArrivalLead(c.counts), c.want);
  }
}

TEST(ArrivalTest, NewAndFinishedLines) {
  EXPECT_EQ(ArrivalNewLine(0, 0), "");
  EXPECT_EQ(ArrivalNewLine(1, 2), "New since you looked: 1 question · 2 reviews.");
  EXPECT_EQ(ArrivalNewLine(0, 1), "New since you looked: 1 review.");
  EXPECT_EQ(ArrivalFinishedLine(0, 0, 0), "");
  // The zero in the middle must leave neither a "0 pull requests" nor a doubled dot.
  EXPECT_EQ(ArrivalFinishedLine(2, 0, 1), "2 tasks · 1 deliverable");
  EXPECT_EQ(ArrivalFinishedLine(0, 1, 0), "1 pull request");
  // Plural itself keeps a zero; dropping it is left to the callers.
  EXPECT_EQ(Plural(0, "task", "tasks"), "0 tasks");
}

TEST(ArrivalTest, AgentWordUpperCasesTheFirstCodePoint) {
  struct Case {
    std::string in, want;
  };
  // The accented and Greek names start with a letter of two bytes, so upper-casing a single byte
  // would break them. The last name starts with an invalid byte and must come back unchanged. Its
  // literal is split because a \x escape takes in all hex digits that follow, and b, a and d are
  // hex digits.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"builder", "Builder"},
                                         {"éclair", "Éclair"},
                                         {"ßig", "ßig"},  // no single upper-case form
                                         {"ωmega", "Ωmega"},
                                         {"9lives", "9lives"},
                                         {"\xff" "bad", "\xff" "bad"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ArrivalAgentWord(c.in), c.want);
  }
}

}  // namespace
}  // namespace kesh::wire
