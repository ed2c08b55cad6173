#include "worktool/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.h"

namespace kesh::worktool {
namespace {

std::vector<std::string> SchemaStrings(json::Value v) {
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) out.emplace_back(v.At(i).String().value_or("?"));
  return out;
}

TEST(WorkToolSchema, TheInputSchemaIsTheTable) {
  auto doc = json::Document::Parse(workToolSchema());
  ASSERT_TRUE(doc);
  json::Value tool = doc->root();
  EXPECT_EQ(tool.Get("name").String(), "work");
  json::Value in = tool.GetExact("inputSchema");
  EXPECT_EQ(in.GetExact("type").String(), "object");
  EXPECT_EQ(SchemaStrings(in.GetExact("required")), std::vector<std::string>{"action"});
  json::Value p = in.GetExact("properties");
  EXPECT_EQ(p.size(), 40u);

  EXPECT_EQ(SchemaStrings(p.GetExact("action").GetExact("enum")),
            (std::vector<std::string>{"available", "claim", "heartbeat", "create", "file", "withdraw",
                                      "ask-human", "answer", "reroute", "fold", "handoff", "complete", "fail",
                                      "reserve", "release", "slots", "prepare"}));
  EXPECT_EQ(SchemaStrings(p.GetExact("capacity").GetExact("enum")),
            (std::vector<std::string>{"available", "draining"}));
  EXPECT_EQ(SchemaStrings(p.GetExact("kind").GetExact("enum")),
            (std::vector<std::string>{"words", "one_of", "any_of"}));

  json::Value options = p.GetExact("options");
  EXPECT_EQ(options.GetExact("type").String(), "array");
  EXPECT_EQ(options.GetExact("items").GetExact("type").String(), "object");
  EXPECT_EQ(SchemaStrings(options.GetExact("items").GetExact("required")), std::vector<std::string>{"label"});
  EXPECT_EQ(options.GetExact("items").GetExact("properties").size(), 4u);
  EXPECT_FALSE(options.GetExact("items").GetExact("additionalProperties").valid());

  json::Value prepared = p.GetExact("prepared");
  EXPECT_EQ(prepared.GetExact("type").String(), "object");
  EXPECT_EQ(prepared.GetExact("additionalProperties").Bool(), false);
  EXPECT_EQ(SchemaStrings(prepared.GetExact("required")), std::vector<std::string>{"decision"});
  for (const char* k : {"decision", "context", "reason", "suggested"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(prepared.GetExact("properties").GetExact(k).GetExact("type").String(), "string");
  }

  json::Value satisfied = p.GetExact("satisfied_by");
  EXPECT_EQ(satisfied.GetExact("type").String(), "object");
  EXPECT_EQ(SchemaStrings(satisfied.GetExact("properties").GetExact("state").GetExact("enum")),
            std::vector<std::string>{"merged"});
  EXPECT_FALSE(satisfied.GetExact("required").valid());

  EXPECT_EQ(p.GetExact("findings_done").GetExact("items").GetExact("type").String(), "integer");
  EXPECT_EQ(p.GetExact("chose_none").GetExact("type").String(), "boolean");
  EXPECT_EQ(p.GetExact("blocked_by").GetExact("items").GetExact("type").String(), "string");

  // Every property says what it is for.
  p.ForEachMember([](std::string_view name, json::Value v) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(v.GetExact("description").String().value_or("").empty());
    EXPECT_TRUE(v.GetExact("type").IsString());
    return true;
  });
}

TEST(WorkToolSchema, TheTextCarriesEveryRuleAndLimit) {
  auto doc = json::Document::Parse(workToolSchema());
  ASSERT_TRUE(doc);
  const std::string all(doc->root().RawText());
  const std::string description(doc->root().GetExact("description").String().value_or(""));
  for (const char* words : {"continuations FIRST", "draining", "findings_done", "TODO", "why_separate",
                            "reroute", "fold", "reserve", "never asked who it is", "dies with the session"}) {
    SCOPED_TRACE(words);
    EXPECT_NE(description.find(words), std::string::npos);
  }
  // The rules come in their order.
  size_t at = 0;
  for (const char* mark : {"Work lives", "continuations FIRST", "TODO", "why_separate", "`reroute` moves",
                           "`fold` ends", "Worker slots", "never asked who it is"}) {
    SCOPED_TRACE(mark);
    const size_t found = description.find(mark, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  for (const char* limit :
       {"at most 8 words and 60 characters", "at most 64 characters", "goal · completed · decisions made · "
        "remaining work · where the code is (branch/commit) · why I stopped",
        "codex-child:", "agent_id", "Good: ", "Bad: "}) {
    SCOPED_TRACE(limit);
    EXPECT_NE(all.find(limit), std::string::npos);
  }
}

}  // namespace
}  // namespace kesh::worktool
