/*
 * Checks how standing rules answer keyed questions. The fixture wires the store's rule lookup to a
 * RuleBook, which a test fills either through rules.json and Load or directly through Set. A task
 * is then filed and claimed, a question is asked on it, and the returned request shows whether a
 * rule answered at once. The fixture's clock decides whether a question falls after the rule was
 * made. The last test leaves the store out and races lookups against replacements of the whole
 * list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"
#include "work/asks/rules.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time BookC0() { return FromCivil(2026, 7, 1, 12, 0); }
constexpr std::string_view kShop = "remote:github.com/acme/shop";

// The facts must agree with what AskDeploy sends: agent, repository, rule key, kind and option
// keys. Only the repository can be varied.
RuleFacts DeployAt(std::string key = std::string(kShop)) {
  return RuleFacts{"builder", std::move(key), "deploy-target", "one_of", {"prod", "staging"}};
}

// One rule that answers "staging"; its pairs tie each option key to its label. The owner goes on
// both the document and the rule, so a test can clear one and keep the other.
Rules BookDoc(std::string owner = "ana") {
  Rules d;
  d.Version = 1;
  d.Owner = owner;
  d.RuleList.push_back(Rule{"R1", owner, DeployAt(), std::string(kShop), {"staging"},
                            {{"prod", "production"}, {"staging", "staging"}}, BookC0(), {}, {}});
  return d;
}

class RuleBookTest : public testdata::StoreFixture {
 public:
  // The clock starts one tick after the rule's instant, since a question asked at that very
  // instant is not answered.
  RuleBookTest() : StoreFixture(BookC0() + Duration(1)) {}
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("ana", "the test"); };
    o.SessionLive = [](std::string_view s) { return s == "ses_a"; };
    // The lookup reads the member book at each question, so rules loaded after the store was
    // opened take effect.
    o.RuleFor = [this](const RuleFacts& f, Rule* r) { return book.For(f, r); };
  }
  void SaveRules(const Rules& d, mode_t mode = 0600) {
    auto bytes = EncodeRules(d);
    ASSERT_TRUE(bytes) << bytes.error().text();
    kesh::testing::WriteFile(state.Sub("rules.json"), *bytes);
    // The mode is set after the write, so that the umask cannot strip the group-write bit that one
    // test depends on.
    ASSERT_EQ(::chmod(state.Sub("rules.json").c_str(), mode), 0);
  }
  // A task filed and claimed by ses_a.
  std::string Held() {
    lease.reset();
    Draft d;
    d.Title = "Ship the shop";
    d.Summary = "The shop goes out.";
    d.Assignment = "builder";
    d.Repository = std::string(kShop);
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    // A new key for each call (key-1, key-2 and so on) lets one test file several separate tasks.
    d.IdempotencyKey = "key-" + std::to_string(++filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    // ASSERT macros need a void function, so a failed filing is recorded and an empty id returned
    // instead.
    if (!t) return "";
    ClaimReq c;
    c.Task = t->ID;
    c.Repository = std::string(kShop);
    c.Session = "ses_a";
    c.Agent = "builder";
    c.Capacity = "available";
    auto claimed = store->Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    return t->ID;
  }
  // Needs a task already claimed by ses_a, as Held leaves it. An empty addressee names nobody in
  // particular.
  Result<HumanRequest> AskDeploy(const std::string& task, const std::string& addressee = "") {
    lease.reset();
    AskReq r;
    r.Task = task;
    r.Session = "ses_a";
    r.Question = "Where should this deploy go?";
    r.Kind = "one_of";
    r.Options = {{"prod", "production", "", ""}, {"staging", "staging", "", ""}};
    r.RuleKey = "deploy-target";
    r.Addressee = addressee;
    return store->AskHuman(Context::Background(), std::move(r));
  }

  kesh::testing::TempDir state;
  RuleBook book;
  int filed = 0;
};

TEST_F(RuleBookTest, ALoadedRuleAnswersAKeyedQuestionAskedAfterItWasMade) {
  SaveRules(BookDoc());
  ASSERT_TRUE(book.Load(state.path(), "ana"));
  ASSERT_TRUE(store->Capabilities().rule_firer->FiresRules());
  const std::string t = Held();
  auto q = AskDeploy(t);
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_TRUE(q->Answered());
  EXPECT_EQ(q->AnsweredVia, "rule");
  EXPECT_EQ(q->RuleID, "R1");
  // A rule's pick lands in ChosenOptions; the free-text answer stays empty.
  EXPECT_EQ(q->Answer, "");
  // The answer carries the instant of the question itself, so no moment exists at which it was
  // open.
  EXPECT_EQ(*q->AnsweredAt, q->AskedAt);
  EXPECT_EQ(q->ChosenOptions, std::vector<std::string>{"staging"});
  EXPECT_EQ(q->AnswerRule(), (AnswerRule{"R1", "staging"}));

  // The flag tells whether the session is known to be live. With true the task is held for it;
  // with false the text must ask for a new claim.
  EXPECT_EQ(RuleFiledSentence(true, *q),
            "filed on " + t + " as a one_of question — and answered at once by your owner's standing rule R1 "
            "(deploy-target): “staging”.\n" + t + " is ready again and held for this session. Continue; the "
            "rule's answer is recorded on the task and your owner sees it.\n\n    work claim " + t);
  EXPECT_EQ(RuleFiledSentence(false, *q),
            "filed on " + t + " as a one_of question — and answered at once by your owner's standing rule R1 "
            "(deploy-target): “staging”.\n" + t + " is ready again, but Kesh could not affirm this session is "
            "live, so it is not held for it — claim it to continue. The rule's answer is recorded on the task and "
            "your owner sees it.\n\n    work claim " + t);

  struct Case {
    std::string name;
    Time at;
    std::string addressee;
    bool answered;
  };
  // The comparison with the rule's instant is strict, so an equal time gives no answer. An
  // addressee is matched with outer spaces ignored: " ana " is the owner, while "bo" keeps the
  // question open for a person.
  const std::vector<Case> cases = {
      {"asked at the rule's own instant", BookC0(), "", false},
      {"addressed to the owner", BookC0() + kSecond, " ana ", true},
      {"addressed to someone else", BookC0() + kSecond, "bo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the clock before filing, so that the task, the claim and the question share the case's
    // instant.
    now = c.at;
    const std::string task = Held();
    auto asked = AskDeploy(task, c.addressee);
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(asked->Answered(), c.answered);
    EXPECT_EQ(asked->AnswerRule().has_value(), c.answered);
  }
}

TEST_F(RuleBookTest, AnUnansweredOrPersonAnsweredQuestionNamesNoRule) {
  HumanRequest q;
  // A rule id alone proves nothing: AnsweredVia must be "rule" before AnswerRule names one.
  q.AnsweredVia = "cli";
  q.RuleID = "R1";
  EXPECT_FALSE(q.AnswerRule());
  q.AnsweredVia = "rule";
  q.Options = {{"a", "Alpha", "", ""}, {"b", "Beta", "", ""}, {"c", "Gamma", "", ""}};
  // Chosen as c then a, yet the text is "Alpha, Gamma": labels replace keys and follow the order
  // of the options.
  q.ChosenOptions = {"c", "a"};
  EXPECT_EQ(q.AnswerRule(), (AnswerRule{"R1", "Alpha, Gamma"}));
}

TEST_F(RuleBookTest, TheBookKeepsOnlyTheSignedInOwnersActiveRules) {
  Rule found;
  // A book that was never filled matches nothing.
  EXPECT_FALSE(book.For(DeployAt(), &found));
  Rules d = BookDoc();
  book.Set("ana", d);
  // The repository matches despite outer spaces and different letter case.
  ASSERT_TRUE(book.For(DeployAt(" Remote:github.com/Acme/Shop "), &found));
  EXPECT_EQ(found.ID, "R1");

  Rules unowned = BookDoc();
  // The rule inside still names ana, so the login bo must be turned away by the rule's own owner.
  unowned.Owner.clear();
  Rules newer = BookDoc();
  newer.Version = 2;
  Rules paused = BookDoc();
  paused.RuleList[0].PausedAt = BookC0();
  Rules removed = BookDoc();
  removed.RuleList[0].RemovedAt = BookC0();
  const std::vector<std::pair<std::string, std::pair<std::string, Rules>>> empties = {
      {"another login", {"bo", d}},
      {"another login, no document owner", {"bo", unowned}},
      {"not signed in", {"", d}},
      {"a newer document", {"ana", newer}},
      {"a paused rule", {"ana", paused}},
      {"a removed rule", {"ana", removed}},
  };
  for (const auto& [name, set] : empties) {
    SCOPED_TRACE(name);
    // Refills the book first, so each case shows that Set drops the earlier list and not merely
    // that nothing was added.
    book.Set("ana", d);
    book.Set(set.first, set.second);
    EXPECT_FALSE(book.For(DeployAt(), &found));
  }
}

TEST_F(RuleBookTest, ARulesFileOthersMayWriteFiresNothing) {
  SaveRules(BookDoc(), 0620);
  // Puts a working rule in the book, so the refused Load has to empty it and not just leave it
  // alone.
  book.Set("ana", BookDoc());
  Status st = book.Load(state.path(), "ana");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rules.json may be changed by another user of this machine, so its standing rules do not fire — only the "
            "daemon writes it, with mode 0600");
  Rule found;
  EXPECT_FALSE(book.For(DeployAt(), &found));
  const std::string t = Held();
  auto q = AskDeploy(t);
  ASSERT_TRUE(q) << q.error().text();
  // The question is still filed without error; it simply waits for a person.
  EXPECT_FALSE(q->Answered());

  // The daemon's own mode fires again; a file that does not parse empties the book.
  SaveRules(BookDoc(), 0600);
  ASSERT_TRUE(book.Load(state.path(), "ana"));
  EXPECT_TRUE(book.For(DeployAt(), &found));
  kesh::testing::WriteFile(state.Sub("rules.json"), "{");
  st = book.Load(state.path(), "ana");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("rules.json will not parse: ")) << st.error().text();
  EXPECT_FALSE(book.For(DeployAt(), &found));
  // A missing file is no error: Load succeeds and leaves an empty book.
  ASSERT_EQ(::unlink(state.Sub("rules.json").c_str()), 0);
  EXPECT_TRUE(book.Load(state.path(), "ana"));
  EXPECT_FALSE(book.For(DeployAt(), &found));
}

TEST(RuleBookThreads, ALookupAlwaysSeesOneWholeList) {
  // Each list holds rules R<g>-<i> answering a<g>; a torn list would mix them.
  auto listOf = [](int g) {
    Rules d;
    d.Version = 1;
    d.Owner = "ana";
    for (int i = 0; i < 8; ++i) {
      RuleFacts f = DeployAt();
      f.RuleKey = "key-" + std::to_string(i);
      d.RuleList.push_back(Rule{"R" + std::to_string(g) + "-" + std::to_string(i), "ana", f, "", {"a" + std::to_string(g)},
                                {}, BookC0(), {}, {}});
    }
    return d;
  };
  const Rules a = listOf(1), b = listOf(2);
  RuleBook book;
  book.Set("ana", a);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int n = 0; n < 4; ++n) {
    // The reader's number is captured by value because the loop variable changes while the thread
    // runs.
    readers.emplace_back([&, n] {
      RuleFacts f = DeployAt();
      f.RuleKey = "key-" + std::to_string(n);
      while (!done.load()) {
        Rule r;
        // The id is rebuilt from the answer: reader 3 finding "a2" expects "R2-3". A miss counts
        // as bad too, since both lists hold each reader's key.
        if (!book.For(f, &r) || r.Answer.size() != 1 || r.ID != "R" + r.Answer[0].substr(1) + "-" + std::to_string(n)) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) book.Set("ana", i % 2 ? a : b);
  // Must come before the joins, because the readers loop until the flag is set.
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kesh::work
