/*
 * Pins down the wording, order and identity of the not-sent reasons, and the line, cadence text
 * and JSON built from them. The first test holds a second full copy of the table, so a change to a
 * reason has to be made in both places. The later tests rely on reasons comparing by value, first
 * as map keys, then after a trip through JSON. Expected strings are written out in full, which
 * makes a change of one character in the user-visible text fail.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "team/not_sent.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// Walks the expected rows and NotSentOrder side by side, so a swapped, reworded or wrongly bound
// reason fails at its own index. Adding a reason means adding a row here at the same position.
TEST(NotSent, TheReasonsInTheirFixedOrder) {
  struct Row {
    // Holds the address of the object the public name refers to. It allows a check of identity,
    // which comparing the fields alone could not give.
    const NotSentReason* named;
    std::string unit, one, many, block;
    bool row;
  };
  // The rows must stand in table order, since they are matched by position and not looked up by
  // unit or clause.
  const Row want[] = {
      {&NotSentAmbiguousRepo, "task", "its agent is declared in more than one repository",
       "their agent is declared in more than one repository", "root_tasks", true},
      {&NotSentSummaryCost, "summary", "its summary names a cost figure",
       "their summaries name a cost figure", "root_tasks", false},
      {&NotSentSummaryTranscript, "summary", "its summary is transcript text rather than a sentence",
       "their summaries are transcript text rather than sentences", "root_tasks", false},
      {&NotSentSummaryPath, "summary", "its summary names a path on this machine",
       "their summaries name a path on this machine", "root_tasks", false},
      {&NotSentTaskCost, "task", "its title names a cost figure", "their titles name a cost figure",
       "root_tasks", true},
      {&NotSentTaskTranscript, "task", "its title is transcript text rather than a title",
       "their titles are transcript text rather than titles", "root_tasks", true},
      {&NotSentTaskDescription, "task", "its title is a description rather than a title",
       "their titles are descriptions rather than titles", "root_tasks", true},
      {&NotSentTaskPath, "task", "one of its own fields names a path on this machine",
       "one of their own fields names a path on this machine", "root_tasks", true},
      {&NotSentAgentCost, "agent", "its goal line names a cost figure",
       "their goal lines name a cost figure", "agents", true},
      {&NotSentAgentTranscript, "agent", "its goal line is transcript text rather than a line of work",
       "their goal lines are transcript text rather than lines of work", "agents", true},
      {&NotSentAgentDescription, "agent", "its goal line is a description rather than a line of work",
       "their goal lines are descriptions rather than lines of work", "agents", true},
      {&NotSentAgentPath, "agent", "one of its own fields names a path on this machine",
       "one of their own fields names a path on this machine", "agents", true},
      {&NotSentLastTaskCost, "agent", "the last task it held names a cost figure",
       "the last tasks they held name a cost figure", "agents", false},
      {&NotSentLastTaskTranscript, "agent",
       "the last task it held is transcript text rather than a task",
       "the last tasks they held are transcript text rather than tasks", "agents", false},
      {&NotSentLastTaskPath, "agent", "the last task it held names a path on this machine",
       "the last tasks they held name a path on this machine", "agents", false},
      {&NotSentQuestionCost, "question", "its words name a cost figure",
       "their words name a cost figure", "questions", true},
      {&NotSentQuestionTranscript, "question", "its words are transcript text rather than a question",
       "their words are transcript text rather than questions", "questions", true},
      {&NotSentQuestionPath, "question", "its words name a path on this machine",
       "their words name a path on this machine", "questions", true},
      {&NotSentQuestionBudget, "question", "this machine's summary had no room left for its words",
       "this machine's summary had no room left for their words", "questions", true},
      {&NotSentCompletedAmbiguousRepo, "completed task",
       "its agent is declared in more than one repository",
       "their agent is declared in more than one repository", "completed", true},
      {&NotSentCompletedCost, "completed task", "its title names a cost figure",
       "their titles name a cost figure", "completed", true},
      {&NotSentCompletedTranscript, "completed task",
       "its title is transcript text rather than a title",
       "their titles are transcript text rather than titles", "completed", true},
      {&NotSentCompletedPath, "completed task",
       "one of its own fields names a path on this machine rather than a link",
       "one of their own fields names a path on this machine rather than a link", "completed",
       true},
      {&NotSentDeliverableCost, "deliverable", "its title names a cost figure",
       "their titles name a cost figure", "deliverables", true},
      {&NotSentDeliverableTranscript, "deliverable",
       "its title is transcript text rather than a title",
       "their titles are transcript text rather than titles", "deliverables", true},
      {&NotSentDeliverablePath, "deliverable",
       "what it points at is neither a link nor a file in this repository",
       "what they point at is neither a link nor a file in this repository", "deliverables",
       true},
      {&NotSentOverviewCost, "overview", "it names a token count or a cost",
       "they name a token count or a cost", "overview", false},
      {&NotSentOverviewTranscript, "overview", "it is transcript text rather than three sentences",
       "they are transcript text rather than three sentences", "overview", false},
      {&NotSentOverviewPath, "overview", "it names a path on this machine",
       "they name a path on this machine", "overview", false},
      {&NotSentPlanCost, "plan", "its title names a cost figure", "their titles name a cost figure",
       "plans", true},
      {&NotSentPlanTranscript, "plan", "its title is transcript text rather than a title",
       "their titles are transcript text rather than titles", "plans", true},
      {&NotSentPlanPath, "plan", "its title names a path on this machine",
       "their titles name a path on this machine", "plans", true},
      {&NotSentPlanRule, "plan", "its id or title did not pass this machine's checks",
       "their ids or titles did not pass this machine's checks", "plans", true},
      {&NotSentPlanCap, "plan", "this machine sends at most 8 plans",
       "this machine sends at most 8 plans", "plans", true},
      {&NotSentPlanFull, "plan", "the summary was full", "the summary was full", "plans", true},
      {&NotSentPlanText, "plan text",
       "it did not pass this machine's checks or the copy was too large",
       "they did not pass this machine's checks or the copy was too large", "plans", false},
      {&NotSentSummarySecret, "summary", "its summary holds a word shaped like a key, token or password",
       "their summaries hold a word shaped like a key, token or password", "root_tasks", false},
      {&NotSentTaskSecret, "task", "one of its own fields holds a word shaped like a key, token or password",
       "one of their own fields holds a word shaped like a key, token or password", "root_tasks", true},
      {&NotSentAgentSecret, "agent", "one of its own fields holds a word shaped like a key, token or password",
       "one of their own fields holds a word shaped like a key, token or password", "agents", true},
      {&NotSentLastTaskSecret, "agent", "the last task it held holds a word shaped like a key, token or password",
       "the last tasks they held hold a word shaped like a key, token or password", "agents", false},
      {&NotSentQuestionSecret, "question", "its words hold a word shaped like a key, token or password",
       "their words hold a word shaped like a key, token or password", "questions", true},
      {&NotSentCompletedSecret, "completed task",
       "one of its own fields holds a word shaped like a key, token or password",
       "one of their own fields holds a word shaped like a key, token or password", "completed", true},
      {&NotSentDeliverableSecret, "deliverable",
       "one of its own fields holds a word shaped like a key, token or password",
       "one of their own fields holds a word shaped like a key, token or password", "deliverables", true},
      {&NotSentOverviewSecret, "overview", "it holds a word shaped like a key, token or password",
       "they hold a word shaped like a key, token or password", "overview", false},
      {&NotSentPlanSecret, "plan", "its title holds a word shaped like a key, token or password",
       "their titles hold a word shaped like a key, token or password", "plans", true},
      {&NotSentTaskFull, "task", "the summary was full", "the summary was full", "root_tasks", true},
      {&NotSentCompletedNoRemote, "completed task", "its repository has no remote, so no team's repositories hold it",
       "their repositories have no remote, so no team's repositories hold them", "completed", true},
  };
  const auto order = NotSentOrder();
  // Has to be fatal: the loop below runs to order.size() and indexes want with the same i, so a
  // longer table would read past the end of the expected rows.
  ASSERT_EQ(order.size(), std::size(want));
  // Collects the reasons by value, so two entries that agree in every compared field would
  // collapse into one.
  std::set<NotSentReason> distinct;
  for (size_t i = 0; i < order.size(); ++i) {
    // Adds the index to each failure message; without it a mismatch in a repeated clause such as
    // "the summary was full" would not show which row it came from.
    SCOPED_TRACE(i);
    const NotSentReason& r = order[i];
    // Compares addresses, not contents. If two names had their indexes swapped in the table's
    // bindings, the field checks below would still pass, and only this line would catch it.
    EXPECT_EQ(&r, want[i].named);  // the name is the table's entry
    EXPECT_EQ(r.unit, want[i].unit);
    EXPECT_EQ(r.one, want[i].one);
    EXPECT_EQ(r.many, want[i].many);
    EXPECT_EQ(r.block, want[i].block);
    EXPECT_EQ(r.row, want[i].row);
    distinct.insert(r);
  }
  // A smaller set means a duplicate reason, whose counts would share one key in a map keyed by
  // reason.
  EXPECT_EQ(distinct.size(), order.size());
}

// Shows that a reason works as a map key through its contents, not its address: a separate copy
// finds the same entry, and a change to a single field makes a new one.
TEST(NotSent, ReasonsAreMapKeysByWholeValue) {
  std::map<NotSentReason, int> counts;
  // A missing key starts at zero, so this first increment leaves 1 under the reason.
  counts[NotSentTaskCost]++;
  NotSentReason copy = NotSentTaskCost;
  // The copy lives at another address but equals the original, so it raises the existing count to
  // 2 instead of adding a key.
  counts[copy]++;
  // Changes only the local copy; the map keeps its own key, so the entry counted above is
  // unaffected.
  copy.row = false;  // one field apart is another reason
  counts[copy]++;
  // Checked before the lookup below, because operator[] would itself insert a missing key and so
  // change the size.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[NotSentTaskCost], 2);
  // Same clauses, other unit or block: still different reasons.
  EXPECT_NE(NotSentTaskCost, NotSentPlanCost);
  EXPECT_NE(NotSentAmbiguousRepo, NotSentCompletedAmbiguousRepo);
  // These two share both clauses, "one of its own fields names a path on this machine" and its
  // plural; only unit and block separate them.
  EXPECT_NE(NotSentTaskPath, NotSentAgentPath);
}

// Runs NotSentLine over a table of inputs, covering where the separator goes, which counts are
// skipped, singular against plural, and order.
TEST(NotSent, LineWordsEachCountAboveZero) {
  struct Case {
    // Used only to label a failure; it plays no part in the expected text.
    std::string name;
    std::vector<NotSentCount> counts;
    std::string want;
  };
  // The zero cases put the skipped entry alone, in the middle and at the front, the places where a
  // stray separator could appear. "summaries" checks a plural that is more than an added s, and
  // "plan text" and "completed tasks" check units of two words. "order as given" lists index 34
  // before index 4 and expects that order kept, so sorting into table order would fail it.
  const Case cases[] = {
      {"none", {}, ""},
      {"all zero or below", {{NotSentTaskCost, 0}, {NotSentPlanCap, -2}}, ""},
      {"one and many",
       {{NotSentTaskCost, 2}, {NotSentPlanCap, 1}},
       "2 tasks not sent: their titles name a cost figure · 1 plan not sent: this machine sends "
       "at most 8 plans"},
      {"a zero between two leaves one separator",
       {{NotSentTaskCost, 1}, {NotSentAgentCost, 0}, {NotSentPlanFull, 3}},
       "1 task not sent: its title names a cost figure · 3 plans not sent: the summary was full"},
      {"a zero first", {{NotSentAgentCost, 0}, {NotSentPlanFull, 1}},
       "1 plan not sent: the summary was full"},
      {"summaries", {{NotSentSummaryCost, 3}},
       "3 summaries not sent: their summaries name a cost figure"},
      {"plan text", {{NotSentPlanText, 1}},
       "1 plan text not sent: it did not pass this machine's checks or the copy was too large"},
      {"completed tasks", {{NotSentCompletedCost, 2}},
       "2 completed tasks not sent: their titles name a cost figure"},
      {"order as given", {{NotSentPlanFull, 1}, {NotSentTaskCost, 1}},
       "1 plan not sent: the summary was full · 1 task not sent: its title names a cost figure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NotSentLine(c.counts), c.want);
  }
}

TEST(NotSent, CadenceLine) {
  // Fixes the form Age gives for whole seconds here, with a space before the unit, as well as the
  // two intervals themselves.
  EXPECT_EQ(SentCadence(), "every 5 s when it changes, every 30 s regardless");
}

// Covers the JSON form in three steps: known reasons written and read back, a reason outside the
// table read back, and a wrongly typed field refused with an error that names it.
TEST(NotSent, CountsRoundTripThroughTheirCacheForm) {
  // One reason has row true and the other false, so both boolean values pass through the encoder.
  const std::vector<NotSentCount> counts = {{NotSentTaskCost, 2}, {NotSentPlanText, 1}};
  const Result<std::string> text = json::Encode(counts);
  // Stops the test before the result is dereferenced, and prints the encoder's own error if there
  // is one.
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Compares the exact text, so key names, key order and the absence of spaces are all fixed. Each
  // reason is written out whole, with its clauses, rather than as an index into the table; text
  // already stored therefore does not change meaning when the table is reordered. The adjacent raw
  // strings join into one literal.
  EXPECT_EQ(*text,
            R"([{"Reason":{"Unit":"task","One":"its title names a cost figure",)"
            R"("Many":"their titles name a cost figure","Block":"root_tasks","Row":true},"N":2},)"
            R"({"Reason":{"Unit":"plan text","One":"it did not pass this machine's checks or the )"
            R"(copy was too large","Many":"they did not pass this machine's checks or the copy )"
            R"(was too large","Block":"plans","Row":false},"N":1}])");
  const Result<std::vector<NotSentCount>> back = json::Decode<std::vector<NotSentCount>>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Compares the whole list by value, order and counts included.
  EXPECT_EQ(*back, counts);
  // The decoded reason is a separate object that equals the table's entry, so code handling
  // decoded counts must compare values; an address check against the named reference would fail.
  EXPECT_EQ(back->at(0).reason, NotSentTaskCost);

  // A reason this build does not know still reads back, and keys match without regard to case.
  const auto odd = json::Decode<NotSentCount>(
      R"({"reason":{"unit":"widget","One":"it","Many":"they","Block":"x","Row":true},"n":4})");
  // The input mixes "reason", "unit" and "n" in lower case with "One" and "Many" capitalised, so
  // success here depends on key matching that ignores case.
  ASSERT_TRUE(odd.has_value()) << odd.error().text();
  EXPECT_EQ(odd->reason.unit, "widget");
  EXPECT_EQ(odd->n, 4);
  // The line is built from the decoded reason's own words with no lookup in the table: 4 is above
  // 1, so the unit becomes "widgets" and the clause is the many form, "they".
  EXPECT_EQ(NotSentLine({*odd}), "4 widgets not sent: they");

  // Row is given as a string where a bool is expected; the word "yes" is not converted to true but
  // makes the whole decode fail.
  const auto bad = json::Decode<NotSentCount>(R"({"Reason":{"Row":"yes"},"N":1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), Code::kInvalidArgument);
  // Looks for a part of the message, leaving the rest free to change. The dotted path shows that
  // the error names the nested field, Row inside Reason, along with the expected type.
  EXPECT_NE(bad.error().text().find("Reason.Row of type bool"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace kesh::team
