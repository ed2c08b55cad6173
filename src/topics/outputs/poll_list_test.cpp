/*
 * Checks the poll list, the heading settings and the keeping of declared pull requests against a
 * real engine, real stores and real git repositories. Tests plant records through the stores, call
 * the functions directly, and then read both the result and what was written back.
 * DeclaringFoldStore stands in for the work store through the scan's hook, and messages are
 * collected in said_ so that tests can count them. Several tests repeat a call on purpose, since
 * much of the behaviour depends on what an earlier call stored or said.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/tables_catalog.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/review.h"
#include "topics/outputs/scan.h"
#include "topics/scratchpad/tables/tables.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

const Time kPT0 = FromUnix(1'800'000'000);

// A work store that can name what open work declares, or fail to.
class DeclaringFoldStore : public FoldStore, public kesh::work::DeclaredPRLister {
 public:
  // With offers false, Declared() answers null, which is how a store without the lister looks to
  // declaredPRs.
  explicit DeclaringFoldStore(bool offers) : offers_(offers) {}
  // This and the other overrides unrelated to declarations give empty successes, so they add
  // nothing to a test.
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    return std::map<std::string, std::vector<kesh::work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view, const std::vector<std::string>&,
                       const std::vector<kesh::work::Ref>&, std::string_view, Time) override {
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override {
    return std::vector<kesh::work::HandedOffBranch>{};
  }
  kesh::work::DeclaredPRLister* Declared() override { return offers_ ? this : nullptr; }
  Result<std::vector<std::string>> OpenDeclaredPRs(const Context&) override {
    // A set err wins over the list, so a test can switch from a working read to a failing one on
    // the same store.
    if (err) return Fail(*err);
    return declared;
  }
  Result<std::vector<kesh::work::DeclaredQuestion>> OpenDeclaredQuestions(const Context&) override {
    return std::vector<kesh::work::DeclaredQuestion>{};
  }
  // Public so that tests can change the answer between two polls.
  std::vector<std::string> declared;
  std::optional<Error> err;

 private:
  bool offers_;
};

// Offers two repositories: app_, whose origin is on GitHub, and local_, whose origin is on another
// host and so cannot give a pull request address.
class PollListTest : public engine::TreeHomeTest {
 protected:
  PollListTest() : repos_("/var/tmp") {}
  void SetUp() override {
    TreeHomeTest::SetUp();
    // Resolved so that the path in an expected message matches the session's folder even where
    // /var/tmp is a symbolic link.
    const std::string root = std::filesystem::canonical(repos_.path()).string();
    app_ = root + "/app";
    kesh::testing::InitRepo(app_);
    kesh::testing::Git(app_, {"remote", "add", "origin", "https://github.com/acme/app.git"});
    local_ = root + "/local";
    kesh::testing::InitRepo(local_);
    kesh::testing::Git(local_, {"remote", "add", "origin", "https://git.example.com/acme/app.git"});
    e_ = engine::Engine::New(Cfg(), engine::WithTablesOnly(topics::scratchpad::ScratchpadSchema()));
    ScanState& st = StateOf(*e_);
    // FoldSay reads the hook under the same lock.
    std::lock_guard lock(st.mu);
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  void UseStore(std::shared_ptr<DeclaringFoldStore> s) {
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    // The hook hands out the same store on every call and keeps it alive, so changes a test makes
    // to it are seen by the next poll.
    st.foldStore = [s] { return s; };
  }
  // Writes a session with just an id and a folder, the two things prURL looks up. A failed
  // assertion here returns from this helper, not from the test that called it.
  void PutSession(const std::string& id, const std::string& cwd) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.ID = id;
      ses.Cwd = cwd;
      s.Touch(ses.ID);
      s.PutSession(ses);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // The session is fixed at ses_a because the poll list reads only the reference and time of a
  // detected record, not its session.
  static out::Ref<out::Detected> DetectedPR(std::string id, std::string ref, Time at) {
    return std::make_shared<const out::Detected>(
        out::Detected{.ID = std::move(id), .Kind = "pull_request", .Ref = std::move(ref), .Session = "ses_a", .At = at});
  }
  // The session is a parameter here, since an announced bare number is resolved through it.
  static out::Ref<out::Announced> AnnouncedPR(std::string id, std::string ref, std::string session, Time at) {
    out::Announced a;
    a.ID = std::move(id);
    a.Kind = "pull_request";
    a.Ref = std::move(ref);
    a.Session = std::move(session);
    a.At = at;
    return std::make_shared<const out::Announced>(std::move(a));
  }

  kesh::testing::TempDir repos_;
  std::string app_, local_;
  std::vector<std::string> said_;
};

TEST_F(PollListTest, PrURLTurnsOnlyBareNumbersIntoAddresses) {
  PutSession("ses_app", app_);
  PutSession("ses_local", local_);
  // An empty folder, to reach the answer for an unknown working directory.
  PutSession("ses_nowhere", "");
  e_->Reg()->Model().Invalidate();
  // Held for the whole test because prURL gets a raw pointer to it.
  std::shared_ptr<const registry::State> reg = e_->Reg()->Model().Snapshot();
  struct Case {
    const char* session;
    const char* ref;
    std::string url, why;
  };
  // An address, "12a" and an empty reference expect neither url nor why: they are not numbers, so
  // there is nothing to explain. The last three rows are real numbers that fail for three
  // different reasons: no session, no folder, no GitHub remote.
  const std::vector<Case> cases = {
      {"ses_app", " # 12 ", "https://github.com/acme/app/pull/12", ""},
      {"ses_app", "http://github.com/acme/app/pull/12", "", ""},
      {"ses_app", "12a", "", ""},
      {"ses_app", "", "", ""},
      {"ses_gone", "#7", "",
       "Kesh has no record of the session that announced it, so it has no repository to ask about"},
      {"ses_nowhere", "7", "", "that session's working directory is unknown, so its repository is unknown"},
      {"ses_local", "7", "",
       "the repository at " + local_ + " has no GitHub remote Kesh could turn a number into a url with"},
  };
  for (const Case& c : cases) {
    const PRURLAnswer a = prURL(reg.get(), c.session, c.ref);
    EXPECT_EQ(a.url, c.url) << c.session << " " << c.ref;
    EXPECT_EQ(a.why, c.why) << c.session << " " << c.ref;
  }
}

TEST_F(PollListTest, ThePollListHoldsEachPullRequestOnceUnderItsFiledSpellingAndDeclaredOnesFirst) {
  PutSession("ses_app", app_);
  // Differs from the detected address in letter case alone, so both must come out as one entry
  // under this spelling.
  const std::string filed = "https://github.com/Acme/App/pull/12";
  // By time the detected ones order as 12, 2, 1, and the 90 day old one still belongs on the list.
  // "#12" resolves to a pull request already there, while "7" has no known session to resolve it.
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    s.PRDiscoveries.emplace();
    out::PRDiscovery d;
    d.RepositoryID = "remote:github.com/acme/app";
    (*s.PRDiscoveries)[filed] = std::make_shared<const out::PRDiscovery>(d);
    s.Detected.emplace();
    (*s.Detected)["d1"] = DetectedPR("d1", "https://github.com/acme/app/pull/12", kPT0);
    (*s.Detected)["d2"] = DetectedPR("d2", "https://github.com/acme/app/pull/1", kPT0 - 90 * 24 * kHour);
    (*s.Detected)["d3"] = DetectedPR("d3", "https://github.com/acme/app/pull/2", kPT0 - kHour);
    s.Announced.emplace();
    (*s.Announced)["a1"] = AnnouncedPR("a1", "#12", "ses_app", kPT0);
    (*s.Announced)["a2"] = AnnouncedPR("a2", "7", "ses_gone", kPT0);
  }));
  auto store = std::make_shared<DeclaringFoldStore>(true);
  UseStore(store);

  auto poll = [&] {
    // Takes a fresh snapshot on each call, so a poll sees what the one before it wrote.
    Result<PollList> got = prPollURLs(*e_, *Out().Snapshot(), out::NoHandoffs());
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : PollList{};
  };
  const std::string unverified =
      "kesh: pull request \"7\" announced by ses_gone stays unverified: Kesh has no record of the session that "
      "announced it, so it has no repository to ask about\n";

  PollList first = poll();
  // Detected ones newest first with 12 under its filed spelling, then the unresolved "7". Number
  // 12 appears once although three records name it.
  EXPECT_EQ(first.urls, (std::vector<std::string>{filed, "https://github.com/acme/app/pull/2",
                                                  "https://github.com/acme/app/pull/1", "7"}));
  EXPECT_TRUE(first.declared.empty());
  EXPECT_EQ(said_, std::vector<std::string>{unverified});
  std::shared_ptr<const out::State> s = Out().Snapshot();
  ASSERT_TRUE(s->PRAlias);
  // The alias is stored although "#12" added nothing to the list, and it holds the address as
  // resolved from the remote, not the filed spelling.
  EXPECT_EQ(*s->PRAlias, (std::map<std::string, std::string, std::less<>>{
                             {"#12", "https://github.com/acme/app/pull/12"}}));
  ASSERT_TRUE(s->PRUnverified);
  EXPECT_EQ(s->PRUnverified->size(), 1u);
  // The key is built the way prPollURLs builds it, with a NUL between session and reference.
  EXPECT_TRUE(s->PRUnverified->contains(std::string("ses_gone") + '\0' + "7"));

  // Spelled in another case than the listed address: the listed spelling has to win, both in the
  // list and in the declared set.
  store->declared = {"https://github.com/ACME/app/pull/1"};
  PollList second = poll();
  // The first poll stored the reason, so the second finds it unchanged and stays silent.
  EXPECT_EQ(said_.size(), 1u) << "the same sentence is said once";
  EXPECT_EQ(second.urls, (std::vector<std::string>{"https://github.com/acme/app/pull/1", filed,
                                                   "https://github.com/acme/app/pull/2", "7"}));
  EXPECT_EQ(second.declared, std::set<std::string>{"https://github.com/acme/app/pull/1"});

  // The announcement is gone: its unverified entry goes too.
  ASSERT_TRUE(Out().Update([&](out::State& st) { st.Announced->erase("a2"); }));
  (void)poll();
  s = Out().Snapshot();
  // An absent table and an empty one both count as gone.
  EXPECT_TRUE(!s->PRUnverified || s->PRUnverified->empty());
}

TEST_F(PollListTest, AFailedRecordOfTheSentencesIsReturnedInPlaceOfTheList) {
  // Planted before the failing seam is installed, since the seam stands in for the writes of the
  // poll.
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    s.Announced.emplace();
    (*s.Announced)["a1"] = AnnouncedPR("a1", "7", "", kPT0);
  }));
  std::shared_ptr<const out::State> s = Out().Snapshot();
  // Every write of the poll now fails, the first being the one that records the reason.
  SetOutputsUpdate(*e_, [](journal::Pending*, const out::ChangeFn&) -> Status {
    return Fail(Error(Code::kIoError, "disk full"));
  });
  Result<PollList> got = prPollURLs(*e_, *s, out::NoHandoffs());
  // Removed ahead of the assertions, which can end the test early.
  SetOutputsUpdate(*e_, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "disk full");
  // The sentence is said before the write is tried, so it is heard even though nothing was stored.
  EXPECT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("announced by no named session stays unverified"), std::string::npos) << said_[0];
}

TEST_F(PollListTest, HeadingListsTrimPhrasesAndComplainOncePerMalformedValue) {
  // Used by no other test here: the memory of complaints is shared by the whole process, so a
  // reused name could change the counts below.
  const std::string repo = "remote:github.com/acme/HeadingsOnce";
  auto lists = [&](const std::string& value) {
    return headingLists({{repo, value}}, [this](std::string_view l) { said_.emplace_back(l); });
  };
  const std::string complaint =
      "scratchpad: the pr_headings setting of " + repo + " is not a list of phrases; the defaults apply\n";
  // Phrases are trimmed, the empty one is dropped, and the repository key comes back in lower
  // case.
  EXPECT_EQ(lists(R"(["  Risks ", "Test plan", ""])"),
            (std::map<std::string, std::vector<std::string>>{{"remote:github.com/acme/headingsonce",
                                                              {"Risks", "Test plan"}}}));
  // A JSON string is not a list, so the repository gets no entry. The second identical call must
  // add no complaint.
  EXPECT_TRUE(lists(R"("Risks")").empty());
  EXPECT_TRUE(lists(R"("Risks")").empty());
  EXPECT_EQ(said_, std::vector<std::string>{complaint});
  EXPECT_TRUE(lists("null").empty());
  EXPECT_EQ(said_.size(), 2u) << "a changed value is complained about again";
  (void)lists(R"(["Risks"])");
  (void)lists("null");
  EXPECT_EQ(said_.size(), 3u) << "a good value forgets the complaint";
}

// Walks through the three outcomes in turn: no setting, a setting for one repository, and settings
// that cannot be read.
TEST_F(PollListTest, PrHeadingsReadTheRegistrysSettings) {
  const std::string url = "https://github.com/acme/app/pull/3";
  out::Headings none = prHeadings(*e_);
  EXPECT_FALSE(none.Unread);
  EXPECT_FALSE(none.For) << "no pr_headings row anywhere: every pull request gets the defaults";

  ASSERT_TRUE(topics::scratchpad::ScratchpadTables(*e_->Reg()).PutScratchpadSetting("remote:github.com/acme/app", "pr_headings", R"(["Risks"])", kPT0));
  out::Headings some = prHeadings(*e_);
  ASSERT_TRUE(some.For);
  EXPECT_EQ(some.For(url), std::vector<std::string>{"Risks"});
  // A repository without its own list gives no value, which means the defaults.
  EXPECT_FALSE(some.For("https://github.com/acme/other/pull/3"));

  {
    // Drops the table through a second connection to the same file, so the next read by the engine
    // fails. The block closes that connection before the read.
    auto db = store::Db::Open(Cfg().StateDir + "/registry.db");
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec("DROP TABLE scratchpad_settings"));
  }
  said_.clear();
  out::Headings unread = prHeadings(*e_);
  EXPECT_TRUE(unread.Unread);
  ASSERT_EQ(said_.size(), 1u);
  // Checks just the start and end, because the middle is the database's own error text.
  EXPECT_TRUE(said_[0].starts_with("scratchpad: ")) << said_[0];
  EXPECT_TRUE(said_[0].ends_with("; pull request headings read as the defaults this pass\n")) << said_[0];
}

// Covers the three answers of declaredKeep: a list that was read, a list that could not be read,
// and a store that offers none. Nothing else refers to the planted pull requests, so the
// declaration alone decides what stays.
TEST_F(PollListTest, ForgettingKeepsPullRequestsOpenWorkDeclares) {
  const std::string declared = "https://github.com/a/b/pull/4";
  const std::string other = "https://github.com/a/b/pull/9";
  // Puts both pull requests back, since a round of forgetting may have removed one.
  auto plant = [&] {
    ASSERT_TRUE(Out().Update([&](out::State& s) {
      s.PRs.emplace();
      for (const std::string& u : {declared, other})
        (*s.PRs)[u] = std::make_shared<const out::PRState>(out::PRState{.URL = u, .State = "open", .At = kPT0});
    }));
  };
  auto tracked = [&] {
    std::vector<std::string> keys;
    std::shared_ptr<const out::State> s = Out().Snapshot();
    if (s->PRs)
      for (const auto& [k, p] : *s->PRs) keys.push_back(k);
    return keys;
  };

  auto store = std::make_shared<DeclaringFoldStore>(true);
  // Differs from the stored key in case and by a trailing slash, and must protect it all the same.
  store->declared = {"https://github.com/A/B/pull/4/"};
  UseStore(store);
  plant();
  ForgetOutputsLocked(*e_, kPT0 - kHour, nullptr);
  EXPECT_EQ(tracked(), std::vector<std::string>{declared});

  store->err = Error(Code::kUnavailable, "work: reading the declarations: locked");
  plant();
  ForgetOutputsLocked(*e_, kPT0 - kHour, nullptr);
  // Both stay, including the one that was forgotten in the first round.
  EXPECT_EQ(tracked(), (std::vector<std::string>{declared, other})) << "an unreadable list keeps all";
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: work: reading the declarations: locked\n"});

  UseStore(std::make_shared<DeclaringFoldStore>(false));
  // Nothing is planted again: both are still there from the round before, so an empty result shows
  // they were removed now.
  ForgetOutputsLocked(*e_, kPT0 - kHour, nullptr);
  EXPECT_TRUE(tracked().empty()) << "without the interface nothing is kept";
}

}  // namespace
}  // namespace kesh::topics::outputs
