/*
 * Runs the mirror, offer and claim verbs of a real work store with settings a test can steer, then
 * reads the outcome back in SQL. A typical test switches a repository to GitHub, sets the
 * machine's identity, files and links tasks, and then offers or claims them. The store's callbacks
 * read this fixture's members, so a test changes verdicts and live sessions by editing those
 * members. Helpers that call the store let go of the fixture's own lease first, while those that
 * inspect rows go through db().
 */
#pragma once
// A work store whose tasks are mirrored to GitHub issues: switches, this
// machine's identity, filings that read as picked up from GitHub or filed
// here, links with their issue copies, and the verbs that claim and offer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "work/mirror/issue_outbox.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work::testdata {

inline const std::string kShop = "remote:github.com/acme/shop";
inline const std::string kApp = "remote:github.com/acme/app";
inline const Time kClaimsT0 = FromCivil(2026, 6, 3, 9, 0);

class ClaimsTest : public testdata::StoreFixture {
 public:
  ClaimsTest() : StoreFixture(kClaimsT0) {}
  // The callbacks look at the members on each call, so later edits to verdicts and live take
  // effect. withLiveness is different: it is read once, here, and must be set before this runs.
  void Configure(Options& o) override {
    o.Logf = [this](std::string_view line) { warnings.emplace_back(line); };
    o.Judge = true;
    o.SessionVerdicts = [this](const std::vector<std::string>& ids) {
      std::map<std::string, Verdict> out;
      for (const std::string& id : ids) {
        // A session without a planted verdict is left out of the reply instead of getting a
        // default one.
        if (auto v = verdicts.find(id); v != verdicts.end()) out[id] = v->second;
      }
      return out;
    };
    if (withLiveness) {
      o.SessionLive = [this](std::string_view s) { return live.contains(std::string(s)); };
    }
  }

  void Switch(const std::string& repo, const std::string& store = "github", const std::string& reason = "") {
    lease.reset();
    // The parameter store hides the member of that name, which is why the call goes through
    // store_(). An empty store also sends an empty key beside it.
    auto got = store_().Capabilities().mirror->RecordMirrorSwitch(Context::Background(), now, {repo, store, store.empty() ? "" : repo, reason, "/src/x"});
    ASSERT_TRUE(got) << got.error().text();
  }
  SQLite& store_() { return *store; }
  void Me(const std::string& machine = "mac_a", const std::string& login = "ann") {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorIdentity(Context::Background(), machine, login, now));
  }
  // A ready task; filed here keeps the filing session, else it reads as
  // one picked up from GitHub.
  std::string File(const std::string& repo = kShop, bool filedHere = false) {
    lease.reset();
    Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = repo;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    // The counter gives each filing its own key (key-1, key-2), so drafts that are otherwise equal
    // are not taken for a repeat of one request.
    d.IdempotencyKey = fmt::format("key-{}", ++filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed filing is
    // reported by EXPECT and yields an empty id.
    if (!t) return "";
    // The session is blanked after Create, straight in the row, so the filing itself still goes
    // through the real verb.
    if (!filedHere) Run(fmt::format("UPDATE tasks SET created_by_session = '' WHERE id = '{}'", t->ID));
    return t->ID;
  }
  void Link(const std::string& task, const std::string& repo, int64_t n, std::vector<std::string> assignees,
            const std::string& author = "") {
    lease.reset();
    IssueLink l;
    l.Key = repo;
    l.Number = n;
    l.URL = fmt::format("https://github.com/acme/{}/issues/{}", repo == kShop ? "shop" : "app", n);
    l.State = "open";
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), task, l));
    // Copy builds its URL by the same rule as the link above, so the link and the cached issue
    // agree on it. Any repository other than kShop gets the app URL.
    Copy(repo, n, std::move(assignees), author);
  }
  void Copy(const std::string& repo, int64_t n, std::vector<std::string> assignees, const std::string& author = "",
            Time created = {}) {
    lease.reset();
    outputs::CachedIssue c;
    c.Number = n;
    c.URL = fmt::format("https://github.com/acme/{}/issues/{}", repo == kShop ? "shop" : "app", n);
    c.State = "open";
    c.Title = fmt::format("issue {}", n);
    c.Assignees = std::move(assignees);
    c.Author = author;
    c.CreatedAt = created;
    // Each copy is a second newer than the one before, so a repeated copy of one issue reads as an
    // update. The first is dated 59 seconds before now; the 60th would reach now itself.
    c.UpdatedAt = now - kMinute + kSecond * (++copies);
    auto got = store->Capabilities().mirror->ApplyIssuePage(Context::Background(), repo, {c}, now);
    ASSERT_TRUE(got) << got.error().text();
  }
  // Hands back the result unchecked, so a test can also look at a refusal.
  Result<Offers> Offer(const std::string& session = "ses_me") {
    lease.reset();
    AvailableReq r;
    r.Agent = "builder";
    r.Repository = kShop;
    r.Fence = {kApp};
    r.Session = session;
    r.Capacity = "available";
    return store->Available(Context::Background(), r);
  }
  void ClaimAs(const std::string& task, const std::string& session = "ses_a") {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kShop;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto got = store->Claim(Context::Background(), r);
    // ASSERT leaves only this helper; the test that called it carries on after a failed claim.
    ASSERT_TRUE(got) << got.error().text();
  }
  // Sets the issue's claim through the mirror directly, without going through the Claim verb.
  void Claimed(const std::string& task, IssueClaim c) {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->SetIssueClaim(Context::Background(), task, c));
  }
  // One string per row, oldest first, with the three columns joined by "|" and a null shown as
  // NULL.
  std::vector<std::string> Outbox(const std::string& task, const std::string& op) {
    return testdata::Column(db(), fmt::format("SELECT idempotency_key, repository_key, payload FROM issue_outbox "
                                              "WHERE task_id = '{}' AND op = '{}' ORDER BY id",
                                              task, op));
  }
  int64_t Newest(const std::string& task) { return newestEventOf(db(), task).value(); }
  std::string Text(const std::string& sql) {
    auto rows = testdata::Column(db(), sql);
    return rows.empty() ? "<none>" : rows.front();
  }

  std::vector<std::string> warnings;
  std::map<std::string, Verdict> verdicts;
  // A session not in this set is reported as not live.
  std::set<std::string> live;
  bool withLiveness = false;
  int filed = 0;
  int copies = 0;
};


}  // namespace kesh::work::testdata
