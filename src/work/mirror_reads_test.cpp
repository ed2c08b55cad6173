/*
 * Checks the parsing and text helpers on literal strings, and the database reads on rows planted
 * with raw SQL in the fixture's store. The two groups share no state: the plain tests touch no
 * database, and the fixture tests plant with Run and read back through db(). Both fixture tests
 * end by dropping the tables they used and reading again, because a store without those tables
 * must answer with nothing instead of an error.
 */
#include "work/mirror/mirror_reads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

TEST(MirrorReads, IssueIDs) {
  EXPECT_EQ(ParseIssueID("gh#12"), 12);
  // An id has a single spelling: lower-case gh#, then digits with no leading zero. The last number
  // does not fit in 64 bits, so overflow has to give no id and not a wrapped one.
  for (const char* bad : {"GH#12", "gh#012", "gh#", "gh#1a", "#12", "gh#99999999999999999999"})
    EXPECT_EQ(ParseIssueID(bad), std::nullopt) << bad;
}

TEST(MirrorReads, TheLastMarkerOfABody) {
  // The body holds two markers, and every field comes from the second. raw is that marker's exact
  // text, without the words before it.
  auto m = parseIssueMarker("old <!-- kesh:task key=a -->\ntext\n<!-- kesh:task key=k1 repo=remote:x/y cap=pickup -->");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key, "k1");
  EXPECT_EQ(m->repo, "remote:x/y");
  EXPECT_EQ(m->cap, "pickup");
  EXPECT_EQ(m->raw, "<!-- kesh:task key=k1 repo=remote:x/y cap=pickup -->");
  // A key alone is enough, and an unknown field such as other=1 does not spoil the marker. A
  // missing repo reads as an empty string.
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
  // Only shop passes both tests: held fails on its non-empty file_reason, local on its store.
  Run("INSERT INTO mirror_repos (repository_key, read_at, store, file_reason, target_key) VALUES "
      "('remote:github.com/acme/shop', 'x', 'github', '', 'github.com/acme/shop'), "
      "('remote:github.com/acme/held', 'x', 'github', 'not yet', 'github.com/acme/held'), "
      "('remote:github.com/acme/local', 'x', 'kesh', '', 'github.com/acme/local')");
  // The lookup key is trimmed and lower-cased before it is matched. The answer is the row's
  // target_key, which here has no remote: prefix.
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

TEST(MirrorReads, AddendumTextJoinsTheTrimmedWords) {
  // The first row drops an empty summary and an acceptance of one newline, so a single blank line
  // stands between the two parts left. All-blank input gives an empty string with no separators.
  struct Case {
    const char* title;
    const char* summary;
    const char* description;
    const char* acceptance;
    const char* want;
  } cases[] = {
      {"Fix login", "", "  The form hangs.  ", "\n", "Fix login\n\nThe form hangs."},
      {" A ", " B ", " C ", " D ", "A\n\nB\n\nC\n\nD"},
      {"", " ", "", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(addendumText(c.title, c.summary, c.description, c.acceptance), c.want) << c.title;
}

TEST_F(MirrorSwitchTest, AnIssueTargetIsTheLinkOrElseAnUnsettledCreate) {
  // T-9 in the table below is not inserted, so it covers a task that does not exist.
  for (const char* id : {"T-1", "T-2", "T-3", "T-4", "T-5"}) {
    Run(fmt::format("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                    "updated_at) VALUES ('{}', 't', 'builder', 'me', 'ready', 's', 'x', 'x')",
                    id));
  }
  // T-1 has no outbox row, so its Linked and Somewhere both come from this link.
  Run("INSERT INTO task_issue (task_id, repository_key, number, url, state, linked_at) VALUES "
      "('T-1', 'github.com/acme/shop', 12, 'https://github.com/acme/shop/issues/12', 'open', 'x')");
  // T-2's older create is parked and its newer one waits; T-3's was sent; T-4's was parked.
  Run("INSERT INTO issue_outbox (task_id, repository_key, op, idempotency_key, next_at, made_at, parked_at, "
      "done_at) VALUES "
      "('T-2', 'github.com/acme/old', 'create', 'c0', 'x', 'x', 'x', NULL), "
      "('T-2', 'github.com/acme/shop', 'create', 'c1', 'x', 'x', NULL, NULL), "
      "('T-2', 'github.com/acme/other', 'create', 'c2', 'x', 'x', NULL, NULL), "
      "('T-3', 'github.com/acme/shop', 'create', 'c3', 'x', 'x', NULL, 'x'), "
      "('T-4', 'github.com/acme/shop', 'create', 'c4', 'x', 'x', 'x', NULL), "
      "('T-5', 'github.com/acme/shop', 'comment', 'c5', 'x', 'x', NULL, NULL)");
  // T-2 shows the choice among creates: c0 is oldest but parked, so c1 wins over the newer c2 and
  // the key is acme/shop. T-5's waiting row is a comment, which gives no target. Without a link,
  // Number stays 0.
  struct Case {
    const char* task;
    bool linked, somewhere;
    const char* key;
    int64_t number;
  } cases[] = {
      {"T-1", true, true, "github.com/acme/shop", 12},
      {"T-2", false, true, "github.com/acme/shop", 0},
      {"T-3", false, false, "", 0},
      {"T-4", false, false, "", 0},
      {"T-5", false, false, "", 0},
      {"T-9", false, false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = issueTargetTx(db(), c.task);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Linked, c.linked) << c.task;
    EXPECT_EQ(got->Somewhere, c.somewhere) << c.task;
    EXPECT_EQ(got->Link.Key, c.key) << c.task;
    EXPECT_EQ(got->Link.Number, c.number) << c.task;
  }
  EXPECT_EQ(issueTargetTx(db(), "T-1")->Link.URL, "https://github.com/acme/shop/issues/12");

  Run("DROP TABLE issue_outbox");
  Run("DROP TABLE task_issue");
  auto gone = issueTargetTx(db(), "T-1");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->Somewhere);
}

}  // namespace
}  // namespace kesh::work
