/*
 * Runs SettleGoneMergeConflicts against an outputs store and a notices store that share one
 * temporary state folder. The fixture seeds two open pull requests, their conflict records and
 * their held notices, so that one conflict is gone and the other stands. Each test then checks
 * both sides: which held copies remain, and what the records' Settled says. The failure tests
 * block the read, the drop and the settle in turn, which pins the order read, drop, settle and
 * what each failure leaves behind.
 */
#include "outputs/settle_conflicts.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

const Time kSettleNow = FromCivil(2026, 3, 10, 12, 0, 0);
const std::string kGoneURL = "https://github.com/o/r/pull/1";
const std::string kStandsURL = "https://github.com/o/r/pull/2";

// The sha has to match the head in the record key, url + "#h1", for the held copy and its record
// to describe the same conflict.
HeldNotice Conflict(const std::string& url, const std::string& sha) {
  HeldNotice n;
  n.AgentID = "builder";
  n.Kind = "pr_merge_conflict";
  n.URL = url;
  n.SHA = sha;
  n.At = kSettleNow - kHour;
  return n;
}

class SettleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open(tmp_.path() + "/state");
    ASSERT_TRUE(opened) << opened.error().text();
    out_ = std::move(*opened);
    // #1 became mergeable after a push; #2 still conflicts at its head.
    ASSERT_TRUE(out_->Update([](State& s) {
      // Both shelves are optional, so they are emplaced before anything is inserted through them.
      s.PRs.emplace();
      s.PRMergeConflictNotices.emplace();
      for (const auto& [url, mergeable] : {std::pair{kGoneURL, "mergeable"}, std::pair{kStandsURL, "conflicting"}}) {
        auto pr = std::make_shared<PRState>();
        pr->URL = url;
        pr->State = "open";
        pr->Mergeable = mergeable;
        pr->HeadSHA = "h1";
        s.PRs->insert_or_assign(url, pr);
        // Each insert is paired with a Mark that names the same shelf and key.
        s.Mark("prs", url);
        auto n = std::make_shared<PRMergeConflictNotice>();
        n->URL = url;
        n->HeadSHA = "h1";
        n->Seen = kSettleNow - kHour;
        s.PRMergeConflictNotices->insert_or_assign(url + "#h1", n);
        s.Mark("pr_merge_conflict_notices", url + "#h1");
      }
    }));
    ASSERT_TRUE(notices_.Update(kSettleNow, [&](Notices& set) {
      for (const HeldNotice& h : held_) HoldNotice(set, h, kSettleNow);
    }));
  }

  PRMergeConflictNotice Record(const std::string& url) {
    return *out_->Snapshot()->PRMergeConflictNotices->at(url + "#h1");
  }

  // Declared first so that it is built before notices_, which takes its path, and is removed after
  // both stores are gone.
  kesh::testing::TempDir tmp_;
  std::unique_ptr<Store> out_;
  NoticeStore notices_ = NewNotices(tmp_.path() + "/state");
  std::vector<HeldNotice> held_ = {Conflict(kGoneURL, "h1"), Conflict(kStandsURL, "h1")};
};

TEST_F(SettleTest, AGoneConflictLosesItsHeldCopyAndItsRecordIsSuperseded) {
  const SettledConflicts r = SettleGoneMergeConflicts(*out_, notices_, held_, kSettleNow);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(r.dropped);
  Result<Notices> left = notices_.Read();
  ASSERT_TRUE(left);
  // Two copies went in and one is left, the one whose pull request still reads "conflicting" at
  // h1.
  ASSERT_EQ(left->Held.size(), 1u);
  EXPECT_EQ(left->Held[0].URL, kStandsURL);
  EXPECT_EQ(Record(kGoneURL).Settled, "superseded");
  EXPECT_EQ(Record(kGoneURL).SettledAt, kSettleNow);
  EXPECT_EQ(Record(kStandsURL).Settled, "");

  // Nothing is gone any more: nothing is dropped or written.
  const SettledConflicts again = SettleGoneMergeConflicts(*out_, notices_, left->Held, kSettleNow + kMinute);
  // Having nothing to drop counts as success, so callers must read dropped, not status, to learn
  // whether copies went.
  EXPECT_TRUE(again.status);
  EXPECT_FALSE(again.dropped);
  EXPECT_FALSE(SettleGoneMergeConflicts(*out_, notices_, {}, kSettleNow).dropped);
}

TEST_F(SettleTest, AFailedDropSettlesNothing) {
  // The notices lock cannot be made where its folder is a file.
  const std::string blocked = tmp_.path() + "/blocked";
  kesh::testing::WriteFile(blocked, "");
  const SettledConflicts r = SettleGoneMergeConflicts(*out_, NewNotices(blocked), held_, kSettleNow);
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.dropped);
  EXPECT_TRUE(r.status.error().text().starts_with("could not drop them: ")) << r.status.error().text();
  // The drop comes before the settle, so a failed drop leaves the record open for a later try.
  EXPECT_EQ(Record(kGoneURL).Settled, "");
}

TEST_F(SettleTest, AFailedSettleKeepsTheCopiesDroppedAndTheRecordsAsTheyWere) {
  // The reader sees the same stored records, so it finds the gone conflict and the drop succeeds,
  // but the outputs update that follows fails.
  std::unique_ptr<Store> reader = Store::NewReader(tmp_.path() + "/state");
  const SettledConflicts r = SettleGoneMergeConflicts(*reader, notices_, held_, kSettleNow);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.dropped);
  EXPECT_TRUE(r.status.error().text().starts_with("dropped, but could not settle their records: "))
      << r.status.error().text();
  EXPECT_EQ(notices_.Read()->Held.size(), 1u);
  // Another store object was used for the call, so out_ is reloaded before its record is checked.
  out_->Reload();
  EXPECT_EQ(Record(kGoneURL).Settled, "");
}

TEST_F(SettleTest, AnUnreadableOutputsStoreDropsNothing) {
  const std::string state = tmp_.path() + "/unreadable";
  std::filesystem::create_directories(state + "/outputs.db");  // a folder where the file goes
  auto opened = Store::Open(state);
  // Opening succeeds even here; the failure shows up when the settle call reads the store.
  ASSERT_TRUE(opened);
  const SettledConflicts r = SettleGoneMergeConflicts(**opened, notices_, held_, kSettleNow);
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.dropped);
  EXPECT_TRUE(r.status.error().text().starts_with("could not read the outputs store: "))
      << r.status.error().text();
  EXPECT_EQ(notices_.Read()->Held.size(), 2u);
}

}  // namespace
}  // namespace kesh::outputs
