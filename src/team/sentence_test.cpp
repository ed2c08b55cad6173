/*
 * Checks which words SentenceOf picks for plain, refused and wrapped errors and for a failed dial.
 */
#include "team/sentence.h"

#include <gtest/gtest.h>

#include "team/client.h"

namespace kesh::team {
namespace {

TEST(TeamSentence, RefusalFirstElseTheErrorsText) {
  struct tc {
    const char* name;
    Error err;
    std::string want;
  };
  // Wrapping a refusal must not show its "team: leave" prefix, while a wrapped plain error keeps
  // "team.json: ".
  const tc cases[] = {
      {"plain", Error(Code::kIoError, "disk full"), "disk full"},
      {"refusal", MakeRefusal("That team is gone."), "That team is gone."},
      {"wrapped refusal", Wrap(MakeRefusal("That team is gone."), "team: leave"),
       "That team is gone."},
      {"wrapped plain", Wrap(Error(Code::kIoError, "disk full"), "team.json"),
       "team.json: disk full"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SentenceOf(c.err), c.want);
  }
}

TEST(TeamSentence, DialRefusalIsTheClientsSentence) {
  Result<Client> c = Client::Dial("example.com", "");
  ASSERT_FALSE(c);
  // Equality means that no wrapping prefix was added to the refusal.
  EXPECT_EQ(SentenceOf(c.error()), c.error().text());
  EXPECT_NE(AsRefusal(c.error()), nullptr);
}

}  // namespace
}  // namespace kesh::team
