// The real kesh snapshot on a temp home: the definitions topic lists the
// owner's own agent definitions and says what it read and what it did not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/common/testing/e2e_home.h"
#include "testing/temp_dir.h"

namespace kesh::cli::e2e {
namespace {

TEST(SnapshotVerb, TheDefinitionsTopicListsTheHomeFoldersDefinitions) {
  Home h;
  testing::ProgramResult r = h.Kesh({"snapshot", "--no-refresh", "--scan=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  const nlohmann::json* d =
      j.contains("data") && j["data"].contains("definitions") ? &j["data"]["definitions"] : nullptr;
  ASSERT_NE(d, nullptr) << r.out;
  EXPECT_EQ((*d)["definitions"], nlohmann::json::array());
  EXPECT_EQ((*d)["counts"]["runtimes"], 1);
  EXPECT_EQ((*d)["not_scanned"].size(), 1u);

  testing::WriteFile(h.home() + "/.claude/agents/scribe.md",
                     "---\nname: scribe\ndescription: Writes the notes.\n---\nWrite.\n");
  r = h.Kesh({"snapshot", "--no-refresh", "--scan=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  const nlohmann::json& defs = j["data"]["definitions"];
  const nlohmann::json& list = defs["definitions"];
  ASSERT_EQ(list.size(), 1u) << defs.dump();
  EXPECT_EQ(list[0]["name"], "scribe");
  EXPECT_EQ(list[0]["scope"], "user");
  EXPECT_EQ(list[0]["runs_since"], nullptr);
  EXPECT_EQ(list[0]["tracked_as"], nullptr);
  EXPECT_EQ(list[0]["suggest_because"],
            "Kesh has not seen it run, so it is listed but not suggested");
  EXPECT_EQ(defs["counts"]["total"], 1);
}

}  // namespace
}  // namespace kesh::cli::e2e
