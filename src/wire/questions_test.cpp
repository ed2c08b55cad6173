/*
 * Pins the JSON of questions and fold suggestions and the effect of Steady. Questions are built
 * from the bare minimum up to one with nearly every nested record, and the encoded text is
 * compared as a whole, so key order and dropped keys are both under test. The fullest question is
 * also decoded again and compared field by field.
 */
#include "wire/questions.h"

#include <gtest/gtest.h>

namespace kesh::wire {
namespace questions_tests {
namespace {

// At(0) is 2023-11-14T22:13:20Z; the offsets used below, 30, 60 and 120, give 22:13:50, 22:14:20
// and 22:15:20.
Time At(int s) { return FromUnix(1700000000 + s); }

// Reports an encode error and returns "", so the comparison that follows fails as well without
// touching a missing value.
std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

// A words question: only the always-written keys.
TEST(QuestionRecord, BareQuestionWritesOnlyItsRequiredKeys) {
  // The fields not set here keep their defaults, and each of them must vanish from the output.
  Question q;
  q.task = "T-4";
  q.question = "Which port?";
  q.asked_at = At(0);
  q.session = "ses_1";
  EXPECT_EQ(JSON(q),
            R"({"task":"T-4","question":"Which port?","asked_at":"2023-11-14T22:13:20Z",)"
            R"("session":"ses_1"})");
}

TEST(QuestionRecord, AnsweredByAStandingRule) {
  Question q;
  q.agent_id = "agt_a";
  q.id = "q-12";
  q.task = "T-4";
  q.step = "P-2/build";
  q.question = "Squash?";
  q.asked_at = At(0);
  q.session = "ses_1";
  q.kind = "one_of";
  // The first option has no ref and the second no consequence, so each shows the other's key being
  // dropped.
  q.options = {{"o1", "yes", "history is one commit", ""}, {"o2", "no", "", "doc/x.md"}};
  q.recommended = {"o1"};
  q.age_s = 90;
  // The optional has to hold a value before the -> lines below may write into it.
  q.answer = QuestionAnswer{};
  q.answer->at = At(60);
  q.answer->options = {"o1"};
  q.answer->rule = AnswerRule{"R3", "always squash"};
  q.rule_key = "squash";
  // The answer's own options list holds the chosen ids, here "o1", and not whole option records as
  // the question's list does.
  EXPECT_EQ(JSON(q),
            R"({"agent_id":"agt_a","id":"q-12","task":"T-4","step":"P-2/build",)"
            R"("question":"Squash?","asked_at":"2023-11-14T22:13:20Z","session":"ses_1",)"
            R"("kind":"one_of","options":[{"id":"o1","label":"yes",)"
            R"("consequence":"history is one commit"},{"id":"o2","label":"no","ref":"doc/x.md"}],)"
            R"("recommended":["o1"],"age_s":90,"answer":{"at":"2023-11-14T22:14:20Z",)"
            R"("options":["o1"],"rule":{"id":"R3","label":"always squash"}},"rule_key":"squash"})");
}

TEST(QuestionRecord, AnsweredByAMergeWithEveryNestedRecord) {
  Question q;
  q.task = "T-9";
  q.question = "Ship it?";
  q.asked_at = At(0);
  q.session = "ses_2";
  q.agent = "builder";
  q.asked_by = "session ses_2";
  q.addressee = "owner";
  q.durability = "until_merged";
  q.answer = QuestionAnswer{};
  q.answer->by = "github";
  q.answer->at = At(120);
  q.answer->via = "pr";
  q.answer->relayed_by = "ses_3";
  q.answer->words = "merged";
  q.answer->event = AnswerEvent{"https://x/pull/7", "merged", At(120), "abc123"};
  q.answer->agent_has_taken_a_turn_since = true;
  q.lost = true;
  q.repositories = {{"remote:x", "x", "worked_in", std::nullopt}};
  // The third member is left empty and its key does not appear after text and keys.
  q.where = RowWhere{"in x", {"remote:x"}, {}};
  // Two pull requests for the two shapes: the first has a state time and declared set, the second
  // has neither and shrinks to url, number and state. Both have an empty sha, which is dropped.
  q.prs = {{"https://x/pull/7", 7, "merged", At(120), "", true}, {"https://x/pull/8", 8, "open", std::nullopt, "", false}};
  // T-11 has only an id, so its title and state are left out while the T-10 entry keeps both.
  q.unblocks = QuestionUnblocks{{{"T-10", "follow-up", "blocked"}, {"T-11", "", ""}}, 2,
                                QuestionResumes{"builder", "agt_b", "T-10"}};
  // The empty context and reason disappear, leaving decision and suggested.
  q.prepared = QuestionPrepared{"ship", "", "", "yes"};
  q.prepared_line = "Ship: yes";
  q.rule_offer = QuestionRuleOffer{"O1", "ship", 3, {"yes"}, At(30)};
  EXPECT_EQ(JSON(q),
            R"({"task":"T-9","question":"Ship it?","asked_at":"2023-11-14T22:13:20Z",)"
            R"("session":"ses_2","agent":"builder","asked_by":"session ses_2","addressee":"owner",)"
            R"("durability":"until_merged","answer":{"by":"github","at":"2023-11-14T22:15:20Z",)"
            R"("via":"pr","relayed_by":"ses_3","words":"merged","event":{"url":"https://x/pull/7",)"
            R"("state":"merged","at":"2023-11-14T22:15:20Z","sha":"abc123"},)"
            R"("agent_has_taken_a_turn_since":true},"lost":true,)"
            R"("repositories":[{"id":"remote:x","name":"x","relation":"worked_in"}],)"
            R"("where":{"text":"in x","keys":["remote:x"]},)"
            R"("prs":[{"url":"https://x/pull/7","number":7,"state":"merged",)"
            R"("state_at":"2023-11-14T22:15:20Z","declared":true},)"
            R"({"url":"https://x/pull/8","number":8,"state":"open"}],)"
            R"("unblocks":{"tasks":[{"id":"T-10","title":"follow-up","state":"blocked"},{"id":"T-11"}],)"
            R"("count":2,"resumes":{"agent":"builder","agent_id":"agt_b","task":"T-10"}},)"
            R"("prepared":{"decision":"ship","suggested":"yes"},"prepared_line":"Ship: yes",)"
            R"("rule_offer":{"id":"O1","key":"ship","times":3,"answer":["yes"],)"
            R"("offered_at":"2023-11-14T22:13:50Z"}})");
  // Read back whole.
  Result<Question> back = json::Decode<Question>(JSON(q));
  // ASSERT, not EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text();
  // The defaulted equality reaches into the nested records, so this also proves that dropped keys,
  // such as the empty sha, come back as their defaults.
  EXPECT_EQ(*back, q);
}

TEST(FoldSuggestionRecord, KeysAndOmits) {
  FoldSuggestion f;
  f.id = 3;
  f.repository = "remote:x";
  f.survivor = "T-1";
  f.members = {{"T-1", "T-1 login", "keeps the work"}, {"T-2", "T-2 login", ""}};
  EXPECT_EQ(JSON(f),
            R"({"id":3,"repository":"remote:x","survivor":"T-1","members":[{"id":"T-1",)"
            R"("label":"T-1 login","sentence":"keeps the work"},{"id":"T-2","label":"T-2 login"}],)"
            R"("across_agents":false})");
  // The same suggestion again with the flag turned and one wait added: across_agents changes its
  // value in place, and waits_on appears as a new last key.
  f.across_agents = true;
  f.waits_on = {{"T-2", "claimed", "T-2 is claimed by builder."}};
  EXPECT_EQ(JSON(f),
            R"({"id":3,"repository":"remote:x","survivor":"T-1","members":[{"id":"T-1",)"
            R"("label":"T-1 login","sentence":"keeps the work"},{"id":"T-2","label":"T-2 login"}],)"
            R"("across_agents":true,"waits_on":[{"task":"T-2","reason":"claimed",)"
            R"("sentence":"T-2 is claimed by builder."}]})");
}

TEST(SteadyQuestion, OnlyTheAgeIsZeroed) {
  Question q;
  q.task = "T-1";
  q.age_s = 400;
  q.lost = true;
  // q is passed as a copy, which is why its 400 is still there to be checked below.
  Question s = Steady(q);
  EXPECT_EQ(s.age_s, 0);
  EXPECT_EQ(q.age_s, 400);  // the record sent keeps its age
  // Putting the age back must make the two equal again; if Steady had touched lost or task, this
  // comparison would fail.
  s.age_s = q.age_s;
  EXPECT_EQ(s, q);
}

}  // namespace
}  // namespace questions_tests
}  // namespace kesh::wire
