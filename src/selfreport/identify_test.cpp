#include "selfreport/identify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forge/notices.h"
#include "testing/temp_dir.h"

namespace kesh::selfreport {
namespace {

// Where the notices cannot be read or the outputs store cannot be opened,
// the note is empty and nothing is handed over: the notice stays held for
// a later session.
TEST(HeldNoticesNote, NothingIsHandedOverWhenAStoreFails) {
  const Time now = Now();
  outputs::HeldNotice conflict;
  conflict.AgentID = "agt_fenlow";
  conflict.Kind = "pr_merge_conflict";
  conflict.URL = "https://github.com/acme/shop/pull/8";
  conflict.SHA = "h1";
  conflict.At = conflict.Seen = now - kHour;

  struct Case {
    const char* name;
    bool corrupt_notices;
    bool outputs_unopenable;
    size_t held_after;  // 0: not checked
  } cases[] = {
      {"no notice file", false, false, 0},
      {"a notices file that does not decode", true, false, 0},
      {"a merge conflict and no outputs store to settle it in", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string state = tmp.Sub("state");
    std::filesystem::create_directories(state);
    const outputs::NoticeStore notices = outputs::NewNotices(state);
    if (c.corrupt_notices) testing::WriteFile(notices.path(), "{not json");
    if (c.outputs_unopenable) {
      ASSERT_TRUE(notices.Update(now, [&](outputs::Notices& set) { HoldNotice(set, conflict, now); }));
      std::filesystem::create_directories(state + "/outputs.db");  // a folder where the file goes
    }
    EXPECT_EQ(HeldNoticesNote(state, "fenlow", "agt_fenlow", "ses_1", "n1", now - kMinute), "");
    if (c.held_after > 0) {
      auto left = notices.Read();
      ASSERT_TRUE(left);
      EXPECT_EQ(left->Held.size(), c.held_after);
    }
  }
}

}  // namespace
}  // namespace kesh::selfreport
