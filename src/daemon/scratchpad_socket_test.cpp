// The scratchpad topic over a real socket, from a real engine whose own
// repository scan found real checkouts selected in repos.json: the pass's
// pages reach a subscriber as one update.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/scratchpad_daemon.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "topics/scratchpad/pass.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/topics_scratchpad.h"
#include "work/core/requests.h"
#include "work/store.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

constexpr Duration kScratchWait = 60 * kSecond;

// Looks for a part of the raw JSON line, so the part must be written as it stands on the wire,
// quotes and escapes included.
bool ScratchHolds(std::string_view line, std::string_view part) { return line.find(part) != line.npos; }

// Fixture for pages built from several real checkouts. It narrows the base class's helpers: Scan
// insists on one id for each folder, and Session fixes the age and the ended state.
class ScratchpadSocket : public testing::ScratchpadDaemon {
 protected:
  // Checkouts selected in repos.json and scanned; their ids by folder.
  std::vector<std::string> Scan(const std::vector<std::string>& dirs) {
    std::optional<std::vector<std::string>> ids = SelectAndScan(dirs);
    EXPECT_TRUE(ids);
    // EXPECT lets the code run on, so a missing result is replaced by an empty vector before it is
    // dereferenced. Callers assert the size before they index.
    if (!ids) ids.emplace();
    EXPECT_EQ(ids->size(), dirs.size());
    return *ids;
  }

  // A conversation of the last hour working in dir, ended.
  void Session(const std::string& id, const std::string& dir) { ScratchpadDaemon::Session(id, dir, kHour, true); }
};

TEST_F(ScratchpadSocket, TwoRepositoriesInIdOrderWithAPin) {
  const std::string a = Checkout("app");
  const std::string b = Checkout("zeta");
  std::vector<std::string> ids = Scan({a, b});
  ASSERT_EQ(ids.size(), 2u);
  // Only the first checkout gets a session. The second is left without one on purpose, which is
  // what its page has to report.
  Session("ses_app", a);
  // A pin is stored as a mark with the owner's own words, so it needs no session text, task or
  // model check to be shown.
  topics::scratchpad::ScratchpadMark pin{.Fingerprint = "pin:free", .RepoKey = ids[0], .Kind = "pinned",
                               .At = SystemClock().Now() - kMinute, .Words = "call the bank"};
  ASSERT_TRUE(topics::scratchpad::ScratchpadTables(*E().Reg()).PutScratchpadMark(pin));

  auto sub = d_->Subscribe({"scratchpad"}, kScratchWait);
  ASSERT_TRUE(sub) << sub.error().text();
  // Both passes in one minute.
  const Time at = Truncate(SystemClock().Now(), kMinute) + 10 * kSecond;
  // The pass time is set to 10 seconds into a minute, so the second pass, 30 seconds later, falls
  // at 40 seconds and in the same minute. Taking the plain current time could cross into the next
  // minute.
  const std::string line = PassUpdate(*sub, ids[0], at);
  // The wait was for the first id only; finding the second in the same line shows that both pages
  // travel in one update.
  ASSERT_TRUE(ScratchHolds(line, ids[1])) << line;

  const wire::Scratchpad t = kesh::testing::UpdateOf<wire::Scratchpad>(line);
  EXPECT_EQ(t.schema, 1);
  ASSERT_EQ(t.repositories.size(), 2u) << line;
  EXPECT_LT(t.repositories[0].repository_id, t.repositories[1].repository_id) << line;
  // The order follows the ids, which need not follow the folder names, so each page is recognised
  // by its id and not by its position.
  for (const wire::ScratchpadRepository& r : t.repositories) {
    SCOPED_TRACE(r.repository_id);
    if (r.repository_id == ids[0]) {
      ASSERT_EQ(r.sections.size(), 1u) << line;
      EXPECT_EQ(r.sections[0].kind, "pinned");
      ASSERT_EQ(r.sections[0].items.size(), 1u);
      ASSERT_TRUE(r.sections[0].items[0].pin);
      EXPECT_EQ(r.sections[0].items[0].pin->line, "you, in the app");
      EXPECT_FALSE(r.not_on_this_mac);
    } else {
      EXPECT_TRUE(r.not_on_this_mac) << line;
      EXPECT_EQ(r.empty, "The scratchpad needs this repository's sessions on this machine.");
    }
  }
  // One update: the same pages in the same minute publish nothing more.
  (void)topics::scratchpad::ScratchpadPass(E(), at + 30 * kSecond);
  // An absence can only be shown by waiting, so this reads for one second and expects nothing. The
  // earlier update was already consumed by PassUpdate and cannot be met again here.
  EXPECT_FALSE(ReadUntil(*sub, [](std::string_view l) { return IsUpdate(l, "scratchpad"); }, kSecond));
}

// A checkout tagged v0.23.0 with three pull-request merges after it, read
// by git: the page says what is not in a release yet.
TEST_F(ScratchpadSocket, MergesSinceTheNewestReleaseAreNotProven) {
  const std::string a = Checkout("app");
  // The tag is set before the commits, so all three count as merged since the release.
  kesh::testing::Git(a, {"tag", "v0.23.0"});
  // Two subject forms are covered: GitHub's merge commit (#1 and #3) and the squash form with the
  // number at the end (#2). A reader that knew only one form would count 2 or 1, not 3. The
  // commits are empty because only their subjects matter.
  for (const char* s : {"Merge pull request #1 from o/a", "Add x (#2)", "Merge pull request #3 from o/b"}) {
    kesh::testing::Git(a, {"commit", "-q", "--allow-empty", "-m", s});
  }
  std::vector<std::string> ids = Scan({a});
  ASSERT_EQ(ids.size(), 1u);
  Session("ses_app", a);

  auto sub = d_->Subscribe({"scratchpad"}, kScratchWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const std::string line = PassUpdate(*sub, "3 pull requests merged since v0.23.0 are not in a release yet",
                                     SystemClock().Now());
  const wire::Scratchpad t = kesh::testing::UpdateOf<wire::Scratchpad>(line);
  ASSERT_EQ(t.repositories.size(), 1u) << line;
  // Points into the parsed page, which stays alive to the end of the test. Other kinds of section
  // may be present, so the search is by kind and null means there is none.
  const wire::ScratchpadSection* section = nullptr;
  for (const wire::ScratchpadSection& sec : t.repositories[0].sections) {
    if (sec.kind == "not_proven") section = &sec;
  }
  ASSERT_NE(section, nullptr) << line;
  ASSERT_EQ(section->items.size(), 1u) << line;
  const wire::ScratchpadItem& item = section->items[0];
  EXPECT_EQ(item.headline, "3 pull requests merged since v0.23.0 are not in a release yet");
  EXPECT_EQ(item.source.label, "git · main");
  // The test adds no remote to the checkout, so the count can rest on local refs alone and the
  // page has to say so.
  EXPECT_EQ(item.check.text, "From local refs; this repository has no origin to fetch from.");
  EXPECT_EQ(item.actions, std::vector<std::string>{"dismiss"});
  // The app reads the actions from the line itself.
  EXPECT_TRUE(ScratchHolds(line, R"("actions":["dismiss"])")) << line;
}

// The owner answers a question of a session working on a claimed task: the
// page gets a still-open line that waits for the model's check.
TEST_F(ScratchpadSocket, AnAnswerPuttingOffTheClaimedTaskWaitsForTheModelsCheck) {
  const std::string a = Checkout("app");
  std::vector<std::string> ids = Scan({a});
  ASSERT_EQ(ids.size(), 1u);
  Session("ses_app", a);
  // Opened in the daemon's state folder, so the task created and claimed here is the one the
  // page's check describes.
  auto writer = work::SQLite::Open(path::Join({d_->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  const Context bg = Context::Background();
  work::Draft dr;
  dr.Title = "Cache the prices";
  dr.Summary = "Prices load once.";
  dr.Assignment = "builder";
  dr.Repository = ids[0];
  dr.BySession = "ses_filer";
  dr.IdempotencyKey = "cache";
  auto t = (*writer)->Create(bg, dr);
  ASSERT_TRUE(t) << t.error().text();
  work::ClaimReq claim;
  // The claim is made by the session that gives the answer. The answer does not name the task by
  // id, so this claim is the link between the two.
  claim.Task = t->ID;
  claim.Session = "ses_app";
  claim.Agent = "builder";
  claim.Repository = ids[0];
  auto claimed = (*writer)->Claim(bg, claim);
  ASSERT_TRUE(claimed) << claimed.error().text();

  // Dated a second ahead so that it surely falls after the claim. The pass below runs one second
  // later still, so the answer is not in its future.
  const Time answered = SystemClock().Now() + kSecond;
  ASSERT_TRUE(E().Reg()->OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_app", .ToolUseID = "toolu_1", .Index = 0,
                                           .RepoKey = ids[0], .RepoKnown = true, .Cwd = a, .Agent = "builder",
                                           .AnsweredAt = answered, .Question = "Land the cache today?",
                                           .Header = "Cache", .FreeText = "Later is fine, let's not now"}}));

  auto sub = d_->Subscribe({"scratchpad"}, kScratchWait);
  ASSERT_TRUE(sub) << sub.error().text();
  // The expected text is built from the claim's returned state, with underscores shown as spaces:
  // a state in_progress would read "in progress". The test thus does not fix the name of the
  // state.
  const std::string check = t->ID + " is still " + ReplaceAll(claimed->Task.State, "_", " ") + ".";
  const std::string line = PassUpdate(*sub, check, answered + kSecond);
  const wire::Scratchpad topic = kesh::testing::UpdateOf<wire::Scratchpad>(line);
  ASSERT_EQ(topic.repositories.size(), 1u) << line;
  const wire::ScratchpadRepository& r = topic.repositories[0];
  ASSERT_EQ(r.sections.size(), 1u) << line;
  EXPECT_EQ(r.sections[0].kind, "still_open");
  // The words only suggest that the task is put off, so the line may not stand as an item before
  // the model has checked it.
  EXPECT_TRUE(r.sections[0].items.empty());
  ASSERT_EQ(r.sections[0].waiting.size(), 1u) << line;
  EXPECT_EQ(r.sections[0].waiting[0].id, "answer:native-ses_app/toolu_1/0");
  EXPECT_EQ(r.sections[0].waiting[0].check.text, check);
  EXPECT_EQ(r.sections[0].waiting_note, "1 waiting for the model's check");
  // The sentence counts the waiting line apart, so a page with no items does not hide that
  // something is still open.
  EXPECT_EQ(r.empty, "Nothing you might forget in app. 1 line waits for the model's check, folded below.");
}

// The owner promises something for later; the same conversation files the
// task an hour after: the next page no longer lists the promise and counts
// it kept.
TEST_F(ScratchpadSocket, APromiseTheSameSessionFiledATaskForLeavesTheList) {
  const std::string a = Checkout("kesh");
  std::vector<std::string> ids = Scan({a});
  ASSERT_EQ(ids.size(), 1u);
  Session("ses_app", a);
  auto writer = work::SQLite::Open(path::Join({d_->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  const Context bg = Context::Background();
  // Files a task for the given session and returns its id, or an empty string on failure. The
  // title is also the idempotency key, so each call needs a title of its own to get a new task.
  const auto file = [&](const std::string& title, const std::string& session) {
    work::Draft dr;
    dr.Title = title;
    dr.Summary = "Nothing shared.";
    dr.Assignment = "builder";
    dr.Repository = ids[0];
    dr.BySession = session;
    dr.ByAgent = "builder";
    dr.IdempotencyKey = title;
    auto t = (*writer)->Create(bg, dr);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  };
  // Six tasks of other words come first, by another conversation.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(file("Tidy readme part " + std::to_string(i), "ses_other"), "T-" + std::to_string(i));

  // The promise is dated an hour back while tasks are created at the current time, so the task
  // filed further down comes after it. The six earlier tasks are later than the promise too, but
  // differ in words and session, so they must not keep it.
  const Time answered = SystemClock().Now() - kHour;
  ASSERT_TRUE(E().Reg()->OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_app", .ToolUseID = "toolu_1", .Index = 0,
                                           .RepoKey = ids[0], .RepoKnown = true, .Cwd = a, .Agent = "builder",
                                           .AnsweredAt = answered, .Question = "Anything else for this change?",
                                           .Header = "Follow-up",
                                           .FreeText = "I'll add the login retry tests later"}}));
  const std::string id = "answer:native-ses_app/toolu_1/0";

  auto sub = d_->Subscribe({"scratchpad"}, kScratchWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const std::string before = PassUpdate(*sub, id, SystemClock().Now());
  const wire::Scratchpad t1 = kesh::testing::UpdateOf<wire::Scratchpad>(before);
  ASSERT_EQ(t1.repositories.size(), 1u) << before;
  ASSERT_EQ(t1.repositories[0].sections.size(), 1u) << before;
  EXPECT_EQ(t1.repositories[0].sections[0].kind, "promise");
  ASSERT_EQ(t1.repositories[0].sections[0].waiting.size(), 1u) << before;
  EXPECT_EQ(t1.repositories[0].sections[0].waiting[0].id, id);
  // Checked before the matching task exists: the six unrelated tasks have not settled the promise.
  EXPECT_TRUE(t1.repositories[0].kept_this_week.empty());

  // An hour after the words, the same conversation files the work.
  ASSERT_EQ(file("Add login retry tests", "ses_app"), "T-7");
  // The new task is T-7, after the six above. It shares "login retry tests" with the promise and
  // comes from the same session. The text waited for appears only once the promise counts as kept.
  const std::string after = PassUpdate(*sub, "all were kept", SystemClock().Now() + kMinute);
  const wire::Scratchpad t2 = kesh::testing::UpdateOf<wire::Scratchpad>(after);
  ASSERT_EQ(t2.repositories.size(), 1u) << after;
  const wire::ScratchpadRepository& r = t2.repositories[0];
  // The promise was the only line, so its section goes away altogether and is not sent empty.
  EXPECT_TRUE(r.sections.empty()) << after;
  ASSERT_EQ(r.kept_this_week.size(), 1u) << after;
  // The kept entry has the same id the line had while waiting, so a reader can follow it from one
  // list to the other.
  EXPECT_EQ(r.kept_this_week[0].id, id);
  EXPECT_EQ(r.kept_this_week[0].kept_by, "T-7");
  EXPECT_EQ(r.empty, "Nothing you might forget in kesh. Kesh checked 1 promise from the last 3 days; all were kept.");
}

}  // namespace
}  // namespace kesh::daemon
