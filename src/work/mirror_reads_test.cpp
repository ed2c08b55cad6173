#include "work/mirror_reads.h"

#include <gtest/gtest.h>

#include <string>

#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

TEST(MirrorReads, IssueIDs) {
  EXPECT_EQ(ParseIssueID("gh#12"), 12);
  for (const char* bad : {"GH#12", "gh#012", "gh#", "gh#1a", "#12", "gh#99999999999999999999"})
    EXPECT_EQ(ParseIssueID(bad), std::nullopt) << bad;
}

TEST(MirrorReads, TheLastMarkerOfABody) {
  auto m = parseIssueMarker("old <!-- kesh:task key=a -->\ntext\n<!-- kesh:task key=k1 repo=remote:x/y cap=pickup -->");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key, "k1");
  EXPECT_EQ(m->repo, "remote:x/y");
  EXPECT_EQ(m->cap, "pickup");
  EXPECT_EQ(m->raw, "<!-- kesh:task key=k1 repo=remote:x/y cap=pickup -->");
  auto alone = parseIssueMarker("<!-- kesh:task key=k2 other=1 -->");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->repo, "");
  for (const char* bad : {"no marker", "<!-- kesh:task key=k", "<!-- kesh:task key=k repo=r -->",
                          "<!-- kesh:task key=k key=j -->", "<!-- kesh:task key= -->",
                          "<!-- kesh:task key=k repo cap=c -->", "<!-- kesh:task repo=r -->"}) {
    EXPECT_EQ(parseIssueMarker(bad), std::nullopt) << bad;
  }
}

class MirrorSwitchTest : public testdata::StoreFixture {
 public:
  MirrorSwitchTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}
};

TEST_F(MirrorSwitchTest, OnlyAGithubSwitchThatMayFileHasATarget) {
  Run("INSERT INTO mirror_repos (repository_key, read_at, store, file_reason, target_key) VALUES "
      "('remote:github.com/acme/shop', 'x', 'github', '', 'github.com/acme/shop'), "
      "('remote:github.com/acme/held', 'x', 'github', 'not yet', 'github.com/acme/held'), "
      "('remote:github.com/acme/local', 'x', 'kesh', '', 'github.com/acme/local')");
  auto shop = mirrorTargetTx(db(), " Remote:GitHub.com/Acme/Shop ");
  ASSERT_TRUE(shop) << shop.error().text();
  EXPECT_EQ(*shop, "github.com/acme/shop");
  for (const char* none : {"remote:github.com/acme/held", "remote:github.com/acme/local", "remote:x/y", " "})
    EXPECT_EQ(mirrorTargetTx(db(), none).value(), "") << none;
  Run("DROP TABLE mirror_repos");
  auto gone = mirrorTargetTx(db(), "remote:github.com/acme/shop");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(*gone, "");
}

}  // namespace
}  // namespace kesh::work
