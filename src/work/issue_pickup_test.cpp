/*
 * Checks how a GitHub issue becomes a task and how the two stay joined afterwards. CreateFromIssue
 * files a task under an idempotency key, RepointIssue moves a task's link to another issue with
 * the details that ApplyIssuePage cached, and UpdateWordsFromIssue merges an edited title and body
 * into the task. The merge weighs three versions: the words last recorded in task_issue, the
 * task's own and those now on GitHub. Equal dumps of the rows before and after show that a refused
 * or repeated call wrote nothing.
 */
#include "work/mirror/issue_pickup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/sync/context_value.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work::issue_pickup_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::string kShop = "remote:github.com/acme/pickup-shop";
// A lead paragraph and two headed sections. The text under Description becomes the task's
// description, the text under Done when its acceptance.
const std::string kStructured = "Builds read better.\n\n## Description\nSplit the build log by step.\n\n## Done when\nEach step has its own section.";

class PickupTest : public testdata::StoreFixture {
 public:
  PickupTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}
  // Gives the store a sponsor to fall back on when an issue names no author.
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::make_pair(std::string("owner"), std::string("the machine's account")); };
  }

  // Points the switch of kShop at kShop itself, so the repository key and the target key are the
  // same in these tests.
  void Mirror() {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, {kShop, "github", kShop, "", "/src/x"}));
  }
  // The spaces around the title are there on purpose: a task made from it must come out trimmed.
  static CachedIssue Issue(int64_t number, std::string author = "alice", std::string body = kStructured) {
    CachedIssue c;
    c.Number = number;
    c.Title = "  Split the build log  ";
    c.Body = std::move(body);
    c.Author = std::move(author);
    c.Labels = {"agent:builder"};
    c.State = "open";
    return c;
  }
  // Passes the agent with a capital, while the task must be assigned to builder.
  Result<Task> FromIssue(const CachedIssue& c, const std::string& key, const Context& ctx = bg()) {
    lease.reset();
    return store->Capabilities().mirror->CreateFromIssue(ctx, kShop, c, "Builder", key);
  }
  // Files an ordinary task, not one from an issue. The key ends the title and is the idempotency
  // key as well, so each task wanted needs a key of its own.
  std::string File(const std::string& key, const std::string& description = "", const std::string& acceptance = "") {
    lease.reset();
    Draft d;
    d.Title = "Tidy the build " + key;
    d.Summary = "Builds will be quicker to read.";
    d.Description = description;
    d.Acceptance = acceptance;
    d.Assignment = "builder";
    d.Repository = kShop;
    d.BySession = "ses_filer";
    d.IdempotencyKey = key;
    auto t = store->Create(bg(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // Records words that match neither the task's title nor its body. A merge test has to put the
  // words it wants over them first.
  void Link(const std::string& task, int64_t number) {
    lease.reset();
    IssueLink l;
    l.Key = kShop;
    l.Number = number;
    l.State = "open";
    l.WordsTitle = "recorded";
    l.WordsBody = "recorded body";
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg(), task, l));
  }
  std::string Row(const std::string& sql) { return Join(testdata::Column(db(), sql), ","); }
  // Gives the actor, then the asked keys of the task_created event, joined by bars. A key that is
  // missing or null reads as a dash, so it differs from an empty text.
  std::string Created(const std::string& task, const std::string& keys) {
    std::vector<std::string> cols;
    for (const std::string& k : Split(keys, ","))
      cols.push_back(fmt::format("coalesce(json_extract(data, '$.{}'), '-')", k));
    return Row(fmt::format("SELECT actor, {} FROM events WHERE task_id = '{}' AND kind = 'task_created'",
                           Join(cols, ", "), task));
  }
  int64_t Tasks() { return Count("SELECT COUNT(*) FROM tasks"); }
};

TEST_F(PickupTest, AnIssueLabelledForAnAgentBecomesItsReadyTaskOnce) {
  Mirror();
  const std::string key = "import|remote:github.com/acme/pickup-shop|31";
  auto t = FromIssue(Issue(31), key);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->State, "ready");
  EXPECT_EQ(t->Assignment, "builder");
  EXPECT_EQ(t->Title, "Split the build log");
  EXPECT_EQ(t->Description, "Split the build log by step.");
  EXPECT_EQ(t->Acceptance, "Each step has its own section.");
  EXPECT_EQ(t->Sponsor, "alice");
  EXPECT_EQ(t->Repository, kShop);
  // The lead paragraph of the body is not taken over as a summary, so summary and tier stay NULL.
  EXPECT_EQ(Row(fmt::format("SELECT summary IS NULL, summary_tier IS NULL FROM tasks WHERE id = '{}'", t->ID)), "1|1");
  EXPECT_EQ(Created(t->ID, "from_issue,idempotency_key,sponsor,sponsor_provenance,state,assignment"),
            "the daemon's forge poll|31|" + key + "|alice|github issue|ready|builder");
  // Filing the task does not link it to the issue.
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM task_issue WHERE task_id = '{}'", t->ID)), 0);

  lease.reset();
  AvailableReq r;
  r.Agent = "builder";
  r.Repository = kShop;
  r.Session = "ses_B";
  r.Capacity = "available";
  auto offers = store->Available(bg(), r);
  ASSERT_TRUE(offers) << offers.error().text();
  ASSERT_EQ(offers->Offers.size(), 1u);
  EXPECT_EQ(offers->Offers[0].Task.ID, t->ID);

  const std::string before = testdata::RowsDump(db());
  // Another author under the same key gets the first task back as it was. The equal dumps show
  // that the repeat wrote nothing.
  auto again = FromIssue(Issue(31, "bob"), key);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, t->ID);
  EXPECT_EQ(again->Sponsor, "alice");
  EXPECT_EQ(testdata::RowsDump(db()), before);
}

TEST_F(PickupTest, EachReopenFilesOneTask) {
  Mirror();
  const Time first = FromCivil(2026, 6, 1, 8, 0);
  const Time second = FromCivil(2026, 6, 2, 8, 0);
  // The key joins the trimmed, lowered repository, the issue number and the stamp of the
  // reopening. The same reopening seen twice therefore meets the same key, and a later one makes a
  // new task.
  EXPECT_EQ(ReopenKey(" Remote:GitHub.com/acme/pickup-shop ", 31, first),
            "issue|remote:github.com/acme/pickup-shop|31|" + stamp(first));
  const int64_t before = Tasks();
  auto a = FromIssue(Issue(31), ReopenKey(kShop, 31, first));
  auto b = FromIssue(Issue(31), ReopenKey(kShop, 31, first));
  auto c = FromIssue(Issue(31), ReopenKey(kShop, 31, second));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_NE(a->ID, c->ID);
  EXPECT_EQ(Tasks(), before + 2);
}

TEST_F(PickupTest, TheSponsorComesFromTheAuthorOrTheStore) {
  // The provenance is github issue in both cases, even where the name comes from the store's own
  // sponsor.
  struct Case {
    std::string name, author;
    const Context* ctx;
    std::string want;
  } cases[] = {
      {"author", "alice", &bg(), "alice|github issue"},
      {"nobody", "", &bg(), "owner|github issue"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = FromIssue(Issue(40 + ++n, c.author, "Just one line of words."), fmt::format("import|{}", n), *c.ctx);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(Created(t->ID, "sponsor,sponsor_provenance"), "the daemon's forge poll|" + c.want);
    // A body without the headings goes whole into the description and leaves the acceptance empty.
    EXPECT_EQ(t->Description, "Just one line of words.");
    EXPECT_EQ(t->Acceptance, "");
  }
}

TEST_F(PickupTest, BadArgumentsAreRefusedBeforeAnyTransaction) {
  const std::string before = testdata::RowsDump(db());
  const std::string need = "work: a task from an issue needs a repository, an agent and an issue number";
  // Blanks count as missing for the repository, the agent and the key, and zero is no issue
  // number. A missing key has a sentence of its own, but the error code is the same for all.
  struct Case {
    std::string repo, agent, key;
    int64_t number;
    std::string err;
  } cases[] = {
      {" ", "builder", "k", 3, need},
      {kShop, " ", "k", 3, need},
      {kShop, "builder", "k", 0, need},
      {kShop, "builder", "  ", 3, "work: a task from an issue needs an idempotency key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    lease.reset();
    auto got = store->Capabilities().mirror->CreateFromIssue(bg(), c.repo, Issue(c.number), c.agent, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
  Status st = store->Capabilities().mirror->RepointIssue(bg(), "T-3", 0, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "work: re-pointing T-3 needs an issue number");
  EXPECT_EQ(testdata::RowsDump(db()), before);
}

TEST_F(PickupTest, ATaskIsRepointedOnlyAtAnIssueNoOtherOpenTaskHolds) {
  Mirror();
  // One task will be on issue 40, one will hold 41, and one stays without an issue.
  const std::string id = File("three");
  const std::string taken = File("nine");
  const std::string bare = File("bare");
  Link(id, 40);
  Link(taken, 41);
  // Issue 42 is cached before the move, so that re-pointing has a node id, URL, state and labels
  // to copy.
  CachedIssue c;
  c.Number = 42;
  c.NodeID = "I_42";
  c.URL = "https://github.com/acme/pickup-shop/issues/42";
  c.State = "open";
  c.Title = "the real one";
  c.Labels = {"Agent:Builder", "bug"};
  c.UpdatedAt = FromCivil(2026, 6, 2, 7, 0);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->ApplyIssuePage(bg(), kShop, {c}, now));
  // A minute past now, so that last_synced_at can be seen to come from the time passed in.
  const Time at = now + kMinute;
  struct Case {
    std::string name, task;
    int64_t to;
    // Empty means the call succeeds. For bare, 41 is held by another task as well, yet the
    // sentence is about the missing issue, so that check comes first.
    std::string refusal;
  } cases[] = {
      {"held by an open task", id, 41, "that issue is already another open task here"},
      {"no issue", bare, 41, bare + " has no issue to re-point."},
      {"the same issue", id, 40, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = testdata::RowsDump(db());
    lease.reset();
    Status st = store->Capabilities().mirror->RepointIssue(bg(), k.task, k.to, at);
    if (k.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      const Refusal* r = AsRefusal(st.error());
      ASSERT_NE(r, nullptr) << st.error().text();
      EXPECT_EQ(r->sentence, k.refusal);
    }
    // Holds for the accepted case too: re-pointing a task at the issue it already has writes
    // nothing.
    EXPECT_EQ(testdata::RowsDump(db()), before);
  }
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->RepointIssue(bg(), id, 42, at));
  // The number left behind is kept in superseded_by. Agent:Builder is lowered and bug is dropped
  // from agent_labels. The words columns are emptied, since what they held belonged to issue 40.
  EXPECT_EQ(Row(fmt::format("SELECT number, superseded_by, node_id, url, state, remote_updated_at, agent_labels, "
                            "last_synced_at, words_title, words_body, words_updated_at FROM task_issue WHERE task_id "
                            "= '{}'",
                            id)),
            fmt::format("42|40|I_42|https://github.com/acme/pickup-shop/issues/42|open|{}|[\"agent:builder\"]|{}|||",
                        stamp(c.UpdatedAt), stamp(at)));
  EXPECT_EQ(Row(fmt::format("SELECT kind, actor, json_extract(data, '$.issue_repointed') FROM events WHERE task_id = "
                            "'{}' ORDER BY id DESC LIMIT 1",
                            id)),
            R"(touched|the daemon's forge poll|{"from":40,"to":42})");
}

// The task's words after one edit seen on GitHub.
struct Words {
  std::string title, summary, tier, description, acceptance;
  friend bool operator==(const Words&, const Words&) = default;
};

// Keeps the last three arguments fixed, so two bodies from here differ just in the words that a
// case changes.
std::string Body(const std::string& summary, const std::string& description, const std::string& acceptance) {
  return IssueBodyText(summary, description, acceptance, "builder", "Ada's Mac", "<!-- kesh:task key=k -->");
}

TEST_F(PickupTest, AnIssuesEditedWordsReachTheTaskWithoutLosingItsOwnEdits) {
  Mirror();
  const Time t1 = FromCivil(2026, 6, 1, 8, 0);
  const Time t2 = FromCivil(2026, 6, 2, 8, 0);
  const std::string s = "Builds will be quicker to read.";
  // Each case plants the recorded words and the task's, sends the issue's words w and names the
  // outcome. A part moves into the task when GitHub's version differs from the recorded one; where
  // the task alone differs, its text stays. With d1 recorded, d2 on GitHub and a-local in the
  // task, the result is d2 and a-local.
  struct Case {
    std::string name;
    // Both empty means that no words were recorded yet. The issue's words are then recorded but
    // the task is left alone, as there is nothing to tell an edit by.
    std::string r_title, r_body;
    // If this is later than the time in w, the copy is stale and both the task and the record
    // stay. The last flag in w marks a live read, which lands in spite of the same older time.
    Time r_at;
    Words task;  // as stored before (title, summary, description, acceptance)
    IssueWords w;
    // When a body without headings replaces the old one, its whole text becomes the description,
    // and the summary, its tier and the acceptance are emptied.
    Words want;
    std::string recorded;  // words_title|words_body after
    bool event;
  } cases[] = {
      {"first sighting", "", "", {}, {"Old title", s, "declared", "desc", "acc"},
       {"New title", "new body", false, t1, false}, {"Old title", s, "declared", "desc", "acc"},
       "New title|new body", false},
      {"title on GitHub, description here", "Old title", Body(s, "desc", "acc"), {},
       {"Old title", s, "declared", "local desc", "acc"}, {"New title", Body(s, "desc", "acc"), true, t1, false},
       {"New title", s, "declared", "local desc", "acc"}, "New title|" + Body(s, "desc", "acc"), true},
      {"description on GitHub, acceptance here", "T", Body(s, "d1", "a1"), {},
       {"T", s, "declared", "d1", "a-local"}, {"T", Body(s, "d2", "a1"), true, t1, false},
       {"T", s, "declared", "d2", "a-local"}, "T|" + Body(s, "d2", "a1"), true},
      {"an unstructured body replaced", "T", "plain old words", {}, {"T", s, "derived", "plain old words", "acc"},
       {"T", "plain new words", false, t1, false}, {"T", "", "", "plain new words", ""}, "T|plain new words", true},
      {"a stale copy", "T", "old", t2, {"T", s, "declared", "old", ""}, {"T", "new", false, t1, false},
       {"T", s, "declared", "old", ""}, "T|old", false},
      {"the same words read live", "T", "old", t2, {"T", s, "declared", "old", ""}, {"T", "new", false, t1, true},
       {"T", "", "", "new", ""}, "T|new", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = File(fmt::format("words-{}", ++n));
    Link(id, 70 + n);
    // Link has left its own words on record, so the case's are planted over them. A zero time is
    // stored as empty text.
    auto planted = db().Run("UPDATE task_issue SET words_title = ?, words_body = ?, words_updated_at = ? WHERE task_id = ?",
                            c.r_title, c.r_body, IsZero(c.r_at) ? std::string() : stamp(c.r_at), id);
    ASSERT_TRUE(planted) << planted.error().text();
    planted = db().Run(
        "UPDATE tasks SET title = ?, summary = ?, summary_tier = ?, description = ?, acceptance = ? WHERE id = ?",
        c.task.title, c.task.summary, c.task.tier, c.task.description, c.task.acceptance, id);
    ASSERT_TRUE(planted) << planted.error().text();
    // Counted before the merge, so that earlier events of the task do not matter.
    const int64_t events = Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}'", id));
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->UpdateWordsFromIssue(bg(), id, c.w));
    EXPECT_EQ(Row(fmt::format("SELECT title, coalesce(summary, ''), coalesce(summary_tier, ''), description, "
                              "acceptance FROM tasks WHERE id = '{}'",
                              id)),
              fmt::format("{}|{}|{}|{}|{}", c.want.title, c.want.summary, c.want.tier, c.want.description,
                          c.want.acceptance));
    // The record moves on even when the task does not, as in the first sighting; a stale copy
    // leaves it as it was.
    EXPECT_EQ(Row(fmt::format("SELECT words_title, words_body FROM task_issue WHERE task_id = '{}'", id)), c.recorded);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}'", id)), events + (c.event ? 1 : 0));
    if (c.event) {
      // structured follows the parse of the incoming body. cut is 0 because these short bodies fit
      // whole.
      EXPECT_EQ(Row(fmt::format("SELECT actor, json_extract(data, '$.words_from'), json_extract(data, "
                                "'$.structured'), json_extract(data, '$.cut') FROM events WHERE task_id = '{}' ORDER "
                                "BY id DESC LIMIT 1",
                                id)),
                fmt::format("the daemon's forge poll|github|{}|0", ParseIssueBody(c.w.Body).Structured ? 1 : 0));
    }
  }
}

TEST_F(PickupTest, AnEditOfACutBodyKeepsThePartGitHubNeverHeld) {
  Mirror();
  // Makes the description too long for an issue body and puts THE END in the part that gets cut
  // off. The search for kCutNotice below makes sure that the cut took place.
  std::string hidden;
  while (hidden.size() < 70000) hidden += "every step of the build writes its own log section. ";
  const std::string description = "Split the log. " + hidden + "THE END";
  const std::string id = File("cut", description, "Each step has a section.");
  Link(id, 90);
  const std::string summary = "Builds will be quicker to read.";
  const std::string body = Body(summary, description, "Each step has a section.");
  ASSERT_NE(body.find(std::string(kCutNotice)), std::string::npos);
  // The edit lies at the start of the description, ahead of the cut.
  const std::string edited = ReplaceAll(body, "Split the log.", "Split the build log.");
  lease.reset();
  // The first call records the body as filed in place of Link's words, so the second differs from
  // the record by one phrase. Both carry the same time and the second still lands, so an equal
  // time is not stale.
  ASSERT_TRUE(store->Capabilities().mirror->UpdateWordsFromIssue(bg(), id, {"Tidy the build cut", body, true, now, false}));
  ASSERT_TRUE(store->Capabilities().mirror->UpdateWordsFromIssue(bg(), id, {"Tidy the build cut", edited, true, now, false}));
  const std::string got =
      Row(fmt::format("SELECT description FROM tasks WHERE id = '{}'", id));
  // The old text must follow the edited start without a gap and run on to its last words. The size
  // check covers the middle: the description grew by the six bytes of the added word and its
  // space.
  EXPECT_TRUE(got.starts_with("Split the build log. every step")) << got.substr(0, 80);
  EXPECT_TRUE(got.ends_with("THE END"));
  EXPECT_EQ(got.size(), description.size() + std::string("build ").size());
  EXPECT_EQ(Row(fmt::format("SELECT acceptance FROM tasks WHERE id = '{}'", id)), "Each step has a section.");
  EXPECT_EQ(Row(fmt::format("SELECT json_extract(data, '$.cut') FROM events WHERE task_id = '{}' ORDER BY id DESC "
                            "LIMIT 1",
                            id)),
            "1");

  // The claiming session gets the task with its new words.
  lease.reset();
  ClaimReq r;
  r.Task = id;
  r.Repository = kShop;
  r.Session = "ses_C";
  r.Agent = "builder";
  r.Capacity = "available";
  auto claimed = store->Claim(bg(), r);
  ASSERT_TRUE(claimed) << claimed.error().text();
  // The claim hands over the merged text whole, with the part that the issue body never showed.
  EXPECT_EQ(claimed->Task.Description, got);
}

}  // namespace
}  // namespace kesh::work::issue_pickup_test
