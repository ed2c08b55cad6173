#include "topics/scratchpad/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"

namespace kesh::topics::scratchpad {
namespace {

const Time kAt = FromUnix(1'798'000'020);  // a whole minute

wire::ScratchpadRepository Repo(std::string id, Time checked, std::string lead = "lead") {
  wire::ScratchpadRepository r;
  r.repository_id = std::move(id);
  r.lead = std::move(lead);
  r.checked_at = checked;
  return r;
}

// Publication counts updates: a set that moves only within the minute of
// its checks is held back and keeps its generation; a turned minute or a
// changed page publishes with the next one.
TEST(ScratchpadPublish, PublishesOnlyWhenTheMinuteKeyMoves) {
  struct Step {
    const char* name;
    std::vector<wire::ScratchpadRepository> repos;
    bool published;
    uint64_t gen;
  };
  const Step steps[] = {
      {"first set", {Repo("b", kAt), Repo("a", kAt)}, true, 1},
      {"the same set", {Repo("a", kAt), Repo("b", kAt)}, false, 1},
      {"20 s later, same pages", {Repo("a", kAt + 20 * kSecond), Repo("b", kAt + 20 * kSecond)}, false, 1},
      {"the minute turned", {Repo("a", kAt + 60 * kSecond), Repo("b", kAt + 60 * kSecond)}, true, 2},
      {"a page changed in the same minute",
       {Repo("a", kAt + 70 * kSecond, "other"), Repo("b", kAt + 70 * kSecond)}, true, 3},
      {"no repository", {}, true, 4},
      {"still none", {}, false, 4},
  };
  scratchpadTopic last;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(publishScratchLocked(last, s.repos), s.published);
    ASSERT_NE(last.topic, nullptr);
    EXPECT_EQ(last.topic->Gen, s.gen);
    EXPECT_EQ(last.topic->schema, 1);
    for (size_t i = 1; i < last.topic->repositories.size(); ++i) {
      EXPECT_LT(last.topic->repositories[i - 1].repository_id, last.topic->repositories[i].repository_id);
    }
  }
}

TEST(ScratchpadPublish, NothingPublishedIsTheEmptyListOfSchemaOne) {
  scratchpadTopic last;
  std::shared_ptr<const wire::Scratchpad> t = scratchpadCachedLocked(last);
  ASSERT_NE(t, nullptr);
  Result<std::string> js = json::Encode(*t);
  ASSERT_TRUE(js) << js.error().text();
  EXPECT_NE(js->find(R"("schema":1)"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("repositories":[])"), std::string::npos) << *js;
  EXPECT_EQ(t->Gen, 1u);
  EXPECT_EQ(scratchpadCachedLocked(last), t);
}

}  // namespace
}  // namespace kesh::topics::scratchpad
