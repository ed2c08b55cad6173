/*
 * Checks the asker set on a board filled in two stages, agents' queues first and live prompts
 * second, then on a null board.
 */
#include "places/askers.h"

#include <gtest/gtest.h>

namespace kesh::places {
namespace {

TEST(QuestionAskers, SessionsWithAQuestionNeitherAnsweredNorLost) {
  wire::Work w;
  auto ask = [](std::string session, bool answered, bool lost) {
    wire::Question q;
    q.session = std::move(session);
    if (answered) q.answer = wire::QuestionAnswer{};
    q.lost = lost;
    return q;
  };
  w.agents.resize(2);
  // Beside the one open question, each entry fails a single condition: answered, lost, or without
  // a session. A filter that dropped one condition would therefore add a name to the expected set.
  w.agents[0].questions = {ask("ses_open", false, false), ask("ses_answered", true, false),
                           ask("ses_lost", false, true), ask("", false, false)};
  w.agents[1].questions = {ask("ses_other", false, false), ask("ses_answered_too", true, false)};
  EXPECT_EQ(questionAskers(&w), (std::set<std::string, std::less<>>{"ses_open", "ses_other"}));
  // The board's live prompts ask too; a lost one (its session ended) does not.
  w.live_questions = {ask("ses_live", false, false), ask("ses_live_lost", false, true),
                      ask("ses_live_answered", true, false)};
  EXPECT_EQ(questionAskers(&w),
            (std::set<std::string, std::less<>>{"ses_live", "ses_open", "ses_other"}));
  EXPECT_TRUE(questionAskers(nullptr).empty());
}

}  // namespace
}  // namespace kesh::places
