/*
 * Saves into temporary folders and looks at the outcome both as raw bytes and through
 * work::LoadRules. The tests fix the file's exact text and modes, the refusals that must leave an
 * existing file alone, and the stamp comparison that keeps a hand edit from being overwritten.
 */
#include "rulesfile/rulesfile.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "testing/temp_dir.h"

namespace kesh::rulesfile {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits, so the result
// compares directly with 0600 or 0700.
mode_t RulesModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RulesFile, AnEmptyDocumentIsWrittenWholeInAFolderMadeWhenMissing) {
  TempDir dir;
  const std::string state = dir.Sub("deep/state");
  ASSERT_TRUE(Save(state, work::Rules{}));
  const std::string text = ReadFile(state + "/rules.json");
  // The whole text is compared, so a change of indentation, key order or the final newline shows
  // here.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"rules\": [],\n  \"offers\": []\n}\n");
  EXPECT_EQ(RulesModeOf(state + "/rules.json"), 0600u);
  EXPECT_EQ(RulesModeOf(state), 0700u);
  auto back = work::LoadRules(state);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Version, 1);
}

TEST(RulesFile, AnOfferRoundTripsAndReplacesTheOldFile) {
  TempDir dir;
  // The old content is no rules document and its mode is wider than 0600: the save must succeed
  // without parsing it and must not inherit its mode.
  WriteFile(dir.Sub("rules.json"), "old");
  ::chmod(dir.Sub("rules.json").c_str(), 0644);
  work::Rules doc;
  doc.Owner = "ana-gh";
  work::RuleOffer o;
  o.ID = "O1";
  o.Facts = {"alpha", "remote:github.com/acme/shop", "deploy-target", "one_of", {"prod", "staging"}};
  o.Answer = {"staging"};
  o.Times = 3;
  o.OfferedAt = FromCivil(2026, 8, 1, 9, 0);
  doc.Offers.push_back(o);
  ASSERT_TRUE(Save(dir.path(), doc));
  EXPECT_EQ(RulesModeOf(dir.Sub("rules.json")), 0600u);
  auto back = work::LoadRules(dir.path());
  ASSERT_TRUE(back) << back.error().text();
  // The loaded document carries version 1, while Save takes doc as const and cannot set it there,
  // so it is set by hand before comparing.
  doc.Version = 1;
  EXPECT_EQ(*back, doc);
}

TEST(RulesFile, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  EXPECT_EQ(Save("", work::Rules{}).error().text(), "no state directory to keep rules in");

  const std::string newer = "{\"version\": 2, \"rules\": [], \"offers\": []}\n";
  WriteFile(dir.Sub("rules.json"), newer);
  work::Rules doc;
  doc.Version = 2;
  Status st = Save(dir.path(), doc);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rules.json was written by a newer Kesh; this daemon will not change it"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(ReadFile(dir.Sub("rules.json")), newer);
}

// The owner's hand edit lands between a pass's read and its save.
TEST(RulesFile, ASaveFromAnOlderReadLeavesTheEditedFileAlone) {
  const std::string v1 = "{\"version\": 1, \"rules\": [], \"offers\": []}\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file when read
    std::string edit;
  };
  // The last edit only adds a space inside an empty array. The JSON means the same, but the stamp
  // compares bytes and so counts it as a change.
  const Case cases[] = {
      {"edited", v1, "{not json"},
      {"created after the read", std::nullopt, "{not json"},
      {"rewritten at the same size", v1, "{\"version\": 1, \"rules\": [], \"offers\": [ ]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.before) WriteFile(dir.Sub("rules.json"), *c.before);
    // With no file yet the stamp holds nullopt, which differs from the bytes of a file created
    // later.
    const Stamp seen = StampOf(dir.path());
    WriteFile(dir.Sub("rules.json"), c.edit);
    Status st = SaveIfUnchanged(dir.path(), work::Rules{}, seen);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrChanged));
    EXPECT_EQ(ReadFile(dir.Sub("rules.json")), c.edit);
    EXPECT_TRUE(SaveIfUnchanged(dir.path(), work::Rules{}, StampOf(dir.path()))) << "a fresh read saves";
  }
}

}  // namespace
}  // namespace kesh::rulesfile
