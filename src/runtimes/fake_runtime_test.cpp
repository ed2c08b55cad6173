/*
 * Checks the fake runtime itself, by running it three times through RunAuthoring: a file with a
 * run number in its name applies to that run alone, and the plain file serves the others.
 */
#include "runtimes/testing/fake_runtime.h"

#include <gtest/gtest.h>

#include "runtimes/authoring.h"
#include "runtimes/choice.h"
#include "testing/temp_dir.h"

namespace kesh::runtimes {
namespace fake_runtime_test {
namespace {

std::string Says(std::string_view text) {
  return R"({"type":"result","result":")" + std::string(text) +
         R"(","is_error":false,"session_id":"s"})";
}

TEST(FakeRuntimeFiles, TheNthRunTakesItsOwnFilesElseTheCommonOnes) {
  kesh::testing::TempDir t;
  testing::FakeRuntime fake(t.Sub("bin"), "claude");
  fake.Set("stdout", Says("common"));
  fake.Set("stdout.1", Says("first"));
  // Makes just the second run exit with status 3, which must fail the call.
  fake.Set("exit.2", "3");
  Options o;
  o.ExplicitPath = fake.path();
  const Choice c = Resolve("claude", nullptr, o);

  AuthoringCall one = RunAuthoring(Context::Background(), c, "agent_map", "p");
  ASSERT_TRUE(one.Err) << one.Err.error().text();
  EXPECT_EQ(one.Answer.Text, "first");
  AuthoringCall two = RunAuthoring(Context::Background(), c, "agent_map", "p");
  EXPECT_FALSE(two.Err);
  AuthoringCall three = RunAuthoring(Context::Background(), c, "agent_map", "p");
  ASSERT_TRUE(three.Err) << three.Err.error().text();
  // No file is numbered 3, so this run falls back to the common answer and a clean exit.
  EXPECT_EQ(three.Answer.Text, "common");
  EXPECT_EQ(fake.Calls().size(), 3u);
}

}  // namespace
}  // namespace fake_runtime_test
}  // namespace kesh::runtimes
