#include "base/memory/text_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kesh {
namespace {

std::vector<std::string> Listed(const TextSet& s) {
  std::vector<std::string> out;
  s.ForEach([&](std::string_view t) { out.emplace_back(t); });
  return out;
}

// Against std::set over the same batches: repeats, texts already held, the
// empty text, prefixes and texts with a zero byte; a batch that views the
// set's own texts.
TEST(TextSet, HoldsWhatASetHoldsThroughBatches) {
  TextSet s;
  std::set<std::string> want;
  auto insert = [&](std::vector<std::string> ts) {
    std::vector<std::string_view> views(ts.begin(), ts.end());
    s.InsertAll(views);
    want.insert(ts.begin(), ts.end());
  };
  insert({"ses-b", "ses-a", "ses-b", "", std::string("z\0z", 3)});
  insert({"ses-a", "ses", "ses-aa", "ses-c"});
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("run-" + std::to_string(i * 7 % 2000));
  insert(many);
  EXPECT_EQ(Listed(s), std::vector<std::string>(want.begin(), want.end()));

  s.EraseAll({"ses-a", "absent", "ses-a", ""});
  for (const char* t : {"ses-a", "absent", ""}) want.erase(t);
  s.EraseIf([](std::string_view t) { return t.starts_with("run-1"); });
  std::erase_if(want, [](const std::string& t) { return t.starts_with("run-1"); });
  EXPECT_EQ(s.size(), want.size());
  EXPECT_EQ(Listed(s), std::vector<std::string>(want.begin(), want.end()));
  for (const std::string& t : want) EXPECT_TRUE(s.contains(t)) << t;
  for (const char* t : {"ses-a", "", "run-1", "run-10", "ses-", "ses-aaa", "z"}) EXPECT_FALSE(s.contains(t)) << t;
  EXPECT_TRUE(s.contains(std::string_view("z\0z", 3)));

  // Views of the set's own texts, as a caller that lists and then re-adds.
  std::vector<std::string_view> own;
  s.ForEach([&](std::string_view t) { own.push_back(t); });
  own.push_back("ses-d");
  s.InsertAll(own);
  want.insert("ses-d");
  EXPECT_EQ(Listed(s), std::vector<std::string>(want.begin(), want.end()));
  s.EraseIf([](std::string_view) { return true; });
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.contains(""));
}

}  // namespace
}  // namespace kesh
