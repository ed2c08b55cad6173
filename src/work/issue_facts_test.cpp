/*
 * Checks what the mirror can tell about the GitHub issue linked to a task: where it was filed, who
 * wrote it, who holds it and how old its copy is. The fixture tests file tasks, link them to
 * issues, adjust rows through SQL and then read the result back through the team facts, the card
 * lookup or the pause list. One plain test fills issueScan by hand, so the filer rules are also
 * covered without a store. The recorded identity is the shared input: what counts as here or
 * elsewhere is judged against it.
 */
#include "work/mirror/issue_facts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/claims_fixture.h"

namespace kesh::work::issue_facts_test {
namespace {

using testdata::kApp;
using testdata::kShop;

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

class MirrorFactsTest : public testdata::ClaimsTest {
 public:
  // Writes the filer columns straight into the link row, so a task can pose as filed by an agent
  // on another machine. The values are put into the SQL unescaped and must not contain a single
  // quote.
  void Filer(const std::string& task, const std::string& agent, const std::string& mac) {
    Run(fmt::format("UPDATE task_issue SET filer_agent = '{}', filer_mac = '{}' WHERE task_id = '{}'", agent, mac,
                    task));
  }
  // A failed read is recorded as a test failure and then becomes an empty map, so the caller
  // reaches its own expectations instead of dereferencing an error.
  std::map<std::string, TeamMirrorFact> Facts() {
    lease.reset();
    auto got = store->Capabilities().mirror->TeamMirrorFacts(bg());
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::map<std::string, TeamMirrorFact>{};
  }
  Result<cardIssue> Card(const std::string& task) { return detailIssue(store->core(), db(), task); }
};

TEST_F(MirrorFactsTest, TeamFactsSayWhereEachLinkedTaskWasFiledAndWhoHoldsIt) {
  Switch(kShop);
  Switch(kApp);
  Me();
  // The half second is deliberate: the facts must return this time unrounded, both as CreatedAt
  // and as ClaimedHereAt, while the card in the next test cuts its time to whole seconds.
  const Time created = now - kHour + 500 * kMillisecond;
  const std::string local = File(kApp, true);  // filed by a session here, its repository switched off later
  const std::string byHand = File(), elsewhere = File(), taken = File(), mine = File(), thisMachine = File(),
                    noCopy = File(), ended = File(), unlinked = File();
  Link(local, kApp, 1, {});
  Link(byHand, kShop, 2, {}, "Ann");
  Link(elsewhere, kShop, 3, {"ann"}, "ann");
  // The author is still ann, but a link that carries a filer agent and mac no longer counts as
  // written by hand here, so WrittenHere is expected false.
  Filer(elsewhere, "builder", "studio");
  Link(taken, kShop, 4, {"bob"}, "bob");
  Link(mine, kShop, 5, {"ann"}, "ann");
  Claimed(mine, {55, "mac_a", "ann", "laptop"});
  lease.reset();
  // Two times go in, created and now. ClaimedHereAt must come back as created, so mixing up the
  // two arguments would fail the table below.
  ASSERT_TRUE(store->Capabilities().mirror->RecordClaimRead(bg(), mine, {55, "mac_a", "ann", "laptop"}, created, now, {55, "mac_a", "ann",
                                                                                              "laptop"}));
  Link(thisMachine, kShop, 6, {}, "ann");
  // No session here filed this task; the matching machine id alone has to make FiledHere true, and
  // that in turn keeps WrittenHere false.
  Run(fmt::format("UPDATE tasks SET filer_machine = 'mac_a' WHERE id = '{}'", thisMachine));
  lease.reset();
  // A link with just a key, number and URL, and no copy of the issue behind it. The task still
  // gets a fact, with an empty author and a zero CreatedAt.
  IssueLink bare;
  bare.Key = kShop;
  bare.Number = 7;
  bare.URL = "https://github.com/acme/shop/issues/7";
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg(), noCopy, bare));
  Link(ended, kShop, 8, {});
  Run(fmt::format("UPDATE tasks SET state = 'completed' WHERE id = '{}'", ended));
  Copy(kShop, 2, {}, "Ann", created);
  Switch(kApp, "");

  struct Want {
    std::string task;
    bool mirrored, filedHere, writtenHere, takenElsewhere;
    Time claimedHereAt;
    std::string author;
  };
  // The rows differ from each other in few inputs. For example, byHand and elsewhere are both by
  // ann apart from letter case, yet just the first is WrittenHere, because the second names a
  // filer. An issue assigned to bob is TakenElsewhere; one assigned to ann is not.
  const std::vector<Want> wants = {
      {local, false, true, false, false, {}, ""},
      {byHand, true, false, true, false, {}, "Ann"},
      {elsewhere, true, false, false, false, {}, "ann"},
      {taken, true, false, false, true, {}, "bob"},
      {mine, true, false, true, false, created, "ann"},
      {thisMachine, true, true, false, false, {}, "ann"},
      {noCopy, true, false, false, false, {}, ""},
  };
  auto facts = Facts();
  // The size check catches a fact for a task nobody listed, which the loop over wants would miss.
  EXPECT_EQ(facts.size(), wants.size());
  EXPECT_FALSE(facts.contains(ended));
  EXPECT_FALSE(facts.contains(unlinked));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.task);
    ASSERT_TRUE(facts.contains(w.task));
    const TeamMirrorFact& f = facts.at(w.task);
    EXPECT_EQ(f.Mirrored, w.mirrored);
    EXPECT_EQ(f.FiledHere, w.filedHere);
    EXPECT_EQ(f.WrittenHere, w.writtenHere);
    EXPECT_EQ(f.TakenElsewhere, w.takenElsewhere);
    EXPECT_EQ(f.ClaimedHereAt, w.claimedHereAt);
    EXPECT_EQ(f.Author, w.author);
  }
  const TeamMirrorFact& e = facts.at(elsewhere);
  EXPECT_EQ(e.IssueRepo, kShop);
  EXPECT_EQ(e.Number, 3);
  EXPECT_EQ(e.URL, "https://github.com/acme/shop/issues/3");
  EXPECT_EQ(e.FilerAgent, "builder");
  EXPECT_EQ(e.FilerMac, "studio");
  EXPECT_EQ(facts.at(byHand).CreatedAt, created);
  EXPECT_TRUE(IsZero(facts.at(noCopy).CreatedAt));

  // Without a recorded identity nothing is held elsewhere or claimed here.
  Run("DELETE FROM mirror_identity");
  for (const auto& [task, f] : Facts()) {
    SCOPED_TRACE(task);
    EXPECT_FALSE(f.TakenElsewhere);
    EXPECT_TRUE(IsZero(f.ClaimedHereAt));
    EXPECT_FALSE(f.WrittenHere);
  }
}

TEST_F(MirrorFactsTest, ACardShowsTheIssueWithItsHolderAndFilerOnlyWhereTheMirrorKnowsThem) {
  Switch(kShop);
  Me();
  const Time created = now - kHour + 700 * kMillisecond;
  // The last task is filed by a session here, which is why its card shows an issue but no filer at
  // the end of the test.
  const std::string unlinked = File(), taken = File(), active = File(), here = File(kShop, true);
  Link(taken, kShop, 1, {"bob"});
  Copy(kShop, 1, {"bob"}, "bob", created);
  Link(active, kShop, 2, {"ann"}, "bob");
  Filer(active, "builder", "studio");
  Link(here, kShop, 3, {}, "ann");
  ClaimAs(active, "ses_a");

  auto none = Card(unlinked);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->issue || none->taken || none->filedBy);
  // An unknown task id is not an error: the card lookup succeeds and simply has no issue.
  auto missing = Card("T-99");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->issue);

  // Moves the clock after the copy was stored, so the copy is now twenty minutes old. That makes
  // read_at equal to now minus twenty minutes and marks the issue stale.
  now += 20 * kMinute;
  auto held = Card(taken);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(held->issue && held->taken && held->filedBy);
  EXPECT_EQ(held->issue->repository, "acme/shop");
  EXPECT_EQ(held->issue->number, 1);
  EXPECT_EQ(held->issue->state, "open");
  EXPECT_EQ(held->issue->comments, 0);
  EXPECT_EQ(held->issue->read_at, now - 20 * kMinute);
  EXPECT_TRUE(held->issue->stale);
  EXPECT_EQ(held->taken->logins, (std::vector<std::string>{"bob"}));
  EXPECT_EQ(held->filedBy->login, "bob");
  EXPECT_EQ(held->filedBy->agent, "");
  EXPECT_EQ(held->filedBy->mac, "");
  // Created carries 700 milliseconds, and the card drops them by rounding down to the second.
  EXPECT_EQ(held->filedBy->at, std::chrono::floor<std::chrono::seconds>(created));

  auto claimed = Card(active);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_TRUE(claimed->issue && claimed->filedBy);
  // The assignee is ann, this identity's own login, so nobody else has taken the issue. It was
  // linked but never copied, hence no read time and no staleness either.
  EXPECT_FALSE(claimed->taken);
  EXPECT_FALSE(claimed->issue->read_at);
  EXPECT_FALSE(claimed->issue->stale);
  EXPECT_EQ(claimed->filedBy->agent, "builder");
  EXPECT_EQ(claimed->filedBy->mac, "studio");
  EXPECT_FALSE(claimed->filedBy->own_other_mac);

  auto local = Card(here);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_TRUE(local->issue);
  EXPECT_FALSE(local->filedBy);

  // A view that cannot be read costs the card only its holder and filer.
  lease.reset();
  Run("DROP TABLE mirror_identity");
  // The view answers to the table's name, so the query still prepares and fails only when it runs:
  // SQLite's abs() raises an integer overflow for the smallest 64-bit value. That value is written
  // as a subtraction because its digits without the sign do not fit an integer literal.
  Run("CREATE VIEW mirror_identity AS SELECT 1 AS id, 'mac_a' AS machine, 'ann' AS login "
      "WHERE abs(-9223372036854775807 - 1) > 0");
  auto failing = Card(taken);
  ASSERT_TRUE(failing) << failing.error().text();
  ASSERT_TRUE(failing->issue);
  // The issue itself survives, but its read time is lost together with holder and filer, and the
  // failure shows up as exactly one warning.
  EXPECT_FALSE(failing->issue->read_at);
  EXPECT_FALSE(failing->taken || failing->filedBy);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(fmt::format("work: {}'s card opens without who holds it or who filed it: ",
                                                  taken)))
      << warnings[0];
}

TEST(IssueScan, TheIssueAndItsFilerFromOneRowsColumns) {
  issueScan s;
  // The key and the URL spell the owner and name differently on purpose. The repository shown must
  // follow the URL, giving ACME/shop and not Acme/Shop.
  s.key = "remote:github.com/Acme/Shop";
  s.number = 4;
  s.url = "https://github.com/ACME/shop/issues/4";
  s.state = "open";
  s.updated = stamp(FromCivil(2026, 6, 1, 8, 0));
  s.author = "Ann";
  s.filerAgent = "builder";
  s.filerMac = "studio";
  s.written = stamp(FromCivil(2026, 6, 1, 7, 0) + 250 * kMillisecond);
  auto i = s.issue();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->repository, "ACME/shop");
  EXPECT_EQ(i->updated_at, FromCivil(2026, 6, 1, 8, 0));
  EXPECT_FALSE(i->comments);

  struct Case {
    const char* name;
    mirrorMe me;
    std::string bySession, filerMachine, author;
    bool some;
    bool own;
  };
  // A filer is reported when this machine has an identity, the copy has an author, and neither a
  // session here nor this machine filed the task. The own flag then compares logins without regard
  // to case: Ann matches ann but not bob.
  for (const Case& c : std::vector<Case>{
           {"through my other machine's mirror", {"mac_a", "ann"}, "", "", "Ann", true, true},
           {"by a teammate's mirror", {"mac_a", "bob"}, "", "", "Ann", true, false},
           {"no identity", {"", "ann"}, "", "", "Ann", false, false},
           {"filed by a session here", {"mac_a", "ann"}, "ses_1", "", "Ann", false, false},
           {"filed by this machine", {"mac_a", "ann"}, "", "mac_a", "Ann", false, false},
           {"no author in the copy", {"mac_a", "ann"}, "", "", "", false, false},
       }) {
    SCOPED_TRACE(c.name);
    issueScan r = s;
    r.bySession = c.bySession;
    r.filerMachine = c.filerMachine;
    r.author = c.author;
    auto f = r.filedBy(c.me);
    ASSERT_EQ(f.has_value(), c.some);
    if (!f) continue;
    EXPECT_EQ(f->agent, "builder");
    EXPECT_EQ(f->login, "Ann");
    EXPECT_EQ(f->mac, "studio");
    EXPECT_EQ(f->own_other_mac, c.own);
    EXPECT_EQ(f->at, FromCivil(2026, 6, 1, 7, 0));
  }
  issueScan unlinked;
  EXPECT_FALSE(unlinked.issue());
  EXPECT_FALSE(unlinked.filedBy({"mac_a", "ann"}));
}

TEST_F(MirrorFactsTest, PausedMirrorsShowTheFirstLineOfTheirPollErrorUnderTheirOwnSpelling) {
  const std::string empty = "remote:github.com/acme/empty", off = "remote:github.com/acme/off";
  for (const std::string& r : {kShop, kApp, empty, off}) Switch(r);
  lease.reset();
  for (const std::string& r : {kShop, kApp, empty, off}) {
    MirrorPoll p;
    p.GateReason = "";
    p.GatedAt = now;
    if (r != kApp) {
      // Leading spaces, a carriage return and further lines are all present, and just "gh: rate
      // limited" may remain.
      p.Error = "  gh: rate limited\r\nretry after 60s\nthird line  ";
      p.ErrorAt = now - kMinute;
    }
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorPoll(bg(), r, p));
  }
  Switch(off, "");
  lease.reset();
  outputs::CachedIssue c;
  c.Number = 1;
  c.URL = "https://github.com/Acme/Shop/issues/1";
  c.State = "open";
  c.Title = "one";
  c.UpdatedAt = now;
  ASSERT_TRUE(store->Capabilities().mirror->ApplyIssuePage(bg(), kShop, {c}, now));

  auto got = mirrorPauses(db());
  ASSERT_TRUE(got) << got.error().text();
  // Four mirrors were switched on. The one without an error and the one switched off drop out,
  // leaving two.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (wire::WorkMirroring{"acme/empty", "acme/empty", now - kMinute, "gh: rate limited"}));
  // This spelling comes from the cached issue's URL; acme/empty has no cached issue and keeps the
  // spelling of its key. Sorting by the displayed bytes would put the capital A first, so the
  // order does not follow the displayed spelling.
  EXPECT_EQ((*got)[1], (wire::WorkMirroring{"Acme/Shop", "Acme/Shop", now - kMinute, "gh: rate limited"}));

  // The lookup accepts a key with stray spaces and capitals and still finds the mirror stored
  // under the lower-case key.
  auto spelled = issueURLSpelling(db(), " Remote:GitHub.com/Acme/Shop ");
  ASSERT_TRUE(spelled) << spelled.error().text();
  EXPECT_EQ(*spelled, "https://github.com/Acme/Shop/issues/1");
  EXPECT_EQ(issueURLSpelling(db(), "").value(), "");
  EXPECT_EQ(issueURLSpelling(db(), empty).value(), "");
}

}  // namespace
}  // namespace kesh::work::issue_facts_test
